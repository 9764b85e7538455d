/*
 * Splits a time point into whole seconds and nanoseconds and gives them to futimens on the open
 * handle, once an injected fault has had its chance to fail the call.
 */
#include "platform/open_file_times.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "platform/errno_map.hpp"
#include "platform/fault_injection.hpp"

namespace ridod::platform {

Result<void, IoError> set_open_file_modified_time(const File& file, std::chrono::system_clock::time_point time) {
  if (auto fault = take_fault(FsOp::set_attributes, file.path())) return fail(std::move(*fault));
  const auto since = time.time_since_epoch();
  // Rounds down, not toward zero, so the nanoseconds stay non-negative before 1970: -0.25 s
  // becomes -1 s and 750,000,000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(secs.count());
  times[1].tv_nsec = static_cast<long>(nanos.count());
  if (::futimens(file.native_handle(), times) != 0) return fail(io_error_from_errno(errno));
  return ok;
}

}  // namespace ridod::platform
