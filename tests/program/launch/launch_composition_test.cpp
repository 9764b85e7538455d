// Launches as the program registers and composes them: game_running reads
// the machine's real processes, and the watcher started at the setup step
// sends "game-process" to the windows for a real process of an install the
// page watches.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/json/json.hpp"
#include "program/app/compose.hpp"
#include "program/launch/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "support/running_stub_game.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;

std::string quoted(const stdfs::path& path) { return json::to_canonical_text(json::Value(path.string())); }

class LaunchComposition : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  stdfs::path root = fx.home() / "Games" / "PBZ";

  void SetUp() override {
    ASSERT_TRUE(register_app_feature(fx.context()));
    ASSERT_TRUE(register_launch_feature(fx.context()));
  }
  // The watcher's thread holds the lifecycle's watch until it returns; what
  // its start added is what the teardown waits to see given back.
  void start_watcher() {
    const long before = fx.shell().lifecycle().watch().use_count();
    compose_launch(fx.context());
    watcher_holds_ = fx.shell().lifecycle().watch().use_count() - before;
  }
  // The watcher ends once the quit is final, before the runtime it posts
  // repairs to goes.
  void TearDown() override {
    fx.shell().lifecycle().set_quit_flags(shell::QuitPending::yes, shell::QuitFinal::set);
    const auto watch = fx.shell().lifecycle().watch();
    const long without_watcher = watch.use_count() - watcher_holds_;
    for (int i = 0; i < 500 && watch.use_count() > without_watcher; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(watch.use_count(), without_watcher) << "the watcher did not end at the final quit";
  }
  long watcher_holds_ = 0;

  bool running(const stdfs::path& folder) {
    const auto reply = fx.call("game_running", R"({"gameKey": "pbz", "installPath": )" + quoted(folder) + "}");
    EXPECT_TRUE(reply.ok) << json::to_canonical_text(reply.value);
    return reply.ok && reply.value.as_bool();
  }

  bool saw_event(const std::string& state) {
    for (int tries = 0; tries < 100; ++tries) {
      const auto events = fx.shell().events();
      const bool seen = std::any_of(events.begin(), events.end(), [&](const std::string& e) {
        return e.starts_with("game-process ") && e.find(R"("state":")" + state + "\"") != std::string::npos &&
               e.find(R"("game":"pbz")") != std::string::npos;
      });
      if (seen) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST_F(LaunchComposition, GameRunningSeesARealProcessOfTheInstallOnly) {
  EXPECT_FALSE(running(root));
  ridod::testing::RunningStubGame game(LAUNCH_STUB_GAME, root / "PBZ.exe");
  EXPECT_TRUE(running(root));
  EXPECT_FALSE(running(fx.home() / "Games" / "Elsewhere"));
  game.stop();
  EXPECT_FALSE(running(root));
}

TEST_F(LaunchComposition, TheWatcherTellsTheWindowsOfAWatchedInstallsProcess) {
  start_watcher();
  const auto watched =
      fx.call("lifecycle_watch", R"({"installs": [{"game": "pbz", "region": null, "installRoot": )" + quoted(root) + "}]}");
  ASSERT_TRUE(watched.ok) << json::to_canonical_text(watched.value);
  {
    ridod::testing::RunningStubGame game(LAUNCH_STUB_GAME, root / "PBZ.exe");
    EXPECT_TRUE(saw_event("started")) << ::testing::PrintToString(fx.shell().events());
  }
  EXPECT_TRUE(saw_event("exited")) << ::testing::PrintToString(fx.shell().events());
}

}  // namespace
}  // namespace ridod::program
