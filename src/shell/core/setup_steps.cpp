/*
 * Runs the start-up steps one after another on the calling thread. A failure is passed on only by
 * init_reports, and even that is logged without stopping the rest.
 */
#include "shell/core/setup_steps.hpp"

#include "core/log/log.hpp"

namespace ridod::shell {
namespace {

// Calling an empty std::function throws std::bad_function_call, so an unset step has to be tested
// first.
void run(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

void run_app_setup(const AppSetupSteps& steps) {
  run(steps.prepare_main_window);
  if (steps.init_reports) {
    auto reports = steps.init_reports();
    if (!reports) log::write_log_line("[reports] initialization failed: " + reports.error());
  }
  run(steps.create_tray);
  run(steps.set_app_handle_cell);
  run(steps.load_signed_finder_rules);
  run(steps.fill_runtime_exe_cache);
  run(steps.load_pending_open_from_args);
  run(steps.start_game_process_watcher);
  run(steps.register_sessions);
  run(steps.init_account_link);
  run(steps.start_feedback_pipeline);
  run(steps.start_installer_quit_endpoint);
  run(steps.start_block_foundation);
  run(steps.show_main_window_if_due);
  run(steps.write_setup_line);
}

}  // namespace ridod::shell
