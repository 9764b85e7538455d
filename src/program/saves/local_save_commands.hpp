// The local saves commands registered with the dispatcher: a block page's
// save calls, its watch of its save tasks and the watch's end, relayed by
// the main window.
//
// The service is set once, at the block foundation's place in setup, on
// the save task store opened there; until then every call and watch
// answers the error reply with "unavailable". Calls run on the runtime's
// blocking pool (they may wait for the user's answer in a dialog); the
// unwatch runs in the dispatcher and is refused for any caller but the
// main web view at the app's own origin.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "blocks/game/installations.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
class NamedLockTable;
}
namespace ridod::blocks::game {
struct GameHostSlot;
}

namespace ridod::program {

class LocalSaveStates {
public:
  void set_service(std::shared_ptr<blocks::saves_local::LocalSaveService> service);
  std::shared_ptr<blocks::saves_local::LocalSaveService> service() const;

private:
  mutable std::mutex mutex_;
  std::shared_ptr<blocks::saves_local::LocalSaveService> service_;
};

// Runs a script in the top frame of the view with that label.
using RunSaveScript = std::function<bool(const std::string& label, const std::string& script)>;

[[nodiscard]] bool register_local_save_commands(shell::Dispatcher& dispatcher, std::shared_ptr<LocalSaveStates> states,
                                                async::Runtime& runtime, RunSaveScript run_in_view);

// The program's service: the save task store "local-saves/save-tasks.json"
// of the local data folder on the foundation's lock table; none (and the
// line "[blocks] local save task history unavailable" logged) when the
// store cannot be opened. Preview folders of an earlier run are swept.
std::shared_ptr<blocks::saves_local::LocalSaveService> open_program_local_saves(
    const std::filesystem::path& local_data_dir, std::shared_ptr<async::NamedLockTable> locks);

// What the program's service is filled with once the block app exists.
struct LocalSaveStart {
  std::filesystem::path local_data_dir;
  std::shared_ptr<const blocks::BlockApp> app;
  // The main window's dialog, waited for off the main thread.
  blocks::saves_local::ConfirmDialog confirm;
  // "block-game-used" to the main window.
  std::function<void(const std::string& game_key)> game_used;
  // The main window's folder dialog (a VevidovORO player's folder).
  blocks::saves_local::FolderDialog pick_folder;
  // The game library's finders (empty: the program's discovery) and the
  // machine Steam is looked for on (empty: the process environment's).
  blocks::game::InstallFinder find_installs;
  std::function<std::shared_ptr<const discovery::DiscoveryMachine>()> steam_machine;
  // The preview host's identity text of this run (the game block's).
  std::string preview_identity;
  // The game page whose current selection a call's installation must be
  // (none: every call is refused as unavailable).
  std::shared_ptr<blocks::game::GameHostSlot> game_pages;
};

// The save library a GTA6 game version declares, each entry with the
// archive the description's artifacts give it (the first resource of its
// id in "zip" form).
std::vector<blocks::saves_local::SaveLibraryItem> gta6_save_library_items(
    const content_rules::GameDescription& description, const std::string& version_id);

// Fills the service: admission through the signed host's gate and the game
// page's current selection, the GTA6
// installation of the mounted page's package as the managed engine's
// records name it, the VevidovORO installation the game library finds for
// the mounted page with the owner Steam names, the save tool ensured (downloaded when needed), jobs on
// the blocking pool; then registers it.
void start_program_local_saves(LocalSaveStates& states, std::shared_ptr<blocks::saves_local::LocalSaveService> service,
                               async::Runtime& runtime, LocalSaveStart start);

}  // namespace ridod::program
