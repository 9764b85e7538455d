// The composition of the games' localizations (feature `localization`):
// the Lost Ark, Throne and Liberty and Aion 2 adapters, the Path of Exile
// language packages (status, patches, resets; their plans in the
// process-wide registry, their downloads under the program's sign-in),
// the Path of Exile engine road, and the Aion 2 voice pack. Every progress
// event goes to every window.
#pragma once

#include "program/context/context.hpp"

namespace ridod::program {

// Sets `states().language_services` and registers the four groups.
[[nodiscard]] bool register_localization_feature(ProgramContext& ctx);

}  // namespace ridod::program
