// The launch log of a managed start as the shell wires the game host: the
// desktop services' own launch ports start a real child whose output and
// exit code land in a fresh launch log below the runtime's root.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "blocks/game/game_host.hpp"
#include "blocks/game/managed_launch.hpp"
#include "blocks/game_launch/launch_log.hpp"
#include "core/async/named_locks.hpp"
#include "commands/launch/launch_target.hpp"
#include "core/async/runtime.hpp"
#include "shell/game_block_commands.hpp"
#include "support/temp_dir.hpp"

namespace ridod::shell {
namespace {

using ridod::testing::TempDir;

TEST(GameLaunchLogWiring, TheDesktopPortsSendTheRuntimesOutputAndExitToItsLog) {
  TempDir home;
  async::Runtime runtime(async::Runtime::Options{1, 2});
  auto services = desktop_game_host_services(std::make_shared<async::NamedLockTable>(), std::nullopt, runtime, {});
  ASSERT_TRUE(services->ports.start_child);
  auto made = game_launch::create_launch_log(home / "Vantle");
  ASSERT_TRUE(made) << made.error().display();
  auto log = std::make_shared<platform::File>(std::move(made->file));
  auto ports = blocks::game::with_launch_log_output(services->ports, log);
  auto started = launch::start_executable(launch::ExeTarget{"/bin/sh", {"-c", "echo from the runtime >&2; exit 6"}}, ports);
  ASSERT_TRUE(started) << started.error();
  auto watched = platform::ProcessHandle::open(started->pid());
  ASSERT_TRUE(watched) << watched.error().display();
  ASSERT_TRUE(game_launch::watch_launch_exit(std::move(*watched), log));
  const std::string wanted = "from the runtime\n\n[host] exit_code=6\n";
  std::string text;
  for (int i = 0; i < 500 && text != wanted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = ridod::testing::read_bytes(made->path);
  }
  EXPECT_EQ(text, wanted);

  // A program that cannot be started leaves that said in the log.
  const auto not_a_program = home / "not-a-program";
  ridod::testing::write_bytes(not_a_program, "neither an image nor a script\n");
  std::filesystem::permissions(not_a_program, std::filesystem::perms::owner_all);
  EXPECT_FALSE(launch::start_executable(launch::ExeTarget{not_a_program.string(), {}}, ports));
  EXPECT_EQ(ridod::testing::read_bytes(made->path), wanted + "[host] could not start the managed game process\n");
}

}  // namespace
}  // namespace ridod::shell
