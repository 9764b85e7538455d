#include "commands/poe_localization/poe2_restore.hpp"

#include <algorithm>

#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/restore.hpp"
#include "core/text/path_text.hpp"
#include "games/poe_bundle/bundle_index.hpp"
#include "platform/fs.hpp"

namespace ridod::poe_localization {

namespace stdfs = std::filesystem;
using K = LocalizationErrorKind;

namespace {

void note_needs_repair(ledger::RestoreResultView& result, std::string file) {
  result.needs_repair_files.push_back(std::move(file));
  result.needs_repair += 1;
}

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
  RIDOD_TRY(reject_reparse_points_in_path(index));
  auto status = platform::metadata_no_follow(index);
  if (!status) {
    if (status.error().is_not_found()) return std::optional<std::string>();
    return fail(error_text(status.error()));
  }
  const auto bytes = RIDOD_TRY(read_file_capped_no_reparse(index, index_read_cap));
  return std::optional<std::string>(localization_sha256_hex(bytes));
}

}  // namespace

LocResult<bool> drop_unfinished_poe2_backup_intent(InstallLedgerStore& store, const stdfs::path& root) {
  const auto root_text = ledger::path_text(root);
  const auto index = RIDOD_TRY(join_checked_under_root(root, poe_bundle::index_path));
  if (!ledger::poe2_backup_pending_for(store.ledger(), root_text, index)) return false;
  const auto receipt = store.find_poe_ledger_entry(root);
  const auto digest = RIDOD_TRY(index_digest_if_present(index));
  if (!receipt || !digest || *digest != receipt->source_index_sha256) return false;
  auto& entries = store.ledger().entries;
  const auto index_text = ledger::path_text(index);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!it->poe2_backup_pending || !ledger::entry_of_install(*it, "poe2", root_text) ||
        !text::paths_equal_normalized(it->path, index_text)) {
      continue;
    }
    if (it->backup) {
      const stdfs::path copy(*it->backup);
      RIDOD_TRY(reject_reparse_points_in_path(copy));
      if (auto removed = platform::remove_file(copy); !removed && !removed.error().is_not_found()) {
        return fail(std::string(ledger::backup_delete_failed_prefix) + error_text(removed.error()));
      }
    }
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
  if (!receipt) {
    if (!store.ledger_has_install(root)) return result;
    return fail(kind_message_text(K::restore_required, "steamVerifyRequired"));
  }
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
  const bool ours_in_place = entry != entries.end() && entry->written &&
                             ledger::file_matches_any_digest(index, {*entry->written}) &&
                             *digest != receipt->source_index_sha256;
  if (ours_in_place) {
    const auto backup = entry->backup ? stdfs::path(*entry->backup) : stdfs::path();
    auto copy = backup.empty() ? LocResult<Bytes>(fail(std::string())) : read_file_capped_no_reparse(backup, index_read_cap);
    if (!copy || localization_sha256_hex(*copy) != receipt->source_index_sha256) {
      note_needs_repair(result, std::string(poe_bundle::index_path));
      return result;
    }
    auto restored = ledger::restore_install_files_from_ledger(store.ledger(), "poe2", root_text, {index_text});
    if (!restored) return fail(std::move(restored).error());
    merge(result, *restored);
    const auto after = RIDOD_TRY(index_digest_if_present(index));
    if (!after) return fail(std::string(poe2_index_missing_after_restore_text));
    if (*after != receipt->source_index_sha256) {
      note_needs_repair(result, std::string(poe_bundle::index_path));
      return result;
    }
  } else if (*digest != receipt->source_index_sha256) {
    // The client rewrote the index since; the program's files are not put
    // back over it.
    note_needs_repair(result, std::string(poe_bundle::index_path));
    return result;
  }
  auto restored = store.restore_install_from_ledger(root);
  if (!restored) return fail(std::move(restored).error());
  merge(result, *restored);
  store.put_poe_ledger_entry(root, *receipt);
  return result;
}

}  // namespace ridod::poe_localization
