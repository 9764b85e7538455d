#include "quitwarden/pipe/local_pipe.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/errno_map.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "quitwarden/pipe/protocol.hpp"

namespace ridod::quitwarden {
namespace {

// Time left before the deadline, capped at one polling step.
int poll_step_ms(PipeDeadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::monotonic_now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, pipe_poll_interval.count()));
}

void wait_ready(int fd, short events, PipeDeadline deadline) {
  pollfd pfd{fd, events, 0};
  (void)::poll(&pfd, 1, poll_step_ms(deadline));
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() + 1 > sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The pipe folder exists, is a real folder of this user and nobody else
// can enter it.
bool ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PipeConnection::~PipeConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<std::uint8_t>, PipeFailure> pipe_read_exact(const PipeConnection& connection, std::size_t count,
                                                               PipeDeadline deadline) {
  if (count > max_quit_request_size || !connection.is_open()) return fail(PipeFailure::io);
  std::vector<std::uint8_t> buffer(count, 0);
  std::size_t filled = 0;
  while (filled < count) {
    if (platform::monotonic_now() >= deadline) return fail(PipeFailure::timed_out);
    const ssize_t n = ::recv(connection.native_handle(), buffer.data() + filled, count - filled, MSG_DONTWAIT);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return fail(PipeFailure::closed);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(connection.native_handle(), POLLIN, deadline);
    } else if (errno == ECONNRESET) {
      return fail(PipeFailure::closed);
    } else if (errno != EINTR) {
      return fail(PipeFailure::io);
    }
  }
  return buffer;
}

Result<void, PipeFailure> pipe_write_all(const PipeConnection& connection, std::span<const std::uint8_t> bytes,
                                         PipeDeadline deadline) {
  if (bytes.empty()) return ok;
  if (!connection.is_open()) return fail(PipeFailure::io);
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (platform::monotonic_now() >= deadline) return fail(PipeFailure::timed_out);
    const ssize_t n = ::send(connection.native_handle(), bytes.data() + written, bytes.size() - written,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(connection.native_handle(), POLLOUT, deadline);
    } else if (errno == EPIPE || errno == ECONNRESET) {
      return fail(PipeFailure::closed);
    } else if (errno != EINTR) {
      return fail(PipeFailure::io);
    }
  }
  return ok;
}

std::filesystem::path quit_pipe_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    return std::filesystem::path(runtime) / "ridod";
  }
  return std::filesystem::path("/tmp") / ("ridod-" + std::to_string(platform::current_user_id()));
}

std::filesystem::path quit_pipe_path(std::uint32_t pid, std::uint64_t creation_time) {
  return quit_pipe_folder() / format_quit_pipe_name(pid, creation_time);
}

Result<PipeConnection, ConnectFailure> connect_quit_pipe(std::uint32_t pid, std::uint64_t creation_time,
                                                         PipeDeadline deadline) {
  for (;;) {
    // The name is built again for every attempt.
    const auto address = socket_address(quit_pipe_path(pid, creation_time));
    // A name too long to exist cannot have a listener either.
    if (!address) return fail(ConnectFailure::no_listener);
    PipeConnection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!connection.is_open()) return fail(ConnectFailure::failed);
    if (::connect(connection.native_handle(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      return connection;
    }
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
      case ECONNREFUSED:  // a name left behind with nobody listening
        return fail(ConnectFailure::no_listener);
      case EAGAIN:
        if (platform::monotonic_now() >= deadline) return fail(ConnectFailure::busy);
        std::this_thread::sleep_for(pipe_poll_interval);
        break;
      case EINTR:
        break;
      default:
        return fail(ConnectFailure::failed);
    }
  }
}

Result<QuitPipeServer, GuardError> QuitPipeServer::create(const ProcessIdentity& own) {
  const std::filesystem::path folder = quit_pipe_folder();
  if (!ensure_private_folder(folder)) return fail(GuardError::request);
  QuitPipeServer server;
  server.path_ = folder / format_quit_pipe_name(own.pid, own.creation_time);
  const auto address = socket_address(server.path_);
  if (!address) return fail(GuardError::request);
  // The name holds this process's id and creation time, so whatever socket
  // already bears it was left by this very process.
  struct stat st;
  if (::lstat(server.path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || ::unlink(server.path_.c_str()) != 0) return fail(GuardError::request);
  }
  server.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (server.fd_ < 0) return fail(GuardError::request);
  if (::bind(server.fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    ::close(server.fd_);
    server.fd_ = -1;
    return fail(GuardError::request);
  }
  if (::lstat(server.path_.c_str(), &st) != 0 || ::chmod(server.path_.c_str(), 0600) != 0 ||
      ::listen(server.fd_, 0) != 0) {
    server.close();
    return fail(GuardError::request);
  }
  server.device_ = st.st_dev;
  server.inode_ = st.st_ino;
  return server;
}

QuitPipeServer::QuitPipeServer(QuitPipeServer&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), device_(other.device_), inode_(other.inode_) {
  other.fd_ = -1;
  other.path_.clear();
}

QuitPipeServer& QuitPipeServer::operator=(QuitPipeServer&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

QuitPipeServer::~QuitPipeServer() { close(); }

void QuitPipeServer::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  // Remove the name only while it is still the socket this object bound.
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

Result<std::optional<PipeConnection>, IoError> QuitPipeServer::accept_client(std::chrono::milliseconds wait) {
  if (fd_ < 0) return fail(IoError::custom(IoErrorKind::invalid_input, "the quit pipe is closed"));
  pollfd pfd{fd_, POLLIN, 0};
  const int n = ::poll(&pfd, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
  if (n < 0) {
    if (errno == EINTR) return std::optional<PipeConnection>();
    return fail(platform::io_error_from_errno(errno));
  }
  if (n == 0) return std::optional<PipeConnection>();
  if (pfd.revents & (POLLERR | POLLNVAL)) {
    return fail(IoError::custom(IoErrorKind::other, "the quit pipe failed"));
  }
  const int client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
      return std::optional<PipeConnection>();
    }
    return fail(platform::io_error_from_errno(errno));
  }
  return std::optional<PipeConnection>(PipeConnection(client));
}

}  // namespace ridod::quitwarden
