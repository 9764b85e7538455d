// Main window sizing: the saved size, the minimum that fits the work area,
// and the fitted rectangle inside the work area of the window's monitor.
// All sizes are physical pixels; logical constants are scaled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace ridod::shell {

inline constexpr std::uint32_t min_logical_width = 1080;
inline constexpr std::uint32_t min_logical_height = 600;
inline constexpr std::uint32_t default_logical_width = 1280;
inline constexpr std::uint32_t default_logical_height = 760;
inline constexpr std::string_view window_state_file = ".window-state.json";

enum class FitMode { default_geometry, keep_geometry };

struct WorkArea {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct FittedRect {
  std::int64_t width;
  std::int64_t height;
  std::int64_t x;
  std::int64_t y;
  friend bool operator==(const FittedRect&, const FittedRect&) = default;
};

struct FitInput {
  WorkArea work;
  std::int64_t frame_width = 0;   // outer - inner, never negative
  std::int64_t frame_height = 0;
  std::int64_t min_width = 0;
  std::int64_t min_height = 0;
  std::int64_t max_width = 0;     // work area minus decorations
  std::int64_t max_height = 0;
  double scale = 1.0;
  // Keep mode: the current inner size and outer position.
  std::optional<FittedRect> current;
};

// Logical pixels times the scale, rounded half away from zero, clamped to
// 0..4294967295.
std::int64_t scale_logical(std::uint32_t logical, double scale);

// The minimum inner size for a work area: never more than fits.
std::pair<std::int64_t, std::int64_t> minimum_inner_size(std::int64_t max_width, std::int64_t max_height,
                                                         double scale);

FittedRect compute_fitted_rect(const FitInput& input);

// The saved width and height of "main" in the window-state text; nothing
// unless both are integers in 1..4294967295.
std::optional<std::pair<std::uint32_t, std::uint32_t>> saved_main_size(std::string_view window_state_text);

// The same read from ".window-state.json" in a folder; any failure is none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_saved_main_size(const std::filesystem::path& folder);

// What the fit needs of a window and what it does to it.
class FitWindow {
public:
  virtual ~FitWindow() = default;
  virtual bool is_minimized() = 0;
  virtual bool is_maximized() = 0;
  virtual bool is_fullscreen() = 0;
  // The work area and scale of the window's monitor, else of the primary.
  virtual std::optional<std::pair<WorkArea, double>> monitor() = 0;
  virtual std::pair<std::int64_t, std::int64_t> inner_size() = 0;
  virtual std::pair<std::int64_t, std::int64_t> outer_size() = 0;
  virtual std::pair<std::int64_t, std::int64_t> outer_position() = 0;
  virtual Result<void, std::string> set_min_inner_size(std::int64_t w, std::int64_t h) = 0;
  virtual Result<void, std::string> set_inner_size(std::int64_t w, std::int64_t h) = 0;
  virtual Result<void, std::string> set_outer_position(std::int64_t x, std::int64_t y) = 0;
};

// The minimum last applied to the main window.
struct WindowLimits {
  std::mutex mutex;
  bool recorded = false;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// Fits the window to its work area; does nothing to a minimized, maximized
// or full-screen window, or without a monitor.
Result<void, std::string> fit_window_to_work_area(FitWindow& window, FitMode mode, WindowLimits& limits);

}  // namespace ridod::shell
