/*
 * Takes the named locks for save folders and answers whether a game runs from a given folder.
 * Paths go through one normalization, both as lock keys and when compared with process images, so
 * the two uses agree on what the same folder is. A lock lasts as long as the guard returned, so
 * the caller must keep the guard for the whole operation.
 */
#include "saves/store/save_locks.hpp"

#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"

namespace ridod::saves {

namespace {

namespace stdfs = std::filesystem;

std::string locks_key_of(const stdfs::path& folder) { return text::normalize_windows_path_text(folder.string()); }

Result<async::NamedExclusiveGuard, SaveLockError> locks_try_exclusive(async::NamedLockTable* table, std::string_view name,
                                                                const std::string& key) {
  // Without a table nothing can be locked; this is reported apart from `busy`, which means another
  // holder has the lock.
  if (table == nullptr) return fail(SaveLockError::unavailable);
  auto guard = async::try_lock_named_exclusive(*table, name, key);
  if (!guard) return fail(guard.error() == async::LockError::busy ? SaveLockError::busy : SaveLockError::failed);
  return std::move(*guard);
}

// The save-root path locks belong to the process, not to the app state.
async::NamedLockTable& locks_save_root_path_locks() {
  // One table for the whole process, built on first use, so callers that pass different tables
  // still meet on the same save root.
  static async::NamedLockTable table;
  return table;
}

}  // namespace

Result<async::NamedExclusiveGuard, SaveLockError> try_lock_pbz_save_files(async::NamedLockTable* table,
                                                                          const stdfs::path& save_root) {
  return locks_try_exclusive(table, pbz_save_files_lock, locks_key_of(save_root));
}

Result<async::NamedExclusiveGuard, SaveLockError> try_lock_gta6_save_files(async::NamedLockTable* table,
                                                                           const stdfs::path& data_folder) {
  return locks_try_exclusive(table, gta6_save_files_lock, locks_key_of(data_folder));
}

Result<PbzSaveRootGuards, SaveRootRefusal> try_lock_pbz_save_root(async::NamedLockTable* table,
                                                                  const stdfs::path& save_root,
                                                                  std::string_view install_id) {
  // Two installs with different ids may share one save root. Their "pbz" keys differ, so it is
  // this path lock that stops the second.
  auto path_guard = async::try_lock_named_exclusive(locks_save_root_path_locks(), "save-root", locks_key_of(save_root));
  if (!path_guard) {
    return fail(path_guard.error() == async::LockError::failed ? SaveRootRefusal::snapshot_unavailable
                                                               : SaveRootRefusal::root_unavailable);
  }
  auto install_guard = locks_try_exclusive(table, pbz_install_lock, std::string(install_id));
  if (!install_guard) return fail(SaveRootRefusal::root_unavailable);  // the path guard goes with it
  return PbzSaveRootGuards{std::move(*path_guard), std::move(*install_guard)};
}

bool is_process_running_in_folder_of(const std::vector<platform::RunningProcess>& processes, const stdfs::path& folder,
                                     const std::vector<std::string>& names) {
  // The closing separator keeps neighbours apart: "c:\games\one\" is no prefix of
  // "c:\games\one2\a.exe".
  const std::string prefix = locks_key_of(folder) + "\\";
  for (const auto& process : processes) {
    if (!process.image) continue;
    bool named = false;
    // Letter case is ignored, and an empty list of names matches no process.
    for (const auto& name : names) named |= text::to_lower(process.name) == text::to_lower(name);
    if (!named) continue;
    if (locks_key_of(*process.image).starts_with(prefix)) return true;
  }
  return false;
}

Result<bool, IoError> is_process_running_in_folder(const stdfs::path& folder, const std::vector<std::string>& names) {
  auto processes = platform::snapshot_running_processes();
  // A failed snapshot is an error, not "not running"; the caller must not read it as false.
  if (!processes) return fail(processes.error());
  return is_process_running_in_folder_of(*processes, folder, names);
}

Result<bool, IoError> is_gta6_game_running(const std::optional<stdfs::path>& game_root, const stdfs::path& data_folder,
                                           const Gta6RootCheck& rules) {
  // A "no" from the rules does not settle it, as vantle.exe is still looked for below; a "yes" or
  // an error ends the check here. Without a game root or rules, only the second check runs.
  if (game_root && rules) {
    auto running = rules(*game_root);
    if (!running) return fail(running.error());
    if (*running) return true;
  }
  auto processes = platform::snapshot_running_processes();
  if (!processes) return fail(processes.error());
  const std::string vantle = locks_key_of(data_folder / "bin" / "vantle.exe");
  for (const auto& process : *processes) {
    // The full path must be equal, so a vantle.exe started from another folder does not count.
    if (process.image && text::to_lower(process.name) == "vantle.exe" && locks_key_of(*process.image) == vantle) return true;
  }
  return false;
}

}  // namespace ridod::saves
