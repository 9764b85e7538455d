#include "platform/no_replace_move.hpp"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errno_map.hpp"
#include "platform/fault_injection.hpp"

namespace ridod::platform {

namespace {

IoError move_error() { return io_error_from_errno(errno); }

IoError name_in_the_way() { return io_error_from_errno(EEXIST); }

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symlink;
  return FileType::other;
}

IoResult<void> link_then_unlink(int from_folder, const char* from, int to_folder, const char* to) {
  if (::linkat(from_folder, from, to_folder, to, 0) != 0) return fail(move_error());
  if (::unlinkat(from_folder, from, 0) != 0) return fail(move_error());
  return ok;
}

IoResult<void> rename_after_absent_check(int from_folder, const char* from, int to_folder, const char* to) {
  struct stat st;
  if (::fstatat(to_folder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(name_in_the_way());
  if (errno != ENOENT) return fail(move_error());
  if (::renameat(from_folder, from, to_folder, to) != 0) {
    // Something took the name after the look; the rename refused to
    // replace it because it is a file or holds something.
    if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR || errno == EISDIR) return fail(name_in_the_way());
    return fail(move_error());
  }
  return ok;
}

}  // namespace

NoReplaceFallback choose_no_replace_fallback(int rename_errno, FileType source) noexcept {
  if (rename_errno != EINVAL && rename_errno != ENOSYS) return NoReplaceFallback::fail;
  return source == FileType::directory ? NoReplaceFallback::rename_after_absent_check
                                       : NoReplaceFallback::link_then_unlink;
}

IoResult<void> move_no_replace_at(int from_folder, const std::string& from, int to_folder, const std::string& to,
                                  const std::filesystem::path& to_path) {
  int answer = 0;
  if (volume_lacks_no_replace(to_path)) {
    answer = EINVAL;
  } else if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) != 0) {
    answer = errno;
  } else {
    return ok;
  }
  // The source's type decides the form; it is read only once the kernel
  // has refused the flag, so the common case costs one call.
  FileType source = FileType::other;
  if (answer == EINVAL || answer == ENOSYS) {
    struct stat st;
    if (::fstatat(from_folder, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(move_error());
    source = type_of(st.st_mode);
  }
  switch (choose_no_replace_fallback(answer, source)) {
    case NoReplaceFallback::fail: break;
    case NoReplaceFallback::link_then_unlink: return link_then_unlink(from_folder, from.c_str(), to_folder, to.c_str());
    case NoReplaceFallback::rename_after_absent_check:
      return rename_after_absent_check(from_folder, from.c_str(), to_folder, to.c_str());
  }
  return fail(io_error_from_errno(answer));
}

}  // namespace ridod::platform
