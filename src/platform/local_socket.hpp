// Local stream sockets (AF_UNIX) in private folders: the transport of the
// installer quit pipe and of the single-instance hand-over.
//
// Promises:
// - A private folder is a real folder (never a link) of one user that
//   nobody else may enter; `ensure_private_folder` makes or tightens it for
//   this process's user and refuses one that belongs to anyone else,
//   `check_private_folder` only looks.
// - Every stream is non-blocking. `read_exact` and `write_all` compare the
//   monotonic clock (platform::monotonic_now) with one deadline before every
//   system call and wait in steps of at most 10 ms, so an exchange never
//   outlives its deadline by more than one step. A read of 0 bytes means the
//   peer has closed, never "no data yet".
// - A listener removes its name when it closes, and only while the name is
//   still the socket it bound; a socket left at the name by a process that
//   died is replaced, anything else there is refused.
// - Who is at the other end comes from the kernel (SO_PEERCRED), never from
//   anything the peer says.
// - A socket's path may be longer than a socket address holds (107 bytes):
//   such a name is bound and reached through a descriptor of its folder
//   ("/proc/self/fd/<n>/<name>"), so a long home keeps its single instance
//   and its quit pipes. Only the name in the folder must fit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace ridod::platform {

// Makes `folder` (its parent must exist) with mode 0700 when it is missing,
// then requires a real folder owned by this process's effective user and
// takes group and other access away.
Result<void, IoError> ensure_private_folder(const std::filesystem::path& folder);

enum class FolderCheck {
  trusted,    // a real folder of `uid` that nobody else may enter
  missing,    // nothing at the path
  untrusted,  // anything else: a link, a file, another owner, open to others
};
FolderCheck check_private_folder(const std::filesystem::path& folder, std::uint32_t uid);

using SocketDeadline = std::chrono::steady_clock::time_point;
inline constexpr std::chrono::milliseconds socket_poll_step{10};

enum class StreamFailure {
  timed_out,  // the deadline passed first
  closed,     // the peer went away
  failed,     // any other failure
};

enum class ConnectFailure {
  no_listener,  // no socket at the name (or no folder to reach it through), or nobody listens on it
  busy,         // the listener's queue stayed full until the deadline
  failed,       // any other failure
};

// One connected end. Closed when destroyed; move-only.
class LocalStream {
public:
  // Connects to the socket at `path`; while the listener's queue is full,
  // tries again every 10 ms until the deadline.
  static Result<LocalStream, ConnectFailure> connect(const std::filesystem::path& path, SocketDeadline deadline);

  LocalStream() = default;
  // Takes over a connected socket (one end of a socket pair in tests).
  explicit LocalStream(UniqueFd fd) : fd_(std::move(fd)) {}
  bool is_open() const noexcept { return fd_.is_open(); }

  Result<void, StreamFailure> read_exact(std::span<std::uint8_t> buffer, SocketDeadline deadline) const;
  // Nothing is written once the deadline has passed.
  Result<void, StreamFailure> write_all(std::span<const std::uint8_t> bytes, SocketDeadline deadline) const;
  // The process at the other end, as the kernel recorded it at connect time.
  Result<PeerCredentials, IoError> peer() const;

private:
  UniqueFd fd_;
};

// The listening end, bound to a name in a folder the caller made private.
// The name is removed when the object closes; move-only.
class LocalListener {
public:
  // Binds and listens at `path` with mode 0600.
  static Result<LocalListener, IoError> bind(const std::filesystem::path& path, int backlog);

  LocalListener() = default;
  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  ~LocalListener();

  bool is_open() const noexcept { return fd_.is_open(); }
  const std::filesystem::path& path() const noexcept { return path_; }

  // Waits up to `wait` for a client: a connection, nothing when none came
  // (or the wait was interrupted), or the failure of the listening socket.
  Result<std::optional<LocalStream>, IoError> accept(std::chrono::milliseconds wait);
  void close();

private:
  UniqueFd fd_;
  std::filesystem::path path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

}  // namespace ridod::platform
