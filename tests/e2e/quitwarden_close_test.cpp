// End-to-end: the installer's guard closes the real program. The program
// runs under a private X server and home; `quitwarden --close` asks it over
// the quit pipe, and the program must leave by itself through its deferred
// exit (status 0, running marker removed), never by a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "quitwarden/pipe/identity.hpp"
#include "quitwarden/pipe/local_pipe.hpp"
#include "support/temp_dir.hpp"
#include "webdriver.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

// The raw wait status of a child once it has ended, or nothing when it
// still runs after `limit`.
std::optional<int> wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

class QuitwardenClose : public ::testing::Test {
protected:
  void SetUp() override {
    auto x = start_xvfb();
    ASSERT_TRUE(x) << "Xvfb did not start";
    xvfb_ = x->second;
    namespace fs = std::filesystem;
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all);  // 0700, as a real runtime folder
    // The guard finds copies by their exact path: a copy of our own keeps
    // other runs of the same build (another test, a developer) out of reach.
    fs::create_directories(home_.path() / "bin");
    fs::copy_file(RIDOD_PROGRAM, program_path());
    fs::permissions(program_path(), fs::perms::owner_all);
    env_ = {{"DISPLAY", x->first},
            {"HOME", home_.path().string()},
            {"XDG_RUNTIME_DIR", runtime_dir().string()},
            {"XDG_CONFIG_HOME", (home_.path() / ".config").string()},
            {"XDG_DATA_HOME", (home_.path() / ".local/share").string()},
            {"XDG_CACHE_HOME", (home_.path() / ".cache").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"NO_AT_BRIDGE", "1"}};
    // In a sanitized build the exit status also carries the leak check;
    // the font library's caches are still held at exit, and that is not
    // our code. Without a sanitizer nothing reads this.
    testing::write_bytes(home_.path() / "lsan.supp", "leak:libfontconfig.so\n");
    env_["LSAN_OPTIONS"] = "suppressions=" + (home_.path() / "lsan.supp").string();
  }

  void TearDown() override {
    // Only a failed run leaves the program behind.
    stop_process(program_);
    stop_process(xvfb_);
  }

  std::filesystem::path runtime_dir() const { return home_.path() / "run"; }
  std::filesystem::path program_path() const { return home_.path() / "bin" / "ridod_tidewell"; }
  std::filesystem::path marker() const {
    return home_.path() / ".config" / "com.ridod.tidewell" / "logs" / "running.json";
  }

  // The quit pipe of the running process `pid`, named by its pid and
  // creation identity; nothing when the process is gone. The folder is
  // shared by every run of this user, and a program that was killed leaves
  // its pipe behind: with pids recycled after 32,768, a pipe found by the
  // pid alone may be another, long-dead program's.
  std::optional<std::filesystem::path> own_quit_pipe(pid_t pid) const {
    const auto identity = quitwarden::read_process_identity(static_cast<std::uint32_t>(pid));
    if (!identity) return std::nullopt;
    return quitwarden::quit_pipe_path(platform::current_user_id(), identity->pid, identity->creation_time);
  }

  static bool listens_at(const std::filesystem::path& pipe) {
    std::error_code ec;
    return std::filesystem::is_socket(pipe, ec);
  }

  // Runs the real guard to its end; its exit status.
  std::optional<int> run_guard(const std::string& mode) {
    const pid_t guard = start_process({QW_GUARD, mode, program_path().string()}, env_);
    if (guard <= 0) return std::nullopt;
    auto status = wait_for_end(guard, 60s);
    if (!status) stop_process(guard);
    return status;
  }

  testing::TempDir home_;
  std::map<std::string, std::string> env_;
  pid_t xvfb_ = -1;
  pid_t program_ = -1;
};

TEST_F(QuitwardenClose, ProgramQuitsByItselfThroughTheDeferredExit) {
  program_ = start_process({program_path().string()}, env_);
  ASSERT_GT(program_, 0);
  const pid_t program = program_;

  const auto pipe = own_quit_pipe(program);
  ASSERT_TRUE(pipe) << "the program ended at once";
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!listens_at(*pipe) && std::chrono::steady_clock::now() < end) {
    ASSERT_FALSE(::waitpid(program_, nullptr, WNOHANG) == program_) << "the program ended before it listened";
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listens_at(*pipe)) << "no quit pipe at " << *pipe;
  // The marker comes and goes with the reporting switch: the first tools
  // catalogue of a fresh home turns reporting on, and any change of the
  // switch removes the marker for the rest of the run. What this run checks
  // is that a clean exit leaves none, so a run that has no marker (any
  // more) gets one as a crashed run would have left it.
  if (!std::filesystem::exists(marker())) {
    testing::write_bytes(marker(), "{\"pid\":1,\"reporting\":false}");
  }

  auto checked = run_guard("--check");
  ASSERT_TRUE(checked);
  EXPECT_EQ(describe(*checked), "exit code 20") << "--check must find the running copy";

  auto closed = run_guard("--close");
  ASSERT_TRUE(closed);
  EXPECT_EQ(describe(*closed), "exit code 0");

  // The guard answers 0 only once the copy is gone; it ended on its own.
  auto ended = wait_for_end(program_, 10s);
  ASSERT_TRUE(ended) << "the program still runs after --close";
  program_ = -1;
  EXPECT_EQ(describe(*ended), "exit code 0") << "the program must leave by itself, not be ended";
  EXPECT_FALSE(std::filesystem::exists(marker())) << "no clean-exit mark";
  EXPECT_FALSE(listens_at(*pipe)) << "the quit pipe outlived the program";

  auto after = run_guard("--check");
  ASSERT_TRUE(after);
  EXPECT_EQ(describe(*after), "exit code 0") << "--check after the close";
}

}  // namespace
}  // namespace ridod::e2e
