// Character-level helpers shared by every text rule of the content
// documents: UTF-8 walking, Unicode white space, control characters and
// character counts. Texts are UTF-8; a byte that does not decode is taken
// as one replacement character so that no rule can be tricked into reading
// past a malformed sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ridod::content_rules {

// The character at `index`, moving `index` past it.
char32_t next_char(std::string_view text, std::size_t& index) noexcept;

// Unicode White_Space.
bool is_white_space(char32_t c) noexcept;
// Below U+0020, or U+007F..U+009F.
bool is_control_char(char32_t c) noexcept;

// Unicode scalar values: the bytes that are not UTF-8 continuation bytes.
std::size_t count_chars(std::string_view text) noexcept;
bool has_control_char(std::string_view text) noexcept;
bool has_white_space(std::string_view text) noexcept;
// White space removed at both ends.
std::string_view trim_white_space(std::string_view text) noexcept;
bool is_blank(std::string_view text) noexcept;

bool is_ascii_letter(char c) noexcept;
bool is_ascii_digit(char c) noexcept;
// One to `max` ASCII digits.
bool is_digits(std::string_view text, std::size_t max) noexcept;
bool is_ascii_lower(char c) noexcept;
bool is_lower_hex_digit(char c) noexcept;
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) noexcept;

}  // namespace ridod::content_rules
