// The locks that keep save operations of one install apart, and the checks
// that keep save folders untouched while a game uses them. Nothing here
// waits: a held lock answers busy at once.
//
// Names and keys:
//   "gta6"            the install id; exclusive for snapshots, restores,
//                     deletes, previews and recovery, shared for reads
//   "pbz-save-files"  the normalized VevidovORO save root
//   "gta6-save-files" the normalized GTA6 data folder
//   "pbz"             the install id, with the save-root path lock
// Folder keys are normalized (`normalize_windows_path_text`), so a path
// with forward slashes, a trailing separator or other letter case names
// the same lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/named_locks.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/process_list.hpp"

namespace ridod::saves {

inline constexpr std::string_view gta6_scope_lock = "gta6";
inline constexpr std::string_view pbz_save_files_lock = "pbz-save-files";
inline constexpr std::string_view gta6_save_files_lock = "gta6-save-files";
inline constexpr std::string_view pbz_install_lock = "pbz";

enum class SaveLockError : std::uint8_t { busy, failed, unavailable };

// The writer side of "pbz-save-files" / "gta6-save-files" for the folder;
// `unavailable` without a lock table.
Result<async::NamedExclusiveGuard, SaveLockError> try_lock_pbz_save_files(async::NamedLockTable* table,
                                                                          const std::filesystem::path& save_root);
Result<async::NamedExclusiveGuard, SaveLockError> try_lock_gta6_save_files(async::NamedLockTable* table,
                                                                           const std::filesystem::path& data_folder);

enum class SaveRootRefusal : std::uint8_t { root_unavailable, snapshot_unavailable };

struct PbzSaveRootGuards {
  async::NamedExclusiveGuard path_guard;
  async::NamedExclusiveGuard install_guard;
};

// The process-wide save-root path lock and "pbz" for the install, both or
// neither.
Result<PbzSaveRootGuards, SaveRootRefusal> try_lock_pbz_save_root(async::NamedLockTable* table,
                                                                  const std::filesystem::path& save_root,
                                                                  std::string_view install_id);

// Whether one of the processes, named by one of `names`, runs a program
// below the folder (normalized texts compared, the folder followed by a
// separator).
bool is_process_running_in_folder_of(const std::vector<platform::RunningProcess>& processes,
                                     const std::filesystem::path& folder, const std::vector<std::string>& names);
Result<bool, IoError> is_process_running_in_folder(const std::filesystem::path& folder,
                                                   const std::vector<std::string>& names);

// GTA6 runs for the game root (the game process rules answer that, handed
// in), or "bin/vantle.exe" under the GTA6 data folder runs.
using Gta6RootCheck = std::function<Result<bool, IoError>(const std::filesystem::path& game_root)>;
Result<bool, IoError> is_gta6_game_running(const std::optional<std::filesystem::path>& game_root,
                                           const std::filesystem::path& data_folder, const Gta6RootCheck& rules);

}  // namespace ridod::saves
