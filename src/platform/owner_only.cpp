/*
 * Checks owners and mode bits through the kernel, and narrows modes to the owner. The path-based
 * function works on one open descriptor from check to change. The two functions that take a parent
 * folder look an entry up by name below that folder's handle, and every call does its own fresh
 * lookup instead of relying on an earlier result.
 */
#include "platform/owner_only.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errno_map.hpp"

namespace ridod::platform {

Result<void, IoError> restrict_to_current_user(const std::filesystem::path& path, OwnerOnlyKind kind) {
  // O_NOFOLLOW makes the open fail when the last component is a link, and O_DIRECTORY when a
  // folder was asked for and something else is there. The owner check and the mode change then act
  // on this descriptor, so a rename in between cannot swap the object.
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
    // The mask 07777 includes the set-id and sticky bits, so a folder at 01700 is still rewritten
    // to 0700; a mode that already matches costs no write.
    if ((st.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) {
      result = fail(IoError::custom(IoErrorKind::other, std::string("chmod: ") + std::strerror(errno)));
    }
  }
  ::close(fd);
  return result;
}

Result<OwnedEntry, IoError> owned_entry_at(const Dir& parent, std::string_view name) {
  const std::string own(name);
  struct stat st {};
  if (::fstatat(parent.native_handle(), own.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(io_error_from_errno(errno));
  }
  // A socket, pipe or device matches none of the branches and keeps the default type, other.
  OwnedEntry entry;
  if (S_ISREG(st.st_mode)) {
    entry.type = FileType::regular;
  } else if (S_ISDIR(st.st_mode)) {
    entry.type = FileType::directory;
  } else if (S_ISLNK(st.st_mode)) {
    entry.type = FileType::symlink;
  }
  entry.owner = st.st_uid == ::geteuid() ? EntryOwner::current_user : EntryOwner::another_user;
  entry.access = (st.st_mode & 077) != 0 ? EntryAccess::open_to_others : EntryAccess::owner_only;
  entry.link_count = static_cast<std::uint64_t>(st.st_nlink);
  return entry;
}

Result<void, IoError> close_entry_to_others_at(const Dir& parent, std::string_view name) {
  const std::string own(name);
  struct stat st {};
  if (::fstatat(parent.native_handle(), own.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(io_error_from_errno(errno));
  }
  // Checked again on this very look: a link is never followed to its target.
  if (S_ISLNK(st.st_mode)) return fail(io_error_from_errno(ELOOP));
  if ((st.st_mode & 077) == 0) return ok;
  // The mask 07700 keeps the owner's bits and the set-id and sticky bits: 0755 becomes 0700, 0644
  // becomes 0600.
  if (::fchmodat(parent.native_handle(), own.c_str(), st.st_mode & 07700, 0) != 0) {
    return fail(io_error_from_errno(errno));
  }
  return ok;
}

}  // namespace ridod::platform
