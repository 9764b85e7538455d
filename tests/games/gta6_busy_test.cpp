/*
 * Checks a path filter that turns entries away while an operation runs on their GTA6 install. The
 * filter asks anew at each call, so one filter object changes its answer as the operation starts
 * and finishes.
 */
#include "games/gta6_busy.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "games/game_operations.hpp"

namespace ridod::fs {
namespace {

TEST(Gta6Busy, PassesEntriesOnlyWhileNoOperationRunsOnTheInstall) {
  const std::filesystem::path root = "/games/gta6-busy-test";
  // A null inner filter adds no condition of its own.
  auto filter = gta6_root_not_busy(nullptr, root);
  EXPECT_TRUE(filter("/games/gta6-busy-test/mods/a.asi"));
  // The probe released the operation again: a launch can still start it.
  auto launch = async::game_operation_lock("gta6", root);
  ASSERT_TRUE(std::holds_alternative<async::StartedGameOperation>(launch));
  EXPECT_FALSE(filter("/games/gta6-busy-test/mods/a.asi"));
  // Another install is not held back.
  EXPECT_TRUE(gta6_root_not_busy(nullptr, "/games/other-gta6")("/games/other-gta6/x"));
  // Finishing takes the operation over by move, so `launch` must not be used afterwards.
  async::finish_game_operation(std::get<async::StartedGameOperation>(std::move(launch)));
  EXPECT_TRUE(filter("/games/gta6-busy-test/mods/a.asi"));
}

TEST(Gta6Busy, TheWrappedFilterDecidesFirst) {
  auto filter = gta6_root_not_busy([](const std::filesystem::path& p) { return p.extension() == ".asi"; },
                                   "/games/gta6-filter-test");
  EXPECT_TRUE(filter("/x/mod.asi"));
  EXPECT_FALSE(filter("/x/readme.txt"));
}

}  // namespace
}  // namespace ridod::fs
