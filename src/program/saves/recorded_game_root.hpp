// Which managed runtime folder a GTA6 installation's saves and launches
// use when its game folder has a recorded replacement.
//
// What the unit promises:
// - An installation with its own slot binding keeps the runtime folder
//   that binding names ("Vantle" in its slot folder), as before.
// - Otherwise the game folder the mounted page's install lookup finds for
//   the installation is replaced by its recorded folder: the slot bound to
//   the installation of another version of the game at that same folder
//   (a game updated to a new version keeps the slot, and so the saves, it
//   had). The slot counts only as the slot lookups check it (its binding
//   names this game folder, its marker matches this build, its "Vantle"
//   folder exists); the answer is the "Vantle" folder inside it.
// - No installation found, no recorded replacement, or data folders that
//   cannot be used: none, which callers treat as an installation without
//   a managed runtime. Nothing is written.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games/slots/gta6_slots.hpp"
#include "program/signed_content/logs_install_lookups.hpp"

namespace ridod::program {

// The game folder of an installation and the versions of the game
// description it was found for, in the description's order.
struct InstalledGameFolder {
  std::filesystem::path folder;
  std::vector<std::string> version_ids;
};
using FindInstalledGameFolder = std::function<std::optional<InstalledGameFolder>(const std::string& install_id)>;

// The GTA6 installation of the mounted page with that identifier, found
// afresh by the game library's finders (none when the page shows another
// game or nothing finds it).
FindInstalledGameFolder installed_game_folder_finder(PageInstallSources sources);

// The slot records under the local data folder and the user's LocalAppData
// (read anew on each call), for this program's build kind.
games::SlotFoldersSource program_slot_folders_under(std::filesystem::path local_data_dir);

// The "Vantle" folder of the recorded replacement of the game folder, or
// none when the folder is not replaced.
std::optional<std::filesystem::path> recorded_gta6_runtime_root(const games::SlotFoldersSource& folders,
                                                                const InstalledGameFolder& game,
                                                                std::string_view install_id);

// The installation's own bound runtime folder, else the recorded one.
std::optional<std::filesystem::path> effective_gta6_runtime_root(const std::filesystem::path& local_data_dir,
                                                                 const games::SlotFoldersSource& folders,
                                                                 const FindInstalledGameFolder& find_game,
                                                                 const std::string& install_id);

}  // namespace ridod::program
