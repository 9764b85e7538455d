// A stand-in game for the launch tests, copied under each executable name
// the rules know. It writes its arguments and working folder next to
// itself ("<name>.started"), then behaves as its first argument says:
//   exit            ends at once
//   ignore          runs on and ignores SIGTERM and SIGINT
//   window [ms]     opens an X11 window ("StubGame" class, _NET_WM_PID,
//                   WM_DELETE_WINDOW) and ends [ms] after a close request
//   (anything else) sleeps for a minute
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <limits.h>
#include <unistd.h>

namespace {

void record_start(int argc, char** argv) {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  const std::string path = std::string(self, static_cast<std::size_t>(n)) + ".started";
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return;
  char cwd[PATH_MAX] = {};
  if (getcwd(cwd, sizeof cwd) != nullptr) std::fprintf(out, "cwd=%s\n", cwd);
  for (int i = 1; i < argc; ++i) std::fprintf(out, "arg=%s\n", argv[i]);
  std::fclose(out);
}

int run_window(int late_ms) {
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
  XMapWindow(d, w);
  XFlush(d);
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == delete_window) {
      if (late_ms > 0) usleep(static_cast<useconds_t>(late_ms) * 1000);
      XCloseDisplay(d);
      return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  record_start(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit") return 0;
  if (mode == "ignore") {
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    for (int i = 0; i < 120; ++i) sleep(1);
    return 0;
  }
  if (mode == "window") return run_window(argc > 2 ? std::atoi(argv[2]) : 0);
  sleep(60);
  return 0;
}
