#include <gtest/gtest.h>

#include "core/log/log.hpp"
#include "shell/core/setup_steps.hpp"
#include "support/log_capture.hpp"

namespace ridod::shell {
namespace {

TEST(SetupStepsTest, StepsRunInTheirFixedOrder) {
  std::vector<std::string> ran;
  auto step = [&ran](std::string name) { return [&ran, name] { ran.push_back(name); }; };
  AppSetupSteps steps;
  // Filled in reverse on purpose: the order is the runner's, not the caller's.
  steps.write_setup_line = step("log");
  steps.show_main_window_if_due = step("show");
  steps.start_block_foundation = step("blocks");
  steps.start_installer_quit_endpoint = step("quit-pipe");
  steps.start_feedback_pipeline = step("feedback");
  steps.init_account_link = step("account-link");
  steps.register_sessions = step("sessions");
  steps.start_game_process_watcher = step("watcher");
  steps.load_pending_open_from_args = step("pending-open");
  steps.fill_runtime_exe_cache = step("runtime-exe");
  steps.load_signed_finder_rules = step("finder-rules");
  steps.set_app_handle_cell = step("app-handle");
  steps.create_tray = step("tray");
  steps.init_reports = [&ran]() -> Result<void, std::string> {
    ran.push_back("reports");
    return ok;
  };
  steps.prepare_main_window = step("prepare");
  run_app_setup(steps);
  EXPECT_EQ(ran, (std::vector<std::string>{"prepare", "reports", "tray", "app-handle", "finder-rules", "runtime-exe",
                                           "pending-open", "watcher", "sessions", "account-link", "feedback",
                                           "quit-pipe", "blocks", "show", "log"}));
}

TEST(SetupStepsTest, AFailedReportsStartIsLoggedAndSetupGoesOn) {
  std::vector<std::string> ran;
  AppSetupSteps steps;
  steps.init_reports = []() -> Result<void, std::string> { return fail(std::string("disk full")); };
  steps.write_setup_line = [&ran] { ran.push_back("log"); };
  // The line goes to the log sink (installed by whichever case of this
  // program logged first), as every line after the sink's own setup does.
  auto& log = ridod::testing::fresh_log();
  run_app_setup(steps);
  const std::string logged = log.tail();
  EXPECT_NE(logged.find("[reports] initialization failed: disk full"), std::string::npos) << logged;
  EXPECT_EQ(ran, (std::vector<std::string>{"log"}));
}

}  // namespace
}  // namespace ridod::shell
