// The ten community-mod commands registered with the dispatcher (bodies in
// `commands/community_mods/operation`), and the program's own services for
// them: the local data folder, the mods catalogue as its commands read it
// (production channel, from disk, tool ids removed), the runtime profiles
// of the held tools catalogue, the runtime's process rules for a running
// game, the "@game-runtime" registration in the tools' install registry,
// the resumable downloader, the install ledger's path and the error report
// of a failed operation.
//
// The registration makes the bodies' shared state once, so every command
// waits in the same queue behind the running operation.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "commands/community_mods/operation/mod_operations.hpp"
#include "commands/ext_tools/ext_tools_commands.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::program {

// What the status and the operations fail with while a tool installs or
// the program exits (the install registry refuses "@game-runtime").
inline constexpr std::string_view game_runtime_busy_text = "工具正在安装或Lanternhall正在退出";

std::shared_ptr<const mod_operations::ModServices> program_mod_services(
    std::shared_ptr<ext_tools::ExtToolsState> tools, std::shared_ptr<const ext_tools::ExtToolsServices> tool_services,
    async::Runtime& runtime,
    std::function<Result<void, std::string>(std::string_view event, json::Value payload)> emit);

[[nodiscard]] bool register_mods_commands(shell::Dispatcher& dispatcher,
                                          std::shared_ptr<const mod_operations::ModServices> services,
                                          async::Runtime& runtime);

}  // namespace ridod::program
