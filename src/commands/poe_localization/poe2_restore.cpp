/*
 * Takes an install of the second game back to the index its receipt names as the source, using the
 * entries of the shared ledger. A backup intent that never led to a changed index is dropped
 * first, then the index is put back, then the bundles it points at, and last the remaining entries
 * of the install. The order matters because the bundles are read from whatever index is on disk at
 * that moment. Files that cannot be put back are collected in the result instead of ending the
 * call, and one such file is enough to hold back the last step.
 */
#include "commands/poe_localization/poe2_restore.hpp"

#include <algorithm>

#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/restore.hpp"
#include "commands/poe_localization/poe2_install.hpp"
#include "core/text/path_text.hpp"
#include "games/poe_bundle/bundle_index.hpp"
#include "platform/fs.hpp"

namespace ridod::poe_localization {

namespace stdfs = std::filesystem;
using K = LocalizationErrorKind;

namespace {

// List and count are changed together, because the restore decides by the count whether it may
// finish.
void note_needs_repair(ledger::RestoreResultView& result, std::string file) {
  result.needs_repair_files.push_back(std::move(file));
  result.needs_repair += 1;
}

// Adds up the partial results, so one restored index and two removed bundles show as restored 1
// and removed 2 in a single view.
void merge(ledger::RestoreResultView& into, const ledger::RestoreResultView& from) {
  into.restored += from.restored;
  into.removed += from.removed;
  into.kept += from.kept;
  into.stale += from.stale;
  into.needs_repair += from.needs_repair;
  into.game_updated += from.game_updated;
  into.needs_repair_files.insert(into.needs_repair_files.end(), from.needs_repair_files.begin(),
                                 from.needs_repair_files.end());
}

// The index's digest, none when it is missing.
LocResult<std::optional<std::string>> index_digest_if_present(const stdfs::path& index) {
  // Only a missing file gives none. Links in the path and other read errors are failures, so an
  // unreadable index is never mistaken for an absent one.
  RIDOD_TRY(reject_reparse_points_in_path(index));
  auto status = platform::metadata_no_follow(index);
  if (!status) {
    if (status.error().is_not_found()) return std::optional<std::string>();
    return fail(error_text(status.error()));
  }
  const auto bytes = RIDOD_TRY(read_file_capped_no_reparse(index, index_read_cap));
  return std::optional<std::string>(localization_sha256_hex(bytes));
}

// An empty range is refused, so a bundle name with nothing between folder and suffix does not pass
// as a number.
bool all_of_range(std::string_view text, std::size_t from, std::size_t to, bool (*accept)(char)) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i) {
    if (!accept(text[i])) return false;
  }
  return true;
}

