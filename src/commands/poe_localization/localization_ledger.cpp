/*
 * Ties each localization operation to one ledger held in memory, one ledger file path and one
 * game, turning folders and files into the text and keys the shared ledger functions take. A
 * caller registers a planned write and persists the ledger before it touches the file, then notes
 * the written file, or moves it and marks the old name. Registration is where the two games part:
 * for the second, the bundle index needs a receipt already put in the ledger, and its backup
 * protocol persists the ledger midway.
 */
#include "commands/poe_localization/localization_ledger.hpp"

#include <algorithm>

#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "core/fs/durable_write.hpp"
#include "core/text/path_text.hpp"
#include "games/poe_bundle/bundle_index.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::poe_localization {

namespace stdfs = std::filesystem;

LocResult<InstallLedgerStore> InstallLedgerStore::load(const stdfs::path& ledger_path, ledger::PoeGame game) {
  auto loaded = ledger::load_install_ledger(ledger_path, ledger::DamagedLedger::set_aside);
  if (!loaded) return fail(std::move(loaded).error());
  return InstallLedgerStore(ledger_path, std::move(*loaded), game);
}

// Receipts are both stored and looked up through this key, so a store opened for one game does not
// find the receipt of the other in the same folder.
std::string InstallLedgerStore::key_of(const stdfs::path& root) const {
  return ledger::poe_install_key(ledger::path_text(root), game_);
}

std::optional<Receipt> InstallLedgerStore::find_poe_ledger_entry(const stdfs::path& root) const {
  auto found = ledger_.poe_localization.find(key_of(root));
  if (found == ledger_.poe_localization.end()) return std::nullopt;
  return found->second;
}

// Overwrites a receipt already held for the folder. Whoever wants to keep its history has to copy
// that into the new receipt first.
void InstallLedgerStore::put_poe_ledger_entry(const stdfs::path& root, Receipt receipt) {
  ledger_.poe_localization[key_of(root)] = std::move(receipt);
}

// An empty result means there is no usable backup; an error means one is recorded but could not be
// read. The bytes are not compared with a receipt here, so the caller does that.
LocResult<std::optional<Bytes>> InstallLedgerStore::read_original_index_backup(const stdfs::path& root) const {
  const auto index = root / stdfs::path(std::string(poe_bundle::index_path));
  auto backup = ledger::find_ledger_backup_path(ledger_, game_key(), ledger::path_text(root), index);
  // The intent is saved before the copy is written, so while it is pending the copy may be missing
  // or half written and counts as absent.
  if (!backup || ledger::poe2_backup_pending_for(ledger_, ledger::path_text(root), index)) return std::optional<Bytes>();
  auto bytes = read_file_capped_no_reparse(*backup, index_read_cap);
  if (!bytes) return fail(std::move(bytes).error());
  return std::optional<Bytes>(std::move(*bytes));
}

bool InstallLedgerStore::ledger_has_install(const stdfs::path& root) const {
  return ledger::ledger_has_install(ledger_, game_key(), ledger::path_text(root));
}

bool InstallLedgerStore::ledger_records_file(const stdfs::path& root, const stdfs::path& file) const {
  const auto root_text = ledger::path_text(root);
  const auto file_text = ledger::path_text(file);
  return std::any_of(ledger_.entries.begin(), ledger_.entries.end(), [&](const ledger::Entry& e) {
    return ledger::entry_of_install(e, game_key(), root_text) && text::paths_equal_normalized(e.path, file_text);
  });
}

