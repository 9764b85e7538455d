// The game host's window system as the whole program's setup composes it:
// the X11 windows of the display the program runs on. Under a private X
// server, the stand-in game's window is listed under its process id and
// the game ends when the host asks that window to close, the way a page's
// close request reaches a running game. GTA6 runs inside its runtime's
// process: the session a managed start keeps is the runtime's, the game's
// window is found under it, and the page's stop ends the run through it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "blocks/game/game_host.hpp"
#include "commands/launch/game_sessions.hpp"
#include "launch_fixture.hpp"
#include "platform/process_list.hpp"
#include "program/composition/program.hpp"
#include "program/game/game_block_commands.hpp"
#include "program/support/hosted_program.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

using namespace std::chrono_literals;
using launch::fixture::wait_until;

// The whole program's setup run on a private X server of its own, its game
// host's window system at hand.
class GameWindowsComposition : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb is not installed";
    server_.emplace();
    ASSERT_FALSE(server_->display.empty()) << "Xvfb did not start: " << server_->what_it_said();
    display_.emplace("DISPLAY", server_->display.c_str());
    no_cookie_.emplace("XAUTHORITY", nullptr);
    run_.emplace();
    ASSERT_TRUE(run_->register_commands());
    run_->run_setup();
    services = run_->ctx().states().game_blocks->services();
    ASSERT_TRUE(services && services->windows);
  }
  testing::HostedProgram& run() { return *run_; }

  std::optional<launch::fixture::PrivateXServer> server_;
  std::optional<ridod::testing::ScopedEnv> display_;
  std::optional<ridod::testing::ScopedEnv> no_cookie_;
  std::optional<testing::HostedProgram> run_;
  std::shared_ptr<const blocks::game::GameHostServices> services;
};

TEST_F(GameWindowsComposition, TheGameHostClosesTheGamesWindowOnTheProgramsDisplay) {

  const auto exe = launch::fixture::install_stub(run().fixture().home() / "games" / "Game", "PBZ.exe");
  platform::ChildCommand command;
  command.program = exe;
  command.arguments = {"window"};
  auto game = platform::start_detached_child(command);
  ASSERT_TRUE(game) << game.error().message();
  struct EndGame {
    std::uint32_t pid;
    ~EndGame() {
      if (auto handle = platform::ProcessHandle::open(pid)) (void)handle->terminate();
    }
  } end_game{game->pid()};

  std::optional<std::uint64_t> window;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& top : services->windows->list_top_windows())
          if (top.pid == game->pid()) window = top.id;
        return window.has_value();
      },
      20s))
      << "no window of the game (pid " << game->pid() << "); the windows:\n"
      << launch::fixture::describe_windows(*services->windows);
  EXPECT_TRUE(services->windows->post_close(*window));
  EXPECT_TRUE(wait_until([&] { return game->exit_code().has_value(); }, 20s)) << "the game closed its window";
}

TEST_F(GameWindowsComposition, TheGameItsRuntimeRunsStopsThroughTheRuntimesSession) {

  // The installation's game program, a game with a window, and the slot's
  // runtime, the stub in its runtime mode.
  const auto games = run().fixture().home() / "games";
  const auto game = launch::fixture::install_stub(games / "Game", "game_scarlett_master.exe");
  ridod::testing::write_bytes(game.string() + ".mode", "window\n");
  const auto runtime_root = games / "Game-RIDOD" / "Vantle";
  const auto runtime = launch::fixture::install_stub(runtime_root / "bin", "vantle.exe");
  ridod::testing::write_bytes(runtime.string() + ".mode", "runtime\n");

  // Started as a managed start starts it: the session is the runtime's.
  launch::GameWorkingState state;
  auto ports = launch::desktop_launch_ports();
  auto started = launch::start_managed_game_process(
      state.sessions, launch::ExeTarget{runtime.string(), {"run", game.string(), "--execute"}},
      {"install-1", "pc", runtime_root.string()}, "gta6", ports);
  ASSERT_TRUE(started) << started.error().message;
  const auto key = std::get<launch::ProcessKey>(*started);
  struct EndRun {
    std::uint32_t pid;
    ~EndRun() {
      if (auto handle = platform::ProcessHandle::open(pid)) (void)handle->terminate();
    }
  } end_run{key.pid};
  const std::string session = state.sessions.managed.at(key).running.session_id;

  // The game's window is the runtime's: the page may stop the session.
  std::vector<launch::RunningSession> running;
  ASSERT_TRUE(wait_until(
      [&] {
        running = launch::list_running_sessions(state.sessions, std::nullopt, *services->windows).second;
        return running.size() == 1 && running.front().can_stop;
      },
      20s))
      << "the runtime's session has no window to stop (pid " << key.pid << "); the windows:\n"
      << launch::fixture::describe_windows(*services->windows);
  EXPECT_EQ(running.front().session_id, session);

  // The stop asks that window to close, the game closes it, and the run
  // ends with it: the stop succeeds.
  auto operation = launch::stop_game_session(state, session, false, false, *services->windows);
  ASSERT_TRUE(operation) << operation.error().message;
  ASSERT_TRUE(state.close.has_value());
  EXPECT_TRUE(state.close->close_requested_at.has_value()) << "no close request went to the game's window";
  std::optional<launch::CloseStatus> status;
  EXPECT_TRUE(wait_until(
      [&] {
        auto polled = launch::request_close_status(state, *operation);
        if (polled) status = *polled;
        return status == launch::CloseStatus::succeeded;
      },
      20s))
      << "the run did not end; last status " << (status ? launch::close_status_text(*status) : "none");
  EXPECT_TRUE(std::filesystem::exists(game.string() + ".closed"));
  EXPECT_TRUE(launch::list_running_sessions(state.sessions, std::nullopt, *services->windows).second.empty());
}

}  // namespace
}  // namespace ridod::program
