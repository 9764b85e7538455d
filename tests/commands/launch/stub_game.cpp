// A stand-in game for the launch tests, copied under each executable name
// the rules know. It writes its arguments and working folder next to
// itself ("<name>.started"), then behaves as its first argument says:
//   exit            ends at once
//   ignore          runs on and ignores SIGTERM and SIGINT
//   stay            runs until a signal ends it or the process that
//                   started it ends (another run's game, say)
//   window [ms]     opens an X11 window ("StubGame" class, _NET_WM_PID,
//                   WM_DELETE_WINDOW) and ends [ms] after a close request
//   fullscreen      the front window, full screen and bypassing the
//                   compositor
//   front           the same window, put in front as a window manager
//                   would (_NET_ACTIVE_WINDOW, input focus); it counts the
//                   Alt+F4 presses that reach it in "<name>.keys"
//   press-alt-f4    presses Alt+F4 on the real keyboard (XTest) and ends
//   type-into W T K gives window W (its X id) the input focus, then types
//                   Ctrl+A, the ASCII text T and the key named K (an X
//                   key name: "Return", "Escape") on the real keyboard
//                   (XTest) and ends: a person answering a dialog
//   save-on-end F   runs until "<name>.may-end" exists (two minutes at
//                   most), then writes its last save to the file F and
//                   ends with code 0: a game that saves as it quits
//   (anything else) sleeps for a minute
// Started without arguments (as a launcher that passes none starts it), it
// takes its mode from the first line of "<name>.mode" when that file
// exists. Beside a "<name>.mode" of "runtime" and started as a game
// runtime is ("run <game program> ..."), it runs that game inside its own
// process, as the runtime does: the game's window is the runtime's, a
// close request to it ends the runtime with the game, and ending the
// runtime ends the game. The game keeps its own records and mode beside
// its program ("<game>.started" without arguments, "<game>.mode",
// "<game>.closed"), as it would started alone. A window closed by a close
// request leaves "<name>.closed".
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#ifdef STUB_HAS_XTEST
#include <X11/extensions/XTest.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <limits.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

std::string self_path() {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  return std::string(self, static_cast<std::size_t>(n));
}

// The program whose records and mode this process keeps: itself, or the
// game a runtime runs in its own process.
std::string program_path;

void record_start(int argc, char** argv) {
  if (program_path.empty()) return;
  const std::string path = program_path + ".started";
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return;
  char cwd[PATH_MAX] = {};
  if (getcwd(cwd, sizeof cwd) != nullptr) std::fprintf(out, "cwd=%s\n", cwd);
  for (int i = 1; i < argc; ++i) std::fprintf(out, "arg=%s\n", argv[i]);
  std::fclose(out);
}

std::string beside_self(const char* suffix) { return program_path.empty() ? std::string() : program_path + suffix; }

