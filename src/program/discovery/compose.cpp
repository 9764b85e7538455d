#include "program/discovery/compose.hpp"

#include "commands/game_finder/finder_rules_source.hpp"
#include "program/discovery/game_finder_commands.hpp"

namespace ridod::program {

bool register_discovery_feature(ProgramContext& ctx) {
  return register_game_finder_commands(ctx) && register_game_art_commands(ctx) && register_local_facts_commands(ctx) &&
         register_folder_scan_commands(ctx);
}

void compose_discovery(ProgramContext& ctx) { (void)game_finder::load_signed_finder_rules(ctx.runtime()); }

}  // namespace ridod::program
