// A windowed Wine program kept running in a test's prefix, as a game, an
// open tool or Wine's desktop process is while the program starts another
// Windows program there.
//
// A prefix with a program running is not the prefix a lone run meets: its
// server is up, its desktop process (explorer) is up, and a new Wine start
// joins them instead of making them. Names that only held in a lone run
// stop holding then; a run that was only ever tested alone hides that.
//
// The value starts an X server of its own (Xvfb, on a display it finds
// free), or takes the test's, and Wine's own Notepad in the prefix under
// it, and is ready once Notepad's window is on the display. While it lives
// with a server of its own, this process's DISPLAY names that server, so
// every Wine start of the test is a windowed program's neighbour as it is
// on a player's desktop. When it ends the prefix's programs are ended with
// its server, then its X server.
//
// Wine's first start in a prefix takes seconds: a test program makes one
// for all its cases (a suite's set-up), not one a case.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace ridod::testing {

class WindowedWineProgram {
public:
  // `home` and `prefix` as the test's Wine runs get them; the prefix must
  // be ready (see ready_wine_prefix.hpp).
  WindowedWineProgram(const std::filesystem::path& home, const std::filesystem::path& prefix);
  // The same on an X server the test already runs (":N"), the one the
  // program under test shows its windows on; DISPLAY is left as it is.
  WindowedWineProgram(const std::filesystem::path& home, const std::filesystem::path& prefix, std::string display);
  ~WindowedWineProgram();
  WindowedWineProgram(const WindowedWineProgram&) = delete;
  WindowedWineProgram& operator=(const WindowedWineProgram&) = delete;

  // Empty once the program's window is up; else what went wrong.
  const std::string& failure() const noexcept { return failure_; }
  const std::string& display() const noexcept { return display_; }  // ":N"
  // Whether the program still runs (it must, for the test to mean much).
  bool is_running() const;

private:
  void start_x_server();
  void start_program();
  bool window_shown() const;

  std::filesystem::path home_;
  std::filesystem::path prefix_;
  std::string failure_;
  std::string display_;
  pid_t x_server_ = -1;
  pid_t program_ = -1;
  bool own_display_ = false;
  std::optional<std::string> old_display_;
};

}  // namespace ridod::testing