LocResult<void> InstallLedgerStore::register_planned_write(const stdfs::path& root, const stdfs::path& file,
                                                           ByteView bytes) {
  RIDOD_TRY(reject_reparse_points_in_path(file));
  const auto root_text = ledger::path_text(root);
  if (game_ == ledger::PoeGame::poe2) {
    const auto index = RIDOD_TRY(join_checked_under_root(root, poe_bundle::index_path));
    // Compares the spelling of the normalized paths, not the files themselves. The caller should
    // build the path from the same root: an index spelled in another letter case would fall
    // through to the next check and be refused as an existing file.
    if (index.lexically_normal() == file.lexically_normal()) return record_poe2_index_backup(root, index);
    // Only the index has a backup protocol for this game, so any other destination must not exist
    // yet.
    if (path_entry_exists(file)) {
      return fail(kind_message_text(LocalizationErrorKind::plan_expired, poe2_source_changed_detail));
    }
  }
  // The new content's fingerprint is only ever compared with a file that
  // exists (the destination or its ".bak" sibling); a new bundle has
  // neither, and its hundreds of megabytes need not be hashed for nothing.
  std::optional<ledger::Fp> print;
  if (ledger::path_readable(file) || ledger::path_readable(ledger::bak_sibling_path(file))) {
    print = ledger::fingerprint_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  auto recorded = ledger::replace_ledger_entry_for_install(ledger_.entries, game_key(), root_text, file, print,
                                                           std::nullopt, ledger::MustExist::no);
  if (!recorded) return fail(std::move(recorded).error());
  // Folders the write will create, so a restore removes them again.
  const auto root_key = text::normalize_path_for_compare(root_text);
  // Walks upward from the file and stops at the install folder or the first folder that exists.
  // With only "Bundles2" present, a write to "Bundles2/a/b/x" records "b", then "a". The parent
  // comparison ends the walk at the top of a drive, whose parent is itself.
  for (auto folder = file.parent_path(); !folder.empty() && folder != folder.parent_path();
       folder = folder.parent_path()) {
    if (text::normalize_path_for_compare(ledger::path_text(folder)) == root_key) break;
    if (ledger::path_readable(folder)) break;
    ledger::record_created_empty_dir(ledger_, game_key(), root_text, folder);
  }
  return ok;
}

// Must run before the index is replaced, since it copies the bytes now on disk. Any early return
// after the first save leaves the intent in the ledger, so the unproven copy is not offered as an
// original.
LocResult<void> InstallLedgerStore::record_poe2_index_backup(const stdfs::path& root, const stdfs::path& index) {
  using K = LocalizationErrorKind;
  const auto receipt = find_poe_ledger_entry(root);
  if (!receipt) return fail(std::string(poe2_write_without_receipt_text));
  const auto current = RIDOD_TRY(read_file_capped_no_reparse(index, index_read_cap));
  // Equal source and applied digests describe a client without a patch, so such a receipt cannot
  // stand for the write about to happen.
  if (localization_sha256_hex(current) != receipt->source_index_sha256 ||
      receipt->source_index_sha256 == receipt->applied_index_sha256) {
    return fail(kind_message_text(K::plan_expired, poe2_source_changed_detail));
  }
  const auto bak = ledger::bak_sibling_path(index);
  RIDOD_TRY(reject_reparse_points_in_path(bak));
  // Only "not found" lets the protocol go on. An entry of any kind under the ".bak" name, even a
  // link, asks for a restore first, and a failed lookup stops the write too.
  if (auto status = platform::metadata_no_follow(bak); status) {
    return fail(kind_message_text(K::restore_required, "steamVerifyRequired"));
  } else if (!status.error().is_not_found()) {
    return fail(error_text(status.error()));
  }
  const auto backup = RIDOD_TRY(ledger::record_poe2_backup_intent(ledger_, ledger::path_text(root), index));
  RIDOD_TRY(persist_ledger());
  platform::crash_point(poe2_index_crash::intent);
  RIDOD_TRY(write_file_no_reparse_synced(backup, current));
  platform::crash_point(poe2_index_crash::backup);
  const auto back = RIDOD_TRY(read_file_capped_no_reparse(backup, index_read_cap));
  // The bytes in memory already matched this digest, so a difference here can only come from the
  // copy on disk.
  if (localization_sha256_hex(back) != receipt->source_index_sha256) {
    return fail(kind_message_text(K::write_verification_failed, "PoE2 装前原件备份校验失败"));
  }
  platform::crash_point(poe2_index_crash::verify);
  // Clears the intent in memory only; the file still shows it as pending until the caller persists
  // again.
  return ledger::clear_poe2_backup_intent(ledger_, index);
}

void InstallLedgerStore::note_written_file(const stdfs::path& root, const stdfs::path& file) {
  ledger::record_written_file_in_ledger(ledger_, game_key(), ledger::path_text(root), file);
}

void InstallLedgerStore::note_read_back_file(const stdfs::path& root, const stdfs::path& file,
                                             const ledger::Fp& read_back) {
  ledger::record_written_file_in_ledger(ledger_, game_key(), ledger::path_text(root), file, read_back);
}

void InstallLedgerStore::refresh_recorded_file_digest(const stdfs::path& file) {
  ledger::refresh_recorded_file_digest(ledger_, file);
}

// Moves the file without touching the ledger; the record of the old name changes only through
// mark_moved_file.
LocResult<void> InstallLedgerStore::move_recorded_file(const stdfs::path& from, const stdfs::path& to) {
  auto moved = fs::move_file_replace_checked(from, to);
  if (!moved) return fail(moved.error().detail.message.value_or(moved.error().display()));
  return ok;
}

void InstallLedgerStore::mark_moved_file(const stdfs::path& file) {
  // Nothing is left at the temporary name: the record stays, marked as
  // removed, so a restore has nothing there to undo.
  const auto text = ledger::path_text(file);
  // Only the first record with this path is changed, and a path without a record is left without
  // one. Dropping the written digest keeps the record from describing content that is no longer
  // there.
  for (auto& e : ledger_.entries) {
    if (text::paths_equal_normalized(e.path, text)) {
      e.committed = true;
      e.removed = true;
      e.written.reset();
      return;
    }
  }
}

LocResult<void> InstallLedgerStore::persist_ledger() { return ledger::save_install_ledger(path_, ledger_); }

LocResult<ledger::RestoreResultView> InstallLedgerStore::restore_install_from_ledger(const stdfs::path& root) {
  return ledger::restore_install_from_ledger(ledger_, game_key(), ledger::path_text(root));
}

bool InstallLedgerStore::ledger_records_other_files(const stdfs::path& root,
                                                    const std::vector<std::string>& paths) const {
  return ledger::ledger_has_records_outside(ledger_, game_key(), ledger::path_text(root), paths);
}

}  // namespace ridod::poe_localization
