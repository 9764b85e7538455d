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
#include "program/support/program_fixture.hpp"
#include "shell/core/command_wiring.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/setup_steps.hpp"

namespace ridod::program {
namespace {

// The fixture's stand-in shell with a main window, as the program meets it
// after the shell built its windows: the block foundation sets up the
// block app only then.
class ShellWithWindow final : public shell::ShellHost {
public:
  explicit ShellWithWindow(shell::ShellHost& inner) : inner_(inner) {}
  const shell::AppContext& context() const override { return inner_.context(); }
  void emit(std::string_view event, json::Value payload, std::optional<std::string_view> to_label) override {
    inner_.emit(event, std::move(payload), to_label);
  }
  void evaluate_in_view_later(std::string label, std::string script) override {
    inner_.evaluate_in_view_later(std::move(label), std::move(script));
  }
  shell::Dialogs& dialogs() override { return inner_.dialogs(); }
  void show_main_window() override {}
  bool open_folder(const std::filesystem::path& folder) override { return inner_.open_folder(folder); }
  bool has_main_window() const override { return true; }
  void show_running_tools(std::vector<shell::TrayToolEntry> tools) override {
    inner_.show_running_tools(std::move(tools));
  }
  void remember_monitors() override {}
  std::optional<std::vector<shell::MonitorFact>> monitors() const override { return std::nullopt; }
  shell::Lifecycle& lifecycle() override { return inner_.lifecycle(); }
  shell::PendingOpen& pending_open() override { return inner_.pending_open(); }
  shell::RuntimeNoticeState& runtime_notice() override { return inner_.runtime_notice(); }

private:
  shell::ShellHost& inner_;
};

// A program opened over the fixture's home and stand-in shell, on a
// runtime and dispatcher of its own, as `ShellApp::run` opens it.
struct HostedProgramRun {
  testing::ProgramFixture fixture;
  ShellWithWindow shell{fixture.shell()};
  async::Runtime runtime;
  shell::Dispatcher dispatcher{[this](std::function<void()> work) {
    asio::post(runtime.executor(), std::move(work));
  }};
  std::shared_ptr<shell::ShellHostCell> cell = std::make_shared<shell::ShellHostCell>(&shell);
  std::unique_ptr<Program> program = make_program();

  HostedProgramRun() { program->open(cell, runtime, dispatcher); }
  ~HostedProgramRun() {
    // The final exit ends the game-process watcher, whose thread holds the
    // watch until it returns.
    const auto watch = fixture.shell().lifecycle().watch();
    {
      std::lock_guard lock(watch->mutex);
      watch->quit_final = true;
    }
    watch->changed.notify_all();
    for (int i = 0; i < 500 && watch.use_count() > 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    program->stop();
    runtime.shutdown();
    cell->clear();
  }
};

TEST(ProgramComposition, RegistersEveryCommandOfTheWiringTableWithItsOwnersBody) {
  HostedProgramRun run;
  // The registration checks itself against the table: an owned command
  // without a body or a body the table does not know fails it.
  ASSERT_TRUE(run.program->register_commands());
  for (const auto& command : shell::command_wiring()) {
    EXPECT_TRUE(run.dispatcher.has_command(command.name)) << command.name;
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
  run.program->fill_setup_steps(steps);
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
  ASSERT_TRUE(run.program->register_commands());
  shell::AppSetupSteps steps;
  run.program->fill_setup_steps(steps);
  shell::run_app_setup(steps);

  ProgramContext& ctx = *run.program->context();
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
  run.fixture.shell().scripted_dialogs().script_confirm(true);
  EXPECT_TRUE(services->confirm_launch_warnings("启动提示", "确认启动"));
  EXPECT_FALSE(services->confirm_launch_warnings("启动提示", "确认启动")) << "unscripted: declined";
  const auto asked = run.fixture.shell().scripted_dialogs().asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].kind, "confirm");
  EXPECT_EQ(asked[0].title, "启动提示");
  EXPECT_EQ(asked[0].message, "确认启动");

  // The logs block's export asks where to save in the shell's save dialog.
  const auto logs = states.signed_states->logs_block_host();
  ASSERT_TRUE(logs->services.save_dialog);
  run.fixture.shell().scripted_dialogs().script_save_file(
      shell::SaveFileChoice{shell::SaveFileChoice::Kind::path, (run.fixture.home() / "export.zip").string()});
  const auto chosen = logs->services.save_dialog({"导出日志", "logs.zip", "ZIP", "zip"});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->kind, blocks::logs::SaveDialogChoice::Kind::path);
  EXPECT_EQ(chosen->text, (run.fixture.home() / "export.zip").string());
}

}  // namespace
}  // namespace ridod::program
