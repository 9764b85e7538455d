// The bodies of the launch commands of the main front end and the
// game-process watcher. The program registers the bodies under their
// names and fills `LaunchCommandServices` with its own parts (the game
// library's launch targets, the desktop, real children, the runtime's
// repair); here they are tested with parts a test chooses.
//
// - `launch_game` {gameKey, installPath}: launch_game over the game
//   library's launch target of the folder; null or the player's text.
// - `launch_game_lead` {gameKey, leadId}: the same through one of the
//   game's leads, without lock or runtime check.
// - `game_running` {gameKey, installPath?, forToolUpdate?}: whether the
//   game runs (from the folder, when given).
// - `open_install_folder` {installPath}: shows the folder.
//
// The watcher is one thread that, every 3 seconds or at once when the
// watched list changes, takes one process snapshot, compares it with the
// watched installs and sends "game-process" for each match that appeared
// or went away. It waits without polling while an exit or update is being
// prepared and ends when the exit is final. A cycle whose watched list
// changed while it took the snapshot is thrown away and done again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/launch/launch_game.hpp"
#include "commands/launch/process_rules.hpp"
#include "core/json/json.hpp"
#include "shell/core/dispatcher.hpp"
#include "shell/core/lifecycle.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::launch_commands {

inline constexpr std::string_view missing_process_rules_text = "缺少游戏进程规则";
inline constexpr std::string_view process_list_failed_prefix = "读取游戏进程失败: ";
inline constexpr std::string_view local_facts_failed_prefix = "读取本机信息失败: ";
inline constexpr std::string_view folder_gone_text = "这个目录不在了";

struct LaunchCommandServices {
  launch::LaunchGameServices launch;
  std::function<Result<std::vector<platform::RunningProcess>, IoError>()> snapshot =
      platform::snapshot_running_processes;
};

// game_running's answer over a snapshot.
Result<bool, std::string> answer_game_running(std::string_view game_key, const std::optional<std::string>& folder,
                                              bool for_tool_update,
                                              const Result<std::vector<platform::RunningProcess>, IoError>& snapshot);

// open_install_folder's body.
Result<void, std::string> open_folder_in_shell(const std::string& folder, platform::AddressOpener& opener);

// The bodies of the four commands: each reads its call's arguments
// (rejecting a missing or mistyped one at once) and answers the call,
// the first three from a task on the runtime. They share one form so the
// program registers them from one table.
using LaunchCommandBody = void (*)(shell::CommandCall call, async::Runtime& runtime,
                                   std::shared_ptr<LaunchCommandServices> services);
void answer_launch_game_call(shell::CommandCall call, async::Runtime& runtime,
                             std::shared_ptr<LaunchCommandServices> services);
void answer_launch_game_lead_call(shell::CommandCall call, async::Runtime& runtime,
                                  std::shared_ptr<LaunchCommandServices> services);
void answer_game_running_call(shell::CommandCall call, async::Runtime& runtime,
                              std::shared_ptr<LaunchCommandServices> services);
// Answers on the calling thread; the runtime is not used.
void answer_open_install_folder_call(shell::CommandCall call, async::Runtime& runtime,
                                     std::shared_ptr<LaunchCommandServices> services);

using GameProcessEmit = std::function<void(json::Value payload)>;
// Sees every snapshot a cycle took (the tray's list of running tools
// comes from the same snapshot).
using SnapshotObserver = std::function<void(const std::vector<platform::RunningProcess>&)>;
// Called on the watcher's thread at the end of every cycle that took a
// snapshot, after the cycle's events were sent, with the watched installs
// and those events (the game runtime's automatic repairs hang here).
using WatchCycleEnd = std::function<void(const std::vector<launch::WatchedInstall>& installs,
                                         const std::vector<launch::GameProcessEvent>& events)>;
// Starts the watcher thread (detached); false when it cannot be started.
bool start_game_process_watcher(std::shared_ptr<shell::LifecycleWatch> watch, GameProcessEmit emit,
                                std::function<Result<std::vector<platform::RunningProcess>, IoError>()> snapshot =
                                    platform::snapshot_running_processes,
                                SnapshotObserver observe = {}, WatchCycleEnd cycle_end = {});

}  // namespace ridod::launch_commands
