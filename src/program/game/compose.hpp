// The composition of the game block host (feature `game`): the game
// page's calls, and the services its hosts are built with, filled from the
// features a launch touches: the VevidovORO build check against the
// runtime package the runtime management holds, the managed GTA6
// installation's unfinished changes and run records, the warnings of a
// managed start confirmed in the main window, and the saves' seams of a
// page launch (its backup, its saves, the cloud's offer).
#pragma once

#include "program/context/context.hpp"

namespace ridod::program {

// Sets `states().game_blocks` and the game host's identity for this run.
void open_game(ProgramContext& ctx);
[[nodiscard]] bool register_game_feature(ProgramContext& ctx);
// The game host's services, on the lock table the foundation opened.
void compose_game_host(ProgramContext& ctx);

}  // namespace ridod::program
