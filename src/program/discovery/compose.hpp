// The composition of the game library's discovery (feature `discovery`):
// the finder, art, local facts and folder scan commands, and at its setup
// step the signed finder rules laid in force.
#pragma once

#include <memory>

#include "program/context/context.hpp"

namespace ridod::game_finder {
class FinderRulesLoader;
}

namespace ridod::program {

[[nodiscard]] bool register_discovery_feature(ProgramContext& ctx);
void compose_discovery(ProgramContext& ctx);
// The program's loader of the signed finder rules, once the setup step
// made it; the finder commands wait on its one refresh.
std::shared_ptr<game_finder::FinderRulesLoader> program_finder_rules_loader();

}  // namespace ridod::program
