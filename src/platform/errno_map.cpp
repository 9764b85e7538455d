#include "platform/errno_map.hpp"

#include <cerrno>
#include <cstring>

namespace ridod::platform {

std::int32_t windows_code_for_errno(int err, ErrnoContext context) noexcept {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:  // opening a folder as a file is access denied there
      return 5;
    case ENOENT:
      return 2;
    case ENOTDIR:
      return 3;
    case EEXIST:
      return context == ErrnoContext::create_new_file ? 80 : 183;
    case EBUSY:
    case ETXTBSY:
      return 32;
    case EAGAIN:
      return context == ErrnoContext::lock ? 33 : 31;
    case ENOLCK:
      return 33;
    case ENOSPC:
      return 112;
    case EDQUOT:
      return 39;
    case EXDEV:
      return 17;
    case ENOTEMPTY:
      return 145;
    case ENAMETOOLONG:
      return 206;
    case EINVAL:
      return 87;
    case EIO:
      return 1117;
    case EBADF:
      return 6;  // invalid handle
    case ENOMEM:
      return 8;  // not enough memory
    case EMFILE:
    case ENFILE:
      return 4;  // too many open files
    case ELOOP:
      return 1921;  // the name cannot be resolved (a link loop or a refused link)
    default:
      return 31;  // a device attached to the system is not functioning
  }
}

IoError io_error_from_errno(int err, ErrnoContext context) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in `buffer`.
  const char* text = ::strerror_r(err, buffer, sizeof buffer);
  return IoError::from_os(windows_code_for_errno(err, context), text ? text : "Unknown error");
}

std::string system_message_for_code(std::int32_t code) {
  switch (code) {
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 5: return "Access is denied.";
    case 17: return "The system cannot move the file to a different disk drive.";
    case 31: return "A device attached to the system is not functioning.";
    case 32: return "The process cannot access the file because it is being used by another process.";
    case 33: return "The process cannot access the file because another process has locked a portion of the file.";
    case 39: return "The disk is full.";
    case 80: return "The file exists.";
    case 87: return "The parameter is incorrect.";
    case 112: return "There is not enough space on the disk.";
    case 145: return "The directory is not empty.";
    case 183: return "Cannot create a file when that file already exists.";
    case 206: return "The filename or extension is too long.";
    case 1117: return "The request could not be performed because of an I/O device error.";
    default: return "System error " + std::to_string(code) + ".";
  }
}

}  // namespace ridod::platform
