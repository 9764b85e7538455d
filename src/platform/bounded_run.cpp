#include "platform/bounded_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/errno_map.hpp"
#include "platform/private_temp_folder.hpp"
#include "platform/unique_fd.hpp"
#include "platform/wine_locale.hpp"

extern char** environ;

namespace ridod::platform {

namespace {

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// A descriptor that becomes readable when the process ends; -1 where the
// system has none (the caller then looks at short intervals).
int open_process_watch(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

constexpr std::string_view whole_code_mark = "ridod-exit-code=";

// Characters Wine's command interpreter acts on even inside quotes, or that
// end a quoted text; an argument holding one is not passed.
bool passes_command_interpreter(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
    if (std::string_view("\"&|<>^%!()").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// A private folder holding "program.exe", a link to this process's open
// descriptor of the sealed copy; removed with the run. The link names this
// process, not the reader: a "/proc/self/fd" name is read by whichever Wine
// process opens it, and while the prefix's server already runs the loader's
// own descriptors can take that number, so Wine found another file (or
// none) and handed the name to its shell, which failed with "File not
// found".
class ProgramLink {
public:
  static Result<ProgramLink, IoError> make(const File& sealed) {
    auto folder = PrivateTempFolder::make("ridod-run-");
    if (!folder) return fail(std::move(folder).error());
    ProgramLink link(std::move(*folder));
    const std::string target =
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(sealed.native_handle());
    if (::symlink(target.c_str(), link.path().c_str()) != 0) return fail(io_error_from_errno(errno));
    return link;
  }
  ProgramLink(ProgramLink&&) noexcept = default;
  ProgramLink& operator=(ProgramLink&&) = delete;
  std::filesystem::path path() const { return folder_.path() / "program.exe"; }

private:
  explicit ProgramLink(PrivateTempFolder folder) : folder_(std::move(folder)) {}
  PrivateTempFolder folder_;
};

#ifdef MFD_NOEXEC_SEAL
constexpr unsigned int memory_file_never_runs = MFD_NOEXEC_SEAL;
#else
constexpr unsigned int memory_file_never_runs = 0x0008U;
#endif
constexpr unsigned int program_copy_seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

std::vector<std::string> whole_code_argv(const std::filesystem::path& link, const BoundedRun& run) {
  // The empty title keeps "start" from reading the program as a title and
  // quoting its arguments twice.
  std::vector<std::string> argv{"wine", "cmd", "/v:on", "/c", "start", "", "/wait", "/unix", link.string()};
  for (const auto& a : run.arguments) argv.push_back(a);
  argv.insert(argv.end(), {"&", "echo", std::string(whole_code_mark) + "!errorlevel!"});
  return argv;
}

// The code on the interpreter's last line, taken off the output; nothing
// when the line is missing (the interpreter did not get that far).
std::optional<int> take_whole_exit_code(std::string& output) {
  std::size_t at = output.rfind(whole_code_mark);
  while (at != std::string::npos && at != 0 && output[at - 1] != '\n') {
    at = at == 0 ? std::string::npos : output.rfind(whole_code_mark, at - 1);
  }
  if (at == std::string::npos) return std::nullopt;
  std::string_view line(output);
  line = line.substr(at + whole_code_mark.size());
  line = line.substr(0, line.find_first_of("\r\n"));
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (error != std::errc() || end != line.data() + line.size()) return std::nullopt;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  output.erase(at);
  return static_cast<int>(static_cast<std::uint32_t>(value));
}

}  // namespace

std::vector<std::string> bounded_run_argv(const File& program, const BoundedRun& run,
                                          const std::filesystem::path& wine_name) {
  std::vector<std::string> argv;
  switch (run.host) {
    case ProgramHost::native:
      argv.push_back(program.path().string());
      for (const auto& a : run.arguments) argv.push_back(a);
      return argv;
    case ProgramHost::wine:
      argv = {"wine", wine_name.string()};
      for (const auto& a : run.arguments) argv.push_back(a);
      return argv;
    case ProgramHost::wine_whole_exit_code:
      return whole_code_argv(wine_name, run);
  }
  return argv;
}

IoResult<File> seal_program_copy(const File& program, std::uint64_t byte_limit) {
  int memory = ::memfd_create("ridod-checked-program", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memory < 0 && (errno == EINVAL || errno == EACCES)) {
    // A system that allows only memory files no one may run (its
    // "memfd_noexec" at 2): Wine reads the copy, it does not run it.
    memory = ::memfd_create("ridod-checked-program", MFD_CLOEXEC | MFD_ALLOW_SEALING | memory_file_never_runs);
  }
  if (memory < 0) return fail(io_error_from_errno(errno));
  const auto closing = [memory](IoError error) -> IoResult<File> {
    ::close(memory);
    return fail(std::move(error));
  };
  char buffer[65536];
  std::uint64_t copied = 0;
  while (copied < byte_limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, byte_limit - copied));
    const ssize_t got = ::pread(program.native_handle(), buffer, want, static_cast<off_t>(copied));
    if (got < 0) {
      if (errno == EINTR) continue;
      return closing(io_error_from_errno(errno));
    }
    if (got == 0) break;
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = ::write(memory, buffer + put, static_cast<std::size_t>(got - put));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return closing(io_error_from_errno(errno));
      }
      put += wrote;
    }
    copied += static_cast<std::uint64_t>(got);
  }
  if (::fcntl(memory, F_ADD_SEALS, program_copy_seals) != 0) return closing(io_error_from_errno(errno));
  // Held read-only from here: the same memory file through a descriptor
  // that cannot write, whatever the seals would allow. It keeps the name of
  // the file it copies, for messages.
  const std::string reopened = "/proc/self/fd/" + std::to_string(memory);
  const int held = ::open(reopened.c_str(), O_RDONLY | O_CLOEXEC);
  const int err = errno;
  ::close(memory);
  if (held < 0) return fail(io_error_from_errno(err));
  return File(UniqueFd(held), program.path());
}

