// The desktop around a game: opening a store address or a shortcut file
// with the handler the desktop has for it (GIO), and the X11 windows of a
// game process (which are its top-level windows, which one is in front,
// asking one to close the way its close button does).
//
// Both are interfaces so that the rules that use them can be tested with
// a recording opener and a fake window system.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace ridod::platform {

class AddressOpener {
public:
  virtual ~AddressOpener() = default;
  // Hands the address (or a file: address) to the desktop's handler;
  // fails with the handler's message.
  virtual Result<void, std::string> open_address(std::string_view address) = 0;
  // Shows a folder in the desktop's file manager.
  virtual Result<void, std::string> open_folder(const std::string& folder) = 0;
};

// The GIO opener (g_app_info_launch_default_for_uri).
std::shared_ptr<AddressOpener> gio_address_opener();

// One top-level window as the game rules look at it.
struct TopWindow {
  std::uint64_t id = 0;
  std::optional<std::uint32_t> pid;  // _NET_WM_PID
  bool visible = false;              // mapped and viewable
  bool owned = false;                // WM_TRANSIENT_FOR names another window
  bool tool = false;                 // a utility, toolbar, menu, dock or notification window
  int width = 0;
  int height = 0;
  std::string title;
  std::string class_name;  // WM_CLASS, the class part
};

// Alt+F4 taken away from one window while it is in front: a key grab, so
// the window never sees the key while the grab holds. Alt alone counts
// (Caps Lock and Num Lock aside); with Control, Shift or Super held the key
// reaches the window unchanged. One grab belongs to one thread.
class CloseKeyGrab {
public:
  virtual ~CloseKeyGrab() = default;
  // Moves the grab to `window`, or releases it (none).
  virtual void grab(std::optional<std::uint64_t> window) = 0;
  // Waits up to `timeout` for a press of Alt+F4 on the grabbed window.
  virtual bool wait_for_close_key(std::chrono::milliseconds timeout) = 0;
};

// What the window in front says of its full-screen wish: whether its
// _NET_WM_STATE holds _NET_WM_STATE_FULLSCREEN, and its
// _NET_WM_BYPASS_COMPOSITOR value when it has one.
struct ActiveWindowState {
  bool fullscreen = false;
  std::optional<std::uint32_t> bypass_compositor;
};

class WindowSystem {
public:
  // The state of the window in front; none when no window is in front or
  // the query fails.
  virtual std::optional<ActiveWindowState> active_window_state() { return std::nullopt; }
  virtual ~WindowSystem() = default;
  // A grab of its own connection; none when the window system has none.
  virtual std::unique_ptr<CloseKeyGrab> open_close_key_grab() { return nullptr; }
  // The top-level windows in stacking order, bottom first.
  virtual std::vector<TopWindow> list_top_windows() = 0;
  // The window in front (_NET_ACTIVE_WINDOW), when a window manager says.
  virtual std::optional<std::uint64_t> foreground_window() = 0;
  // Sends WM_DELETE_WINDOW; false when the window does not take it or is gone.
  virtual bool post_close(std::uint64_t window) = 0;
};

// The X11 window system of $DISPLAY; every call opens its own connection,
// so any thread may use it. Answers empty lists and false without a display.
std::shared_ptr<WindowSystem> x11_window_system();

}  // namespace ridod::platform