// A file the program itself puts into the folder: the index's work file,
// or one of the receipt's new bundles.
bool is_own_poe2_file(std::string_view relative, const Receipt& receipt) {
  constexpr std::string_view work_prefix = "Bundles2/_.index.bin.ridod-";
  constexpr std::string_view work_suffix = ".tmp";
  // The exact length leaves 64 characters between prefix and suffix, and each must be a hex digit
  // in either case. Such a work file is accepted without asking the receipt.
  if (relative.size() == work_prefix.size() + 64 + work_suffix.size() && relative.starts_with(work_prefix) &&
      relative.ends_with(work_suffix)) {
    return all_of_range(relative, work_prefix.size(), work_prefix.size() + 64, [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  }
  constexpr std::string_view bundle_prefix = "Bundles2/LibGGPK3/";
  constexpr std::string_view bundle_suffix = ".bundle.bin";
  // "Bundles2/LibGGPK3/12.bundle.bin" has the right form, "12a.bundle.bin" in the same folder does
  // not.
  if (!relative.starts_with(bundle_prefix) || !relative.ends_with(bundle_suffix) ||
      !all_of_range(relative, bundle_prefix.size(), relative.size() - bundle_suffix.size(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // The form alone is not enough. The receipt must list exactly this path, so a numbered bundle
  // from elsewhere is left for the game's repair.
  return std::any_of(receipt.physical.begin(), receipt.physical.end(),
                     [&](const ledger::Payload& p) { return p.path == relative; });
}

// The bundles named like ours that the index on disk points at: ours are
// put right through the ledger, any other one needs the game's repair.
LocResult<void> settle_bundles_of_index(InstallLedgerStore& store, const stdfs::path& root, const stdfs::path& index,
                                        const Receipt& receipt, ledger::RestoreResultView& result) {
  // The index is read anew because the step before may just have replaced it.
  auto bytes = RIDOD_TRY(read_file_capped_no_reparse(index, index_read_cap));
  const auto files = RIDOD_TRY(list_libggpk3_bundle_files(root, std::move(bytes)));
  const auto root_text = ledger::path_text(root);
  for (const auto& file : files) {
    // The ledger's names are relative to the root with forward slashes. A result that is empty or
    // climbs out of the root ends the whole call.
    const auto relative = file.lexically_relative(root);
    const auto relative_text = relative.generic_string();
    if (relative.empty() || relative_text.starts_with("..")) return fail(std::string(poe2_path_outside_install_text));
    // A foreign bundle is noted and the loop goes on, so the result names all of them and the
    // program's own are still restored.
    if (!is_own_poe2_file(relative_text, receipt)) {
      note_needs_repair(result, relative_text);
      continue;
    }
    auto restored = ledger::restore_install_files_from_ledger(store.ledger(), "poe2", root_text,
                                                              {ledger::path_text(file)});
    if (!restored) return fail(std::move(restored).error());
    merge(result, *restored);
  }
  return ok;
}

}  // namespace

// True means an entry was removed. False covers the quiet cases: nothing pending, no receipt, no
// index, or an index that no longer has the source digest.
LocResult<bool> drop_unfinished_poe2_backup_intent(InstallLedgerStore& store, const stdfs::path& root) {
  const auto root_text = ledger::path_text(root);
  const auto index = RIDOD_TRY(join_checked_under_root(root, poe_bundle::index_path));
  if (!ledger::poe2_backup_pending_for(store.ledger(), root_text, index)) return false;
  const auto receipt = store.find_poe_ledger_entry(root);
  const auto digest = RIDOD_TRY(index_digest_if_present(index));
  // An index that still equals the source was never replaced, so the intent can go with nothing to
  // undo. With any other digest the entry and its copy are kept.
  if (!receipt || !digest || *digest != receipt->source_index_sha256) return false;
  auto& entries = store.ledger().entries;
  const auto index_text = ledger::path_text(index);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!it->poe2_backup_pending || !ledger::entry_of_install(*it, "poe2", root_text) ||
        !text::paths_equal_normalized(it->path, index_text)) {
      continue;
    }
    // The copy goes before the entry. If deleting fails, the entry remains and a later call can
    // try again, and a copy that is already gone counts as deleted.
    if (it->backup) {
      const stdfs::path copy(*it->backup);
      RIDOD_TRY(reject_reparse_points_in_path(copy));
      if (auto removed = platform::remove_file(copy); !removed && !removed.error().is_not_found()) {
        return fail(std::string(ledger::backup_delete_failed_prefix) + error_text(removed.error()));
      }
    }
    // Erasing invalidates the iterator, so the function returns at once and drops at most one
    // entry.
    entries.erase(it);
    return true;
  }
  return false;
}

LocResult<ledger::RestoreResultView> restore_poe2_from_ledger(InstallLedgerStore& store, const stdfs::path& root) {
  if (path_entry_exists(root / "Content.ggpk")) {
    return fail(kind_message_text(K::official_client_confirmation, "ggpkUnsupported"));
  }
  const auto root_text = ledger::path_text(root);
  ledger::RestoreResultView result;
  const auto receipt = store.find_poe_ledger_entry(root);
  // Without a receipt the source digest is unknown. A folder with neither ledger entries nor
  // traces gives an empty result, anything else is refused.
  if (!receipt) {
    if (!store.ledger_has_install(root) && !RIDOD_TRY(has_localization_traces(root))) return result;
    return fail(kind_message_text(K::restore_required, "steamVerifyRequired"));
  }
  // A receipt without entries leaves nothing to undo. The last step below stores the receipt
  // again, so this state is not an error.
  if (!store.ledger_has_install(root)) return result;
  RIDOD_TRY(drop_unfinished_poe2_backup_intent(store, root));

  const auto index = RIDOD_TRY(join_checked_under_root(root, poe_bundle::index_path));
  const auto digest = RIDOD_TRY(index_digest_if_present(index));
  if (!digest) {
    note_needs_repair(result, std::string(poe_bundle::index_path));
    return result;
  }
  if (ledger::poe2_backup_pending_for(store.ledger(), root_text, index)) {
    // The copy was never verified and the index is no longer the source.
    note_needs_repair(result, std::string(poe_bundle::index_path));
    return result;
  }
  const auto& entries = store.ledger().entries;
  const auto index_text = ledger::path_text(index);
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const ledger::Entry& e) {
    return ledger::entry_of_install(e, "poe2", root_text) && text::paths_equal_normalized(e.path, index_text);
  });
  // The patch is in place only if the file matches the digest written for it and that digest is
  // not the source itself. Otherwise the index is left alone.
  const bool ours_in_place = entry != entries.end() && entry->written &&
                             ledger::file_matches_any_digest(index, {*entry->written}) &&
                             *digest != receipt->source_index_sha256;
  if (ours_in_place) {
    const auto backup = entry->backup ? stdfs::path(*entry->backup) : stdfs::path();
    // An entry without a backup is turned into a failed read, so a copy that is absent, unreadable
    // or different ends in one branch. The check comes before the restore, so a wrong copy never
    // replaces the index.
    auto copy = backup.empty() ? LocResult<Bytes>(fail(std::string())) : read_file_capped_no_reparse(backup, index_read_cap);
    if (!copy || localization_sha256_hex(*copy) != receipt->source_index_sha256) {
      note_needs_repair(result, std::string(poe_bundle::index_path));
      return result;
    }
    auto restored = ledger::restore_install_files_from_ledger(store.ledger(), "poe2", root_text, {index_text});
    if (!restored) return fail(std::move(restored).error());
    merge(result, *restored);
    // The ledger's success does not prove that the file changed, so the digest on disk decides.
    const auto after = RIDOD_TRY(index_digest_if_present(index));
    if (!after) return fail(std::string(poe2_index_missing_after_restore_text));
    if (*after != receipt->source_index_sha256) {
      note_needs_repair(result, std::string(poe_bundle::index_path));
      return result;
    }
  }
  // Whatever index is in place now (the game's own, or one the client
  // rewrote since), the bundles named like ours that it still points at
  // decide whether the install can be restored as a whole.
  RIDOD_TRY(settle_bundles_of_index(store, root, index, *receipt, result));
  // Stopping here skips the restore of the whole install, so its remaining entries are not worked
  // through while files still need repair.
  if (result.needs_repair != 0) return result;
  auto restored = store.restore_install_from_ledger(root);
  if (!restored) return fail(std::move(restored).error());
  merge(result, *restored);
  // The receipt read at the start is stored again after the ledger's restore, so it stands
  // whatever that step did to it.
  store.put_poe_ledger_entry(root, *receipt);
  return result;
}

}  // namespace ridod::poe_localization
