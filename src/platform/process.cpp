#include "platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errno_map.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

extern char** environ;

namespace ridod::platform {
namespace {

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

// The boot id never changes while the system runs: read once.
Result<BootId, IoError> current_boot_id() {
  static const Result<BootId, IoError> cached = []() -> Result<BootId, IoError> {
    auto text = read_file("/proc/sys/kernel/random/boot_id");
    if (!text) return fail(std::move(text).error());
    auto id = parse_boot_id(*text);
    if (!id) return fail(malformed("the boot id cannot be read"));
    return *id;
  }();
  return cached;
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

std::optional<std::uint64_t> parse_start_ticks(std::string_view stat_text) {
  // The command name in parentheses may hold blanks and parentheses; the
  // fields after the last ')' start with the state (field 3), so the start
  // time (field 22) is the 20th of them.
  const std::size_t close = stat_text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::uint64_t start_ticks = 0;
  if (!parse_decimal(field(stat_text.substr(close + 1), 19), start_ticks)) return std::nullopt;
  return start_ticks;
}

std::optional<BootId> parse_boot_id(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.size() != 36) return std::nullopt;
  BootId id{};
  std::size_t filled = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const char c = text[i];
    int nibble = -1;
    if (c >= '0' && c <= '9') nibble = c - '0';
    if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
    if (nibble < 0) return std::nullopt;
    id[filled / 2] = static_cast<std::uint8_t>(id[filled / 2] | (filled % 2 == 0 ? nibble << 4 : nibble));
    ++filled;
  }
  return id;
}

std::uint64_t creation_identity(const ProcessStart& start) noexcept {
  constexpr std::uint64_t tick_mask = (std::uint64_t{1} << 48) - 1;
  const std::uint64_t boot_tag = (std::uint64_t{start.boot_id[0]} << 8) | start.boot_id[1];
  return (boot_tag << 48) | (start.start_ticks & tick_mask);
}

Result<ProcessStart, IoError> process_start(std::uint32_t pid) {
  auto boot = current_boot_id();
  if (!boot) return fail(boot.error());
  auto stat = read_file(proc_path(pid, "stat"));
  if (!stat) return fail(std::move(stat).error());
  const auto ticks = parse_start_ticks(*stat);
  if (!ticks) return fail(malformed("the process start time cannot be read"));
  return ProcessStart{*boot, *ticks};
}

Result<std::uint64_t, IoError> creation_identity_now() {
  auto boot = current_boot_id();
  if (!boot) return fail(boot.error());
  // Start ticks count clock ticks since boot, suspend included.
  struct timespec now {};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return fail(io_error_from_errno(errno));
  const long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return fail(malformed("the clock tick rate cannot be read"));
  const auto ticks = static_cast<std::uint64_t>(now.tv_sec) * static_cast<std::uint64_t>(hz) +
                     static_cast<std::uint64_t>(now.tv_nsec) / (1000000000ULL / static_cast<std::uint64_t>(hz));
  return creation_identity(ProcessStart{*boot, ticks});
}

Result<std::uint64_t, IoError> process_creation_identity(std::uint32_t pid) {
  auto start = process_start(pid);
  if (!start) return fail(std::move(start).error());
  return creation_identity(*start);
}

IoResult<File> open_process_image(std::uint32_t pid) {
  // Opening the link reaches the file the process was started from, not a
  // name looked up again.
  return File::open(proc_path(pid, "exe"), {.mode = OpenMode::read});
}

std::uint32_t current_user_id() noexcept { return static_cast<std::uint32_t>(::geteuid()); }

std::uint32_t current_real_user_id() noexcept { return static_cast<std::uint32_t>(::getuid()); }

struct ProcessHandle::ChildEnding {
  std::atomic<bool> ended{false};
  std::atomic<int> code{0};
};

namespace {

// The children `start_child` started that are not reaped yet. An id is
// looked up and its pidfd opened under the mutex, and a child leaves the
// table and is reaped under it too, so an entry always names the child
// itself: its id cannot be reused before the reap.
struct StartedChildren {
  std::mutex mutex;
  std::map<std::uint32_t, std::shared_ptr<ProcessHandle::ChildEnding>> unreaped;
};

// Never destroyed: a reaper is a detached thread that may still wait for
// its child while the program's statics are torn down at exit.
StartedChildren& started_children_table() {
  static auto* table = new StartedChildren;
  return *table;
}

}  // namespace

void reap_started_child(std::uint32_t pid, ProcessHandle* handle) {
  auto ending = std::make_shared<ProcessHandle::ChildEnding>();
  {
    std::lock_guard lock(started_children_table().mutex);
    started_children_table().unreaped[pid] = ending;
    if (handle != nullptr) handle->ending_ = ending;
  }
  std::thread([pid, ending] {
    // Waited for without reaping, so the id stays the child's until the
    // table no longer names it.
    siginfo_t info{};
    int waited = 0;
    while ((waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
    }
    auto& table = started_children_table();
    std::lock_guard lock(table.mutex);
    if (waited == 0) {
      const int code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      ending->code.store(code);
      ending->ended.store(true);
    }
    table.unreaped.erase(pid);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Result<ProcessHandle, IoError> ProcessHandle::open(std::uint32_t pid) {
  auto& table = started_children_table();
  std::lock_guard lock(table.mutex);
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  if (fd < 0) return fail(io_error_from_errno(errno));
  // pidfds are opened close-on-exec by the system.
  ProcessHandle handle(UniqueFd(static_cast<int>(fd)), pid);
  if (auto found = table.unreaped.find(pid); found != table.unreaped.end()) handle.ending_ = found->second;
  return handle;
}

std::optional<int> ProcessHandle::exit_code() const {
  if (!ending_) return std::nullopt;
  // The handle reports the end as soon as the child stops; its reaper
  // records the code a moment later.
  if (!ending_->ended.load() && fd_.is_open()) {
    auto ended = wait_for_exit(std::chrono::milliseconds(0));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (ended && *ended && !ending_->ended.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!ending_->ended.load()) return std::nullopt;
  return ending_->code.load();
}

Result<bool, IoError> ProcessHandle::wait_for_exit(std::chrono::milliseconds timeout) const {
  if (!fd_.is_open()) return fail(IoError::custom(IoErrorKind::invalid_input, "the process handle is closed"));
  using namespace std::chrono;
  const auto until = steady_clock::now() + timeout;
  for (;;) {
    const auto left = duration_cast<milliseconds>(until - steady_clock::now());
    const int wait_ms = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 1000 * 1000));
    pollfd pfd{fd_.get(), POLLIN, 0};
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
  return fd_.is_open() && ::syscall(SYS_pidfd_send_signal, fd_.get(), 0, nullptr, 0U) == 0;
}

Result<void, IoError> ProcessHandle::terminate() const {
  if (!fd_.is_open()) return fail(IoError::custom(IoErrorKind::invalid_input, "the process handle is closed"));
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0U) != 0) return fail(io_error_from_errno(errno));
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

Result<void, IoError> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  if (args.empty()) return fail(io_error_from_errno(EINVAL));
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); error != 0) {
    return fail(io_error_from_errno(error));
  }
  return ok;
}

IoResult<std::filesystem::path> current_executable_path() { return process_image_path(current_process_id()); }

}  // namespace ridod::platform
