// The bodies of the localization commands of the Lost Ark and Throne and
// Liberty pages (validate, execute, reset), the Aion 2 ones, and the
// synchronous "localization_notice_rejected". The program registers each
// under its command's name; here they are answered and tested without it.
//
// A body reads its arguments in order (the first missing or mistyped one
// rejects the call with the shell's argument text and nothing runs), then
// runs on the services' runtime and answers the call's resolver once; a
// body that throws rejects with "安装没完成，安装任务中断: " and the text.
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

using AdapterServicesRef = std::shared_ptr<const AdapterServices>;

// `installPath`: whether the folder holds the game's file the install
// changes.
void answer_lost_ark_validate_game_path(shell::CommandCall call, const AdapterServicesRef& services);
void answer_tl_validate_game_path(shell::CommandCall call, const AdapterServicesRef& services);
void answer_aion2_validate_game_path(shell::CommandCall call, const AdapterServicesRef& services);
// `installPath`, `downloadUrl`, optional `version` (and for Aion 2 the
// optional `confirmationToken` and `platform`): the frame above.
void answer_lost_ark_execute_localization(shell::CommandCall call, const AdapterServicesRef& services);
void answer_tl_execute_localization(shell::CommandCall call, const AdapterServicesRef& services);
void answer_aion2_execute_localization(shell::CommandCall call, const AdapterServicesRef& services);
// `installPath`: the reset frame above.
void answer_lost_ark_reset_localization(shell::CommandCall call, const AdapterServicesRef& services);
void answer_tl_reset_localization(shell::CommandCall call, const AdapterServicesRef& services);
void answer_aion2_reset_localization(shell::CommandCall call, const AdapterServicesRef& services);

// `game`, `serverRegionId`, `rule`: null when the notice check passes,
// else its text (logged once).
shell::CommandAnswer answer_localization_notice_rejected(const shell::CommandCall& call);

}  // namespace ridod::game_adapters
