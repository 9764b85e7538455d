#include "platform/owner_only.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ridod::platform {

Result<void, IoError> restrict_to_current_user(const std::filesystem::path& path, OwnerOnlyKind kind) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (kind == OwnerOnlyKind::folder ? O_DIRECTORY : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(IoError::custom(IoErrorKind::other, std::string("open: ") + std::strerror(errno)));
  struct stat st {};
  Result<void, IoError> result = ok;
  if (::fstat(fd, &st) != 0) {
    result = fail(IoError::custom(IoErrorKind::other, std::string("stat: ") + std::strerror(errno)));
  } else if (st.st_uid != ::geteuid()) {
    result = fail(IoError::custom(IoErrorKind::permission_denied, "owned by another user"));
  } else {
    const mode_t wanted = kind == OwnerOnlyKind::folder ? 0700 : 0600;
    if ((st.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) {
      result = fail(IoError::custom(IoErrorKind::other, std::string("chmod: ") + std::strerror(errno)));
    }
  }
  ::close(fd);
  return result;
}

}  // namespace ridod::platform
