// The whole program as the shell hosts it: every command of the wiring
// table registered with its owner's body, every feature step filled and
// the shell's own left to the shell, and after the setup steps ran in a
// temporary home the block hosts started on what the foundation opened,
// their dialogs the shell's.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/post.hpp>

#include "blocks/game/game_host.hpp"
#include "blocks/logs/logs_host.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "core/async/runtime.hpp"
#include "program/composition/program.hpp"
#include "program/game/game_block_commands.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "program/support/program_fixture.hpp"
#include "shell/core/command_wiring.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/setup_steps.hpp"

namespace ridod::program {
namespace {

using HostedProgramRun = testing::HostedProgram;

TEST(ProgramComposition, RegistersEveryCommandOfTheWiringTableWithItsOwnersBody) {
  HostedProgramRun run;
  // The registration checks itself against the table: an owned command
  // without a body or a body the table does not know fails it.
  ASSERT_TRUE(run.program().register_commands());
  for (const auto& command : shell::command_wiring()) {
    EXPECT_TRUE(run.dispatcher().has_command(command.name)) << command.name;
    if (command.owner != shell::CommandOwner::not_built) {
      EXPECT_EQ(shell::command_owner_library(command.owner),
                "ridod_program_" + std::string(shell::command_owner_name(command.owner)))
          << command.name;
    }
  }
}

TEST(ProgramComposition, FillsEveryFeatureStepAndLeavesTheShellsOwnToTheShell) {
  HostedProgramRun run;
  shell::AppSetupSteps steps;
  run.program().fill_setup_steps(steps);
  EXPECT_TRUE(steps.init_reports);
  EXPECT_TRUE(steps.set_app_handle_cell);
  EXPECT_TRUE(steps.load_signed_finder_rules);
  EXPECT_TRUE(steps.register_sessions);
  EXPECT_TRUE(steps.start_game_process_watcher);
  EXPECT_TRUE(steps.init_account_link);
  EXPECT_TRUE(steps.start_feedback_pipeline);
  EXPECT_TRUE(steps.start_block_foundation);
  // The windows, the tray, the start's open request, the installer's pipe
  // and the setup lines are the shell's.
  EXPECT_FALSE(steps.prepare_main_window);
  EXPECT_FALSE(steps.create_tray);
  EXPECT_FALSE(steps.load_pending_open_from_args);
  EXPECT_FALSE(steps.start_installer_quit_endpoint);
  EXPECT_FALSE(steps.show_main_window_if_due);
  EXPECT_FALSE(steps.write_setup_line);
}

TEST(ProgramComposition, TheSetupStartsTheBlockHostsOnTheFoundationWithTheShellsDialogs) {
  HostedProgramRun run;
  ASSERT_TRUE(run.program().register_commands());
  run.run_setup();

  ProgramContext& ctx = run.ctx();
  const auto& states = ctx.states();
  ASSERT_TRUE(states.signed_states->block_app()) << "the block app of the signed pages";
  EXPECT_TRUE(states.local_saves) << "the local saves' store";
  EXPECT_TRUE(states.cloud_host) << "the cloud-save host's store";
  EXPECT_TRUE(states.signed_states->cache_block_host());
  EXPECT_TRUE(states.signed_states->logs_block_host());
  EXPECT_TRUE(states.signed_states->config_service());
  EXPECT_TRUE(states.signed_states->preferences_store());

  // The game host's services are the program's: a managed start's
  // warnings are asked in the shell's dialog, and its answer is the
  // player's.
  const auto services = states.game_blocks->services();
  ASSERT_TRUE(services);
  ASSERT_TRUE(services->confirm_launch_warnings);
  EXPECT_TRUE(services->cloud_launch_check);
  EXPECT_TRUE(services->prepare_launch_backup);
  run.fixture().shell().scripted_dialogs().script_confirm(true);
  EXPECT_TRUE(services->confirm_launch_warnings("启动提示", "确认启动"));
  EXPECT_FALSE(services->confirm_launch_warnings("启动提示", "确认启动")) << "unscripted: declined";
  const auto asked = run.fixture().shell().scripted_dialogs().asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].kind, "confirm");
  EXPECT_EQ(asked[0].title, "启动提示");
  EXPECT_EQ(asked[0].message, "确认启动");

  // The logs block's export asks where to save in the shell's save dialog.
  const auto logs = states.signed_states->logs_block_host();
  ASSERT_TRUE(logs->services.save_dialog);
  run.fixture().shell().scripted_dialogs().script_save_file(
      shell::SaveFileChoice{shell::SaveFileChoice::Kind::path, (run.fixture().home() / "export.zip").string()});
  const auto chosen = logs->services.save_dialog({"导出日志", "logs.zip", "ZIP", "zip"});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->kind, blocks::logs::SaveDialogChoice::Kind::path);
  EXPECT_EQ(chosen->text, (run.fixture().home() / "export.zip").string());
}

}  // namespace
}  // namespace ridod::program
