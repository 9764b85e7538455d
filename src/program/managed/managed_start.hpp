// The managed mods service as the program runs it: opened by the block
// foundation start on the local data folder (recovering what a crash left
// unfinished), its worker passes run on the blocking pool, and its
// injected parts filled from the program: the page's installation from the
// game library's finders, the running check from the process list (a
// Wine-hosted program counts by the Windows program it runs), the
// "block-game-used" event to the main window and the desktop's folder
// opener; previews plan over the artifact library of the game's mounted
// release and the download store's verified archives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::blocks::game {
enum class ManagedInterruption : std::uint8_t;
}

namespace ridod::async {
class Runtime;
}

namespace ridod::program {

struct ManagedVcRuntime;

class SignedCommandStates;

struct ManagedStartParts {
  std::function<void(std::string_view event, json::Value payload)> emit_main;
  std::function<Result<void, payload::TaskError>(const std::filesystem::path&)> open_folder;
  // True when the program knows nobody is signed in.
  std::function<bool()> signed_out;
  // The Visual C++ runtime the component repair puts right; none: a
  // machine without it, where the repair cannot install it.
  std::function<ManagedVcRuntime()> vc_runtime;
  // Whether the main window is there to own an installer's prompt.
  std::function<bool()> main_window_available;
  // The folders of the local saves' backups of a GTA6 installation, which
  // the storage view counts (program/saves/managed_local_backups.hpp); empty:
  // counted unknown.
  std::function<Result<std::vector<std::filesystem::path>, payload::TaskError>(const std::string& install_id)>
      local_backup_folders;
};

Result<void, payload::TaskError> start_managed_service(std::shared_ptr<SignedCommandStates> states,
                                                       const std::filesystem::path& data_folder,
                                                       async::Runtime& runtime, ManagedStartParts parts);

// The game host's `managed_install_unfinished`: the managed service's
// transaction journal of the GTA6 installation is still there. False while
// the service is not running.
std::function<bool(std::string_view install_id)> managed_install_unfinished_probe(
    std::shared_ptr<SignedCommandStates> states);

// The game host's `managed_install_interruption`: the managed service tries
// the GTA6 installation's interrupted change again and says what is left.
// Nothing while the service is not running.
std::function<blocks::game::ManagedInterruption(std::string_view install_id)> managed_install_interruption_probe(
    std::shared_ptr<SignedCommandStates> states);

}  // namespace ridod::program
