// The form of an external tool's identifier.
#pragma once

#include <string_view>

namespace ridod::payload {

// 1 to 40 bytes of ASCII lower-case letters and digits in segments joined
// by single hyphens: no leading, trailing or doubled hyphen.
bool is_valid_tool_id(std::string_view id) noexcept;

}  // namespace ridod::payload
