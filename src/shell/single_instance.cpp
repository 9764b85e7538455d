/*
 * Lets one process per folder and app id run as the instance and passes later starts to it. A file
 * lock decides who that is; the holder listens on a Unix socket from its own thread, and a process
 * that finds the lock taken connects and sends its arguments and working folder as JSON. On the
 * wire a message is a 32-bit length, the body, then a one-byte 'k' in reply. The destructor stops
 * the thread before it gives up the socket and finally the lock.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/json/json.hpp"

namespace ridod::shell {
namespace {

// The largest body the instance accepts, 1048576 bytes, checked before the buffer is allocated.
constexpr std::size_t max_message = 1 << 20;

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    pollfd pfd{fd, POLLIN, 0};
    // The three seconds limit each wait for more bytes, not the whole read, so a silent peer
    // cannot block the caller forever.
    if (::poll(&pfd, 1, 3000) <= 0) return false;
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Asks the kernel for the peer's user id, so the answer does not depend on anything the peer
// sends.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  const std::string text = path.string();
  // The path needs room for its closing zero: with the 108-byte sun_path of Linux, 107 characters
  // fit and 108 are refused.
  if (text.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Sends the start to the running instance; retries while it is still
// setting up its socket.
Result<void, std::string> forward(const std::filesystem::path& socket_path, const ForwardedStart& start) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return fail(std::string("single-instance socket path too long"));
  const std::string body = encode_forwarded_start(start);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Only the connect is retried, every 50 ms for about five seconds, since the other process takes
  // the lock before it binds the socket. Once connected, any failure is final.
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno_text("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (!peer_is_same_user(fd)) {
        ::close(fd);
        return fail(std::string("single-instance peer runs as another user"));
      }
      // The length goes out in the machine's own byte order, which suffices because both ends run
      // on the same host.
      const std::uint32_t size = static_cast<std::uint32_t>(body.size());
      char reply = 0;
      const bool sent = write_all(fd, &size, sizeof size) && write_all(fd, body.data(), body.size()) &&
                        read_all(fd, &reply, 1) && reply == 'k';
      ::close(fd);
      if (sent) return ok;
      return fail(std::string("the running instance did not take the start"));
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() > give_up) return fail(errno_text("connect"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// Without an error, false means the start was handed over and this process should end. With one,
// only a failed forward ends the process; other failures let it run without the single-instance
// guarantee.
StartRole start_role_after_acquire(bool acquired_instance, const SingleInstanceError* error) {
  if (error == nullptr) return acquired_instance ? StartRole::run_as_the_instance : StartRole::end_after_forwarding;
  return error->failure == InstanceFailure::forward_failed ? StartRole::end_unforwarded
                                                           : StartRole::run_without_single_instance;
}

std::string encode_forwarded_start(const ForwardedStart& start) {
  json::Array args;
  for (const auto& a : start.args) args.emplace_back(a);
  json::Object obj;
  obj.insert_or_assign("args", json::Value(std::move(args)));
  obj.insert_or_assign("cwd", json::Value(start.working_folder));
  return json::to_text(json::Value(std::move(obj)));
}

// Strict on purpose of the reply: a missing field or one argument that is not a string rejects the
// whole message, so no partial start is delivered.
Result<ForwardedStart, std::string> decode_forwarded_start(std::string_view text) {
  auto value = json::from_text<json::Value>(text);
  if (!value || !value->is_object()) return fail(std::string("malformed start message"));
  const json::Value* args = value->as_object().find("args");
  const json::Value* cwd = value->as_object().find("cwd");
  if (args == nullptr || !args->is_array() || cwd == nullptr || !cwd->is_string()) {
    return fail(std::string("malformed start message"));
  }
  ForwardedStart start;
  for (const json::Value& a : args->as_array()) {
    if (!a.is_string()) return fail(std::string("malformed start message"));
    start.args.push_back(a.as_string());
  }
  start.working_folder = cwd->as_string();
  return start;
}

// Falls back to a folder per user when XDG_RUNTIME_DIR is unset or not absolute, for example
// /tmp/ridod-1000 for user id 1000.
Result<std::filesystem::path, std::string> single_instance_folder() {
  std::filesystem::path folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') {
    folder = std::filesystem::path(runtime) / "ridod";
  } else {
    folder = "/tmp/ridod-" + std::to_string(::getuid());
  }
  // An existing folder is accepted here, which is why its type and owner are checked next.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("mkdir " + folder.string()));
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return fail(errno_text("stat " + folder.string()));
  // A folder that is a link, or owned by someone else, could hand our
  // starts to another user's process.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return fail("single-instance folder " + folder.string() + " is not ours");
  }
  // Any group or other permission bit triggers the change: 0755 & 0077 is 0055, so the folder
  // becomes 0700.
  if ((st.st_mode & 0077) != 0) ::chmod(folder.c_str(), 0700);
  return folder;
}

// Three results: an object when this process is the instance, a null pointer when the start was
// forwarded, or an error.
Result<std::unique_ptr<SingleInstance>, SingleInstanceError> SingleInstance::acquire(const std::filesystem::path& folder,
                                                                            std::string_view app_id,
                                                                            const ForwardedStart& start,
                                                                            OnStart on_start) {
  const std::filesystem::path lock_path = folder / (std::string(app_id) + ".lock");
  const std::filesystem::path socket_path = folder / (std::string(app_id) + ".sock");
  // O_CLOEXEC keeps programs we start from inheriting the descriptor, which would hold the lock
  // after we exit. The file itself is left in place; only the lock on it counts.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(errno_text("open " + lock_path.string()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (errno != EWOULDBLOCK) return fail(errno_text("lock"));
    auto sent = forward(socket_path, start);
    if (!sent) return fail(SingleInstanceError(sent.error(), InstanceFailure::forward_failed));
    return std::unique_ptr<SingleInstance>();
  }

  std::unique_ptr<SingleInstance> self(new SingleInstance());
  // Handed over first, so that on each early return below the destructor releases the lock.
  self->lock_fd_ = lock_fd;
  self->socket_path_ = socket_path;
  self->on_start_ = std::move(on_start);
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return fail(std::string("single-instance socket path too long"));
  ::unlink(socket_path.c_str());  // left by a process that died; we hold the lock
  self->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return fail(errno_text("socket"));
  if (::bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(self->listen_fd_, 8) != 0) {
    return fail(errno_text("bind " + socket_path.string()));
  }
  ::chmod(socket_path.c_str(), 0600);
  if (::pipe2(self->wake_fd_, O_CLOEXEC) != 0) return fail(errno_text("pipe"));
  // Started last, when the descriptors and callback that serve() reads are set. The raw pointer
  // stays valid because the destructor joins the thread.
  self->thread_ = std::thread([raw = self.get()] { raw->serve(); });
  return self;
}

// Handles one connection at a time; a slow sender or callback delays the next one.
void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so shutdown wins over a waiting connection.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::uint32_t size = 0;
    if (peer_is_same_user(fd) && read_all(fd, &size, sizeof size) && size <= max_message) {
      std::string body(size, '\0');
      if (read_all(fd, body.data(), size)) {
        auto start = decode_forwarded_start(body);
        if (start) {
          const char reply = 'k';
          // The reply goes out before the callback, so the sender need not wait for it. A rejected
          // message gets no reply, and the sender sees the closed connection as a failure.
          write_all(fd, &reply, 1);
          if (on_start_) on_start_(std::move(*start));
        }
      }
    }
    ::close(fd);
  }
}

// Must not run on the serving thread, for example from within on_start_, because a thread cannot
// join itself.
SingleInstance::~SingleInstance() {
  if (wake_fd_[1] >= 0) {
    const char b = 0;
    (void)::write(wake_fd_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_fd_) {
    if (fd >= 0) ::close(fd);
  }
  // Released last: a new instance can bind its socket only after ours is unlinked, so we cannot
  // remove its file.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace ridod::shell
