// The composition of the program's own update (feature `update`): the
// service made from the build's feed keys when the program opens, before
// any page can ask for it, and the reserved "shell:update_*" commands the
// page drives it with (check, download with progress events, install over
// the running copy, close).
#pragma once

#include "program/context/context.hpp"
#include "program/update/app_update_service.hpp"

namespace ridod::program {

// Sets `states().update` when this build has a feed key and the local data
// folder exists; otherwise there is no update feed.
void open_update(ProgramContext& ctx);
// The same with the copy an install replaces located by `locate_program`
// instead of the running program (the program itself opens the above).
void open_update(ProgramContext& ctx, program::ProgramLocator locate_program);
// False when `call` is not one of the update's commands.
bool handle_update_command(ProgramContext& ctx, const shell::CommandCall& call);

}  // namespace ridod::program
