// The program's own services for the community-mod operations: the local
// data folder, the mods catalogue as its commands read it (production
// channel, from disk, tool ids removed), the runtime profiles of the held
// tools catalogue, the runtime's process rules for a running game, the
// "@game-runtime" registration in the tools' install registry, the
// resumable downloader and the install ledger's path.
#pragma once

#include <functional>
#include <memory>

#include "commands/community_mods/operation/mod_operations.hpp"
#include "commands/ext_tools/ext_tools_commands.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::mod_operations {

inline constexpr std::string_view game_runtime_busy_text = "工具正在安装或Lanternhall正在退出";

std::shared_ptr<const ModServices> program_mod_services(
    std::shared_ptr<ext_tools::ExtToolsState> tools, std::shared_ptr<const ext_tools::ExtToolsServices> tool_services,
    async::Runtime& runtime, std::function<void(std::string_view event, json::Value payload)> emit);

}  // namespace ridod::mod_operations
