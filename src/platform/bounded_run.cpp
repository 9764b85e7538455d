#include "platform/bounded_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/errno_map.hpp"

extern char** environ;

namespace ridod::platform {

namespace {

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::vector<std::string> bounded_run_argv(const File& program, const BoundedRun& run) {
  std::vector<std::string> argv;
  if (run.host == ProgramHost::wine) {
    argv.push_back("wine");
    argv.push_back("/proc/self/fd/" + std::to_string(program.native_handle()));
  } else {
    argv.push_back(program.path().string());
  }
  for (const auto& a : run.arguments) argv.push_back(a);
  return argv;
}

Result<RunResult, IoError> run_program_bounded(const File& program, const BoundedRun& run) {
  const std::vector<std::string> args = bounded_run_argv(program, run);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child's environment, prepared before the fork.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : run.environment) replaced |= entry.starts_with(name + "=");
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : run.environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(io_error_from_errno(errno));
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    const int err = errno;
    close_quietly(pipe_fds[0]);
    close_quietly(pipe_fds[1]);
    return fail(io_error_from_errno(err));
  }
  const int program_fd = program.native_handle();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    close_quietly(pipe_fds[0]);
    close_quietly(pipe_fds[1]);
    close_quietly(null_fd);
    return fail(io_error_from_errno(err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    (void)::setpriority(PRIO_PROCESS, 0, 10);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    // The program's descriptor stays open across the exec: an interpreter
    // (a script) or Wine opens the program through it.
    const int flags = ::fcntl(program_fd, F_GETFD);
    if (flags >= 0) ::fcntl(program_fd, F_SETFD, flags & ~FD_CLOEXEC);
    if (run.host == ProgramHost::wine) {
      ::execvpe("wine", argv.data(), envp.data());
    } else {
      ::fexecve(program_fd, argv.data(), envp.data());
    }
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // either side may win; both set the same group
  close_quietly(pipe_fds[1]);
  close_quietly(null_fd);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + run.time_limit;
  bool killed = false;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.end = RunEnd::timed_out;
      killed = true;
      break;
    }
    pollfd watched{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      killed = true;
      break;
    }
    if (ready == 0) continue;
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      killed = true;
      break;
    }
    if (got == 0) break;
    if (result.output.size() + static_cast<std::size_t>(got) > run.output_cap) {
      result.end = RunEnd::output_too_large;
      killed = true;
      break;
    }
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  close_quietly(pipe_fds[0]);
  if (killed) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(io_error_from_errno(errno));
  }
  if (result.end == RunEnd::timed_out || result.end == RunEnd::output_too_large) return result;
  if (WIFEXITED(status)) {
    result.end = RunEnd::exited;
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.end = RunEnd::signalled;
  }
  return result;
}

}  // namespace ridod::platform
