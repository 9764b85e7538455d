// reaped_run: runs one test program and, once it has ended, stops every
// process it left behind.
//
// CTest reads a test's output until the pipe it handed the test is closed
// by every process that holds it. A test that dies before its teardown
// (an abort, a sanitizer report, a failed assertion in a fixture) leaves
// its X server, web driver or stand-in running; they hold the pipe, are
// reparented out of the test's tree where CTest's timeout cannot find
// them, and the whole run hangs until the CI limit.
//
// This wrapper makes itself the subreaper of everything the test starts,
// so such orphans become its children instead of init's. When the test
// ends, whatever is still alive below the wrapper gets SIGTERM, then
// SIGKILL after two seconds, until nothing is left; the wrapper then ends
// as the test did (its exit code, or 128 and the signal that ended it). A test that cleans up
// after itself sees no difference. Signals that ask the wrapper to stop are
// passed on to the test, so a timeout that kills the tree still works.
//
// Where RIDOD_TEST_TIMES names a file, the wrapper appends one line to it
// once everything has ended: the entry's name (RIDOD_TEST_NAME), its wall
// seconds and the user and system CPU seconds of the test and of every
// process below it that was waited for (the leftovers included, since the
// wrapper reaps them). A run sums them to see where the test phase's
// processor time goes.
//
// Where RIDOD_TEST_PROCESS_VIEW is "own", the test runs in a process
// namespace of its own with its own /proc (own_process_view.hpp): it sees
// only the processes it started, and no other test sees those through it.
// The namespace's first process is a second wrapper that runs the test as
// above; when it ends, or when this wrapper is killed, the kernel ends
// whatever is left inside.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "own_process_view.hpp"

namespace {

volatile sig_atomic_t g_child = 0;

void pass_on(int signal_number) {
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), signal_number);
}

// The processes whose parent is this one, read from /proc.
std::vector<pid_t> list_children() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    const std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) continue;
    char buffer[1024];
    const std::size_t read = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[read] = '\0';
    // The name may hold spaces and parentheses: the fields after it start
    // behind its last ')'.
    const char* close = std::strrchr(buffer, ')');
    if (close == nullptr) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self) {
      children.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return children;
}

std::string process_name(pid_t pid) {
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
  if (file == nullptr) return "?";
  char buffer[64] = {};
  if (std::fgets(buffer, sizeof buffer, file) == nullptr) buffer[0] = '\0';
  std::fclose(file);
  std::string name(buffer);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

void reap_exited() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Stops what the test left behind. Each round signals every child still
// there (an orphan's own children become ours once it dies) and collects
// the dead; after two seconds the signal is SIGKILL.
void stop_leftovers() {
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  bool told = false;
  while (true) {
    reap_exited();
    const std::vector<pid_t> children = list_children();
    if (children.empty()) return;
    const bool kill_hard = clock::now() - started > std::chrono::seconds(2);
    for (const pid_t child : children) {
      if (!told) std::fprintf(stderr, "reaped_run: stopping %s (%d), left behind by the test\n",
                              process_name(child).c_str(), static_cast<int>(child));
      ::kill(child, kill_hard ? SIGKILL : SIGTERM);
    }
    told = true;
    if (clock::now() - started > std::chrono::seconds(30)) {
      std::fprintf(stderr, "reaped_run: processes left behind would not end\n");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

double reaped_run_seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// One line, written at once with O_APPEND: entries that end together
// never mix their lines.
void record_times(int argc, char** argv, std::chrono::steady_clock::time_point started) {
  const char* path = std::getenv("RIDOD_TEST_TIMES");
  if (path == nullptr || *path == '\0') return;
  rusage usage {};
  if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) return;
  // Without a name (an entry that set its own environment), the command
  // line tells the entry: the program's file name and its filter.
  const char* name = std::getenv("RIDOD_TEST_NAME");
  std::string command;
  if (name == nullptr || *name == '\0') {
    const char* slash = std::strrchr(argv[1], '/');
    command = slash != nullptr ? slash + 1 : argv[1];
    for (int i = 2; i < argc; ++i) command += std::string(" ") + argv[i];
    if (command.size() > 300) command.resize(300);
    name = command.c_str();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char line[512];
  const int length = std::snprintf(line, sizeof line, "%s\t%.2f\t%.2f\t%.2f\n",
                                   name, wall,
                                   reaped_run_seconds_of(usage.ru_utime), reaped_run_seconds_of(usage.ru_stime));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line) return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, line, static_cast<std::size_t>(length)) != length) {
    std::fprintf(stderr, "reaped_run: could not record the times in %s\n", path);
  }
  ::close(fd);
}

// The wrapper's own failure, told with the system's reason: the test
// cannot have run, which 2 says (a test's own codes are its exit status).
int fail_for(const char* what) {
  std::fprintf(stderr, "reaped_run: %s: %s\n", what, std::strerror(errno));
  return 2;
}

// Waits for `child`, passing on the signals that ask this wrapper to stop.
// Its exit code, or 128 and the signal that ended it, as a shell reports it
// (raising the signal here would meet the sanitizers' handlers).
int wait_passing_signals(pid_t child, const char* what) {
  g_child = child;
  struct sigaction action {};
  action.sa_handler = pass_on;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signal_number, &action, nullptr);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "reaped_run: waiting for %s failed: %s\n", what, std::strerror(errno));
      return 2;
    }
  }
  g_child = 0;
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "reaped_run: %s was ended by signal %d\n", what, WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Runs the test, then stops whatever it left behind.
int run_reaped(char** command) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return fail_for("cannot become a subreaper");
  const pid_t child = ::fork();
  if (child < 0) return fail_for("fork failed");
  if (child == 0) {
    ::execvp(command[0], command);
    std::fprintf(stderr, "reaped_run: cannot start %s: %s\n", command[0], std::strerror(errno));
    ::_exit(127);
  }
  const int code = wait_passing_signals(child, "the test");
  stop_leftovers();
  return code;
}

int run_reaped_in_own_process_view(char** command) {
  const std::string entered = ridod_test_support::enter_own_process_namespace();
  if (!entered.empty()) {
    std::fprintf(stderr, "reaped_run: cannot give the test processes of its own: %s\n", entered.c_str());
    return 2;
  }
  const pid_t first = ::fork();
  if (first < 0) return fail_for("fork failed");
  if (first == 0) {
    // Killed with this wrapper (a timeout's SIGKILL), the namespace's
    // first process takes everything inside with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    const std::string mounted = ridod_test_support::mount_own_proc();
    if (!mounted.empty()) {
      std::fprintf(stderr, "reaped_run: cannot give the test processes of its own: %s\n", mounted.c_str());
      ::_exit(2);
    }
    ::_exit(run_reaped(command));
  }
  return wait_passing_signals(first, "the test's process namespace");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: reaped_run <program> [arguments...]\n");
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  const char* view = std::getenv("RIDOD_TEST_PROCESS_VIEW");
  const bool own_view = view != nullptr && std::strcmp(view, "own") == 0;
  const int code = own_view ? run_reaped_in_own_process_view(argv + 1) : run_reaped(argv + 1);
  record_times(argc, argv, started);
  return code;
}
