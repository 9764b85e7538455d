// The localization commands of the Lost Ark and Throne and Liberty pages
// (validate, execute, reset), the Aion 2 ones, and the synchronous
// "localization_notice_rejected".
//
// One frame for every execute: resolve the install folder, refuse while
// the game runs, "preparing", download the package with the pack fetch into
// a file of this call's own, check the game again, then install on the
// blocking pool under the game-file lock with the ledger loaded, and
// "complete". Resets resolve the folder, refuse while the game runs and run
// the ledger restore. Every failure rejects with its one message text;
// nothing is written into a game folder before the ledger records it.
//
// Events: "<game>://progress" with the stage record of the pack cache
// (byte counts 0); the pack fetch sends its download progress on the same
// names ("lostark", "tl", "aion2").
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "commands/game_adapters/game_files.hpp"
#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::game_adapters {

inline constexpr std::string_view install_interrupted_prefix = "安装没完成，安装任务中断: ";

struct AdapterServices {
  async::Runtime* runtime = nullptr;
  // Sends one event to the front end; called from any thread.
  std::function<void(std::string_view event, json::Value payload)> emit;
  // The running processes; the system's snapshot by default.
  std::function<ProcessSnapshot()> processes;
  // The pack cache folder; none: the program's own.
  std::optional<std::filesystem::path> pack_cache_folder;
};

// The services of the running program.
std::shared_ptr<AdapterServices> program_adapter_services(async::Runtime& runtime,
                                                          std::function<void(std::string_view, json::Value)> emit);

[[nodiscard]] bool register_game_adapter_commands(shell::Dispatcher& d, std::shared_ptr<const AdapterServices> services);

}  // namespace ridod::game_adapters
