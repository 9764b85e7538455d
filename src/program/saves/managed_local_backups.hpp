// Which folders hold the program's local save backups of a GTA6
// installation, for the managed storage view.
//
// What the unit promises:
// - When the installation's page launch save scope resolves (its own slot
//   binding's runtime folder, else the slot recorded for its game folder,
//   see recorded_game_root.hpp) and its save data folder holds "data" as
//   plain folders, the answer is the one snapshot folder the local saves
//   keep for that folder (the active save profile's, when one other than
//   the default is active).
// - An installation without such a scope is asked of the local saves
//   service as its pages are: the save root it resolves for the
//   installation (which takes the recorded slot the same way) gives its
//   snapshot folder; manual, protection and automatic snapshots all live
//   there, so there is no further folder to list.
// - A scope that cannot be worked out or whose data folder cannot be
//   verified, a local saves service that is not running (unavailable) or
//   a save root it cannot resolve (its code) is an error; the caller
//   counts the backups unknown. Nothing is written.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "blocks/saves/local/local_saves.hpp"
#include "core/base/result.hpp"
#include "core/payload/task_error.hpp"
#include "program/saves/page_launch_scope.hpp"

namespace ridod::program {

class SignedCommandStates;
class LocalSaveStates;

using LocalBackupFolders = std::function<Result<std::vector<std::filesystem::path>, payload::TaskError>(
    const std::string& install_id)>;
using LocalSaveServiceSource = std::function<std::shared_ptr<blocks::saves_local::LocalSaveService>()>;

LocalBackupFolders local_backup_folders_of(std::filesystem::path local_data_dir, PageLaunchSaveScopeSource launch_scope,
                                           LocalSaveServiceSource local_saves);

// The program's: the page launch's own scope lookup over the mounted
// page's installs, and the local saves service once setup has started it.
LocalBackupFolders program_local_backup_folders(std::shared_ptr<SignedCommandStates> states,
                                                std::shared_ptr<LocalSaveStates> local_saves,
                                                std::filesystem::path local_data_dir,
                                                std::filesystem::path local_app_data);

}  // namespace ridod::program
