// The transport of the installer quit pipe: a local stream socket named
// "Ridod.InstallQuit.<pid>.<creation identity>" in a folder that only its
// user can enter (platform/local_socket.hpp does the socket work). Every
// read and write polls a non-blocking socket against one deadline, in steps
// of at most 10 ms; a read of 0 bytes means the peer has closed, never "no
// data yet".
//
// Where the pipes of a user live is decided from the user id alone, so the
// listener (running as that user) and quitwarden (perhaps run through sudo
// by an installer, with another environment) always compute the same folder:
// "/run/user/<uid>/ridod" when /run/user/<uid> is a real folder of the
// user that nobody else may enter, else "<home>/.ridod-run" in the home the
// user database names (platform/runtime_folder.hpp: a folder no other user
// can make first). The caller's XDG_RUNTIME_DIR, HOME and TMPDIR play no
// part. A copy of an earlier release listens in "/tmp/ridod-<uid>"; the
// client looks there too when the pipe is not in the folder of today's
// rule, and only while that folder is the user's own and closed
// (`earlier_release_runtime_folder`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "platform/local_socket.hpp"
#include "platform/runtime_folder.hpp"
#include "quitwarden/pipe/guard_error.hpp"
#include "quitwarden/pipe/identity.hpp"

namespace ridod::quitwarden {

inline constexpr std::chrono::milliseconds pipe_poll_interval = platform::socket_poll_step;

// A point on the monotonic clock of platform::monotonic_now().
using PipeDeadline = platform::SocketDeadline;

// One end of a connection. Closed when destroyed; move-only.
using PipeConnection = platform::LocalStream;
using PipeFailure = platform::StreamFailure;
using platform::ConnectFailure;

// Exactly `count` bytes (at most 65558), all arrived before the deadline.
Result<std::vector<std::uint8_t>, PipeFailure> pipe_read_exact(const PipeConnection& connection, std::size_t count,
                                                               PipeDeadline deadline);
// Every byte written before the deadline; nothing is written once it has
// passed.
Result<void, PipeFailure> pipe_write_all(const PipeConnection& connection, std::span<const std::uint8_t> bytes,
                                         PipeDeadline deadline);

// The places the folder rule looks in (platform/runtime_folder.hpp, the
// rule the single instance shares); tests put them in a temporary folder
// of their own.
using QuitPipeRoots = platform::RuntimeFolderRoots;
using ScopedQuitPipeRoots = platform::ScopedRuntimeFolderRoots;

// The folder that holds the quit pipes of user `uid`, by the rule above.
std::filesystem::path quit_pipe_folder(std::uint32_t uid);
std::filesystem::path quit_pipe_path(std::uint32_t uid, std::uint32_t pid, std::uint64_t creation_time);
// The same for this process's own user.
std::filesystem::path quit_pipe_path(std::uint32_t pid, std::uint64_t creation_time);

// Who may talk to whom over the quit pipe, judged on the credentials the
// kernel gives for the other end:
// - a listener answers a client that runs as the listener's own user, or as
//   the superuser (an installer run through sudo asks on behalf of the user
//   whose copies it closes; the superuser could end the copy anyway);
// - a client talks only to the target process itself, running as the user
//   the client looks after.
bool accepts_quit_client(const platform::PeerCredentials& peer, std::uint32_t own_uid) noexcept;
bool accepts_quit_server(const platform::PeerCredentials& peer, std::uint32_t target_pid,
                         std::uint32_t target_uid) noexcept;

// Connects to the pipe of the process (pid, creation time) of user `uid`;
// while the pipe is busy, tries again every 10 ms until the deadline. A
// pipe folder that is not the user's own and private counts as no listener:
// no copy of the user can listen there. Where today's folder holds no
// listener, an earlier release's folder is tried.
Result<PipeConnection, ConnectFailure> connect_quit_pipe(std::uint32_t uid, std::uint32_t pid,
                                                         std::uint64_t creation_time, PipeDeadline deadline);

// The listening end, named after the own identity. The name is removed
// when the object goes away.
class QuitPipeServer {
public:
  // Creates the folder (0700) when needed and the pipe; fails with
  // GuardError::request (15).
  static Result<QuitPipeServer, GuardError> create(const ProcessIdentity& own);

  QuitPipeServer() = default;

  bool is_open() const noexcept { return listener_.is_open(); }
  const std::filesystem::path& path() const noexcept { return listener_.path(); }

  // Waits up to `wait` for a client: a connection, nothing when none came,
  // or the failure of the listening socket.
  Result<std::optional<PipeConnection>, IoError> accept_client(std::chrono::milliseconds wait) {
    return listener_.accept(wait);
  }
  void close() { listener_.close(); }

private:
  platform::LocalListener listener_;
};

}  // namespace ridod::quitwarden
