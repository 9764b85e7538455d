// Names of ZIP entries written without the UTF-8 flag are code page 437.
#pragma once

#include <string>
#include <string_view>

namespace ridod::zip {

// Code page 437 bytes as UTF-8 text (ASCII stays as it is).
std::string cp437_to_utf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace ridod::zip
