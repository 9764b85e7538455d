// The composition of the game runtime (feature `runtime`): its commands
// (status, checks, ensure, restore, the tools' removal) on services made
// from the maker's tools, the lifecycle's watched installs, and the
// community-mod operations that own a root with mods in it.
#pragma once

#include "program/context/context.hpp"

namespace ridod::program {

// Sets `states().runtime_services` and registers the runtime's commands.
[[nodiscard]] bool register_runtime_feature(ProgramContext& ctx);

}  // namespace ridod::program
