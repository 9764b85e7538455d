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

// The times to hand the system: the modification time given, the access
// time left as it is.
struct ModifiedTimes {
  struct timespec times[2];
};

ModifiedTimes modified_times(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  ModifiedTimes set{};
  set.times[0].tv_sec = 0;
  set.times[0].tv_nsec = UTIME_OMIT;
  set.times[1].tv_sec = static_cast<time_t>(secs.count());
  set.times[1].tv_nsec = static_cast<long>(nanos.count());
  return set;
}

}  // namespace

Result<void, IoError> set_modified_time(const std::filesystem::path& path, std::chrono::system_clock::time_point time) {
  if (auto fault = take_fault(FsOp::set_attributes, path)) return fail(std::move(*fault));
  const auto set = modified_times(time);
  if (::utimensat(AT_FDCWD, path.c_str(), set.times, 0) != 0) return fail(io_error_from_errno(errno));
  return ok;
}

Result<void, IoError> set_open_file_modified_time(const File& file, std::chrono::system_clock::time_point time) {
  if (auto fault = take_fault(FsOp::set_attributes, file.path())) return fail(std::move(*fault));
  const auto set = modified_times(time);
  if (::futimens(file.native_handle(), set.times) != 0) return fail(io_error_from_errno(errno));
  return ok;
}

}  // namespace ridod::platform
