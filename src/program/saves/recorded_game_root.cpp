/*
 * Finds the runtime folder of an installation from two places in a fixed order: the installation's
 * own slot binding, then the slot recorded for its game folder. The second needs the installed
 * game's folder and version ids, which the finder supplies, and the slot folders, which are worked
 * out each time their source is called.
 */
#include "program/saves/recorded_game_root.hpp"

#include "blocks/saves/local/restore_resume.hpp"
#include "core/fs/data_dirs.hpp"
#include "platform/system.hpp"

namespace ridod::program {

FindInstalledGameFolder installed_game_folder_finder(PageInstallSources sources) {
  return [find = page_install_lookups(std::move(sources)).find_install](
             const std::string& install_id) -> std::optional<InstalledGameFolder> {
    payload::Scope scope;
    scope.game = "gta6";
    scope.install = install_id;
    auto installed = find(scope);
    // Without a description there are no version ids to look a slot up by, so the game counts as
    // not found.
    if (!installed || !installed->description) return std::nullopt;
    InstalledGameFolder game{installed->game_root, {}};
    for (const auto& version : installed->description->versions) game.version_ids.push_back(version.versionId);
    return game;
  };
}

games::SlotFoldersSource program_slot_folders_under(std::filesystem::path local_data_dir) {
  return [local_data = std::move(local_data_dir)]() -> std::optional<games::SlotFolders> {
    auto local_app_data = platform::local_app_data_folder();
    if (local_data.empty() || !local_app_data) return std::nullopt;
    return games::SlotFolders{local_data, *local_app_data, games::slot_build_of(fs::app_identifier)};
  };
}

std::optional<std::filesystem::path> recorded_gta6_runtime_root(const games::SlotFoldersSource& folders,
                                                                const InstalledGameFolder& game,
                                                                std::string_view install_id) {
  const std::string root = game.folder.string();
  if (root.empty()) return std::nullopt;
  const std::string effective =
      games::resolve_game_path_with_fallback(folders, "gta6", game.version_ids, root, install_id);
  // An answer equal to the folder passed in is taken as no recorded slot. With root D:/Game, the
  // answer D:/Game gives none, while E:/Slot gives E:/Slot/Vantle. The comparison is on text, so
  // the resolver must be handed this same string.
  if (effective == root) return std::nullopt;
  return std::filesystem::path(effective) / "Vantle";
}

std::optional<std::filesystem::path> effective_gta6_runtime_root(const std::filesystem::path& local_data_dir,
                                                                 const games::SlotFoldersSource& folders,
                                                                 const FindInstalledGameFolder& find_game,
                                                                 const std::string& install_id) {
  // An own binding ends the search before the finder runs, so the game lookup is skipped.
  if (auto own = blocks::saves_local::find_managed_slot_runtime_root(local_data_dir, install_id)) return own;
  if (!find_game) return std::nullopt;
  const auto game = find_game(install_id);
  if (!game) return std::nullopt;
  return recorded_gta6_runtime_root(folders, *game, install_id);
}

}  // namespace ridod::program
