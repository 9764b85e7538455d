// Small facilities of the operating system: known folders, random bytes,
// the process id, clocks and crash points.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::platform {

// The per-user folders that stand for the Windows LocalAppData and
// RoamingAppData known folders: $XDG_DATA_HOME (default ~/.local/share) and
// $XDG_CONFIG_HOME (default ~/.config). Without an absolute HOME the
// default is taken below the home the user database names (`home_of_user`);
// fails when none of the three gives an absolute path.
Result<std::filesystem::path, IoError> local_app_data_folder();
Result<std::filesystem::path, IoError> roaming_app_data_folder();
// The per-user cache folder: $XDG_CACHE_HOME (default ~/.cache), failing
// as above.
Result<std::filesystem::path, IoError> user_cache_folder();

// The home the user database names for `uid`; none when it names no
// absolute one. The one lookup of a home that the environment does not give
// (the data folders without HOME, the runtime folder always).
std::optional<std::filesystem::path> home_of_user(std::uint32_t uid);

// Fills the buffer from the operating system's random source.
Result<void, IoError> fill_random(std::span<std::uint8_t> buffer);

std::uint32_t current_process_id() noexcept;

// Runs `body` on a new thread with a stack of `stack_bytes` bytes and the
// name `name` (at most 15 bytes are kept), and waits for it to end. Fails,
// without running `body`, when the system refuses the thread.
Result<void, IoError> run_on_sized_thread(std::size_t stack_bytes, const char* name, const std::function<void()>& body);

// Names the calling thread (at most 15 bytes are kept) so that it shows
// under that name in the system's thread lists and crash captures.
void name_current_thread(std::string_view name);

// Wall and monotonic clocks. Production code asks these instead of the
// standard clocks so that tests can move time.
class Clock {
public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
};

// The clock in force: the system's, or one a test installed.
const Clock& clock();
std::chrono::system_clock::time_point wall_now();
std::chrono::steady_clock::time_point monotonic_now();

// Installs a clock for the life of the object (tests only).
class ScopedClock {
public:
  explicit ScopedClock(const Clock& replacement);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

private:
  const Clock* previous_;
};

// A clock whose time only moves when a test moves it.
class ManualClock final : public Clock {
public:
  explicit ManualClock(std::chrono::system_clock::time_point wall = {});
  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;
  void set_wall(std::chrono::system_clock::time_point wall);
  void advance(std::chrono::nanoseconds by);

private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
};

// A named point in a multi-step change to files. In builds with crash points
// (RIDOD_CRASH_POINTS), when the environment variable RIDOD_CRASH_AT equals
// `name`, the process ends at once with exit code 86 and without running any
// clean-up, as a power cut would. With RIDOD_CRASH_AT_HIT set to a number
// n >= 1 it ends only at the n-th time the process passes that point, so a
// point passed once per file can be cut at each file. Otherwise it does
// nothing.
void crash_point(std::string_view name);
inline constexpr int crash_exit_code = 86;

}  // namespace ridod::platform
