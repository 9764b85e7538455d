#include "commands/poe_localization/localization_ledger.hpp"

#include <algorithm>

#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "core/fs/durable_write.hpp"
#include "core/text/path_text.hpp"
#include "games/poe_bundle/bundle_index.hpp"

namespace ridod::poe_localization {

namespace stdfs = std::filesystem;

LocResult<InstallLedgerStore> InstallLedgerStore::load(const stdfs::path& ledger_path, ledger::PoeGame game) {
  auto loaded = ledger::load_install_ledger(ledger_path, ledger::DamagedLedger::set_aside);
  if (!loaded) return fail(std::move(loaded).error());
  return InstallLedgerStore(ledger_path, std::move(*loaded), game);
}

std::string InstallLedgerStore::key_of(const stdfs::path& root) const {
  return ledger::poe_install_key(ledger::path_text(root), game_);
}

std::optional<Receipt> InstallLedgerStore::find_poe_ledger_entry(const stdfs::path& root) const {
  auto found = ledger_.poe_localization.find(key_of(root));
  if (found == ledger_.poe_localization.end()) return std::nullopt;
  return found->second;
}

void InstallLedgerStore::put_poe_ledger_entry(const stdfs::path& root, Receipt receipt) {
  ledger_.poe_localization[key_of(root)] = std::move(receipt);
}

LocResult<std::optional<Bytes>> InstallLedgerStore::read_original_index_backup(const stdfs::path& root) const {
  const auto index = root / stdfs::path(std::string(poe_bundle::index_path));
  auto backup = ledger::find_ledger_backup_path(ledger_, game_key(), ledger::path_text(root), index);
  if (!backup) return std::optional<Bytes>();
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
  const auto root_text = ledger::path_text(root);
  const auto content = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto recorded = ledger::replace_ledger_entry_for_install(ledger_.entries, game_key(), root_text, file,
                                                           ledger::fingerprint_bytes(content), std::nullopt,
                                                           ledger::MustExist::no);
  if (!recorded) return fail(std::move(recorded).error());
  // Folders the write will create, so a restore removes them again.
  const auto root_key = text::normalize_path_for_compare(root_text);
  for (auto folder = file.parent_path(); !folder.empty() && folder != folder.parent_path();
       folder = folder.parent_path()) {
    if (text::normalize_path_for_compare(ledger::path_text(folder)) == root_key) break;
    if (ledger::path_readable(folder)) break;
    ledger::record_created_empty_dir(ledger_, game_key(), root_text, folder);
  }
  return ok;
}

void InstallLedgerStore::note_written_file(const stdfs::path& root, const stdfs::path& file) {
  ledger::record_written_file_in_ledger(ledger_, game_key(), ledger::path_text(root), file);
}

void InstallLedgerStore::refresh_recorded_file_digest(const stdfs::path& file) {
  ledger::refresh_recorded_file_digest(ledger_, file);
}

LocResult<void> InstallLedgerStore::move_recorded_file(const stdfs::path& from, const stdfs::path& to) {
  auto moved = fs::move_file_replace_checked(from, to);
  if (!moved) return fail(moved.error().detail.message.value_or(moved.error().display()));
  return ok;
}

void InstallLedgerStore::mark_moved_file(const stdfs::path& file) {
  // Nothing is left at the temporary name: the record stays, marked as
  // removed, so a restore has nothing there to undo.
  const auto text = ledger::path_text(file);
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
