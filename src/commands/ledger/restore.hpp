// The restore engine: undoes an install recorded in the install ledger.
//
// It puts originals back from their backups, deletes files the install
// created, leaves alone files the user or a game update changed since,
// removes the folders the install created (and their ".ridod-tmp"
// siblings of an interrupted creation), removes folders the install left
// empty, and reports what it did in a `RestoreResultView`.
//
// What this unit promises:
// - Nothing is touched until every record of the install passed
//   `check_ledger_records_in_root`: no path or backup outside the install
//   folder, behind a link, or not named after its file; and nothing is
//   touched while a Path of Exile 2 backup is still pending.
// - The engine changes the ledger only in memory; `restore_originals_
//   from_ledger` is the one entry that loads the file (under the game-file
//   lock), runs the engine, and always saves, also after a failure.
// - A failure on one record does not stop the run: the first failure text
//   is returned at the end, the failed record stays for the next run, and
//   the records of what was undone are gone. An entry whose original is
//   lost is dropped (and named in `needs_repair_files`) when the whole run
//   succeeds and moved to the end of `entries` when it fails.
// - Restored files go through a flushed ".tmp" sibling renamed over the
//   target, and the backup is deleted only after that; a kill at any point
//   leaves the target old or restored and the backup in place until the
//   target is whole, so running the restore again finishes the work.
// - Removals never follow a link; a folder in use moves to the deferred
//   list instead of failing.
//
// Crash points (a test build ends the process at the step named by
// RIDOD_CRASH_AT): ledger-restore.after-created-dirs, ledger-restore.
// after-restore-copy, ledger-restore.after-entry.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ledger/file_checks.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "core/base/result.hpp"

namespace ridod::ledger {

inline constexpr std::string_view poe2_backup_unfinished_text = "PoE2 备份未完成，需要使用 PoE2 还原";
inline constexpr std::string_view restore_copy_failed_prefix = "恢复文件失败 ";
inline constexpr std::string_view empty_dir_remove_failed_prefix = "删除空目录失败: ";
inline constexpr std::string_view no_backup_found_text = "未找到备份文件，无法还原";
inline constexpr std::string_view deferred_cleanup_log_prefix = "[ledger] deferred directory cleanup unavailable at ";

inline constexpr std::string_view crash_restore_after_created_dirs = "ledger-restore.after-created-dirs";
inline constexpr std::string_view crash_restore_after_copy = "ledger-restore.after-restore-copy";
inline constexpr std::string_view crash_restore_after_entry = "ledger-restore.after-entry";
inline constexpr std::array<std::string_view, 3> restore_crash_points = {
    crash_restore_after_created_dirs, crash_restore_after_copy, crash_restore_after_entry};

Result<RestoreResultView, std::string> restore_install_from_ledger(Ledger& ledger, std::string_view game,
                                                                   std::string_view root);
Result<RestoreResultView, std::string> restore_install_files_from_ledger(Ledger& ledger, std::string_view game,
                                                                         std::string_view root,
                                                                         const std::vector<std::string>& files);
Result<RestoreResultView, std::string> restore_aion2_install_from_ledger(
    Ledger& ledger, std::string_view root, const std::optional<std::string>& current_version,
    const std::vector<std::string>& loader_paths);

// Tries the install's deferred folders again; true when one was removed.
Result<bool, std::string> cleanup_ledger_directories_deferred(Ledger& ledger, std::string_view game,
                                                              std::string_view root);

// Copies the file's ".bak" sibling back over it and deletes the sibling;
// false when there is none.
Result<bool, std::string> restore_legacy_bak_backup(const std::filesystem::path& file);

// Loads the ledger at `ledger_path` under the game-file lock (a damaged
// file set aside), restores the install, saves the ledger always; when the
// ledger recorded nothing for the install, falls back to `main_file`'s
// ".bak" sibling.
Result<RestoreResultView, std::string> restore_originals_from_ledger(const std::filesystem::path& ledger_path,
                                                                     std::string_view game, std::string_view root,
                                                                     const std::filesystem::path& main_file);

}  // namespace ridod::ledger
