/*
 * Reads the desktop's top-level windows through Xlib, asks one to close and holds the Alt+F4 grab.
 * A window query opens a connection, reads properties from the root or from a window and closes
 * the connection on return, so nothing is carried from one query to the next. The grab object is
 * the exception: it owns its connection for as long as it lives. Property reads give an empty
 * result for a missing property, another type or a vanished window, so callers test for empty and
 * not for errors.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstring>

#include <poll.h>

#include "platform/desktop/desktop.hpp"

namespace ridod::platform {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const noexcept { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Windows that vanish between two calls must not end the program.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Xlib's default error handler exits the process, so the replacement must be in place before the
// first connection. It is process-wide; the static sets it once even when several threads arrive
// together.
DisplayPtr open_display() {
  static const bool handler_set = [] {
    XSetErrorHandler(ignore_x_errors);
    return true;
  }();
  (void)handler_set;
  return DisplayPtr(XOpenDisplay(nullptr));
}

// Reads a property made of 32-bit items: numbers, atoms or window ids. At most 4096 items come
// back; later ones are dropped.
std::vector<unsigned long> read_cardinals(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      // Xlib hands over format 32 data as C longs, 8 bytes each on 64-bit Linux. Read as 32-bit
      // integers, the items 5, 7 would come out as 5, 0.
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    XFree(data);
  }
  return values;
}

// The limit counts units of four bytes, so a text is cut at 4096 bytes.
std::string read_text(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(d, w, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 8) text.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  return text;
}

// The grab keeps its own connection: key events arrive on it.
class X11CloseKeyGrab final : public CloseKeyGrab {
public:
  explicit X11CloseKeyGrab(DisplayPtr display) : display_(std::move(display)) {
    f4_ = XKeysymToKeycode(display_.get(), XK_F4);
  }
  // Runs before the members are destroyed, so the connection is still open for the release.
  ~X11CloseKeyGrab() override { grab(std::nullopt); }

  void grab(std::optional<std::uint64_t> window) override {
    Display* d = display_.get();
    if (grabbed_) {
      // A release must name the same key and modifiers as the grab, hence the same list.
      for (const unsigned int extra : lock_variants) XUngrabKey(d, f4_, Mod1Mask | extra, *grabbed_);
      grabbed_.reset();
    }
    if (window && f4_ != 0) {
      // Caps Lock and Num Lock must not let the key through.
      for (const unsigned int extra : lock_variants) {
        XGrabKey(d, f4_, Mod1Mask | extra, *window, False, GrabModeAsync, GrabModeAsync);
      }
      grabbed_ = *window;
    }
    // Requests wait in Xlib's buffer; without this the change would not reach the server until
    // some later call.
    XSync(d, False);
  }

  bool wait_for_close_key(std::chrono::milliseconds timeout) override {
    Display* d = display_.get();
    // Events may already sit in Xlib's own queue, where poll on the socket would not see them and
    // would wait out the timeout.
    if (XPending(d) == 0) {
      pollfd watch{ConnectionNumber(d), POLLIN, 0};
      if (poll(&watch, 1, static_cast<int>(timeout.count())) <= 0) return false;
    }
    bool pressed = false;
    // Empties the queue, so three quick presses give one true and no leftovers for the next wait.
    while (XPending(d) > 0) {
      XEvent event{};
      XNextEvent(d, &event);
      // While the grabbed key is held the grab covers the whole keyboard, so other keys and
      // releases arrive here too and must be sorted out.
      if (event.type == KeyPress && event.xkey.keycode == f4_ && grabbed_ &&
          (event.xkey.state & (ControlMask | ShiftMask | Mod4Mask)) == 0) {
        pressed = true;
      }
    }
    return pressed;
  }

private:
  // A grab matches its modifiers exactly. With Caps Lock on, Alt+F4 carries Mod1Mask | LockMask,
  // which only the second entry catches.
  static constexpr unsigned int lock_variants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  DisplayPtr display_;
  KeyCode f4_ = 0;
  std::optional<Window> grabbed_;
};

class X11Windows final : public WindowSystem {
public:
  std::unique_ptr<CloseKeyGrab> open_close_key_grab() override {
    auto display = open_display();
    if (!display) return nullptr;
    return std::make_unique<X11CloseKeyGrab>(std::move(display));
  }

  std::vector<TopWindow> list_top_windows() override {
    std::vector<TopWindow> windows;
    auto display = open_display();
    if (!display) return windows;
    Display* d = display.get();
    const Window root = DefaultRootWindow(d);
    // With a window manager its client list names the application windows
    // (its frames are not theirs); without one they are the root's children.
    std::vector<unsigned long> ids =
        read_cardinals(d, root, XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW);
    if (ids.empty()) {
      Window root_back = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      // XQueryTree lists children bottom first as well, so the promised stacking order holds for
      // this source too.
      if (XQueryTree(d, root, &root_back, &parent, &children, &count) != 0 && children != nullptr) {
        ids.assign(children, children + count);
        XFree(children);
      }
    }
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    const Atom name_atom = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom type_atom = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    const Atom tool_types[] = {
        XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False), XInternAtom(d, "_NET_WM_WINDOW_TYPE_TOOLBAR", False),
        XInternAtom(d, "_NET_WM_WINDOW_TYPE_MENU", False), XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False),
        XInternAtom(d, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False),
        XInternAtom(d, "_NET_WM_WINDOW_TYPE_TOOLTIP", False)};
    for (const unsigned long id : ids) {
      XWindowAttributes attributes{};
      // The window may have gone since the list was read; it is left out.
      if (XGetWindowAttributes(d, id, &attributes) == 0) continue;
      // Such windows, popup menus for example, bypass the window manager.
      if (attributes.override_redirect) continue;
      TopWindow window;
      window.id = id;
      window.visible = attributes.map_state == IsViewable;
      window.width = attributes.width;
      window.height = attributes.height;
      if (auto pid = read_cardinals(d, id, pid_atom, XA_CARDINAL); !pid.empty()) {
        window.pid = static_cast<std::uint32_t>(pid.front());
      }
      Window owner = 0;
      window.owned = XGetTransientForHint(d, id, &owner) != 0 && owner != 0;
      // A window may name several types in order of preference; one tool type among them is
      // enough.
      for (const unsigned long type : read_cardinals(d, id, type_atom, XA_ATOM)) {
        for (const Atom tool : tool_types) window.tool = window.tool || type == tool;
      }
      window.title = read_text(d, id, name_atom, utf8);
      // Older programs set only WM_NAME. One stored in a type other than STRING leaves the title
      // empty.
      if (window.title.empty()) window.title = read_text(d, id, XA_WM_NAME, XA_STRING);
      XClassHint hint{};
      if (XGetClassHint(d, id, &hint) != 0) {
        if (hint.res_class != nullptr) window.class_name = hint.res_class;
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
      }
      windows.push_back(std::move(window));
    }
    return windows;
  }

  std::optional<std::uint64_t> foreground_window() override {
    auto display = open_display();
    if (!display) return std::nullopt;
    Display* d = display.get();
    auto active = read_cardinals(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
    // Window managers may write window 0 when nothing is in front.
    if (active.empty() || active.front() == 0) return std::nullopt;
    return active.front();
  }

  std::optional<ActiveWindowState> active_window_state() override {
    auto display = open_display();
    if (!display) return std::nullopt;
    Display* d = display.get();
    auto active = read_cardinals(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
    if (active.empty() || active.front() == 0) return std::nullopt;
    const Window w = active.front();
    ActiveWindowState state;
    const Atom fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    for (const auto atom : read_cardinals(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM)) {
      state.fullscreen = state.fullscreen || atom == fullscreen;
    }
    auto bypass = read_cardinals(d, w, XInternAtom(d, "_NET_WM_BYPASS_COMPOSITOR", False), XA_CARDINAL);
    // An absent property stays none, distinct from a stored 0.
    if (!bypass.empty()) state.bypass_compositor = static_cast<std::uint32_t>(bypass.front());
    return state;
  }

  bool post_close(std::uint64_t window) override {
    auto display = open_display();
    if (!display) return false;
    Display* d = display.get();
    const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
    Atom* list = nullptr;
    int count = 0;
    bool takes_delete = false;
    if (XGetWMProtocols(d, window, &list, &count) != 0 && list != nullptr) {
      for (int i = 0; i < count; ++i) takes_delete = takes_delete || list[i] == delete_window;
      XFree(list);
    }
    // A window that does not list the protocol would not act on the message, so none is sent.
    if (!takes_delete) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers to the client that created the window. True
    // means the request went out, not that the window closed: its program may still ask about
    // unsaved work.
    const bool sent = XSendEvent(d, window, False, NoEventMask, &event) != 0;
    XSync(d, False);
    return sent;
  }
};

}  // namespace

std::shared_ptr<WindowSystem> x11_window_system() { return std::make_shared<X11Windows>(); }

}  // namespace ridod::platform
