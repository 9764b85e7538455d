// The game host's window system as the whole program's setup composes it:
// the X11 windows of the display the program runs on. Under a private X
// server, the stand-in game's window is listed under its process id and
// the game ends when the host asks that window to close, the way a page's
// close request reaches a running game.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "blocks/game/game_host.hpp"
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

TEST(GameWindowsComposition, TheGameHostClosesTheGamesWindowOnTheProgramsDisplay) {
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb is not installed";
  launch::fixture::PrivateXServer server;
  ASSERT_FALSE(server.display.empty()) << "Xvfb did not start: " << server.what_it_said();
  ridod::testing::ScopedEnv display("DISPLAY", server.display.c_str());
  ridod::testing::ScopedEnv no_cookie("XAUTHORITY", nullptr);
  testing::HostedProgram run;
  ASSERT_TRUE(run.register_commands());
  run.run_setup();
  const auto services = run.ctx().states().game_blocks->services();
  ASSERT_TRUE(services && services->windows);

  const auto exe = launch::fixture::install_stub(run.fixture().home() / "games" / "Game", "PBZ.exe");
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

}  // namespace
}  // namespace ridod::program