bool is_sealed_program_copy(const File& program) noexcept {
  const int seals = ::fcntl(program.native_handle(), F_GET_SEALS);
  return seals >= 0 && (static_cast<unsigned int>(seals) & program_copy_seals) == program_copy_seals;
}

Result<RunResult, IoError> run_program_bounded(const File& program, const BoundedRun& run) {
  auto result = run_program_bounded_by_stage(program, run);
  if (!result) return fail(std::move(result).error().error);
  return std::move(*result);
}

Result<RunResult, RunFailure> run_program_bounded_by_stage(const File& program, const BoundedRun& run) {
  const auto not_started = [](IoError error) { return RunFailure{RunStage::start, std::move(error)}; };
  const bool whole_code = run.host == ProgramHost::wine_whole_exit_code;
  if (whole_code) {
    for (const auto& a : run.arguments) {
      if (!passes_command_interpreter(a)) {
        return fail(not_started(
            IoError::custom(IoErrorKind::invalid_input, "an argument cannot pass Wine's command interpreter")));
      }
    }
  }
  const bool own_place = run.host != ProgramHost::native && run.wine_start == WineStart::own_place;
  if (own_place && whole_code) {
    return fail(not_started(
        IoError::custom(IoErrorKind::invalid_input, "a whole exit code is taken only from the checked bytes")));
  }
  std::optional<File> sealed;
  std::optional<ProgramLink> link;
  UniqueFd own_folder;
  std::filesystem::path wine_name;
  if (own_place) {
    // Opened here, entered in the child: a folder that cannot be entered
    // is a start that failed, not an exit code.
    const auto folder = program.path().parent_path();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(not_started(io_error_from_errno(errno)));
    own_folder = UniqueFd(fd);
    wine_name = run.wine_program_name.empty() ? program.path() : std::filesystem::path(run.wine_program_name);
  } else if (run.host != ProgramHost::native) {
    const File* bytes = &program;
    if (!is_sealed_program_copy(program)) {
      auto copied = seal_program_copy(program, std::numeric_limits<std::uint64_t>::max());
      if (!copied) return fail(not_started(std::move(copied).error()));
      sealed.emplace(std::move(*copied));
      bytes = &*sealed;
    }
    auto made = ProgramLink::make(*bytes);
    if (!made) return fail(not_started(std::move(made).error()));
    link.emplace(std::move(*made));
    if (whole_code && !is_plain_wine_path(link->path().native())) {
      return fail(not_started(IoError::custom(IoErrorKind::invalid_input,
                                              "the temporary folder's path cannot pass Wine's command interpreter")));
    }
    wine_name = link->path();
  }
  const std::vector<std::string> args = bounded_run_argv(program, run, wine_name);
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
  if (run.host != ProgramHost::native) env_text = with_utf8_character_type(std::move(env_text));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(not_started(io_error_from_errno(errno)));
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    const int err = errno;
    close_quietly(pipe_fds[0]);
    close_quietly(pipe_fds[1]);
    return fail(not_started(io_error_from_errno(err)));
  }
  const int program_fd = program.native_handle();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    close_quietly(pipe_fds[0]);
    close_quietly(pipe_fds[1]);
    close_quietly(null_fd);
    return fail(not_started(io_error_from_errno(err)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    (void)::setpriority(PRIO_PROCESS, 0, 10);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    if (run.host != ProgramHost::native) {
      // Wine reaches the program through the link to this side's
      // descriptor, which the child need not hold, or by its own name
      // from its own folder.
      if (own_folder.is_open() && ::fchdir(own_folder.get()) != 0) ::_exit(127);
      ::execvpe("wine", argv.data(), envp.data());
    } else {
      // The program's descriptor stays open across the exec: an
      // interpreter (a script) opens the program through it.
      const int flags = ::fcntl(program_fd, F_GETFD);
      if (flags >= 0) ::fcntl(program_fd, F_SETFD, flags & ~FD_CLOEXEC);
      ::fexecve(program_fd, argv.data(), envp.data());
    }
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // either side may win; both set the same group
  close_quietly(pipe_fds[1]);
  close_quietly(null_fd);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + run.time_limit;
  // The program's end is watched apart from its output: one that closes its
  // standard output and runs on is still bound by the time limit, and one
  // whose descendant keeps the output open has ended when it exits.
  const int exit_fd = open_process_watch(pid);
  bool killed = false;
  bool output_open = true;
  bool exited = false;
  int status = 0;
  char buffer[65536];
  auto read_output = [&]() -> bool {  // false: stop watching
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) return true;
      killed = true;
      return false;
    }
    if (got == 0) {
      output_open = false;
      return true;
    }
    if (result.output.size() + static_cast<std::size_t>(got) > run.output_cap) {
      result.end = RunEnd::output_too_large;
      killed = true;
      return false;
    }
    result.output.append(buffer, static_cast<std::size_t>(got));
    return true;
  };
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.end = RunEnd::timed_out;
      killed = true;
      break;
    }
    pollfd watched[2];
    nfds_t count = 0;
    if (output_open) watched[count++] = pollfd{pipe_fds[0], POLLIN, 0};
    if (exit_fd >= 0) watched[count++] = pollfd{exit_fd, POLLIN, 0};
    // Without a process watch the end is looked for at short intervals.
    const std::int64_t slice = exit_fd >= 0 ? 1000 : 50;
    const int ready = ::poll(watched, count, static_cast<int>(std::min<std::int64_t>(left.count(), slice)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      killed = true;
      break;
    }
    if (output_open && count > 0 && (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!read_output()) break;
    }
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended < 0 && errno != EINTR) {
      killed = true;
      break;
    }
    if (ended == pid) {
      exited = true;
      // What it wrote before it ended is taken; a descendant that keeps the
      // output open is not waited for.
      while (output_open) {
        pollfd rest{pipe_fds[0], POLLIN, 0};
        if (::poll(&rest, 1, 0) <= 0 || (rest.revents & (POLLIN | POLLHUP | POLLERR)) == 0) break;
        if (!read_output()) break;
      }
      break;
    }
  }
  close_quietly(pipe_fds[0]);
  close_quietly(exit_fd);
  if (killed) ::kill(-pid, SIGKILL);
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(RunFailure{RunStage::wait, io_error_from_errno(errno)});
    }
  }
  if (result.end == RunEnd::timed_out || result.end == RunEnd::output_too_large) return result;
  if (WIFEXITED(status)) {
    result.end = RunEnd::exited;
    result.exit_code = WEXITSTATUS(status);
    if (whole_code) {
      if (auto whole = take_whole_exit_code(result.output)) result.exit_code = *whole;
    }
  } else {
    result.end = RunEnd::signalled;
  }
  return result;
}

}  // namespace ridod::platform
