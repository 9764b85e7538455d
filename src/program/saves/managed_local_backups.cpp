/*
 * Answers an installation id with a one-entry list naming its snapshot folder, or with an error.
 * The page launch scope is consulted first, and a data root found through it leads straight to the
 * folder; where none comes out, the local saves service resolves the root instead. An empty list
 * is not among the answers, so a failed lookup can't pass for an installation without backups.
 */
#include "program/saves/managed_local_backups.hpp"

#include "program/saves/local_save_commands.hpp"
#include "program/signed_content/program_install_lookups.hpp"
#include "program/saves/recorded_game_root.hpp"

namespace ridod::program {

namespace local = blocks::saves_local;
using payload::TaskError;

LocalBackupFolders local_backup_folders_of(std::filesystem::path local_data_dir, PageLaunchSaveScopeSource launch_scope,
                                           LocalSaveServiceSource local_saves) {
  return [local_data = std::move(local_data_dir), launch_scope = std::move(launch_scope),
          local_saves = std::move(local_saves)](
             const std::string& install_id) -> Result<std::vector<std::filesystem::path>, TaskError> {
    if (!launch_scope || local_data.empty()) return fail(TaskError::unavailable);
    // Generation 0 and no login leave the account out of the scope; just the data root is read
    // from the result.
    auto scope = launch_scope(install_id, 0, std::nullopt);
    if (!scope) return fail(TaskError::unavailable);
    std::optional<std::filesystem::path> declared;
    if (*scope) declared = (*scope)->data_root;
    // The result has two layers: a failure stops here, while a success without a folder goes on to
    // the service.
    auto data_root = launch::resolve_game_save_data_dir(declared);
    if (!data_root) return fail(TaskError::unavailable);
    if (*data_root) return std::vector<std::filesystem::path>{local::gta6_save_root(local_data, install_id, **data_root).snapshots_folder};
    // Fetched on each call, so a callable built before the service is registered starts to work
    // once it is.
    const auto service = local_saves ? local_saves() : nullptr;
    if (!service || !service->neighbours.resolve_root) return fail(TaskError::unavailable);
    payload::Scope page;
    page.game = "gta6";
    page.install = install_id;
    auto root = service->neighbours.resolve_root(page);
    if (!root) return fail(root.error());
    return std::vector<std::filesystem::path>{root->snapshots_folder};
  };
}

LocalBackupFolders program_local_backup_folders(std::shared_ptr<SignedCommandStates> states,
                                                std::shared_ptr<LocalSaveStates> local_saves,
                                                std::filesystem::path local_data_dir,
                                                std::filesystem::path local_app_data) {
  // The data folder is copied here because the return below moves it.
  auto launch_scope = page_launch_save_scope_source(
      local_data_dir, installed_game_folder_finder(program_page_install_sources(std::move(states), local_data_dir,
                                                                                std::move(local_app_data))));
  return local_backup_folders_of(std::move(local_data_dir), std::move(launch_scope),
                                 [local_saves = std::move(local_saves)]() -> std::shared_ptr<local::LocalSaveService> {
                                   return local_saves ? local_saves->service() : nullptr;
                                 });
}

}  // namespace ridod::program
