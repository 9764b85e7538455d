// The graphics preference of a GTA6 slot's runtime after the service
// recovers a transaction a crash cut off: a real runtime full install in a
// temporary home, a child process killed at a crash point of the next
// operation, and the service opened again over what it left.
#include <gtest/gtest.h>

#include "../managed/managed_fixture.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"

namespace ridod::managed {
namespace {

using testing::FixtureInstall;

TEST(ManagedRecoveryGpuPreference, ARecoveredOperationThatLeftNoRuntimeForgetsItsPreference) {
  struct Case {
    std::string name;
    std::string_view crash_at;
    // Whether the cut operation keeps the runtime selected.
    bool keeps_runtime;
    bool forgotten;
  };
  const std::vector<Case> cases = {
      {"the runtime's removal committed", crash_after_commit, false, true},
      {"the runtime's removal rolled back", crash_after_journal, false, false},
      {"an operation that kept the runtime committed", crash_after_commit, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureInstall game{FixtureInstall::Game::gta6};
    auto runtime = game.write_item("vantle-runtime", "3.1", {{"bin/vantle.exe", "exe"}});
    runtime.mode = ManagedItemMode::full;
    runtime.takeover = true;
    ASSERT_TRUE(game.apply({runtime}, FixtureInstall::select({runtime}), "op-1"));
    const auto kept = c.keeps_runtime ? FixtureInstall::select({runtime}) : std::map<std::string, Selection>{};
    const auto exit = ridod::testing::run_in_child([&] { return game.apply({}, kept, "op-2") ? 0 : 3; },
                                                   {{"RIDOD_CRASH_AT", std::string(c.crash_at)}});
    ASSERT_TRUE(exit.exited);
    ASSERT_EQ(exit.code, platform::crash_exit_code);
    ASSERT_TRUE(std::filesystem::exists(game.context().install_dir / "active.json"));

    std::vector<std::filesystem::path> forgotten;
    ManagedServiceHooks hooks;
    hooks.forget_gpu_preference = [&](const std::filesystem::path& runtime_root) { forgotten.push_back(runtime_root); };
    auto service = open_managed_service(game.home() / "data", std::move(hooks));
    ASSERT_TRUE(service);
    EXPECT_FALSE(std::filesystem::exists(game.context().install_dir / "active.json"));
    EXPECT_EQ(std::filesystem::exists(game.game_file("Vantle/bin/vantle.exe")), !c.forgotten);
    EXPECT_EQ(forgotten, c.forgotten ? std::vector<std::filesystem::path>{game.root() / "Vantle"}
                                     : std::vector<std::filesystem::path>{});
  }
}

}  // namespace
}  // namespace ridod::managed
