/*
 * Cleans a report's texts and derives the fingerprint that groups equal faults.
 * finish_error_report runs sanitize_report first and hashes afterwards, because
 * report_fingerprint_text reads the fields that the cleaning rewrites. Most texts go through
 * clean_text; "where" and the log tail have steps of their own, since they are limited by lines as
 * well as bytes. The helpers keep no state, and the report is changed in place.
 */
#include "commands/reports/model/finish.hpp"

#include <algorithm>
#include <vector>

#include "core/base/utc_time.hpp"
#include "core/crypto/sha256.hpp"
#include "core/log/log_text.hpp"
#include "core/text/unicode.hpp"

namespace ridod::reports {
namespace {

constexpr std::size_t report_version_cap = 128;
constexpr std::size_t report_arch_cap = 16;
constexpr std::size_t report_message_cap = 1024;
constexpr std::size_t report_optional_cap = 128;
constexpr std::size_t report_where_cap = 16384;
constexpr std::size_t report_where_lines = 20;
constexpr std::size_t report_game_cap = 64;

std::string first_bytes(std::string_view text, std::size_t cap) {
  return std::string(text::truncate_at_char_boundary(text, cap));
}

// A text the redaction could not be matched against is dropped (empty),
// never passed on as it was.
std::string redacted_or_empty(std::span<const text::PathRedaction> redactions, std::string_view value) {
  return text::redact_text_or_drop(redactions, value).value_or(std::string());
}

// The order matters: a NUL inside a name would hide it from the redaction, and cutting first could
// leave half a name that no longer matches.
std::string clean_text(std::string_view value, std::span<const text::PathRedaction> redactions, std::size_t cap) {
  return first_bytes(redacted_or_empty(redactions, log::remove_nul_bytes(value)), cap);
}

// Lines as a text reader yields them: "\n" ends a line, a "\r" before it
// goes with it, a last piece without "\n" counts when not empty.
std::vector<std::string_view> report_lines(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b", with no empty line at the end; in "a\r" without "\n" the "\r"
  // stays.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unicode white space, as the frame-line trimming counts it.
bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const auto c = text::next_utf8_scalar(text, next);
    // Bytes that do not decode count as text and end the trimming.
    if (!c || !is_unicode_space(*c)) break;
    i = next;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  // Walk forward, remembering where the last non-space character ended.
  std::size_t keep = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const auto c = text::next_utf8_scalar(text, next);
    // Forces a step of one byte when decoding did not advance, or the loop would never end.
    if (next == i) next = i + 1;
    if (!c || !is_unicode_space(*c)) keep = next;
    i = next;
  }
  return text.substr(0, keep);
}

void append_fingerprint_string(std::string& out, std::string_view text) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex_digits[c >> 4]);
          out.push_back(hex_digits[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::optional<std::string> sanitize_optional_report_text(const std::optional<std::string>& value,
                                                         std::span<const text::PathRedaction> redactions) {
  if (!value) return std::nullopt;
  std::string cleaned = clean_text(*value, redactions, report_optional_cap);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

void sanitize_report(Report& report, std::span<const text::PathRedaction> redactions) {
  // Only 40 hex digits pass, lowered to one spelling; any other value, an empty one included,
  // becomes forty zeros, so the field keeps its length.
  const bool commit_ok = report.commit.size() == 40 &&
                         std::all_of(report.commit.begin(), report.commit.end(), is_hex_digit);
  report.commit = commit_ok ? text::to_lower(report.commit) : std::string(40, '0');
  report.version = clean_text(report.version, redactions, report_version_cap);
  report.os.version = clean_text(report.os.version, redactions, report_version_cap);
  report.os.arch = clean_text(report.os.arch, redactions, report_arch_cap);
  // A time that parses is rewritten in whole seconds with the z suffix; one that does not parse
  // stays as it is.
  if (auto at = parse_rfc3339(report.at)) report.at = format_rfc3339(UtcTime{at->seconds, 0}, UtcSuffix::z);
  report.message = clean_text(report.message, redactions, report_message_cap);
  // Also reached when the redaction dropped the message, so a sanitized report has some message
  // text.
  if (report.message.empty()) report.message = "Unknown error";
  report.op = sanitize_optional_report_text(report.op, redactions);
  report.code = sanitize_optional_report_text(report.code, redactions);
  if (report.where) {
    const std::string raw = log::remove_nul_bytes(*report.where);
    const auto lines = report_lines(raw);
    std::string joined;
    // Keeps the first 20 lines and joins them with a bare "\n". The byte cap comes only after the
    // redaction, so it may shorten the text further, even within a line.
    for (std::size_t i = 0; i < lines.size() && i < report_where_lines; ++i) {
      if (i > 0) joined.push_back('\n');
      joined.append(lines[i]);
    }
    std::string cleaned = first_bytes(redacted_or_empty(redactions, joined), report_where_cap);
    report.where = cleaned.empty() ? std::nullopt : std::optional(std::move(cleaned));
  }
  if (report.log_tail) {
    // Unlike the other texts, the tail keeps its end, where the newest lines are.
    std::string cleaned =
        log::keep_last_log_lines(redacted_or_empty(redactions, log::remove_nul_bytes(*report.log_tail)));
    report.log_tail = cleaned.empty() ? std::nullopt : std::optional(std::move(cleaned));
  }
  if (report.game) {
    Game game{redacted_or_empty(redactions, report.game->key), std::nullopt};
    if (report.game->region) game.region = redacted_or_empty(redactions, *report.game->region);
    // A key or region that is too long drops the whole game instead of being cut, as a shortened
    // key could name a different one: 64 bytes pass, 65 do not.
    const bool fits = game.key.size() <= report_game_cap && (!game.region || game.region->size() <= report_game_cap);
    report.game = fits && game_fields_valid(game) ? std::optional(std::move(game)) : std::nullopt;
  }
}

// "Error: x\n    at f (a.js:1:2)\n    at g" gives "at f (a.js:1:2)", so the message line above the
// frames has no influence. Without such a frame the first line stands in, and an empty text gives
// an empty line.
std::string report_frame_line(std::string_view where) {
  const auto lines = report_lines(where);
  if (lines.empty()) return {};
  std::string_view chosen = lines.front();
  for (const auto line : lines) {
    if (trim_start(line).starts_with("at ")) {
      chosen = line;
      break;
    }
  }
  return std::string(trim_end(trim_start(chosen)));
}

// The message is left out, so reports that differ only in wording share a fingerprint. A missing
// code is written as a bare null and stays distinct from the code "null"; a missing "where" counts
// as an empty frame line.
std::string report_fingerprint_text(const Report& report) {
  std::string out = "[";
  append_fingerprint_string(out, report.app);
  out.push_back(',');
  append_fingerprint_string(out, kind_name(report.kind));
  out.push_back(',');
  if (report.code) {
    append_fingerprint_string(out, *report.code);
  } else {
    out += "null";
  }
  out.push_back(',');
  append_fingerprint_string(out, report_frame_line(report.where.value_or("")));
  out.push_back(']');
  return out;
}

void finish_error_report(Report& report, std::span<const text::PathRedaction> redactions) {
  sanitize_report(report, redactions);
  // Changing the application, kind, code or "where" after this point leaves the fingerprint out of
  // step with the report.
  report.fingerprint = crypto::sha256_hex(report_fingerprint_text(report)).substr(0, 16);
  report.occurrences = 1;
}

}  // namespace ridod::reports
