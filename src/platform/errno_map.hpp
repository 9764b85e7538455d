// The one table that turns a native errno into the Windows error code the
// program reasons with. No errno passes through unmapped.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/io_error.hpp"

namespace ridod::platform {

// Flags that change the mapping of one errno for one call.
enum class ErrnoContext {
  general,
  create_new_file,  // EEXIST when creating a file that must be new -> 80
  lock,             // EAGAIN/EWOULDBLOCK from a lock held elsewhere -> 33
};

std::int32_t windows_code_for_errno(int err, ErrnoContext context = ErrnoContext::general) noexcept;

// An IoError for errno `err`: the system's message with the mapped code.
IoError io_error_from_errno(int err, ErrnoContext context = ErrnoContext::general);

// The message the platform shows for a Windows code that a test injects.
std::string system_message_for_code(std::int32_t code);

}  // namespace ridod::platform
