/*
 * Provides both ends of a Unix stream socket: a stream that connects and transfers whole buffers
 * before a deadline, and a listener that binds a name and accepts streams. Connecting and binding
 * share one helper that fits long paths into a socket address. Sockets are non-blocking, so
 * waiting happens in poll or in short sleeps, after which the loops look at the deadline again.
 * The listener remembers the device and inode of the name it bound, and closing it removes the
 * name only if they still match. The folder functions make or check the private directory for such
 * sockets.
 */
#include "platform/local_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/errno_map.hpp"
#include "platform/system.hpp"

namespace ridod::platform {
namespace {

IoError last_socket_error() { return io_error_from_errno(errno); }

// Time left before the deadline, capped at one polling step.
int poll_step_ms(SocketDeadline deadline) {
  // Clamped before the cast to int, so a distant deadline cannot overflow it. With 3 ms left the
  // result is at most 3; a deadline already past gives 0, which makes poll return at once rather
  // than wait forever as a negative value would.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - monotonic_now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, socket_poll_step.count()));
}

// The result of poll is ignored on purpose: after a timeout, a signal or an error the caller's
// loop checks the deadline and repeats its recv or send, which reports the real state.
void wait_ready(int fd, short events, SocketDeadline deadline) {
  pollfd pfd{fd, events, 0};
  (void)::poll(&pfd, 1, poll_step_ms(deadline));
}

// A socket's name as bind and connect take it. A path too long for an
// address (107 bytes: a home of about 72 characters already passed it) is
// reached through this process's descriptor of its folder,
// "/proc/self/fd/<n>/<name>", which the kernel resolves like the path
// itself; the descriptor is held until the call is made. The folder is
// opened without following a link, as the callers checked it.
struct SocketName {
  sockaddr_un address{};
  // Stays closed when the path fits directly. Otherwise the address text names this descriptor by
  // number, so the SocketName must outlive the connect or bind call.
  UniqueFd folder;
};

bool fill_address(sockaddr_un& address, const std::string& text) {
  // The terminating null must fit too. Empty text is refused because a leading null byte would
  // mean an abstract socket name on Linux. Nothing is written before this test, so a failed try
  // leaves the address ready for another.
  if (text.empty() || text.size() + 1 > sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

std::optional<SocketName> socket_name(const std::filesystem::path& path) {
  SocketName name;
  if (fill_address(name.address, path.native())) return name;
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty() || !path.has_filename()) return std::nullopt;
  name.folder.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!name.folder.is_open()) return std::nullopt;
  // With descriptor 7 and the name "app.sock" this gives "/proc/self/fd/7/app.sock", 24 bytes
  // however deep the folder lies. Only the folder part shrinks, so a very long file name can still
  // be refused below.
  const std::string through = "/proc/self/fd/" + std::to_string(name.folder.get()) + "/" + path.filename().string();
  if (!fill_address(name.address, through)) return std::nullopt;
  return name;
}

}  // namespace

Result<void, IoError> ensure_private_folder(const std::filesystem::path& folder) {
  // EEXIST is accepted whatever kind of entry is there; the lstat checks that follow decide
  // whether it will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_socket_error());
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return fail(last_socket_error());
  // A link, or a folder of someone else, could hand our sockets to another
  // user's process.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(IoError::from_os(5, system_message_for_code(5)));
  }
  // Narrows a folder that was already there: 0755 & 077 is 055, so it becomes 0700, while 0700
  // gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return fail(last_socket_error());
  return ok;
}

// Only looks, unlike ensure_private_folder: it creates nothing and repairs no mode, so a folder
// with mode 0750 is untrusted. Only ENOENT counts as missing; another lstat failure also gives
// untrusted.
FolderCheck check_private_folder(const std::filesystem::path& folder, std::uint32_t uid) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT ? FolderCheck::missing : FolderCheck::untrusted;
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) return FolderCheck::untrusted;
  return FolderCheck::trusted;
}

Result<LocalStream, ConnectFailure> LocalStream::connect(const std::filesystem::path& path, SocketDeadline deadline) {
  // A name that cannot be reached cannot have a listener either.
  const auto name = socket_name(path);
  if (!name) return fail(ConnectFailure::no_listener);
  const sockaddr_un* address = &name->address;
  for (;;) {
    // Each attempt uses a fresh socket. The deadline is looked at only after a busy answer, so at
    // least one attempt is made even when it has already passed.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.is_open()) return fail(ConnectFailure::failed);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(address), sizeof *address) == 0) {
      return LocalStream(std::move(fd));
    }
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
      case ECONNREFUSED:  // a name left behind with nobody listening
        return fail(ConnectFailure::no_listener);
      // On a non-blocking Unix socket this means the listener's queue is full, so it is worth
      // trying again after a pause.
      case EAGAIN:
        if (monotonic_now() >= deadline) return fail(ConnectFailure::busy);
        std::this_thread::sleep_for(socket_poll_step);
        break;
      case EINTR:
        break;
      default:
        return fail(ConnectFailure::failed);
    }
  }
}

