#include "program/discovery/compose.hpp"

#include "commands/game_finder/finder_rules_source.hpp"
#include "commands/game_finder/folder_scan_commands.hpp"
#include "commands/game_finder/game_art.hpp"
#include "commands/game_finder/game_finder_commands.hpp"
#include "commands/game_finder/local_facts.hpp"

namespace ridod::program {

bool register_discovery_feature(ProgramContext& ctx) {
  return game_finder::register_game_finder_commands(ctx.dispatcher(), ctx.runtime()) &&
         game_finder::register_game_art_commands(ctx.dispatcher(), ctx.runtime()) &&
         game_finder::register_local_facts_commands(ctx.dispatcher(), ctx.runtime()) &&
         game_finder::register_folder_scan_commands(ctx.dispatcher(), ctx.runtime());
}

void compose_discovery(ProgramContext& ctx) { (void)game_finder::load_signed_finder_rules(ctx.runtime()); }

}  // namespace ridod::program
