// The composition of game launches (feature `launch`): the launch
// commands, whose launch waits for the game runtime's repair of the
// install, and at its setup step the game-process watcher: its events go
// to every window, its snapshots tell the tray which of the maker's tools
// run, and at the end of every cycle the runtime's automatic repairs are
// decided.
#pragma once

#include "program/context/context.hpp"

namespace ridod::program {

[[nodiscard]] bool register_launch_feature(ProgramContext& ctx);
void compose_launch(ProgramContext& ctx);

}  // namespace ridod::program
