/*
 * Walks UTF-8 text one character at a time and builds the white space, control character and
 * trimming rules on that walk. The scanning helpers advance an index through next_char, which
 * moves forward by at least one byte per call, so their loops end on malformed input too. The
 * ASCII helpers work on single bytes and use fixed ranges, so the locale has no effect on them.
 */
#include "content_rules/text_basics.hpp"

#include <algorithm>

namespace ridod::content_rules {

// Needs `index` below the text size, since the lead byte is read unchecked. The lead byte gives
// the length and the top bits, and each continuation byte adds six more: E4 BD A0 gives 0x4,
// 0x13D, then 0x4F60.
char32_t next_char(std::string_view text, std::size_t& index) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(index);
  std::size_t length = 0;
  char32_t c = 0;
  if (lead < 0x80) {
    ++index;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    c = lead & 0x07;
  } else {
    ++index;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text consumes only its lead byte, so the bytes after it
  // are read again as characters of their own.
  if (index + length > text.size()) {
    ++index;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(index + k);
    // Not a continuation byte: only the lead is skipped. E4 41 42 gives U+FFFD, then "A", then
    // "B".
    if ((b & 0xC0) != 0x80) {
      ++index;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  index += length;
  return c;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control_char(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Counts without decoding: C3 A9 is two bytes but one character, because A9 has the continuation
// pattern 10xxxxxx.
std::size_t count_chars(std::string_view text) noexcept {
  std::size_t n = 0;
  for (const char ch : text) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool has_control_char(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    if (is_control_char(next_char(text, i))) return true;
  }
  return false;
}

bool has_white_space(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    if (is_white_space(next_char(text, i))) return true;
  }
  return false;
}

// Scans forward only, as next_char cannot step back. `end` follows the last character that is not
// white space: for " a b " start is 1 and end is 4, giving "a b". Text of white space alone gives
// an empty view. The result points into `text`.
std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_white_space(next_char(text, next))) break;
    start = next;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    const char32_t c = next_char(text, i);
    if (!is_white_space(c)) end = i;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) noexcept { return trim_white_space(text).empty(); }

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// `max` limits the length, not the value, and leading zeros pass: "007" is accepted with a max of
// 3.
bool is_digits(std::string_view text, std::size_t max) noexcept {
  return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), is_ascii_digit);
}
bool is_ascii_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool is_lower_hex_digit(char c) noexcept { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }

// Bytes of 0x80 and above are left alone, so UTF-8 sequences stay intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The size test comes first because the unsigned subtraction would wrap for a suffix longer than
// the text.
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace ridod::content_rules
