// Random identifiers for operations and reports.
#pragma once

#include <string>

#include "core/base/result.hpp"

namespace ridod::crypto {

// The failure text callers pass on as their own.
inline constexpr const char* random_id_failure_text = "随机编号生成失败";

// 16 bytes from the operating system's random source as 32 lowercase
// hexadecimal digits.
Result<std::string, std::string> random_hex_id();

}  // namespace ridod::crypto
