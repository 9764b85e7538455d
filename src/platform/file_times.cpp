#include "platform/file_times.hpp"
#include "platform/open_file_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "platform/errno_map.hpp"
#include "platform/fault_injection.hpp"

namespace ridod::platform {

std::optional<std::chrono::system_clock::time_point> local_civil_to_utc(const LocalCivilTime& civil) {
  // mktime resolves a reading with a chosen daylight-saving flag; trying
  // both flags and keeping only results that read back as the same wall
  // clock finds every instant the reading names (none, one or two).
  std::vector<std::time_t> found;
  for (const int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = civil.year - 1900;
    tm.tm_mon = civil.month - 1;
    tm.tm_mday = civil.day;
    tm.tm_hour = civil.hour;
    tm.tm_min = civil.minute;
    tm.tm_sec = civil.second;
    tm.tm_isdst = dst;
    const std::time_t t = ::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (::localtime_r(&t, &back) == nullptr) continue;
    if (back.tm_year != civil.year - 1900 || back.tm_mon != civil.month - 1 || back.tm_mday != civil.day ||
        back.tm_hour != civil.hour || back.tm_min != civil.minute || back.tm_sec != civil.second) {
      continue;
    }
    found.push_back(t);
  }
  if (found.empty()) return std::nullopt;
  return std::chrono::system_clock::from_time_t(*std::min_element(found.begin(), found.end()));
}

Result<ModifiedTime, IoError> modified_time_no_follow(const std::filesystem::path& path) {
  if (auto fault = take_fault(FsOp::metadata, path)) return fail(std::move(*fault));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(io_error_from_errno(errno));
  return ModifiedTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

namespace {

// The times to hand the system: the modification time given, and the
// access time as it stands, given again. A drive through exfat-fuse drops
// a modification time set with the access time left out and answers
// success, so the access time is never left out.
struct ModifiedTimes {
  struct timespec times[2];
};

ModifiedTimes modified_times(const struct stat& now, std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  ModifiedTimes set{};
  set.times[0] = now.st_atim;
  set.times[1].tv_sec = static_cast<time_t>(secs.count());
  set.times[1].tv_nsec = static_cast<long>(nanos.count());
  return set;
}

ModifiedTime modified_time_of(const struct timespec& stamp) {
  return ModifiedTime{static_cast<std::int64_t>(stamp.tv_sec), static_cast<std::uint32_t>(stamp.tv_nsec)};
}

// Whether the drive at `path` drops this change (the seam of a drive that
// answers success and keeps nothing).
bool change_is_dropped(const std::filesystem::path& path, const ModifiedTimes& set) {
  return volume_ignores_time_set(path, set.times[0].tv_nsec == UTIME_OMIT ? AccessTimeSet::left_out
                                                                          : AccessTimeSet::with_access_time);
}

// The answer for a change the drive said it made and did not keep.
Result<void, IoError> prove_kept(const ModifiedTimes& set, const struct stat& after) {
  if (modified_time_kept(modified_time_of(set.times[1]), modified_time_of(after.st_mtim))) return ok;
  return fail(IoError::from_os(win_error::gen_failure, "the drive did not keep the last-write time it was given"));
}

}  // namespace

bool modified_time_kept(ModifiedTime asked, ModifiedTime found) {
  constexpr std::int64_t nanos_per_second = 1'000'000'000;
  constexpr std::int64_t coarsest_step = 2 * nanos_per_second;
  // Seconds apart first, so that no count of nanoseconds overflows.
  const std::int64_t seconds = found.seconds - asked.seconds;
  if (seconds > 2 || seconds < -2) return false;
  const std::int64_t apart = seconds * nanos_per_second + static_cast<std::int64_t>(found.nanos) -
                             static_cast<std::int64_t>(asked.nanos);
  return apart < coarsest_step && apart > -coarsest_step;
}

Result<void, IoError> set_modified_time(const std::filesystem::path& path, std::chrono::system_clock::time_point time) {
  if (auto fault = take_fault(FsOp::set_attributes, path)) return fail(std::move(*fault));
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return fail(io_error_from_errno(errno));
  const auto set = modified_times(now, time);
  if (!change_is_dropped(path, set) && ::utimensat(AT_FDCWD, path.c_str(), set.times, 0) != 0)
    return fail(io_error_from_errno(errno));
  struct stat after {};
  if (::stat(path.c_str(), &after) != 0) return fail(io_error_from_errno(errno));
  return prove_kept(set, after);
}

Result<void, IoError> set_open_file_modified_time(const File& file, std::chrono::system_clock::time_point time) {
  if (auto fault = take_fault(FsOp::set_attributes, file.path())) return fail(std::move(*fault));
  struct stat now {};
  if (::fstat(file.native_handle(), &now) != 0) return fail(io_error_from_errno(errno));
  const auto set = modified_times(now, time);
  if (!change_is_dropped(file.path(), set) && ::futimens(file.native_handle(), set.times) != 0)
    return fail(io_error_from_errno(errno));
  struct stat after {};
  if (::fstat(file.native_handle(), &after) != 0) return fail(io_error_from_errno(errno));
  return prove_kept(set, after);
}

}  // namespace ridod::platform
