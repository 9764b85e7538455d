// The setup step's fixed order. Later steps rely on earlier ones: the log
// sink exists before any service logs, the sign-in sessions before the
// account link looks them up, the block foundation before the main window
// can be shown. A step whose service does not exist yet is left empty.
#pragma once

#include <functional>
#include <string>

#include "core/base/result.hpp"

namespace ridod::shell {

struct AppSetupSteps {
  std::function<void()> prepare_main_window;
  // Its failure is logged ("[reports] initialization failed: …") and setup goes on.
  std::function<Result<void, std::string>()> init_reports;
  // Tray menu and icon; a failure is handled by the step itself (the tray
  // is optional on a desktop without a tray host).
  std::function<void()> create_tray;
  std::function<void()> set_app_handle_cell;
  std::function<void()> load_signed_finder_rules;
  std::function<void()> fill_runtime_exe_cache;
  std::function<void()> load_pending_open_from_args;
  std::function<void()> start_game_process_watcher;
  std::function<void()> register_sessions;
  std::function<void()> init_account_link;
  std::function<void()> start_feedback_pipeline;
  std::function<void()> start_installer_quit_endpoint;
  std::function<void()> start_block_foundation;
  std::function<void()> show_main_window_if_due;
  std::function<void()> write_setup_line;
};

// Runs the steps in their order; an empty step is skipped.
void run_app_setup(const AppSetupSteps& steps);

}  // namespace ridod::shell
