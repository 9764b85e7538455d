#include "shell/core/window_ops.hpp"

#include <utility>

namespace ridod::shell {

std::optional<WindowOp> read_window_op(std::string_view op) {
  static constexpr std::pair<std::string_view, WindowOp> names[] = {
      {"minimize", WindowOp::minimize},         {"toggle_maximize", WindowOp::toggle_maximize},
      {"close", WindowOp::close},               {"is_maximized", WindowOp::is_maximized},
      {"start_drag", WindowOp::start_drag},     {"start_resize", WindowOp::start_resize},
  };
  for (const auto& [name, value] : names) {
    if (name == op) return value;
  }
  return std::nullopt;
}

}  // namespace ridod::shell
