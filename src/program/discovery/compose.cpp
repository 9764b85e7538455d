#include "program/discovery/compose.hpp"

#include <mutex>

#include "commands/game_finder/finder_rules_source.hpp"
#include "program/discovery/game_finder_commands.hpp"

namespace ridod::program {
namespace {

// One program per process: the setup step makes its loader once and the
// finder commands, registered before that, read it when they run.
std::mutex loader_mutex;
std::shared_ptr<game_finder::FinderRulesLoader> program_loader;

}  // namespace

bool register_discovery_feature(ProgramContext& ctx) {
  return register_game_finder_commands(ctx) && register_game_art_commands(ctx) && register_local_facts_commands(ctx) &&
         register_folder_scan_commands(ctx);
}

void compose_discovery(ProgramContext& ctx) {
  auto loader = game_finder::load_signed_finder_rules(ctx.runtime());
  std::lock_guard lock(loader_mutex);
  program_loader = std::move(loader);
}

std::shared_ptr<game_finder::FinderRulesLoader> program_finder_rules_loader() {
  std::lock_guard lock(loader_mutex);
  return program_loader;
}

}  // namespace ridod::program
