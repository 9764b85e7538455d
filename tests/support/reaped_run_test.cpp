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
#include <cstdio>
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

// A process just started may still run its parent's program for a moment
// (forked, not yet exec'd): a count of processes by name waits for it.
bool runs_program(pid_t pid, const std::string& name, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  for (;;) {
    std::string seen;
    if (FILE* file = std::fopen(comm.c_str(), "r")) {
      char buffer[64] = {};
      if (std::fgets(buffer, sizeof buffer, file) != nullptr) seen = buffer;
      std::fclose(file);
    }
    if (seen == name + "\n") return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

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

// The times a run sums: one line per entry, named by RIDOD_TEST_NAME or
// else by the command, with the CPU seconds of the work the test waited
// for (here a shell counting in a child it waits for).
TEST(ReapedRun, TheEntrysTimesAreAppendedToTheNamedFile) {
  struct Case {
    const char* name;      // RIDOD_TEST_NAME, or none
    std::string expected;  // the line's first field
  };
  const std::string count = "(i=0; while [ $i -lt 400000 ]; do i=$((i+1)); done); exit 5";
  const std::vector<Case> cases = {{"area_test/1", "area_test/1"}, {nullptr, "sh -c " + count}};
  char folder[] = "/tmp/reaped-run-times-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/times.tsv";
  ASSERT_EQ(::setenv("RIDOD_TEST_TIMES", file.c_str(), 1), 0);
  for (const auto& c : cases) {
    if (c.name != nullptr) {
      ASSERT_EQ(::setenv("RIDOD_TEST_NAME", c.name, 1), 0);
    } else {
      ASSERT_EQ(::unsetenv("RIDOD_TEST_NAME"), 0);
    }
    const Finished finished = run_and_read({RIDOD_REAPED_RUN, "/bin/sh", "-c", count}, 60s);
    ASSERT_TRUE(finished.closed);
    ASSERT_TRUE(WIFEXITED(finished.status));
    EXPECT_EQ(WEXITSTATUS(finished.status), 5) << "the record changes no exit status";
  }
  ::unsetenv("RIDOD_TEST_TIMES");
  ::unsetenv("RIDOD_TEST_NAME");
  std::string text;
  if (FILE* in = std::fopen(file.c_str(), "r")) {
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, in) != nullptr) text += buffer;
    std::fclose(in);
  }
  std::remove(file.c_str());
  ::rmdir(folder);
  std::size_t at = 0;
  for (const auto& c : cases) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "lines missing: " << text;
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    EXPECT_EQ(line.substr(0, tab), c.expected);
    double wall = -1, user = -1, system = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + tab, "\t%lf\t%lf\t%lf", &wall, &user, &system), 3) << line;
    EXPECT_GT(user + system, 0.05) << "the counting child's CPU is not counted: " << line;
    EXPECT_GE(wall + 0.02, user + system) << line;
  }
  EXPECT_EQ(at, text.size()) << "one line per run: " << text;
}

// A test given a process view of its own (RIDOD_TEST_PROCESS_VIEW=own)
// lists no process of the machine's but those it started, while the same
// command run plainly sees them all; either way what it left behind is
// stopped and its exit status kept, and nothing outside is touched.
TEST(ReapedRun, AnOwnProcessViewHidesTheMachinesProcessesAndStillStopsTheLeftovers) {
#if !RIDOD_TEST_OWN_PROCESS_VIEW
  GTEST_SKIP() << "the build found no process namespace for a test on this machine";
#endif
  char sleep_program[] = "/bin/sleep";
  char sleep_seconds[] = "301";
  char* marker_args[] = {sleep_program, sleep_seconds, nullptr};
  pid_t marker = -1;
  ASSERT_EQ(::posix_spawn(&marker, sleep_program, nullptr, nullptr, marker_args, environ), 0);
  ASSERT_TRUE(runs_program(marker, "sleep", 10s)) << "the marker never became a sleep";
  struct Case {
    const char* view;  // RIDOD_TEST_PROCESS_VIEW, or none
    bool sees_machine;
  };
  // The test leaves a sleep behind and lists the names of every process it
  // sees, once its sleep runs as one (a shell's child is a shell until it
  // has exec'd): the marker outside is a second sleep wherever it is seen.
  const std::string list =
      "sleep 300 & s=$!; echo $s; until [ \"$(cat /proc/$s/comm 2>/dev/null)\" = sleep ]; do :; done; "
      "for p in /proc/[0-9]*; do cat $p/comm 2>/dev/null; done; exit 3";
  for (const Case c : {Case{"own", false}, Case{nullptr, true}}) {
    SCOPED_TRACE(c.view != nullptr ? c.view : "(none)");
    if (c.view != nullptr) {
      ASSERT_EQ(::setenv("RIDOD_TEST_PROCESS_VIEW", c.view, 1), 0);
    } else {
      ASSERT_EQ(::unsetenv("RIDOD_TEST_PROCESS_VIEW"), 0);
    }
    const Finished finished = run_and_read({RIDOD_REAPED_RUN, "/bin/sh", "-c", list}, 20s);
    ::unsetenv("RIDOD_TEST_PROCESS_VIEW");
    ASSERT_TRUE(finished.closed) << "the pipe stayed open; output: " << finished.output;
    ASSERT_TRUE(WIFEXITED(finished.status));
    EXPECT_EQ(WEXITSTATUS(finished.status), 3);
    int sleeps = 0;
    std::size_t at = 0;
    while ((at = finished.output.find("\nsleep\n", at)) != std::string::npos) {
      ++sleeps;
      at += 6;
    }
    if (c.sees_machine) {
      EXPECT_GE(sleeps, 2) << finished.output;
      // Outside a namespace the pid printed is the machine's.
      EXPECT_FALSE(alive(left_behind(finished.output)));
    } else {
      EXPECT_EQ(sleeps, 1) << "a process outside the test's view was listed: " << finished.output;
      // Inside, the namespace's first process is the wrapper that runs it.
      EXPECT_NE(finished.output.find("\nreaped_run\n"), std::string::npos) << finished.output;
    }
    EXPECT_TRUE(alive(marker)) << "a process outside the test was stopped";
  }
  ::kill(marker, SIGKILL);
  ::waitpid(marker, nullptr, 0);
}

}  // namespace
