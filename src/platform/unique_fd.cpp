/*
 * Closes descriptors for UniqueFd, clearing or replacing the stored number first so that no later
 * call closes it again.
 */
#include "platform/unique_fd.hpp"

#include <cerrno>

#include <unistd.h>

#include "platform/renumbering_drive.hpp"

namespace ridod::platform {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old < 0) return;
  // Must precede the close, after which another thread may receive the same number.
  note_handle_closing(old);
  (void)::close(old);
}

int UniqueFd::close_checked() noexcept {
  const int old = std::exchange(fd_, -1);
  if (old < 0) return 0;
  note_handle_closing(old);
  if (::close(old) != 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace ridod::platform
