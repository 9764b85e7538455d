// The composition of the game library's discovery (feature `discovery`):
// the finder, art, local facts and folder scan commands, and at its setup
// step the signed finder rules laid in force.
#pragma once

#include "program/context/context.hpp"

namespace ridod::program {

[[nodiscard]] bool register_discovery_feature(ProgramContext& ctx);
void compose_discovery(ProgramContext& ctx);

}  // namespace ridod::program
