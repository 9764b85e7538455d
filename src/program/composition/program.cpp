#include "program/composition/program.hpp"

#include <cstdio>

#include "blocks/foundation/foundation_start.hpp"
#include "program/account_link/compose.hpp"
#include "program/app/compose.hpp"
#include "program/discovery/compose.hpp"
#include "program/downloads/compose.hpp"
#include "program/feedback/compose.hpp"
#include "program/game/compose.hpp"
#include "program/launch/compose.hpp"
#include "program/ledger/compose.hpp"
#include "program/localization/compose.hpp"
#include "program/managed/compose.hpp"
#include "program/mods/compose.hpp"
#include "program/reports/compose.hpp"
#include "program/runtime/compose.hpp"
#include "program/saves/compose.hpp"
#include "program/signed_content/compose.hpp"
#include "program/tools/compose.hpp"
#include "program/update/compose.hpp"
#include "shell/core/command_wiring.hpp"

namespace ridod::program {

Program::~Program() = default;

std::unique_ptr<Program> make_program() { return std::make_unique<Program>(); }

void Program::open(std::shared_ptr<shell::ShellHostCell> shell, async::Runtime& runtime,
                   shell::Dispatcher& dispatcher) {
  shell::ShellHost* host = nullptr;
  shell->with_host([&](shell::ShellHost& h) { host = &h; });
  // Before the web view or any feature touches them: the program's folders
  // exist and are the user's alone, and a home an earlier release left
  // open to other users is closed.
  ctx_.emplace(std::move(shell), *host, runtime, dispatcher, open_program_folders());
  auto& ctx = *ctx_;
  // Private modes for what the file layer makes below those folders (and
  // the game's runtime slots the program claimed) only; in game folders and
  // Wine prefixes the umask and the replaced files' modes stand.
  own_folders_.emplace(own_program_folders(ctx.folders()));
  // Before any feature writes in a game folder.
  give_back_game_file_modes(ctx.folders());
  // The page may check for an update as soon as it runs.
  open_update(ctx);
  open_signed(ctx);
  open_reports(ctx);
  open_feedback(ctx);
  open_account_link(ctx);
  open_tools(ctx, exit_parts_);
  open_saves(ctx);
  open_game(ctx);
  fill_report_exit_parts(ctx, exit_parts_);
}

shell::ProgramExitParts Program::exit_parts() { return exit_parts_; }

bool Program::register_commands() {
  auto& ctx = *ctx_;
  const bool registered = register_app_feature(ctx) && register_signed_feature(ctx) &&
                          register_discovery_feature(ctx) && register_launch_feature(ctx) &&
                          register_reports_feature(ctx) && register_feedback_feature(ctx) &&
                          register_account_link_feature(ctx) && register_downloads_feature(ctx) &&
                          register_game_feature(ctx) && register_saves_feature(ctx) && register_tools_feature(ctx) &&
                          register_ledger_feature(ctx) && register_runtime_feature(ctx) &&
                          register_localization_feature(ctx) && register_mods_feature(ctx) &&
                          shell::register_not_built_commands(ctx.dispatcher());
  if (!registered) {
    std::fputs("a command body was refused by the dispatcher\n", stderr);
    return false;
  }
  // The wiring table must tell the truth about what the program can do.
  const auto mismatches = shell::wiring_mismatches(ctx.dispatcher(), shell::every_command_owner());
  for (const auto& name : mismatches) {
    std::fprintf(stderr, "command %s: its registered body disagrees with the command wiring table\n", name.c_str());
  }
  return mismatches.empty();
}

void Program::fill_setup_steps(shell::AppSetupSteps& steps) {
  auto& ctx = *ctx_;
  steps.init_reports = [&ctx] { return compose_reports(ctx); };
  steps.set_app_handle_cell = [&ctx] { compose_app(ctx); };
  steps.load_signed_finder_rules = [&ctx] { compose_discovery(ctx); };
  steps.register_sessions = [&ctx] {
    compose_sessions(ctx);
    compose_cloud_availability(ctx);
  };
  steps.start_game_process_watcher = [&ctx] { compose_launch(ctx); };
  steps.init_account_link = [&ctx] { compose_account_link(ctx); };
  steps.start_feedback_pipeline = [&ctx] { compose_feedback(ctx); };
  steps.start_block_foundation = [this] { start_block_foundation(); };
}

void Program::start_block_foundation() {
  auto& ctx = *ctx_;
  // The block foundation: the named lock table, the task stores (a damaged
  // journal is set aside and the rebuild notice given; running downloads
  // are paused and cancelled ones cleaned up) and the block hosts that
  // exist. Its last step sets up the block app of the main window's signed
  // pages, once the local saves' store is open.
  blocks::FoundationHooks hooks;
  add_signed_foundation_hooks(ctx, hooks, [&ctx] { open_local_saves(ctx); });
  add_saves_foundation_hooks(ctx, hooks);
  add_downloads_foundation_hooks(ctx, hooks);
  add_managed_foundation_hooks(ctx, hooks);
  blocks::start_block_foundation(ctx.app().identifier, hooks, *ctx.states().foundation);
  // The hosts on what the foundation opened, in this order.
  compose_save_code(ctx);
  compose_cache_host(ctx);
  compose_game_host(ctx);
  compose_logs_host(ctx, run_records_save_scope(ctx));
  compose_downloads(ctx);
  compose_saves(ctx);
  compose_configuration_hosts(ctx);
}

void Program::stop() {
  // The shell stops the program after its loop and again when it goes.
  if (!ctx_ || stopped_) return;
  stopped_ = true;
  auto& ctx = *ctx_;
  stop_signed(ctx);
  stop_feedback(ctx);
  stop_account_link(ctx);
  stop_saves(ctx);
}

bool Program::handle_reserved_command(const shell::CommandCall& call) { return handle_update_command(*ctx_, call); }

void Program::on_main_window_event(bool focus_gained) { on_signed_window_event(*ctx_, focus_gained); }

shell::BlockSchemeAnswer Program::answer_block_request(std::string_view method, std::string_view uri,
                                                       std::optional<std::string_view> fetch_dest,
                                                       std::optional<std::string_view> accept) {
  return answer_block_scheme(*ctx_, method, uri, fetch_dest, accept);
}

bool Program::block_frame_navigation_allowed(std::string_view uri) const {
  return program::block_frame_navigation_allowed(*ctx_, uri);
}

void Program::on_tray_tool_choice(std::string_view tool_id, bool quit) { run_tray_tool_choice(*ctx_, tool_id, quit); }

}  // namespace ridod::program
