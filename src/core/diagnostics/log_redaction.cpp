#include "core/diagnostics/log_redaction.hpp"

#include <memory>

#include "core/text/regex.hpp"
#include "core/text/unicode.hpp"

namespace ridod::diagnostics {
namespace {

const text::Regex& sensitive_xml_field_regex() {
  static const auto regex = text::Regex::compile_fixed(sensitive_xml_field_pattern);
  return *regex;
}

const text::Regex& windows_log_path_regex() {
  static const auto regex = text::Regex::compile_fixed(windows_log_path_pattern);
  return *regex;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  constexpr char32_t replacement = 0xFFFD;
  std::string out;
  out.reserve(bytes.size());
  const auto unit_at = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const char16_t unit = unit_at(i);
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        const char16_t low = unit_at(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      text::append_utf8(out, replacement);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      text::append_utf8(out, replacement);
    } else {
      text::append_utf8(out, unit);
    }
  }
  // A lone byte at the end is half a code unit.
  if (i < bytes.size()) text::append_utf8(out, replacement);
  return out;
}

}  // namespace

std::string decode_log_bytes(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  if (bytes.size() >= 5) {
    // UTF-16 little-endian text of mostly Latin letters has its zero bytes
    // at the odd offsets (the high byte of each unit), and next to none at
    // the even ones. Zeros everywhere (a UTF-8 text padded with NUL bytes)
    // or only at even offsets (big-endian without a mark) are not that:
    // read as UTF-8, where NUL characters are dropped and the text stays
    // matchable by the redaction.
    std::size_t odd_zeros = 0;
    std::size_t even_zeros = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\0') ++(i % 2 == 1 ? odd_zeros : even_zeros);
    }
    if (odd_zeros * 4 > bytes.size() && even_zeros * 2 < odd_zeros) return decode_utf16(bytes, false);
  }
  return text::lossy_utf8(bytes);
}

std::string redact_log_bytes(std::span<const text::PathRedaction> redactions, std::string_view bytes) {
  // redact_text gives valid UTF-8, which the patterns below need.
  std::string out = text::redact_text(redactions, decode_log_bytes(bytes));
  // A text the patterns could not be matched against is dropped rather
  // than passed on unredacted.
  if (!sensitive_xml_field_regex().replace_all(out, "${1}<redacted>${2}") ||
      !windows_log_path_regex().replace_all(out, "<path>")) {
    out.clear();
  }
  return out;
}

}  // namespace ridod::diagnostics
