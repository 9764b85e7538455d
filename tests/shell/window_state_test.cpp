/*
 * Checks the file that keeps the geometry of each window by name. Saving merges the windows open
 * now into the records already there, and reading drops unsound entries one by one. The main
 * window is recorded like the others but refused by restorable_geometry, since its own sizing rule
 * reads the same file.
 */
#include <gtest/gtest.h>

#include "shell/core/window_state.hpp"
#include "shell/core/window_size.hpp"
#include "support/temp_dir.hpp"

namespace ridod::shell {
namespace {

TEST(WindowStateTest, EveryWindowIsRecordedAndOthersAreKept) {
  testing::TempDir dir;
  const auto folder = dir.path() / "roaming";
  // A window of an earlier run that is not open now keeps its record.
  testing::write_bytes(folder / ".window-state.json",
                       R"({"old":{"width":10,"height":20,"x":-5,"y":7,"maximized":true}})");
  WindowStates now;
  now["main"] = WindowGeometry{1300, 800, 40, 50, false};
  now["runtime-notice"] = WindowGeometry{380, 110, 1516, 24, false};
  ASSERT_TRUE(save_window_states(folder, now));
  const WindowStates read = read_window_states(folder);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read.at("old"), (WindowGeometry{10, 20, -5, 7, true}));
  EXPECT_EQ(read.at("main"), now["main"]);
  // The main window's own sizing rule reads the same record.
  EXPECT_EQ(read_saved_main_size(folder), (std::pair<std::uint32_t, std::uint32_t>{1300, 800}));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST(WindowStateTest, MainIsNeverRestoredByTheService) {
  WindowStates states;
  states["main"] = WindowGeometry{1300, 800, 0, 0, true};
  states["runtime-notice"] = WindowGeometry{380, 110, 9, 9, false};
  // The record for "main" is sound, so the refusal comes from its name and not from its data.
  EXPECT_FALSE(restorable_geometry(states, "main"));
  EXPECT_EQ(restorable_geometry(states, "runtime-notice"), states["runtime-notice"]);
  EXPECT_FALSE(restorable_geometry(states, "absent"));
}

TEST(WindowStateTest, UnsoundEntriesAreLeftOut) {
  // One fault each: a has no width, b a real number, c an x one past the 32-bit maximum, d no
  // maximized field, and f is not an object. Only e, at the limits of its ranges, remains, so a
  // bad entry does not cost its neighbours.
  const WindowStates states = parse_window_states(
      R"({"a":{"width":0,"height":5,"x":0,"y":0,"maximized":false},)"
      R"("b":{"width":5.0,"height":5,"x":0,"y":0,"maximized":false},)"
      R"("c":{"width":5,"height":5,"x":2147483648,"y":0,"maximized":false},)"
      R"("d":{"width":5,"height":5,"x":0,"y":0},)"
      R"("e":{"width":4294967295,"height":1,"x":-2147483648,"y":0,"maximized":false},)"
      R"("f":[1,2,3]})");
  ASSERT_EQ(states.size(), 1u);
  // 2147483648 does not fit a 32-bit int, and C++ has no negative literals, so the lowest value is
  // written as a subtraction.
  EXPECT_EQ(states.at("e"), (WindowGeometry{4294967295u, 1, -2147483647 - 1, 0, false}));
  EXPECT_TRUE(parse_window_states("not json").empty());
  EXPECT_TRUE(parse_window_states("[]").empty());
}

}  // namespace
}  // namespace ridod::shell
