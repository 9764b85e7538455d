/*
 * Builds IoError values, with or without a system code, renders them as text and sorts Windows
 * codes into error kinds.
 */
#include "core/base/io_error.hpp"

namespace ridod {

IoError IoError::from_os(std::int32_t code, std::string system_message) {
  // The kind is derived from the code, so the two cannot disagree for a system error.
  return IoError(io_error_kind_for_code(code), code, std::move(system_message));
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError(kind, std::nullopt, std::move(message));
}

std::string IoError::display() const {
  if (!os_code_) {
    return message_;
  }
  // `os_code_in_text` in failure.cpp looks for this "os error " wording and the closing bracket,
  // so changing the format would stop codes being recovered from rendered text.
  return message_ + " (os error " + std::to_string(*os_code_) + ")";
}

IoErrorKind io_error_kind_for_code(std::int32_t code) noexcept {
  switch (code) {
    case 2:    // file not found
    case 3:    // path not found
    case 15:   // invalid drive
    case 53:   // bad network path
    case 67:   // bad network name
    case 161:  // bad path name
      return IoErrorKind::not_found;
    case 5:
      return IoErrorKind::permission_denied;
    case 80:
    case 183:
      return IoErrorKind::already_exists;
    case 87:
      return IoErrorKind::invalid_input;
    case 39:
    case 112:
      return IoErrorKind::storage_full;
    case 145:
      return IoErrorKind::directory_not_empty;
    case 267:
      return IoErrorKind::not_a_directory;
    case 17:
      return IoErrorKind::cross_device;
    case 206:
      return IoErrorKind::filename_too_long;
    case 19:
      return IoErrorKind::read_only_filesystem;
    case 1460:
      return IoErrorKind::timed_out;
    case 32:
    case 33:
      return IoErrorKind::resource_busy;
    // Unlisted codes, such as 31 and 1117, become `other`; the code itself stays in the IoError.
    default:
      return IoErrorKind::other;
  }
}

}  // namespace ridod
