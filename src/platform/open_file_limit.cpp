/*
 * Asks getrlimit afresh on each call and keeps nothing, so a limit changed while the process runs
 * shows in the next answer.
 */
#include "platform/open_file_limit.hpp"

#include <limits>

#include <sys/resource.h>

namespace ridod::platform {

std::size_t open_file_limit() noexcept {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace ridod::platform
