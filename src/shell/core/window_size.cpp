#include "shell/core/window_size.hpp"

#include <algorithm>
#include <cmath>

#include "core/json/json.hpp"
#include "platform/fs.hpp"

namespace ridod::shell {

std::int64_t scale_logical(std::uint32_t logical, double scale) {
  const double v = std::round(static_cast<double>(logical) * scale);  // halves away from zero
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295;
  return static_cast<std::int64_t>(v);
}

std::pair<std::int64_t, std::int64_t> minimum_inner_size(std::int64_t max_width, std::int64_t max_height,
                                                         double scale) {
  return {std::min(max_width, scale_logical(min_logical_width, scale)),
          std::min(max_height, scale_logical(min_logical_height, scale))};
}

FittedRect compute_fitted_rect(const FitInput& in) {
  const std::int64_t want_w = in.current ? in.current->width : scale_logical(default_logical_width, in.scale);
  const std::int64_t want_h = in.current ? in.current->height : scale_logical(default_logical_height, in.scale);
  const std::int64_t w = std::clamp(want_w, in.min_width, in.max_width);
  const std::int64_t h = std::clamp(want_h, in.min_height, in.max_height);
  const std::int64_t fx = std::max<std::int64_t>(0, in.work.width - (w + in.frame_width));
  const std::int64_t fy = std::max<std::int64_t>(0, in.work.height - (h + in.frame_height));
  if (!in.current) return {w, h, in.work.x + fx / 2, in.work.y + fy / 2};
  return {w, h, std::clamp(in.current->x, in.work.x, in.work.x + fx),
          std::clamp(in.current->y, in.work.y, in.work.y + fy)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> saved_main_size(std::string_view text) {
  auto value = json::from_text<json::Value>(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* main = value->as_object().find("main");
  if (main == nullptr || !main->is_object()) return std::nullopt;
  auto dimension = [&](std::string_view key) -> std::optional<std::uint32_t> {
    const json::Value* v = main->as_object().find(key);
    if (v == nullptr || v->kind() != json::Kind::unsigned_int) return std::nullopt;
    const std::uint64_t n = v->as_unsigned();
    if (n == 0 || n > 4294967295ull) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  };
  auto w = dimension("width");
  auto h = dimension("height");
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> read_saved_main_size(const std::filesystem::path& folder) {
  auto text = platform::read_file(folder / window_state_file);
  if (!text) return std::nullopt;
  return saved_main_size(*text);
}

Result<void, std::string> fit_window_to_work_area(FitWindow& window, FitMode mode, WindowLimits& limits) {
  if (window.is_minimized() || window.is_maximized() || window.is_fullscreen()) return ok;
  auto monitor = window.monitor();
  if (!monitor) return ok;
  const auto [iw, ih] = window.inner_size();
  const auto [ow, oh] = window.outer_size();
  const auto [ox, oy] = window.outer_position();
  FitInput in;
  in.work = monitor->first;
  in.scale = monitor->second;
  in.frame_width = std::max<std::int64_t>(0, ow - iw);
  in.frame_height = std::max<std::int64_t>(0, oh - ih);
  in.max_width = std::max<std::int64_t>(0, in.work.width - in.frame_width);
  in.max_height = std::max<std::int64_t>(0, in.work.height - in.frame_height);
  std::tie(in.min_width, in.min_height) = minimum_inner_size(in.max_width, in.max_height, in.scale);

  bool apply_minimum = false;
  {
    std::lock_guard lock(limits.mutex);
    if (!limits.recorded || limits.width != in.min_width || limits.height != in.min_height) {
      limits.recorded = true;
      limits.width = in.min_width;
      limits.height = in.min_height;
      apply_minimum = true;
    }
  }
  if (apply_minimum) {
    auto set = window.set_min_inner_size(in.min_width, in.min_height);
    if (!set) {
      std::lock_guard lock(limits.mutex);
      limits.recorded = false;
      return set;
    }
  }
  if (mode == FitMode::keep_geometry) in.current = FittedRect{iw, ih, ox, oy};
  const FittedRect fitted = compute_fitted_rect(in);
  if (fitted.width != iw || fitted.height != ih) {
    RIDOD_TRY_VOID(window.set_inner_size(fitted.width, fitted.height));
  }
  if (fitted.x != ox || fitted.y != oy) {
    RIDOD_TRY_VOID(window.set_outer_position(fitted.x, fitted.y));
  }
  return ok;
}

}  // namespace ridod::shell
