/*
 * Turns log bytes of unknown encoding into UTF-8 text with private parts replaced.
 * decode_log_bytes settles the encoding, text::redact_text applies the caller's path redactions,
 * and two fixed PCRE2 patterns then run over that result. The order matters: the patterns are
 * compiled in UTF mode, where an invalid byte makes the match fail and the text is lost. The
 * compiled patterns are the shared state here, each built on first use and then only read.
 */
#include "blocks/logs/log_redaction.hpp"

// pcre2.h needs the unit width before it is included; 8 maps the plain pcre2_ names to the
// functions that count in bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/text/unicode.hpp"

namespace ridod::blocks::logs {
namespace {

// One compiled pattern with its global replacement.
class Pattern {
public:
  explicit Pattern(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, nullptr);
    if (code_ == nullptr) {
      // The patterns are fixed texts of this file: a failure is a build fault.
      std::fprintf(stderr, "log redaction pattern does not compile\n");
      std::abort();
    }
    (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Every match replaced, left to right. The text must be valid UTF-8; on a
  // matching failure the text is cleared rather than passed on unredacted.
  void replace_all(std::string& text, std::string_view replacement) const {
    // The extra 64 bytes hold PCRE2's closing zero and some growth, so a text that hardly grows
    // fits at the first attempt.
    std::string out(text.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE length = out.size();
      const int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                      PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                      reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                      reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
      // With the overflow-length option, length now holds the full size needed, closing zero
      // included, so the second attempt gets a buffer that fits.
      if (rc == PCRE2_ERROR_NOMEMORY) {
        out.resize(length);
        continue;
      }
      if (rc < 0) break;
      // Zero means no match and leaves text as it was. After a replacement, length leaves out the
      // closing zero, so the resize trims to the exact text.
      if (rc > 0) {
        out.resize(length);
        text.swap(out);
      }
      return;
    }
    text.clear();
  }

private:
  pcre2_code* code_ = nullptr;
};

const Pattern& sensitive_xml_field_regex() {
  static const Pattern pattern(sensitive_xml_field_pattern);
  return pattern;
}

const Pattern& windows_log_path_regex() {
  static const Pattern pattern(windows_log_path_pattern);
  return pattern;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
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
        // The second unit is only peeked at: if it does not complete the pair, i still points to
        // it and the next round reads it by itself.
        const char16_t low = unit_at(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
          // written as F0 9F 98 80.
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      append_utf8(out, replacement);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, replacement);
    } else {
      append_utf8(out, unit);
    }
  }
  // A lone byte at the end is half a code unit.
  if (i < bytes.size()) append_utf8(out, replacement);
  return out;
}

}  // namespace

std::string decode_log_bytes(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  if (bytes.size() >= 5) {
    std::size_t zeros = 0;
    for (const char c : bytes) zeros += c == '\0' ? 1 : 0;
    // Without a byte order mark, more than a quarter of zero bytes is taken as little-endian
    // UTF-16. ASCII letters stored that way are half zeros: 4 in 8 bytes pass (16 > 8), while 2 in
    // 8 do not (8 > 8).
    if (zeros * 4 > bytes.size()) return decode_utf16(bytes, false);
  }
  return text::lossy_utf8(bytes);
}

std::string redact_log_bytes(std::span<const text::PathRedaction> redactions, std::string_view bytes) {
  // redact_text gives valid UTF-8, which the patterns below need.
  std::string out = text::redact_text(redactions, decode_log_bytes(bytes));
  sensitive_xml_field_regex().replace_all(out, "${1}<redacted>${2}");
  windows_log_path_regex().replace_all(out, "<path>");
  return out;
}

}  // namespace ridod::blocks::logs
