/*
 * Serves folders, random bytes, threads, time and test stop points through direct system calls,
 * with failures of the first three returned as IoError results. The folder lookups share one
 * helper that tries an XDG variable, then HOME, then the user database. Time goes through one
 * atomic pointer: the free clock functions read it on each call, while a ScopedClock swaps it and
 * later puts the earlier value back, so nested ones must end in reverse order.
 */
#include "platform/system.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/errno_map.hpp"

namespace ridod::platform {
namespace {

Result<std::filesystem::path, IoError> xdg_folder(const char* variable, const char* fallback_under_home) {
  // An XDG variable that is unset, empty or relative is ignored, as the
  // XDG base-directory rules say.
  if (const char* value = std::getenv(variable); value && value[0] == '/') {
    return std::filesystem::path(value);
  }
  // A start from a bare service or a sandbox may have no HOME at all; the
  // user database still names the home, as it does for the runtime folder.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / fallback_under_home;
  }
  if (auto home = home_of_user(static_cast<std::uint32_t>(::geteuid()))) return *home / fallback_under_home;
  return fail(IoError::custom(IoErrorKind::not_found,
                              std::string("the known folder is unavailable: neither ") + variable +
                                  " nor HOME names an absolute folder, and the user database names no home"));
}

class SystemClock final : public Clock {
public:
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
};

const SystemClock system_clock_instance;
// Never null: it starts at the system clock, and ScopedClock only stores addresses taken from
// references or put back from here.
std::atomic<const Clock*> current_clock{&system_clock_instance};

}  // namespace

std::optional<std::filesystem::path> home_of_user(std::uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest. Either size is only a first guess, which the
  // loop can grow.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the entry did not fit. Starting from 16384 bytes, the buffer doubles up to
  // 2097152, the last size tried, because the limit is checked before doubling.
  while (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    if (buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  // An unknown user gives return code 0 with a null `found`, so the pointer decides. The folder
  // text lies in `buffer` and must be copied into the path before returning.
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

Result<std::filesystem::path, IoError> local_app_data_folder() {
  return xdg_folder("XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path, IoError> roaming_app_data_folder() {
  return xdg_folder("XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path, IoError> user_cache_folder() { return xdg_folder("XDG_CACHE_HOME", ".cache"); }

Result<void, IoError> fill_random(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // One call may deliver less than asked: if 300 bytes are wanted and 256 arrive, the next round
    // asks for the remaining 44 behind them. An empty buffer succeeds without a call.
    const ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return ok;
}

namespace {

void* run_body(void* data) {
  (*static_cast<const std::function<void()>*>(data))();
  return nullptr;
}

}  // namespace

Result<void, IoError> run_on_sized_thread(std::size_t stack_bytes, const char* name, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (const int error = ::pthread_attr_init(&attr); error != 0) return fail(io_error_from_errno(error));
  // The pthread calls return their error instead of setting errno. Holding it in `error` lets the
  // attributes be destroyed on both paths before the failure is reported.
  int error = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  // Passing the address of the caller's `body` works because the join below keeps this call from
  // returning while the thread still uses it.
  if (error == 0) error = ::pthread_create(&thread, &attr, run_body, const_cast<std::function<void()>*>(&body));
  ::pthread_attr_destroy(&attr);
  if (error != 0) return fail(io_error_from_errno(error));
  (void)::pthread_setname_np(thread, name);
  ::pthread_join(thread, nullptr);
  return ok;
}

void name_current_thread(std::string_view name) {
  // Linux refuses a name longer than 15 bytes instead of cutting it, and the view may lack the
  // terminating zero that the copy adds.
  const std::string kept(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), kept.c_str());
}

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

// The acquire load pairs with the release in ScopedClock, so a thread that sees a new clock also
// sees it fully built. The reference is good only while that clock stays alive.
const Clock& clock() { return *current_clock.load(std::memory_order_acquire); }
std::chrono::system_clock::time_point wall_now() { return clock().wall_now(); }
std::chrono::steady_clock::time_point monotonic_now() { return clock().monotonic_now(); }

ScopedClock::ScopedClock(const Clock& replacement)
    : previous_(current_clock.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { current_clock.store(previous_, std::memory_order_release); }

ManualClock::ManualClock(std::chrono::system_clock::time_point wall)
    : wall_(wall), mono_(std::chrono::steady_clock::time_point{}) {}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  // Both clocks move under one lock. The cast is needed where the system clock ticks more coarsely
  // than nanoseconds; a remainder below one tick is then dropped from wall time only.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  mono_ += by;
}

void crash_point([[maybe_unused]] std::string_view name) {
#ifdef RIDOD_CRASH_POINTS_ENABLED
  // With RIDOD_HOLD_AT equal to `name` and the file RIDOD_HOLD_FILE
  // present, the thread waits at the point while that file exists (at most
  // a minute), after creating "<RIDOD_HOLD_FILE>.reached": a test holds a
  // step in the middle, and whatever the step holds, as long as it needs.
  const char* held = std::getenv("RIDOD_HOLD_AT");
  const char* hold_file = std::getenv("RIDOD_HOLD_FILE");
  if (held && hold_file && name == held && ::access(hold_file, F_OK) == 0) {
    const std::string reached = std::string(hold_file) + ".reached";
    if (const int fd = ::open(reached.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    // 3000 rounds of 20 milliseconds make up the minute; removing the file ends the wait within
    // about one round.
    for (int i = 0; i < 3000 && ::access(hold_file, F_OK) == 0; ++i) ::usleep(20000);
  }
  const char* armed = std::getenv("RIDOD_CRASH_AT");
  if (armed && name == armed) {
    // Only passes of the armed point are counted, atomically, so two threads never get the same
    // hit number.
    static std::atomic<unsigned long> hits{0};
    const unsigned long hit = hits.fetch_add(1) + 1;
    const char* wanted = std::getenv("RIDOD_CRASH_AT_HIT");
    const unsigned long target = wanted ? std::strtoul(wanted, nullptr, 10) : 0;
    // An unset, zero or non-numeric count gives a target of at most 1 and ends the process at the
    // first pass. With 3, passes one and two go on.
    if (target <= 1 || hit == target) ::_exit(crash_exit_code);
  }
#endif
}

}  // namespace ridod::platform
