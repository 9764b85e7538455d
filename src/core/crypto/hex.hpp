// Lowercase hexadecimal, the form in which the program writes digests and
// identifiers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ridod::crypto {

// Two lowercase hexadecimal digits per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace ridod::crypto
