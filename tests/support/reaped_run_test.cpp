// The wrapper every test runs through: a test that leaves a process behind
// holding its output pipe must still end, with its own exit status, and
// the process must be gone. Without the wrapper the same command keeps
// the pipe open, which is the hang the wrapper exists for.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Finished {
  std::string output;  // everything written to the pipe
  bool closed = false;  // every holder closed the pipe within the bound
  int status = 0;       // the started program's wait status
};

// Starts `argv` with its standard output on a pipe and reads until every
// holder has closed it or `bound` has passed.
Finished run_and_read(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Finished finished;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) {
      finished.closed = n == 0;
      break;
    }
    finished.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, &finished.status, 0);
  return finished;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The pid the shell printed for the process it left behind.
pid_t left_behind(const std::string& output) { return static_cast<pid_t>(std::atol(output.c_str())); }

// A test that starts a server and dies before stopping it: the server
// keeps the output pipe.
const std::vector<std::string> dying_test = {"/bin/sh", "-c", "sleep 300 & echo $!; exit 3"};

TEST(ReapedRun, ALeftoverHoldingTheOutputIsStoppedAndTheTestsExitStatusKept) {
  std::vector<std::string> wrapped{RIDOD_REAPED_RUN};
  wrapped.insert(wrapped.end(), dying_test.begin(), dying_test.end());
  const Finished finished = run_and_read(wrapped, 20s);
  ASSERT_TRUE(finished.closed) << "the pipe stayed open; output: " << finished.output;
  ASSERT_TRUE(WIFEXITED(finished.status));
  EXPECT_EQ(WEXITSTATUS(finished.status), 3);
  const pid_t server = left_behind(finished.output);
  ASSERT_GT(server, 0) << finished.output;
  EXPECT_FALSE(alive(server));
}

TEST(ReapedRun, WithoutItTheSameLeftoverHoldsThePipe) {
  const Finished finished = run_and_read(dying_test, 1500ms);
  const pid_t server = left_behind(finished.output);
  ASSERT_GT(server, 0) << finished.output;
  EXPECT_FALSE(finished.closed);
  EXPECT_TRUE(alive(server));
  ::kill(server, SIGKILL);
}

TEST(ReapedRun, ATestEndedByASignalFailsWithTheSignalsShellCode) {
  const Finished finished = run_and_read({RIDOD_REAPED_RUN, "/bin/sh", "-c", "kill -SEGV $$"}, 20s);
  ASSERT_TRUE(finished.closed);
  ASSERT_TRUE(WIFEXITED(finished.status));
  EXPECT_EQ(WEXITSTATUS(finished.status), 128 + SIGSEGV);
}

TEST(ReapedRun, AProgramThatCannotStartFailsWithTheShellsCode) {
  const Finished finished = run_and_read({RIDOD_REAPED_RUN, "/nonexistent/program"}, 20s);
  ASSERT_TRUE(finished.closed);
  ASSERT_TRUE(WIFEXITED(finished.status));
  EXPECT_EQ(WEXITSTATUS(finished.status), 127);
}

}  // namespace
