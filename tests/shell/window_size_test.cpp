/*
 * Checks how the main window is given a size and place inside a monitor's work area. The first
 * tests cover the calculation alone: logical sizes are scaled, limits are derived from the work
 * area and the frame, and a rectangle is fitted within them. Then comes the saved size, read from
 * JSON text or from a file. The last tests run the whole fit against a window that records its
 * changes, so both the changes and their order can be compared.
 */
#include <gtest/gtest.h>

#include "shell/core/window_size.hpp"
#include "support/temp_dir.hpp"

namespace ridod::shell {
namespace {

// Sets the limits for the inner size, which is why the frame is taken off the work area. The
// current rectangle is not set here; the keep-mode test adds it afterwards.
FitInput input(WorkArea work, double scale, std::int64_t fw = 0, std::int64_t fh = 0) {
  FitInput in;
  in.work = work;
  in.scale = scale;
  in.frame_width = fw;
  in.frame_height = fh;
  // A frame larger than the work area would make the maximum negative, so it stops at 0.
  in.max_width = std::max<std::int64_t>(0, work.width - fw);
  in.max_height = std::max<std::int64_t>(0, work.height - fh);
  // The minimum is worked out from both maximums, so they have to be set first.
  std::tie(in.min_width, in.min_height) = minimum_inner_size(in.max_width, in.max_height, scale);
  return in;
}

TEST(WindowSizeTest, DefaultModeCentresTheDefaultSize) {
  struct Case {
    WorkArea work;
    double scale;
    FittedRect expected;
  };
  // At scale 1.0 the 1280x760 default lands at (1920 - 1280) / 2 = 320 and (1040 - 760) / 2 = 140.
  // At 1.5 it is 1920x1140, and the monitor's own origin is added: x = 1920 + (2560 - 1920) / 2 =
  // 2240. In the last row 1100x700 has room for the 1080x600 minimum but not for the default,
  // which shrinks to fit.
  const Case cases[] = {
      {{0, 0, 1920, 1040}, 1.0, {1280, 760, 320, 140}},
      {{1920, 0, 2560, 1400}, 1.5, {1920, 1140, 1920 + 320, 130}},
      // A work area smaller than the minimum: the window fills it exactly.
      {{0, 0, 1000, 500}, 1.0, {1000, 500, 0, 0}},
      {{10, 20, 1100, 700}, 1.0, {1100, 700, 10, 20}},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_fitted_rect(input(c.work, c.scale)), c.expected);
}

TEST(WindowSizeTest, KeepModeMovesTheLeastDistanceInside) {
  FitInput in = input({0, 0, 1920, 1040}, 1.0, 2, 30);
  in.current = FittedRect{1200, 700, 1500, -50};
  // With the frame the window is 1202 wide, so from x = 1500 it would reach 2702; it moves back to
  // 1920 - 1202 = 718. Its y only rises from -50 to 0.
  EXPECT_EQ(compute_fitted_rect(in), (FittedRect{1200, 700, 1920 - 1202, 0}));
  in.current = FittedRect{500, 5000, 100, 100};  // below minimum, above maximum
  // The maximum height is 1040 - 30 = 1010. With its frame the window then fills the full height,
  // so y must be 0, while x = 100 still fits and stays.
  EXPECT_EQ(compute_fitted_rect(in), (FittedRect{1080, 1010, 100, 0}));
}

TEST(WindowSizeTest, ScalingRoundsHalfAwayFromZero) {
  EXPECT_EQ(scale_logical(1080, 1.25), 1350);
  // 2.5 becomes 3; rounding halves to even would give 2.
  EXPECT_EQ(scale_logical(1, 2.5), 3);
  EXPECT_EQ(scale_logical(600, 0.0), 0);
  // The product 8589934590 does not fit 32 bits and is held at the largest value.
  EXPECT_EQ(scale_logical(4294967295u, 2.0), 4294967295);
}

TEST(WindowSizeTest, SavedGeometryCountsOnlyWhenSound) {
  struct Case {
    std::string_view text;
    bool counts;
  };
  // Both sides must be JSON integers from 1 to 4294967295. 1300.0 is refused although it is whole,
  // because it is written as a real number.
  const Case cases[] = {
      {R"({"main":{"width":1300,"height":800,"x":5}})", true},
      {R"({"main":{"width":0,"height":800}})", false},
      {R"({"main":{"width":-5,"height":800}})", false},
      {R"({"main":{"width":1300.5,"height":800}})", false},
      {R"({"main":{"width":1300.0,"height":800}})", false},
      {R"({"main":{"width":4294967296,"height":800}})", false},
      {R"({"main":{"width":4294967295,"height":1}})", true},
      {R"({"main":{"width":1300}})", false},
      {R"({"other":{"width":1300,"height":800}})", false},
      {"not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(saved_main_size(c.text).has_value(), c.counts) << c.text;

  testing::TempDir dir;
  // A folder without the file gives no saved size.
  EXPECT_FALSE(read_saved_main_size(dir.path()).has_value());
  testing::write_bytes(dir / ".window-state.json", R"({"main":{"width":1400,"height":900}})");
  EXPECT_EQ(read_saved_main_size(dir.path()), (std::pair<std::uint32_t, std::uint32_t>{1400, 900}));
}

// A window whose shell answers are scripted and whose changes are recorded.
class RecordingWindow : public FitWindow {
public:
  bool minimized = false, maximized = false, fullscreen = false;
  std::optional<std::pair<WorkArea, double>> mon = std::pair{WorkArea{0, 0, 1920, 1040}, 1.0};
  // Below the minimum size and over the right and bottom edges of the work area, so a fit in keep
  // mode has to change both size and place.
  std::pair<std::int64_t, std::int64_t> inner{800, 500}, outer{800, 500}, pos{1800, 900};
  int min_calls = 0;
  std::vector<std::string> changes;

  bool is_minimized() override { return minimized; }
  bool is_maximized() override { return maximized; }
  bool is_fullscreen() override { return fullscreen; }
  std::optional<std::pair<WorkArea, double>> monitor() override { return mon; }
  std::pair<std::int64_t, std::int64_t> inner_size() override { return inner; }
  std::pair<std::int64_t, std::int64_t> outer_size() override { return outer; }
  std::pair<std::int64_t, std::int64_t> outer_position() override { return pos; }
  Result<void, std::string> set_min_inner_size(std::int64_t w, std::int64_t h) override {
    ++min_calls;
    changes.push_back("min " + std::to_string(w) + "x" + std::to_string(h));
    return ok;
  }
  Result<void, std::string> set_inner_size(std::int64_t w, std::int64_t h) override {
    // The window takes on the new size, with no frame around it, so that a second fit sees the
    // result of the first.
    inner = outer = {w, h};
    changes.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
    return ok;
  }
  Result<void, std::string> set_outer_position(std::int64_t x, std::int64_t y) override {
    pos = {x, y};
    changes.push_back("move " + std::to_string(x) + "," + std::to_string(y));
    return ok;
  }
};

TEST(FitWindowTest, KeepModeFitsAndTheMinimumIsAppliedOnce) {
  RecordingWindow window;
  WindowLimits limits;
  ASSERT_TRUE(fit_window_to_work_area(window, FitMode::keep_geometry, limits));
  // 800x500 grows to the minimum, then moves to 1920 - 1080 = 840 and 1040 - 600 = 440.
  EXPECT_EQ(window.changes, (std::vector<std::string>{"min 1080x600", "size 1080x600", "move 840,440"}));
  window.changes.clear();
  // The same limits object goes in again. The window now fits, so nothing may change, and the
  // minimum is not set a second time.
  ASSERT_TRUE(fit_window_to_work_area(window, FitMode::keep_geometry, limits));
  EXPECT_TRUE(window.changes.empty());
  EXPECT_EQ(window.min_calls, 1);
}

TEST(FitWindowTest, MaximizedMinimizedFullScreenOrNoMonitorAreLeftAlone) {
  // Each round sets one condition on a window that would otherwise be resized, so an empty list
  // shows that the condition stopped the fit. The call still counts as a success.
  for (int which = 0; which < 4; ++which) {
    RecordingWindow window;
    window.maximized = which == 0;
    window.minimized = which == 1;
    window.fullscreen = which == 2;
    if (which == 3) window.mon.reset();
    WindowLimits limits;
    ASSERT_TRUE(fit_window_to_work_area(window, FitMode::default_geometry, limits));
    EXPECT_TRUE(window.changes.empty()) << which;
  }
}

}  // namespace
}  // namespace ridod::shell