// Collects pieces until the buffer is full: 8 bytes may arrive as 3 and then 5. On failure the
// bytes already received are gone from the stream and their count is not reported, so the caller
// cannot simply start the read over.
Result<void, StreamFailure> LocalStream::read_exact(std::span<std::uint8_t> buffer, SocketDeadline deadline) const {
  if (!fd_.is_open()) return fail(StreamFailure::failed);
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    if (monotonic_now() >= deadline) return fail(StreamFailure::timed_out);
    const ssize_t n = ::recv(fd_.get(), buffer.data() + filled, buffer.size() - filled, MSG_DONTWAIT);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // End of stream; it counts as closed even when part of the buffer was filled.
      return fail(StreamFailure::closed);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd_.get(), POLLIN, deadline);
    } else if (errno == ECONNRESET) {
      return fail(StreamFailure::closed);
    } else if (errno != EINTR) {
      return fail(StreamFailure::failed);
    }
  }
  return ok;
}

// Success means the kernel took all the bytes, not that the peer has read them. After a failure
// some may already have been sent.
Result<void, StreamFailure> LocalStream::write_all(std::span<const std::uint8_t> bytes, SocketDeadline deadline) const {
  if (bytes.empty()) return ok;
  if (!fd_.is_open()) return fail(StreamFailure::failed);
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (monotonic_now() >= deadline) return fail(StreamFailure::timed_out);
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which ends the process
    // by default; with it the call fails with EPIPE.
    const ssize_t n =
        ::send(fd_.get(), bytes.data() + written, bytes.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd_.get(), POLLOUT, deadline);
    } else if (errno == EPIPE || errno == ECONNRESET) {
      return fail(StreamFailure::closed);
    } else if (errno != EINTR) {
      return fail(StreamFailure::failed);
    }
  }
  return ok;
}

Result<PeerCredentials, IoError> LocalStream::peer() const { return socket_peer_credentials(fd_.get()); }

Result<LocalListener, IoError> LocalListener::bind(const std::filesystem::path& path, int backlog) {
  const auto name = socket_name(path);
  if (!name) return fail(io_error_from_errno(ENAMETOOLONG));
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    // bind refuses a name that exists, even a socket nobody listens on, so an old socket is
    // unlinked first. Another kind of entry is kept and reported as EEXIST.
    if (!S_ISSOCK(st.st_mode)) return fail(io_error_from_errno(EEXIST));
    if (::unlink(path.c_str()) != 0) return fail(last_socket_error());
  }
  LocalListener listener;
  listener.fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.fd_.is_open()) return fail(last_socket_error());
  if (::bind(listener.fd_.get(), reinterpret_cast<const sockaddr*>(&name->address), sizeof name->address) != 0) {
    return fail(last_socket_error());
  }
  // Set only after bind succeeded: on the earlier failures the destructor finds an empty path and
  // removes no name.
  listener.path_ = path;
  // The mode is narrowed before listen, and until listen runs connections are refused, so no
  // client gets in under the wider mode.
  if (::lstat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(listener.fd_.get(), backlog) != 0) {
    const IoError error = last_socket_error();
    (void)::unlink(path.c_str());
    // Closed here so that the destructor's close() returns early; the device and inode it would
    // compare are not recorded yet.
    listener.fd_.reset();
    return fail(error);
  }
  listener.device_ = st.st_dev;
  listener.inode_ = st.st_ino;
  return listener;
}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), device_(other.device_), inode_(other.inode_) {
  // A moved-from path has an unspecified value, so it is cleared to leave the source no name.
  other.path_.clear();
}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    // Gives up the socket and name held so far before the members that identify them are
    // overwritten.
    close();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
    other.path_.clear();
  }
  return *this;
}

LocalListener::~LocalListener() { close(); }

void LocalListener::close() {
  if (!fd_.is_open()) return;
  fd_.reset();
  // Remove the name only while it is still the socket this object bound.
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_) {
    (void)::unlink(path_.c_str());
  }
}

Result<std::optional<LocalStream>, IoError> LocalListener::accept(std::chrono::milliseconds wait) {
  if (!fd_.is_open()) return fail(IoError::custom(IoErrorKind::invalid_input, "the socket is closed"));
  pollfd pfd{fd_.get(), POLLIN, 0};
  // A negative wait becomes 0, a single look, because poll would take it as waiting forever.
  const int n = ::poll(&pfd, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
  if (n < 0) {
    if (errno == EINTR) return std::optional<LocalStream>();
    return fail(last_socket_error());
  }
  if (n == 0) return std::optional<LocalStream>();
  if (pfd.revents & (POLLERR | POLLNVAL)) return fail(IoError::custom(IoErrorKind::other, "the socket failed"));
  UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!client.is_open()) {
    // The client can vanish between poll and accept4. That, like a timeout or a signal, yields an
    // empty optional, so the caller can just call again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
      return std::optional<LocalStream>();
    }
    return fail(last_socket_error());
  }
  return std::optional<LocalStream>(LocalStream(std::move(client)));
}

}  // namespace ridod::platform
