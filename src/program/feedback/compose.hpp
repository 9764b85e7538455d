// The composition of feedback (feature `feedback`): the feedback service
// made when the program opens (it reads the one sign-in the program keeps,
// the desktop's monitors, the tools catalogue's switch as the program's one
// reader of the held catalogue's switches answers it, and the tools the
// program holds, which start a selected tool for its diagnostics), its
// commands, the delivery started at its setup step and stopped at the exit.
#pragma once

#include "program/context/context.hpp"

namespace ridod::program {

// Sets `states().feedback`.
void open_feedback(ProgramContext& ctx);
[[nodiscard]] bool register_feedback_feature(ProgramContext& ctx);
// Remembers the monitors (main thread) and starts the delivery.
void compose_feedback(ProgramContext& ctx);
void stop_feedback(ProgramContext& ctx);

}  // namespace ridod::program
