// The bodies of the game runtime's commands of the main front end; the
// program registers them and fills `RuntimeServices` with its own owners.
//
// - `runtime_status` {game, root}: the root's runtime status. A task
//   command: it waits for the game-file lock, which a placement holds for
//   minutes, so answering it on the dispatcher's thread would stop the
//   window.
// - `runtime_ensure` {game, root, reason}: the ensure; its status or text.
// - `runtime_check` {game, root}: starts the background repair check of
//   the root unless an operation on it runs; null, or "游戏目录不合规".
// - `runtime_restore_all` {game, root}: the restore result or its text.
// - `is_exclusive_fullscreen` {}: true or false, never rejected.
// - `ext_tool_remove` {id, purge, automatic?}: {"steps": [...]} or a text.
// - `ext_tool_auto_remove_skip` {id, reason}: null or "invalid tool id".
//
// Work runs in the runtime's blocking pool; nothing runs on the
// dispatcher's thread but the argument checks.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/repair_cycle.hpp"
#include "commands/game_runtime/api/runtime_services.hpp"
#include "platform/desktop/desktop.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::runtime_api {

inline constexpr std::string_view invalid_game_folder_text = "游戏目录不合规";

// Whether the game key and root may name a runtime check.
bool is_acceptable_check_target(std::string_view game_key, std::string_view root);
bool is_safe_absolute_path_argument(std::string_view text);

// Starts the background repair check of the root unless another operation
// holds the root's game operation entry; never waits. `done`, when given,
// hears what became of it: `met_another_operation` at once when the entry
// is held, else from the worker once the check has ended.
using RepairCheckDone = std::function<void(RepairCheckOutcome)>;
void start_runtime_repair_check(std::shared_ptr<const RuntimeServices> services, async::Runtime& runtime,
                                std::string_view game_key, std::string_view root, std::string_view trigger,
                                RepairCheckDone done = {});

// The launcher of the watcher's repair cycles: starts each check and puts
// one that met another operation on `due`, for the next cycle.
RepairLauncher automatic_repair_launcher(std::shared_ptr<const RuntimeServices> services, async::Runtime& runtime,
                                         std::shared_ptr<DueRepairs> due);

// Sets the hooks through which the tools' install registry and removal
// guard admit runtime work: `runtime_not_installing` (the "@game-runtime"
// registration), `admit_automatic_removal` (the tools' removal guard with
// the runtime operation permit) and `mark_automatic_removal_tried`.
void wire_automatic_removal_guard(RuntimeServices& services, std::shared_ptr<ext_tools::ExtToolsState> tools);

// The commands' bodies, named after them. Each reads its call's arguments
// (a missing or mistyped one rejects the call at once) and answers through
// the call's resolver from the runtime's blocking pool; the check and the
// skip answer at once.
void answer_runtime_status_command(shell::CommandCall call, std::shared_ptr<const RuntimeServices> services,
                                   async::Runtime& runtime);
void answer_runtime_ensure_command(shell::CommandCall call, std::shared_ptr<const RuntimeServices> services,
                                   async::Runtime& runtime);
void answer_runtime_check_command(shell::CommandCall call, std::shared_ptr<const RuntimeServices> services,
                                  async::Runtime& runtime);
void answer_runtime_restore_all_command(shell::CommandCall call, std::shared_ptr<const RuntimeServices> services,
                                        async::Runtime& runtime);
void answer_is_exclusive_fullscreen_command(shell::CommandCall call, std::shared_ptr<platform::WindowSystem> windows,
                                            async::Runtime& runtime);
void answer_ext_tool_remove_command(shell::CommandCall call, std::shared_ptr<const RuntimeServices> services,
                                    async::Runtime& runtime);
void answer_ext_tool_auto_remove_skip_command(shell::CommandCall call, const RuntimeServices& services);

}  // namespace ridod::runtime_api
