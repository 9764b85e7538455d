#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <string>
#include <string_view>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/errno_map.hpp"
#include "platform/fs.hpp"

namespace ridod::platform {
namespace {

// Ticks between 1601-01-01 and 1970-01-01 UTC.
constexpr std::uint64_t unix_epoch_in_ticks = 116444736000000000ULL;
constexpr std::uint64_t ticks_per_second = 10000000ULL;
constexpr std::string_view deleted_suffix = " (deleted)";

std::filesystem::path proc_path(std::uint32_t pid, std::string_view leaf) {
  return std::filesystem::path("/proc") / std::to_string(pid) / leaf;
}

IoError malformed(std::string_view what) {
  return IoError::custom(IoErrorKind::invalid_data, std::string(what));
}

template <class T>
bool parse_decimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The n-th blank-separated field of `text` (0-based).
std::string_view field(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0;; ++i) {
    pos = text.find_first_not_of(" \t\n", pos);
    if (pos == std::string_view::npos) return {};
    const std::size_t end = std::min(text.find_first_of(" \t\n", pos), text.size());
    if (i == n) return text.substr(pos, end - pos);
    pos = end;
  }
}

Result<std::uint64_t, IoError> boot_time_seconds() {
  auto stat = read_file("/proc/stat");
  if (!stat) return fail(std::move(stat).error());
  std::string_view text = *stat;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with("btime ")) {
      std::uint64_t seconds = 0;
      if (parse_decimal(field(line, 1), seconds)) return seconds;
      break;
    }
    pos = end + 1;
  }
  return fail(malformed("the boot time cannot be read"));
}

}  // namespace

Result<std::vector<std::uint32_t>, IoError> list_process_ids() {
  auto entries = list_directory("/proc");
  if (!entries) return fail(std::move(entries).error());
  std::vector<std::uint32_t> pids;
  for (const DirEntry& entry : *entries) {
    std::uint32_t pid = 0;
    if (parse_decimal(std::string_view(entry.name), pid) && pid != 0) pids.push_back(pid);
  }
  return pids;
}

Result<std::filesystem::path, IoError> process_image_path(std::uint32_t pid) {
  const std::filesystem::path link = proc_path(pid, "exe");
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return fail(io_error_from_errno(errno));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      break;
    }
    if (buffer.size() >= (1U << 20)) return fail(malformed("the image path is too long"));
    buffer.resize(buffer.size() * 2);
  }
  if (buffer.empty() || buffer.front() != '/') return fail(malformed("the image path is not absolute"));
  // The system marks an executable that was removed after the start; the
  // process still runs the file it was started from, so report that path.
  // A file that merely has such a name still has links.
  if (buffer.ends_with(deleted_suffix)) {
    struct stat st;
    if (::stat(link.c_str(), &st) == 0 && st.st_nlink == 0) {
      buffer.resize(buffer.size() - deleted_suffix.size());
    }
  }
  return std::filesystem::path(std::move(buffer));
}

Result<std::uint32_t, IoError> process_user_id(std::uint32_t pid) {
  auto status = read_file(proc_path(pid, "status"));
  if (!status) return fail(std::move(status).error());
  std::string_view text = *status;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with("Uid:")) {
      // Real, effective, saved and file-system ids: the effective one
      // decides what the process may do.
      std::uint32_t uid = 0;
      if (parse_decimal(field(line, 2), uid)) return uid;
      break;
    }
    pos = end + 1;
  }
  return fail(malformed("the process user cannot be read"));
}

Result<std::uint64_t, IoError> process_creation_time(std::uint32_t pid) {
  auto stat = read_file(proc_path(pid, "stat"));
  if (!stat) return fail(std::move(stat).error());
  // The command name in parentheses may hold blanks and parentheses; the
  // fields after the last ')' start with the state (field 3), so the start
  // time (field 22) is the 20th of them.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return fail(malformed("the process start time cannot be read"));
  std::uint64_t start_ticks = 0;
  if (!parse_decimal(field(std::string_view(*stat).substr(close + 1), 19), start_ticks)) {
    return fail(malformed("the process start time cannot be read"));
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return fail(malformed("the clock tick rate cannot be read"));
  auto boot = boot_time_seconds();
  if (!boot) return fail(std::move(boot).error());
  const auto tick_rate = static_cast<std::uint64_t>(hz);
  return unix_epoch_in_ticks + *boot * ticks_per_second + (start_ticks / tick_rate) * ticks_per_second +
         (start_ticks % tick_rate) * ticks_per_second / tick_rate;
}

std::uint32_t current_user_id() noexcept { return static_cast<std::uint32_t>(::geteuid()); }

Result<ProcessHandle, IoError> ProcessHandle::open(std::uint32_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  if (fd < 0) return fail(io_error_from_errno(errno));
  // pidfds are opened close-on-exec by the system.
  return ProcessHandle(static_cast<int>(fd), pid);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_), pid_(other.pid_) {
  other.fd_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    pid_ = other.pid_;
    other.fd_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<bool, IoError> ProcessHandle::wait_for_exit(std::chrono::milliseconds timeout) const {
  if (fd_ < 0) return fail(IoError::custom(IoErrorKind::invalid_input, "the process handle is closed"));
  using namespace std::chrono;
  const auto until = steady_clock::now() + timeout;
  for (;;) {
    const auto left = duration_cast<milliseconds>(until - steady_clock::now());
    const int wait_ms = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 1000 * 1000));
    pollfd pfd{fd_, POLLIN, 0};
    const int n = ::poll(&pfd, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno));
    }
    if (n > 0) {
      if (pfd.revents & (POLLIN | POLLHUP)) return true;
      return fail(IoError::custom(IoErrorKind::other, "the process cannot be waited for"));
    }
    if (steady_clock::now() >= until) return false;
  }
}

bool ProcessHandle::may_terminate() const {
  // Signal 0 checks the permission without sending anything.
  return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, 0, nullptr, 0U) == 0;
}

Result<void, IoError> ProcessHandle::terminate() const {
  if (fd_ < 0) return fail(IoError::custom(IoErrorKind::invalid_input, "the process handle is closed"));
  if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0U) != 0) return fail(io_error_from_errno(errno));
  return ok;
}

Result<PeerCredentials, IoError> socket_peer_credentials(int socket_fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return fail(io_error_from_errno(errno));
  if (size != sizeof cred || cred.pid <= 0) {
    return fail(IoError::custom(IoErrorKind::invalid_data, "the peer of the socket is unknown"));
  }
  return PeerCredentials{static_cast<std::uint32_t>(cred.pid), static_cast<std::uint32_t>(cred.uid),
                         static_cast<std::uint32_t>(cred.gid)};
}

bool peer_is_same_user(const PeerCredentials& peer) noexcept { return peer.uid == current_user_id(); }

}  // namespace ridod::platform
