// UTF-8 text helpers: lossy conversion of byte strings, character
// boundaries and full Unicode lowercasing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/utf8.hpp"

namespace ridod::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes the scalar value that starts at byte `i` and moves `i` past it;
// nothing (and `i` unchanged) for an ill-formed sequence.
std::optional<char32_t> next_utf8_scalar(std::string_view text, std::size_t& i) noexcept;

// The bytes as UTF-8 text, each ill-formed sequence (its maximal subpart)
// replaced by U+FFFD. Valid input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// Full Unicode lowercasing with the root locale's rules: mappings that
// change the length are applied, and a capital sigma becomes a final sigma
// at the end of a word and a small sigma elsewhere. Ill-formed input is
// first made valid with `lossy_utf8`.
std::string to_lower(std::string_view text);

// Full Unicode uppercasing with the root locale's rules ("ß" becomes
// "SS"); ill-formed input is first made valid with `lossy_utf8`.
std::string to_upper(std::string_view text);

// True when `offset` starts a character (or is the end of the text).
bool is_char_boundary(std::string_view text, std::size_t offset) noexcept;

// The largest character boundary that is not after `max_bytes`.
std::size_t floor_char_boundary(std::string_view text, std::size_t max_bytes) noexcept;

// The smallest character boundary that is not before `offset` (the end of
// the text when `offset` is beyond it).
std::size_t ceil_char_boundary(std::string_view text, std::size_t offset) noexcept;

// The text cut to at most `max_bytes` bytes without splitting a character.
std::string_view truncate_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace ridod::text
