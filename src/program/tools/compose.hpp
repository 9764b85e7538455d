// The composition of the maker's tools (feature `tools`): the tools'
// state made empty when the program opens (the exit reaches the tools
// through it from the first moment), its commands with the services they
// read from their neighbours (the catalogue's error-report switch, the
// game runtime's mod state, the Path of Exile language facts), the tool
// host of block pages, and the tray's choices for a running tool.
#pragma once

#include <memory>
#include <string_view>

#include "blocks/pages/tools_state.hpp"
#include "program/context/context.hpp"

namespace ridod::program {

// Sets `states().tools` and gives the lifecycle the tools' exit gate.
void open_tools(ProgramContext& ctx, shell::ProgramExitParts& parts);
// Sets `states().tool_services` and registers the tools' commands.
[[nodiscard]] bool register_tools_feature(ProgramContext& ctx);
// The tool host of block pages on the same tools state.
blocks::ExternalToolsCatalogue tools_block_catalogue(ProgramContext& ctx);
// The tray's quit or open of a running tool.
void run_tray_tool_choice(ProgramContext& ctx, std::string_view tool_id, bool quit);

}  // namespace ridod::program
