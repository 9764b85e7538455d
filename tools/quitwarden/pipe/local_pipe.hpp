// The transport of the installer quit pipe: a local stream socket named
// "Ridod.InstallQuit.<pid>.<creation time>" in a folder that only its user
// can enter. Every read and write polls a non-blocking socket against one
// deadline, in steps of at most 10 ms; a read of 0 bytes means the peer has
// closed, never "no data yet".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "quitwarden/pipe/guard_error.hpp"
#include "quitwarden/pipe/identity.hpp"

namespace ridod::quitwarden {

inline constexpr std::chrono::milliseconds pipe_poll_interval{10};

// A point on the monotonic clock of platform::monotonic_now().
using PipeDeadline = std::chrono::steady_clock::time_point;

// One end of a connection. Closed when destroyed; move-only.
class PipeConnection {
public:
  PipeConnection() = default;
  explicit PipeConnection(int fd) : fd_(fd) {}
  PipeConnection(PipeConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  ~PipeConnection();

  bool is_open() const noexcept { return fd_ >= 0; }
  int native_handle() const noexcept { return fd_; }

private:
  int fd_ = -1;
};

enum class PipeFailure {
  timed_out,  // the deadline passed first
  closed,     // the peer went away
  io,         // any other failure, or a count above the largest request
};

// Exactly `count` bytes (at most 65558), all arrived before the deadline.
Result<std::vector<std::uint8_t>, PipeFailure> pipe_read_exact(const PipeConnection& connection, std::size_t count,
                                                               PipeDeadline deadline);
// Every byte written before the deadline; nothing is written once it has
// passed.
Result<void, PipeFailure> pipe_write_all(const PipeConnection& connection, std::span<const std::uint8_t> bytes,
                                         PipeDeadline deadline);

// The folder that holds this user's quit pipes: "ridod" in
// $XDG_RUNTIME_DIR, else "/tmp/ridod-<uid>".
std::filesystem::path quit_pipe_folder();
std::filesystem::path quit_pipe_path(std::uint32_t pid, std::uint64_t creation_time);

enum class ConnectFailure {
  no_listener,  // no pipe of that name
  busy,         // the pipe stayed busy until the deadline
  failed,       // any other failure
};

// Connects to the pipe of the process (pid, creation time); while the pipe
// is busy, tries again every 10 ms until the deadline.
Result<PipeConnection, ConnectFailure> connect_quit_pipe(std::uint32_t pid, std::uint64_t creation_time,
                                                         PipeDeadline deadline);

// The listening end, named after the own identity. The name is removed
// when the object goes away.
class QuitPipeServer {
public:
  // Creates the folder (0700) when needed and the pipe; fails with
  // GuardError::request (15).
  static Result<QuitPipeServer, GuardError> create(const ProcessIdentity& own);

  QuitPipeServer() = default;
  QuitPipeServer(QuitPipeServer&& other) noexcept;
  QuitPipeServer& operator=(QuitPipeServer&& other) noexcept;
  QuitPipeServer(const QuitPipeServer&) = delete;
  QuitPipeServer& operator=(const QuitPipeServer&) = delete;
  ~QuitPipeServer();

  bool is_open() const noexcept { return fd_ >= 0; }
  const std::filesystem::path& path() const noexcept { return path_; }

  // Waits up to `wait` for a client: a connection, nothing when none came,
  // or the failure of the listening socket.
  Result<std::optional<PipeConnection>, IoError> accept_client(std::chrono::milliseconds wait);
  void close();

private:
  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

}  // namespace ridod::quitwarden
