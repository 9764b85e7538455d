// Running processes as the program reasons about them: who runs what, since
// when, and for whom; waiting for a process and ending it.
//
// A process is named by its id; because ids are reused, a process is only
// "the same" when its start matches too. A start is the process's start
// ticks since boot together with the id of that boot: both are fixed for the
// life of the process and read alike by every reader, whereas a time
// computed from the wall clock (the boot time in /proc/stat) moves whenever
// the clock is stepped, and two programs reading it a step apart would no
// longer agree on who is who. A process "of the same user" runs under the
// same effective user id.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace ridod::platform {

// The ids of the processes that run now, in the order the system lists them.
Result<std::vector<std::uint32_t>, IoError> list_process_ids();

// The full path of the executable a process runs. When that file has been
// removed or replaced since, the path it was started from is returned.
// Fails for a process that has ended (or is a zombie) or that the caller may
// not inspect.
Result<std::filesystem::path, IoError> process_image_path(std::uint32_t pid);

// The effective user id of a process.
Result<std::uint32_t, IoError> process_user_id(std::uint32_t pid);

using BootId = std::array<std::uint8_t, 16>;

struct ProcessStart {
  BootId boot_id{};
  std::uint64_t start_ticks = 0;  // clock ticks from boot to the process's start
  friend bool operator==(const ProcessStart&, const ProcessStart&) = default;
};

// The start of a process: its start ticks (/proc/<pid>/stat) and the boot id
// (/proc/sys/kernel/random/boot_id).
Result<ProcessStart, IoError> process_start(std::uint32_t pid);

// The 64-bit creation identity of a start, the value that stands for the
// Windows creation time wherever two programs must agree on it (pipe names,
// quit requests): the first 16 bits of the boot id above the low 48 bits of
// the start ticks. A pure function of the start, so every reader on every
// wall-clock setting computes the same number; 48 bits of ticks cover
// thousands of years of uptime.
std::uint64_t creation_identity(const ProcessStart& start) noexcept;

// creation_identity(process_start(pid)).
Result<std::uint64_t, IoError> process_creation_identity(std::uint32_t pid);
// The creation identity a process started now would get, so that "started
// at or after this moment" compares on one scale.
Result<std::uint64_t, IoError> creation_identity_now();

// The parts of the two /proc texts, apart so they can be tested alone: the
// start ticks from the text of /proc/<pid>/stat (the command name may hold
// blanks and parentheses), the boot id from its 36-character text form.
std::optional<std::uint64_t> parse_start_ticks(std::string_view stat_text);
std::optional<BootId> parse_boot_id(std::string_view text);

// Opens the executable a process runs now, through /proc/<pid>/exe: the
// running image itself, even when the file at its path has been replaced
// or removed since the start.
IoResult<File> open_process_image(std::uint32_t pid);

// The effective and the real user id of this process.
std::uint32_t current_user_id() noexcept;
std::uint32_t current_real_user_id() noexcept;

// A process that can be waited for and ended without the risk of reaching a
// later process that reuses its id. Closed when destroyed; move-only.
class ProcessHandle {
public:
  // Opens the process with id `pid`; fails when it does not exist.
  static Result<ProcessHandle, IoError> open(std::uint32_t pid);

  ProcessHandle() = default;

  bool is_open() const noexcept { return fd_.is_open(); }
  std::uint32_t pid() const noexcept { return pid_; }

  // Waits up to `timeout` (zero only polls); true when the process has
  // ended, false when it still runs.
  Result<bool, IoError> wait_for_exit(std::chrono::milliseconds timeout) const;
  // How the process ended: its exit code (128 + the signal when a signal
  // ended it) once it ended, for a child this program started with
  // `start_child` and opened before its reaper took it. None while it
  // runs, and always for any other process: only a parent learns how a
  // process ended, a pidfd alone never tells.
  std::optional<int> exit_code() const;
  // True when this process may end the other one.
  bool may_terminate() const;
  // Ends the process at once; it runs no clean-up of its own.
  Result<void, IoError> terminate() const;

  // The ending of a started child, filled by its reaper.
  struct ChildEnding;

private:
  ProcessHandle(UniqueFd fd, std::uint32_t pid) : fd_(std::move(fd)), pid_(pid) {}
  UniqueFd fd_;
  std::uint32_t pid_ = 0;
  std::shared_ptr<const ChildEnding> ending_;
  friend void reap_started_child(std::uint32_t pid, ProcessHandle* handle);
};

// For `start_child`, once the child's handle is open (or failed to open):
// keeps the child `pid` (not yet reaped) known as this program's own, gives
// `handle` (when there is one) its ending, then reaps the child on a thread
// of its own and keeps its exit code for the handles opened on it. The
// handle is opened first because the reaper may end at once for a child
// that ends at once: an id reaped before its pidfd opened would name no
// process. A handle opened on the id after the reap gets no code, so a
// later process reusing the id never borrows it.
void reap_started_child(std::uint32_t pid, ProcessHandle* handle);

// Who is at the other end of a local (AF_UNIX) stream socket: the process
// that connected, or for a client the process that listens.
struct PeerCredentials {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

Result<PeerCredentials, IoError> socket_peer_credentials(int socket_fd);

// True when the peer runs under this process's effective user id.
bool peer_is_same_user(const PeerCredentials& peer) noexcept;

// Starts `program` with `args` (args[0] included) and this process's
// environment, and does not wait for it. Fails when it cannot be started.
Result<void, IoError> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The path of this process's own executable.
IoResult<std::filesystem::path> current_executable_path();

}  // namespace ridod::platform
