// The composition of the shell's own commands (owner `app`): the commands
// that act on the window, the lifecycle and the start, and the rebuilt
// records' event that tells the page a damaged record was set aside.
#pragma once

#include "program/context/context.hpp"

namespace ridod::program {

[[nodiscard]] bool register_app_feature(ProgramContext& ctx);
// A record set aside and rebuilt is told to every window ("records-rebuilt").
void compose_app(ProgramContext& ctx);

}  // namespace ridod::program
