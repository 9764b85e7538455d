// IoError: an input/output failure as the rest of the program sees it.
//
// Errors raised by the operating system carry the Windows error code that
// the failure classes and the user-facing texts are written against (the
// platform layer maps its native codes onto that table) and render as
// "<system message> (os error N)". Errors made by the program itself carry
// no code and render as their message alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ridod {

enum class IoErrorKind {
  not_found,
  permission_denied,
  already_exists,
  would_block,
  invalid_input,
  invalid_data,
  timed_out,
  write_zero,
  interrupted,
  unsupported,
  unexpected_eof,
  out_of_memory,
  not_a_directory,
  is_a_directory,
  directory_not_empty,
  read_only_filesystem,
  storage_full,
  resource_busy,
  cross_device,
  filename_too_long,
  other,
};

// Windows error codes the program reasons about by number.
namespace win_error {
inline constexpr std::int32_t file_not_found = 2;
inline constexpr std::int32_t path_not_found = 3;
inline constexpr std::int32_t access_denied = 5;
inline constexpr std::int32_t gen_failure = 31;
inline constexpr std::int32_t sharing_violation = 32;
inline constexpr std::int32_t lock_violation = 33;
inline constexpr std::int32_t handle_disk_full = 39;
inline constexpr std::int32_t file_exists = 80;
inline constexpr std::int32_t invalid_parameter = 87;
inline constexpr std::int32_t disk_full = 112;
inline constexpr std::int32_t dir_not_empty = 145;
inline constexpr std::int32_t already_exists = 183;
inline constexpr std::int32_t not_same_device = 17;
inline constexpr std::int32_t filename_exced_range = 206;
inline constexpr std::int32_t io_device = 1117;
}  // namespace win_error

class IoError {
public:
  // A failure reported by the operating system, already mapped to its
  // Windows code; `system_message` is the system's own wording.
  static IoError from_os(std::int32_t code, std::string system_message);
  // A failure made by the program or a library: no code.
  static IoError custom(IoErrorKind kind, std::string message);

  IoErrorKind kind() const noexcept { return kind_; }
  std::optional<std::int32_t> os_code() const noexcept { return os_code_; }
  const std::string& message() const noexcept { return message_; }

  // "<message> (os error N)" for system errors, the message otherwise.
  std::string display() const;

  bool is_not_found() const noexcept { return kind_ == IoErrorKind::not_found; }

private:
  IoError(IoErrorKind kind, std::optional<std::int32_t> code, std::string message)
      : kind_(kind), os_code_(code), message_(std::move(message)) {}

  IoErrorKind kind_;
  std::optional<std::int32_t> os_code_;
  std::string message_;
};

// The kind that a Windows error code stands for.
IoErrorKind io_error_kind_for_code(std::int32_t code) noexcept;

}  // namespace ridod
