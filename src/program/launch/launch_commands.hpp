// The launch commands as the program registers them, and the parts of the
// program their services are made of.
//
// `program_launch_services` fills every seam of `LaunchCommandServices`
// but the runtime's repair with the program's own owners: the game
// library's launch target of an install folder and of a lead, the
// desktop's opener (GIO) and real children, and the machine's process
// snapshot. The repair belongs to the runtime feature, so the launch
// feature's registration adds it (`register_launch_feature`).
// `register_launch_commands` binds the four bodies of the launch library
// to their names, the program's runtime and those services.
#pragma once

#include <memory>

#include "program/context/context.hpp"

namespace ridod::launch_commands {
struct LaunchCommandServices;
}

namespace ridod::program {

[[nodiscard]] std::shared_ptr<launch_commands::LaunchCommandServices> program_launch_services();

[[nodiscard]] bool register_launch_commands(ProgramContext& ctx,
                                            std::shared_ptr<launch_commands::LaunchCommandServices> services);

}  // namespace ridod::program