int press_alt_f4() {
#ifdef STUB_HAS_XTEST
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 3;
  const KeyCode alt = XKeysymToKeycode(d, XK_Alt_L);
  const KeyCode f4 = XKeysymToKeycode(d, XK_F4);
  XTestFakeKeyEvent(d, alt, True, CurrentTime);
  XTestFakeKeyEvent(d, f4, True, CurrentTime);
  XTestFakeKeyEvent(d, f4, False, CurrentTime);
  XTestFakeKeyEvent(d, alt, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
#else
  return 4;
#endif
}

#ifdef STUB_HAS_XTEST
// One press and release of the key that gives `keysym`, with Shift when
// the key gives it shifted.
void tap_keysym(Display* d, KeySym keysym, bool control = false) {
  const KeyCode code = XKeysymToKeycode(d, keysym);
  if (code == 0) return;
  const bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != keysym && XkbKeycodeToKeysym(d, code, 0, 1) == keysym;
  const KeyCode shift_key = XKeysymToKeycode(d, XK_Shift_L);
  const KeyCode control_key = XKeysymToKeycode(d, XK_Control_L);
  if (control) XTestFakeKeyEvent(d, control_key, True, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shift_key, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shift_key, False, CurrentTime);
  if (control) XTestFakeKeyEvent(d, control_key, False, CurrentTime);
  XSync(d, False);
  usleep(20 * 1000);
}
#endif

int type_into(const char* window_id, const std::string& text, const char* final_key) {
#ifdef STUB_HAS_XTEST
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 3;
  const Window w = static_cast<Window>(std::strtoul(window_id, nullptr, 0));
  const KeySym final_keysym = XStringToKeysym(final_key);
  if (w == 0 || final_keysym == NoSymbol) return 2;
  // The dialog's window may be listed before it is mapped, and focusing an
  // unmapped window is an X error (BadMatch) that would end the program:
  // wait until it is viewable and the focus is taken, for up to 10 s.
  static bool x_failed = false;
  XSetErrorHandler([](Display*, XErrorEvent*) -> int {
    x_failed = true;
    return 0;
  });
  bool focused = false;
  for (int attempt = 0; attempt < 100 && !focused; ++attempt) {
    if (attempt > 0) usleep(100 * 1000);
    XWindowAttributes attributes{};
    x_failed = false;
    if (XGetWindowAttributes(d, w, &attributes) == 0 || x_failed || attributes.map_state != IsViewable) continue;
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    focused = !x_failed;
  }
  if (!focused) return 5;
  usleep(300 * 1000);
  tap_keysym(d, XK_a, true);
  // Printable ASCII keysyms are the characters themselves.
  for (const char c : text) tap_keysym(d, static_cast<KeySym>(static_cast<unsigned char>(c)));
  tap_keysym(d, final_keysym);
  XCloseDisplay(d);
  return 0;
#else
  (void)window_id;
  (void)text;
  (void)final_key;
  return 4;
#endif
}

int run_window(int late_ms, bool front = false, bool fullscreen = false) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 3;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 640, 480, 0, 0, 0);
  const long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XClassHint hint{const_cast<char*>("stub"), const_cast<char*>("StubGame")};
  XSetClassHint(d, w, &hint);
  XStoreName(d, w, "Stub game");
  Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, w, &delete_window, 1);
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
  if (fullscreen) {
    // Full screen and asking the compositor to step aside, as a game in
    // exclusive full screen does.
    const Atom state = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&state), 1);
    const long bypass = 1;
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_BYPASS_COMPOSITOR", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&bypass), 1);
  }
  XMapWindow(d, w);
  XFlush(d);
  int keys = 0;
  if (front) {
    for (;;) {  // focus needs a mapped window
      XEvent mapped;
      XNextEvent(d, &mapped);
      if (mapped.type == MapNotify) break;
    }
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == KeyPress && event.xkey.keycode == XKeysymToKeycode(d, XK_F4)) {
      FILE* out = std::fopen(beside_self(".keys").c_str(), "w");
      if (out != nullptr) {
        std::fprintf(out, "%d\n", ++keys);
        std::fclose(out);
      }
    }
    if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == delete_window) {
      if (FILE* closed = std::fopen(beside_self(".closed").c_str(), "w")) std::fclose(closed);
      if (late_ms > 0) usleep(static_cast<useconds_t>(late_ms) * 1000);
      XCloseDisplay(d);
      return 0;
    }
  }
}

std::string mode_beside_self() {
  FILE* in = std::fopen(beside_self(".mode").c_str(), "r");
  if (in == nullptr) return {};
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, in) != nullptr;
  std::fclose(in);
  if (!read) return {};
  std::string mode(line);
  while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\r')) mode.pop_back();
  return mode;
}

// Behaves as `mode` says, with the arguments after the mode in argv[2...].
int run_as(const std::string& mode, int argc, char** argv) {
  if (mode == "exit") return 0;
  if (mode == "ignore") {
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    for (int i = 0; i < 120; ++i) sleep(1);
    return 0;
  }
  if (mode == "stay") {
    // Never outlives the test that started it, even one that was killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 0;
    for (;;) pause();
  }
  if (mode == "save-on-end" && argc == 3) {
    const std::string may_end = beside_self(".may-end");
    for (int i = 0; i < 1200 && access(may_end.c_str(), F_OK) != 0; ++i) usleep(100 * 1000);
    FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr) return 4;
    const bool written = std::fprintf(out, "last save of run %d\n", static_cast<int>(getpid())) > 0;
    return std::fclose(out) == 0 && written ? 0 : 4;
  }
  if (mode == "window") return run_window(argc > 2 ? std::atoi(argv[2]) : 0);
  if (mode == "front") return run_window(0, true);
  if (mode == "fullscreen") return run_window(0, true, true);
  if (mode == "press-alt-f4") return press_alt_f4();
  if (mode == "type-into" && argc == 5) return type_into(argv[2], argv[3], argv[4]);
  sleep(60);
  return 0;
}

// The runtime runs the game it is handed in its own process: from here on
// this process is the game, started without arguments, its records and
// mode beside its program. A game program that is not there cannot run.
int host_game(const char* game_program, char* runtime_name) {
  if (access(game_program, R_OK) != 0) return 127;
  program_path = game_program;
  char* game_argv[] = {runtime_name, nullptr};
  record_start(1, game_argv);
  return run_as(mode_beside_self(), 1, game_argv);
}

}  // namespace

int main(int argc, char** argv) {
  program_path = self_path();
  record_start(argc, argv);
  if (argc > 2 && std::strcmp(argv[1], "run") == 0 && mode_beside_self() == "runtime") return host_game(argv[2], argv[0]);
  return run_as(argc > 1 ? argv[1] : mode_beside_self(), argc, argv);
}
