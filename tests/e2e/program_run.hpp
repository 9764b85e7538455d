// The fixture of the end-to-end runs: the real program in a private home
// under a private X server, driven through WebKitWebDriver.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "private_home.hpp"
#include "support/temp_dir.hpp"
#include "webdriver.hpp"

namespace ridod::e2e {

using namespace std::chrono_literals;

template <class F>
bool wait_until(F condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// The variables that make the sanitizers of a build that has them write
// their reports into files named `prefix`.<pid>, where a test can read
// them; a build without them ignores the variables.
inline void add_sanitizer_report_files(std::map<std::string, std::string>& environment,
                                       const std::filesystem::path& prefix) {
  environment.insert_or_assign("ASAN_OPTIONS", "log_path=" + prefix.string());
  environment.insert_or_assign("UBSAN_OPTIONS", "log_path=" + prefix.string() + ":print_stacktrace=1");
}

// The errors in those files (leaks found at the end aside: what an exit
// leaves unfreed is another question than a read of freed memory).
inline std::string sanitizer_errors(const std::filesystem::path& prefix) {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(prefix.parent_path(), ec)) {
    if (!e.path().filename().string().starts_with(prefix.filename().string())) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("ERROR: AddressSanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos)
      out += text;
  }
  return out;
}

// One run of the real program: a private X server and home, the driver,
// a session whose browser is the program started with --automation.
class ProgramRun : public ::testing::Test {
protected:
  // Fills the private home before the program starts.
  virtual void prepare_home() {}
  // Variables the program gets besides the private home's (and in place
  // of them, for a name both give).
  virtual std::map<std::string, std::string> program_environment() { return {}; }
  // The program's home folder: the private folder itself unless a test
  // wants a home of its own name inside it.
  virtual std::filesystem::path home_folder() const { return home_.path(); }
  // The program file the driver starts: the build's own unless a test runs
  // a copy of its own.
  virtual std::string program_binary() const { return RIDOD_PROGRAM; }
  // Words put before the driver's command line (a run as another user
  // names the switch here); the driver and the program it starts run
  // under them.
  virtual std::vector<std::string> driver_prefix() const { return {}; }
  // The program's command line after its path; the driver needs
  // "--automation" there.
  virtual std::vector<std::string> program_arguments() const { return {"--automation"}; }

  void SetUp() override {
    auto x = start_xvfb();
    ASSERT_TRUE(x) << "Xvfb did not start";
    display_ = x->first;
    xvfb_ = x->second;
    std::filesystem::create_directories(home_folder() / "run");
    std::filesystem::permissions(home_folder() / "run", std::filesystem::perms::owner_all);
    prepare_home();
    port_ = free_tcp_port();
    // The driver starts the program, which inherits this environment.
    // A test's own variables win: a run that brings its own session bus
    // names it here.
    std::map<std::string, std::string> environment = private_home_environment(home_folder(), display_);
    for (auto& [name, value] : program_environment()) environment.insert_or_assign(name, std::move(value));
    std::vector<std::string> driver = driver_prefix();
    driver.push_back("WebKitWebDriver");
    driver.push_back("--port=" + std::to_string(port_));
    driver_ = start_process(driver, environment);
    ASSERT_GT(driver_, 0);
    ASSERT_TRUE(wait_until([&] { return http_request(port_, "GET", "/status").has_value(); }, 10s));
    start_session();
  }

  // A session whose browser is a new start of the program (the driver
  // starts it with the environment above).
  void start_session() {
    if (session_) (void)session_->remove("");
    session_.reset();
    json::Array args;
    for (const auto& a : program_arguments()) args.emplace_back(a);
    const std::string caps = std::string(R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":")") +
                             program_binary() + R"(","args":)" + json::to_text(json::Value(std::move(args))) +
                             "}}}}";
    // The driver answers once the program's web view is under automation:
    // a sanitized program on a loaded machine may take well over the usual
    // half minute to get there.
    auto created = http_request(port_, "POST", "/session", caps, std::chrono::seconds(180));
    ASSERT_TRUE(created) << "the driver gave no answer to the new session within 180 s";
    ASSERT_EQ(created->status, 200) << created->body;
    auto parsed = json::from_text<json::Value>(created->body);
    ASSERT_TRUE(parsed);
    const json::Value* id = parsed->as_object().find("value")->as_object().find("sessionId");
    ASSERT_TRUE(id && id->is_string());
    session_.emplace(port_, id->as_string());
  }

  // The pid the running program wrote in its running marker; -1 without one.
  int running_program_pid() const {
    std::ifstream in(roaming() / "logs" / "running.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto colon = text.find(':');
    return colon == std::string::npos ? -1 : std::atoi(text.c_str() + colon + 1);
  }
  // The program of this run, found by its image and its home (the running
  // marker is not always there: a change of the report switch removes it);
  // -1 when none runs.
  int program_pid() const {
    std::error_code ec;
    const auto program = std::filesystem::canonical(program_binary(), ec);
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_error;
      if (std::filesystem::read_symlink(it->path() / "exe", link_error) != program || link_error) continue;
      const std::string environment = read_proc_text(it->path() / "environ");
      if (environment.find("HOME=" + home_folder().string() + '\0') == std::string::npos) continue;
      if (process_alive(std::atoi(name.c_str()))) return std::atoi(name.c_str());
    }
    return -1;
  }
  // A file under /proc, empty once its process is gone. A process that
  // ends between the open and the read fails the read with ESRCH, which a
  // stream buffer would throw as an exception.
  static std::string read_proc_text(const std::filesystem::path& file) {
    std::string text;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
  }
  // Alive and not yet a zombie waiting for its parent.
  static bool process_alive(int pid) {
    const std::string stat = read_proc_text("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  }

  // Asks the program `pid` to end as a request from outside does, and
  // again while the exit is refused (a tool installing, the player asked
  // again), until it is gone; false when it still runs after 180 s.
  static bool end_from_outside(int pid) {
    return wait_until(
        [&] {
          if (process_alive(pid)) (void)::kill(pid, SIGTERM);
          return wait_until([&] { return !process_alive(pid); }, std::chrono::seconds(2));
        },
        std::chrono::seconds(180));
  }

  // A new session: the program starts again in the same home. The last
  // start must be gone first: while it is still ending, the single-instance
  // check refuses the new one. `while_stopped` runs once no program runs,
  // for a change the next start must meet from its first moment.
  void restart(const std::function<void()>& while_stopped = {}) {
    const int previous = running_program_pid();
    if (session_) (void)session_->remove("");
    session_.reset();
    // The single-instance check refuses a start while the last one runs; a
    // program under the sanitizers on a loaded machine may take long to end,
    // and one that never ends is stopped rather than failing every start
    // after it.
    for (int i = 0; i < 2400 && previous > 0 && process_alive(previous); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (previous > 0 && process_alive(previous)) {
      ::kill(previous, SIGKILL);
      for (int i = 0; i < 200 && process_alive(previous); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The pid in the marker is not the whole story (a start without a
    // marker, or a process that kept the instance lock): the new start is
    // refused for as long as anyone holds the lock, so wait for the lock
    // itself and name its holders when it stays taken.
    if (!wait_until([&] { return instance_lock_free(); }, 60s)) {
      FAIL() << "the single-instance lock is still held after the last start ended; holders:\n"
             << instance_lock_holders();
    }
    if (while_stopped) while_stopped();
    ASSERT_NO_FATAL_FAILURE(start_session());
  }

  std::filesystem::path instance_lock_path() const {
    return home_folder() / "run" / "ridod" / "com.ridod.tidewell.lock";
  }
  bool instance_lock_free() const {
    const int fd = ::open(instance_lock_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
  // Every process with the lock file open: pid and command line.
  std::string instance_lock_holders() const {
    std::string out;
    std::error_code ec;
    const auto lock = instance_lock_path();
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
      std::error_code fd_ec;
      for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec) != lock) continue;
        std::string command = read_proc_text(process.path() / "cmdline");
        for (char& c : command) c = c == '\0' ? ' ' : c;
        out += process.path().filename().string() + ": " + command + "\n";
        break;
      }
    }
    return out.empty() ? std::string("(none found)\n") : out;
  }

  void TearDown() override {
    if (session_) (void)session_->remove("");
    stop_process(driver_);
    stop_process(xvfb_);
  }

  // What the X server says of the window with that title.
  std::string window_info(const std::string& title) const {
    const std::string command = "DISPLAY=" + display_ + " xwininfo -name '" + title + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      ::pclose(pipe);
    }
    return out;
  }

  // The names of every window the X server holds, one a line: what a wait
  // on a window saw when it failed.
  std::string window_list() const {
    const std::string command = "DISPLAY=" + display_ + " xwininfo -root -tree 2>/dev/null | grep '\"'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      ::pclose(pipe);
    }
    return out.empty() ? std::string("(no named window)\n") : out;
  }

  // Waits until the window titled `title` is shown; when it is not within
  // the time, the failure carries what the X server said of it and the
  // names of every window it holds.
  ::testing::AssertionResult wait_window_shown(const std::string& title, std::chrono::milliseconds within) {
    std::string info;
    const bool shown = wait_until(
        [&] {
          info = window_info(title);
          return info.find("IsViewable") != std::string::npos;
        },
        within);
    if (shown) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << info << "\nthe windows:\n" << window_list();
  }

  // The X id of the window titled `title` once it shows ("" when none does
  // within the time).
  std::string wait_window_titled(std::string_view title, std::chrono::milliseconds within = std::chrono::seconds(30)) {
    std::string id;
    const std::regex line("(0x[0-9a-f]+) \"" + std::string(title) + "\"");
    wait_until(
        [&] {
          std::smatch found;
          const std::string tree = window_list();
          if (std::regex_search(tree, found, line)) id = found[1].str();
          return !id.empty();
        },
        within);
    return id;
  }
  // Presses `key` in the window on the real keyboard, as a person would,
  // through the stub program at `keyboard` (XTest).
  bool press_key_in(const std::filesystem::path& keyboard, const std::string& window, const std::string& key) {
    const pid_t typist = start_process({keyboard.string(), "type-into", window, "", key}, {{"DISPLAY", display_}});
    const auto typed = wait_for_exit(typist, std::chrono::seconds(30));
    return typed && WIFEXITED(*typed) && WEXITSTATUS(*typed) == 0;
  }

  std::filesystem::path roaming() const { return home_folder() / ".config" / "com.ridod.tidewell"; }
  std::filesystem::path local() const { return home_folder() / ".local/share" / "com.ridod.tidewell"; }

  // invoke through the page's bridge: ["ok", value] or ["err", error].
  json::Value invoke(const std::string& cmd, const std::string& args = "{}") {
    auto answer = session_->run_async("const done = arguments[arguments.length - 1];"
                                      "window.__RIDOD_IPC__.invoke(" + json::to_text(json::Value(cmd)) + ", " + args +
                                      ").then(v => done(['ok', v]), e => done(['err', e]));");
    return answer.value_or(json::Value("no answer"));
  }

  testing::TempDir home_;
  std::string display_;
  pid_t xvfb_ = -1;
  pid_t driver_ = -1;
  int port_ = 0;
  std::optional<WebDriverSession> session_;
};

}  // namespace ridod::e2e
