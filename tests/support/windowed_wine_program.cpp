/*
 * Brings up Notepad under Wine, on an X server started here or on one the caller names, and polls
 * the display until its window is listed. Nothing is thrown when a step fails: the reason goes
 * into failure_, which callers must look at before relying on the window. The destructor runs
 * after a failed start too, so the process ids stay -1 until a spawn sets them. Both children are
 * reaped here with waitpid.
 */
#include "support/windowed_wine_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace ridod::testing {
namespace {

using namespace std::chrono_literals;

// This process's environment with `added` in place of any entry of the
// same name.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    // The "=" keeps longer names apart: an added HOME replaces "HOME=/a" but leaves "HOMEPATH=/b".
    for (const auto& [name, value] : added) replaced |= entry.starts_with(name + "=");
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : added) out.push_back(name + "=" + value);
  return out;
}

// Starts `argv` in a process group of its own, `extra` as its descriptor 3
// when given, its standard streams on /dev/null. -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> env, int extra) {
  // Both arrays only point into argv and env, and are built before the fork so that the child has
  // nothing left to allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    if (extra >= 0) ::dup2(extra, 3);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(null_fd);
  // A program that cannot be executed still gives a pid here: its child ends with 127, and the
  // callers notice that as a closed pipe or an ended program.
  return pid;
}

// Gives the process `patience` to end by itself, then signals its group and waits without a limit,
// so `signal` must be one that surely ends it. A child already reaped makes waitpid fail, which
// returns before any signal could reach a reused pid.
void end_process(pid_t pid, int signal, std::chrono::milliseconds patience) {
  if (pid <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(-pid, signal);
  ::kill(pid, signal);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Makes one shell word of the text. A quote inside closes the word, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

WindowedWineProgram::WindowedWineProgram(const std::filesystem::path& home, const std::filesystem::path& prefix)
    : home_(home), prefix_(prefix), own_display_(true) {
  if (const char* old = std::getenv("DISPLAY")) old_display_ = old;
  start_x_server();
  // Without a server DISPLAY keeps its value and Wine is not started.
  if (!failure_.empty()) return;
  ::setenv("DISPLAY", display_.c_str(), 1);
  start_program();
}

WindowedWineProgram::WindowedWineProgram(const std::filesystem::path& home, const std::filesystem::path& prefix,
                                         std::string display)
    : home_(home), prefix_(prefix), display_(std::move(display)) {
  start_program();
}

void WindowedWineProgram::start_x_server() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = "no pipe for the X server's display";
    return;
  }
  // -noreset: the server would reset when its last client leaves, between
  // one Wine start and the next.
  x_server_ = spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24"},
                    environment_with({}), fds[1]);
  ::close(fds[1]);
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The number may come in pieces, so only the newline ends it. The short poll lets the deadline
  // be checked even when the server stays silent.
  while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd watched{fds[0], POLLIN, 0};
    if (::poll(&watched, 1, 200) <= 0) continue;
    char buffer[64];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    // Our copy of the write end is closed by now, so a server that ends early gives end of file
    // here instead of using up the 20 seconds.
    if (got <= 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (x_server_ < 0 || said.find('\n') == std::string::npos) {
    failure_ = "Xvfb gave no display";
    return;
  }
  // "99" and a newline become ":99".
  display_ = ":" + said.substr(0, said.find('\n'));
}

void WindowedWineProgram::start_program() {
  // The empty override for mscoree and mshtml turns both off, which keeps Wine from offering to
  // install Mono and Gecko in a dialog of its own.
  program_ = spawn({"wine", "notepad"},
                   environment_with({{"HOME", home_.string()},
                                     {"WINEPREFIX", prefix_.string()},
                                     {"DISPLAY", display_},
                                     {"WINEDEBUG", "-all"},
                                     {"WINEDLLOVERRIDES", "mscoree,mshtml="}}),
                   -1);
  if (program_ < 0) {
    failure_ = "wine notepad did not start";
    return;
  }
  // Wine's first start in a copied prefix takes some seconds; on a loaded
  // machine many more.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (window_shown()) return;
    // Reports an early end at once rather than after the full two minutes.
    if (!is_running()) {
      failure_ = "wine notepad ended before its window showed";
      return;
    }
    std::this_thread::sleep_for(200ms);
  }
  failure_ = "wine notepad's window did not show on " + display_;
}

bool WindowedWineProgram::window_shown() const {
  const std::string command = "DISPLAY=" + display_ + " xwininfo -root -tree 2>/dev/null";
  std::string listing;
  // When the listing cannot be had it stays empty, which counts as no window yet, and
  // start_program asks again.
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, out)) > 0) listing.append(buffer, got);
    ::pclose(out);
  }
  // Notepad's own window, not the 1x1 helper windows every Wine program
  // has.
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // A line with "800x600+10+10" passes, one with "1x1+0+0" does not. The leading space keeps a
    // width such as 11 from matching.
    if (line.find("(\"notepad.exe\" \"notepad.exe\")") != std::string::npos && line.find(" 1x1+") == std::string::npos) {
      return true;
    }
  }
  return false;
}

bool WindowedWineProgram::is_running() const {
  if (program_ <= 0) return false;
  // waitpid gives 0 only while the child runs. The first call after its end reaps it and later
  // ones fail, so the answer stays false.
  return ::waitpid(program_, nullptr, WNOHANG) == 0;
}

WindowedWineProgram::~WindowedWineProgram() {
  // The prefix's server ends its programs (Notepad and the desktop
  // process) with it.
  const std::string kill = "HOME=" + quoted(home_.string()) + " WINEPREFIX=" + quoted(prefix_.string()) +
                           " wineserver -k </dev/null >/dev/null 2>&1";
  (void)std::system(kill.c_str());
  // The server's end normally takes Notepad along; the 10 seconds are for that, before it is
  // killed.
  end_process(program_, SIGKILL, 10s);
  // Waits for the prefix's server to be gone, 30 seconds at most, while the display still exists.
  const std::string wait = "HOME=" + quoted(home_.string()) + " WINEPREFIX=" + quoted(prefix_.string()) +
                           " timeout 30 wineserver -w </dev/null >/dev/null 2>&1";
  (void)std::system(wait.c_str());
  if (!own_display_) return;
  // SIGTERM lets Xvfb clean up its display's lock and socket; SIGKILL follows only if it is still
  // there after 5 seconds.
  if (x_server_ > 0) ::kill(x_server_, SIGTERM);
  end_process(x_server_, SIGKILL, 5s);
  if (old_display_) ::setenv("DISPLAY", old_display_->c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace ridod::testing
