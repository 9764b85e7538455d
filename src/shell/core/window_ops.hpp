// The window operations the page-drawn title bar asks of the shell through
// `shell:window`, read from the call's `op` text.
#pragma once

#include <optional>
#include <string_view>

namespace ridod::shell {

enum class WindowOp {
  minimize,
  toggle_maximize,
  // The title bar's close button: the same as the window manager's close
  // (the window hides to the tray).
  close,
  // Answers whether the main window is maximized.
  is_maximized,
  start_drag,
  start_resize,
};

// The operation an `op` text names (whole, exact); nothing for any other text.
std::optional<WindowOp> read_window_op(std::string_view op);

}  // namespace ridod::shell
