#include "platform/no_replace_move.hpp"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errno_map.hpp"
#include "platform/fault_injection.hpp"
#include "platform/mode_type.hpp"
#include "platform/system.hpp"

namespace ridod::platform {

namespace {

IoError move_error() { return io_error_from_errno(errno); }

IoError name_in_the_way() { return io_error_from_errno(EEXIST); }

// The link's answer: 0 when it was made, else errno (the seam's refusal
// included).
int link_to_new_name(int from_folder, const char* from, int to_folder, const char* to,
                     const std::filesystem::path& to_path) {
  if (volume_lacks_hard_links(to_path)) return EPERM;
  return ::linkat(from_folder, from, to_folder, to, 0) == 0 ? 0 : errno;
}

IoResult<void> unlink_old_name(int from_folder, const char* from) {
  crash_point(crash_no_replace_after_link);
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

NoReplaceFallback choose_no_replace_fallback(int rename_errno, FileType source, int link_errno) noexcept {
  if (rename_errno != EINVAL && rename_errno != ENOSYS) return NoReplaceFallback::fail;
  if (source == FileType::directory) return NoReplaceFallback::rename_after_absent_check;
  switch (link_errno) {
    case 0: return NoReplaceFallback::link_then_unlink;
    // The drive makes no hard links (exFAT: EPERM), none more for this
    // file, or a link the system's hard-link protection refuses: the file
    // moves as a folder does.
    case EPERM:
    case EOPNOTSUPP:
    case ENOSYS:
    case EMLINK: return NoReplaceFallback::rename_after_absent_check;
    // A name in the way, or any other refusal, is the move's answer.
    default: return NoReplaceFallback::fail;
  }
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
    source = file_type_of_mode(st.st_mode);
  }
  int link_answer = 0;
  for (;;) {
    switch (choose_no_replace_fallback(answer, source, link_answer)) {
      case NoReplaceFallback::fail: return fail(io_error_from_errno(link_answer != 0 ? link_answer : answer));
      case NoReplaceFallback::link_then_unlink:
        link_answer = link_to_new_name(from_folder, from.c_str(), to_folder, to.c_str(), to_path);
        if (link_answer == 0) return unlink_old_name(from_folder, from.c_str());
        continue;  // the policy judges the refused link
      case NoReplaceFallback::rename_after_absent_check:
        return rename_after_absent_check(from_folder, from.c_str(), to_folder, to.c_str());
    }
  }
}

}  // namespace ridod::platform
