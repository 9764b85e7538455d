/*
 * Checks, repairs, case-maps, cuts and decodes UTF-8 held in byte strings. Validation and repair
 * share one sequence scanner, so they agree on what is ill-formed; case mapping runs both first
 * and then hands the text to ICU. The boundary functions look only at whether a byte is a
 * continuation byte, which places cuts correctly in well-formed text but does not validate it. The
 * single-scalar decoder does its own checking.
 */
#include "core/text/unicode.hpp"

#include <optional>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>

namespace ridod::text {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0U) == 0x80U; }

// Length of the well-formed sequence at `pos`, or 0 when it is ill-formed;
// in that case `skip` is the length of its maximal subpart (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t pos, std::size_t& skip) noexcept {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  // An ill-formed result must still move the caller forward, or lossy_utf8 would loop forever.
  skip = 1;
  if (lead < 0x80U) {
    return 1;
  }
  std::size_t needed = 0;
  unsigned char second_low = 0x80U;
  unsigned char second_high = 0xBFU;
  // C0 and C1 could only start overlong forms, and nothing above F4 starts a scalar value, so they
  // are refused as leads. The narrowed second-byte ranges shut out the rest: overlong forms after
  // E0 and F0, surrogates after ED, values above U+10FFFF after F4.
  if (lead >= 0xC2U && lead <= 0xDFU) {
    needed = 1;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    needed = 2;
    if (lead == 0xE0U) second_low = 0xA0U;
    if (lead == 0xEDU) second_high = 0x9FU;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    needed = 3;
    if (lead == 0xF0U) second_low = 0x90U;
    if (lead == 0xF4U) second_high = 0x8FU;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= needed; ++i) {
    if (pos + i >= bytes.size()) {
      skip = i;
      return 0;
    }
    const auto byte = static_cast<unsigned char>(bytes[pos + i]);
    const unsigned char low = i == 1 ? second_low : 0x80U;
    const unsigned char high = i == 1 ? second_high : 0xBFU;
    // The offending byte is not part of the skip, since it may start a character itself. E2 82 41
    // gives skip 2, so lossy_utf8 writes one U+FFFD and then keeps the "A". ED A0 80 fails at its
    // second byte and gives three U+FFFD, one per byte.
    if (byte < low || byte > high) {
      skip = i;
      return 0;
    }
  }
  return needed + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t skip = 0;
    const std::size_t length = sequence_length(bytes, pos, skip);
    if (length == 0) {
      return false;
    }
    pos += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    return std::string(bytes);
  }
  std::string out;
  // The output can outgrow the input, because one bad byte becomes three.
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t skip = 0;
    const std::size_t length = sequence_length(bytes, pos, skip);
    if (length == 0) {
      out += replacement_character;
      pos += skip;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

namespace {

enum class LetterCase { lower, upper };

// The whole text mapped to one letter case with the root locale: no
// Turkish or Lithuanian special cases, but the context-sensitive final
// sigma applies when lowercasing. Invalid UTF-8 is first made valid.
std::string map_letter_case(std::string_view text, LetterCase target) {
  // Declared outside the branch because `source` may point into it until ICU has read the text.
  std::string valid;
  std::string_view source = text;
  if (!is_valid_utf8(text)) {
    valid = lossy_utf8(text);
    source = valid;
  }
  std::string out;
  out.reserve(source.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(source.data(), static_cast<int32_t>(source.size()));
  if (target == LetterCase::lower) {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  }
  if (U_FAILURE(status)) {
    // Only memory exhaustion or an input beyond 2 GiB gets here; neither
    // can be answered with a mapped text.
    std::fprintf(stderr, "unicode case mapping failed: %s\n", u_errorName(status));
    std::abort();
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) { return map_letter_case(text, LetterCase::lower); }

std::string to_upper(std::string_view text) { return map_letter_case(text, LetterCase::upper); }

bool is_char_boundary(std::string_view text, std::size_t offset) noexcept {
  // The end of the text counts as a boundary, an offset beyond it does not; this also keeps the
  // index below in range.
  if (offset >= text.size()) {
    return offset == text.size();
  }
  return !is_continuation(static_cast<unsigned char>(text[offset]));
}

std::size_t floor_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
  if (max_bytes >= text.size()) {
    return text.size();
  }
  std::size_t offset = max_bytes;
  // For "aé" (61 C3 A9) and a limit of 2, byte 2 is a continuation byte, so the result steps back
  // to 1. Offset 0 ends the loop even if the text starts with a continuation byte.
  while (offset > 0 && !is_char_boundary(text, offset)) {
    --offset;
  }
  return offset;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t offset) noexcept {
  if (offset >= text.size()) {
    return text.size();
  }
  while (offset < text.size() && !is_char_boundary(text, offset)) {
    ++offset;
  }
  return offset;
}

std::string_view truncate_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
  return text.substr(0, floor_char_boundary(text, max_bytes));
}

// The caller must pass `i` below the size, as the first byte is read unchecked. `i` moves only on
// success, so after an empty result the caller has to advance it itself.
std::optional<char32_t> next_utf8_scalar(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead test above looks only at bit patterns, so this line refuses the rest: C0 80 decodes
  // to 0, below its minimum of 0x80, and F4 90 80 80 to 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

}  // namespace ridod::text
