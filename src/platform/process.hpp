// Running processes as the program reasons about them: who runs what, since
// when, and for whom; waiting for a process and ending it.
//
// A process is named by its id; because ids are reused, a process is only
// "the same" when its creation time matches too. Creation times are counted
// as the Windows system counts them: 100 ns ticks since 1601-01-01 UTC, here
// the boot time plus the process's start ticks. A process "of the same user"
// runs under the same effective user id.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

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

// The creation time of a process (100 ns ticks since 1601-01-01 UTC).
Result<std::uint64_t, IoError> process_creation_time(std::uint32_t pid);

// The effective user id of this process.
std::uint32_t current_user_id() noexcept;

// A process that can be waited for and ended without the risk of reaching a
// later process that reuses its id. Closed when destroyed; move-only.
class ProcessHandle {
public:
  // Opens the process with id `pid`; fails when it does not exist.
  static Result<ProcessHandle, IoError> open(std::uint32_t pid);

  ProcessHandle() = default;
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  bool is_open() const noexcept { return fd_ >= 0; }
  std::uint32_t pid() const noexcept { return pid_; }

  // Waits up to `timeout` (zero only polls); true when the process has
  // ended, false when it still runs.
  Result<bool, IoError> wait_for_exit(std::chrono::milliseconds timeout) const;
  // True when this process may end the other one.
  bool may_terminate() const;
  // Ends the process at once; it runs no clean-up of its own.
  Result<void, IoError> terminate() const;

private:
  ProcessHandle(int fd, std::uint32_t pid) : fd_(fd), pid_(pid) {}
  int fd_ = -1;
  std::uint32_t pid_ = 0;
};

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

}  // namespace ridod::platform
