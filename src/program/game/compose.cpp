#include "program/game/compose.hpp"

#include "blocks/foundation/foundation_start.hpp"
#include "blocks/game/game_host.hpp"
#include "blocks/logs/logs_host.hpp"
#include "program/game/game_block_commands.hpp"
#include "program/game/managed_runtime_facts.hpp"
#include "program/managed/managed_run_records.hpp"
#include "program/managed/managed_start.hpp"
#include "program/saves/compose.hpp"
#include "program/saves/page_launch_scope.hpp"
#include "program/signed_content/session_commands.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "shell/core/permissions.hpp"

namespace ridod::program {

void open_game(ProgramContext& ctx) {
  ctx.states().game_blocks = std::make_shared<program::GameBlockStates>();
  ctx.states().game_host_identity = ctx.states().game_blocks->slot().preview_identity;
  ctx.states().game_host_slot = ctx.states().game_blocks->shared_slot();
  // The other block hosts act on the installation the page shows.
  if (ctx.states().signed_states) ctx.states().signed_states->set_game_pages(ctx.states().game_host_slot);
}

bool register_game_feature(ProgramContext& ctx) {
  return program::register_game_block_commands(ctx.dispatcher(), ctx.states().signed_states, ctx.states().game_blocks,
                                             ctx.runtime());
}

void compose_game_host(ProgramContext& ctx) {
  // The game block host answers a game page's calls with the lock table
  // opened by the foundation as its installation coordinator; its hosts
  // are built per page on the first call.
  auto& states = ctx.states();
  const auto& foundation = *states.foundation;
  auto services = std::make_shared<blocks::game::GameHostServices>(
      *program::desktop_game_host_services(foundation.named_locks, foundation.game_launch_options_folder, ctx.runtime(),
                                         ctx.emitter(std::string(shell::main_label))));
  program::start_gpu_preference_sweep(ctx.runtime());
  // A VevidovORO page's state carries its build check against the runtime
  // package the runtime management holds.
  services->pbz_build_check = program::program_pbz_build_check([&ctx] { return ctx.states().runtime_services; });
  // A GTA6 installation whose managed change was cut off is neither shown
  // as managed nor started until the change is finished.
  services->managed_install_unfinished = program::managed_install_unfinished_probe(states.signed_states);
  // Such a change is tried again first; one its recovery cannot finish
  // because a file is held asks the player to close what holds it.
  services->managed_install_interruption = program::managed_install_interruption_probe(states.signed_states);
  // A managed GTA6 run leaves its run record for the logs block.
  if (foundation.logs_host) {
    const auto page_digest = [signed_states = states.signed_states] {
      return program::mounted_gta6_description_digest(signed_states->block_app());
    };
    services->record_managed_run =
        program::make_managed_run_recorder(foundation.logs_host->data_folder, states.sessions->sessions(), page_digest);
  }
  // The warnings of a managed GTA6 start, confirmed in the main window.
  services->confirm_launch_warnings = [&ctx](const std::string& title, const std::string& text) {
    return ctx.confirm({title, text, "确定"});
  };
  fill_game_host_save_seams(ctx, *services);
  // The page's last-run exit is that of a run of the installation's slot,
  // release and save profile, as the logs block judges it.
  if (foundation.logs_host) {
    const auto page_digest = [signed_states = states.signed_states] {
      return program::mounted_gta6_description_digest(signed_states->block_app());
    };
    services->latest_run_exit_code =
        program::make_latest_run_exit_reader(foundation.logs_host->data_folder, states.sessions->sessions(),
                                             page_digest, program::run_save_scope_lookup(services->page_launch_save_scope));
  }
  states.game_blocks->set_services(std::move(services));
}

}  // namespace ridod::program
