/*
 * Checks ids, paths, versions and digests character by character, with no state between calls. The
 * path rules build on one another: a gate path must be portable and a portable path must be safe.
 * Both the safe and the portable rule are applied to the text and again to its ANSI best-fit form,
 * so a change to a segment rule affects both readings.
 */
#include "content_rules/identifier_rules.hpp"

#include <string>

#include "content_rules/text_basics.hpp"
#include "core/text/ansi_best_fit.hpp"

namespace ridod::content_rules {
namespace {


bool is_reserved_device_stem(std::string_view segment) {
  const std::size_t dot = segment.find('.');
  // Only the part before the first dot counts, in any case: "con.txt" and "Com1.tar.gz" are
  // reserved, "console" and "COM0" aren't.
  const std::string stem = ascii_upper(segment.substr(0, dot));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool is_portable_segment(std::string_view segment) {
  if (segment.empty()) return false;
  const char last = segment.back();
  if (last == ' ' || last == '.') return false;
  if (segment.find_first_of("<>\"*?|") != std::string_view::npos) return false;
  return !is_reserved_device_stem(segment);
}

}  // namespace

bool is_valid_mod_id(std::string_view text) noexcept {
  if (text.size() < 2 || text.size() > 64) return false;
  // A "-" at the end or twice in a row is accepted here, unlike in is_valid_tool_id.
  if (text.front() == '-') return false;
  for (const char c : text) {
    if (!is_ascii_lower(c) && !is_ascii_digit(c) && c != '-') return false;
  }
  return true;
}

bool is_valid_tool_id(std::string_view text) noexcept {
  if (text.empty() || text.size() > 40) return false;
  std::size_t segment_length = 0;
  for (const char c : text) {
    if (c == '-') {
      // A "-" closes a segment, so a zero count here means a leading or doubled one. The test
      // after the loop catches a trailing one, as in "a-".
      if (segment_length == 0) return false;
      segment_length = 0;
    } else if (is_ascii_lower(c) || is_ascii_digit(c)) {
      ++segment_length;
    } else {
      return false;
    }
  }
  return segment_length != 0;
}

namespace {

bool is_plain_safe_relative_path(std::string_view text) noexcept {
  if (text.empty()) return false;
  if (count_chars(text) > 260) return false;
  if (text.front() == '/') return false;
  return all_segments(text, "/", [](std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    // "\" isn't a separator for all_segments, so it would stay inside a segment here and yet split
    // the path on Windows, where ":" can name a drive or a stream.
    if (segment.find_first_of("\\:{}") != std::string_view::npos) return false;
    return !has_control_char(segment);
  });
}

}  // namespace

bool is_safe_relative_path(std::string_view text) noexcept {
  // Also as a Windows program of the prefix lists it through the ANSI calls.
  return is_plain_safe_relative_path(text) && is_plain_safe_relative_path(text::ansi_best_fit_form(text)) &&
         !text::ansi_best_fit_adds_solidus(text);
}

bool is_portable_relative_path(std::string_view text) noexcept {
  return is_safe_relative_path(text) && all_segments(text, "/", is_portable_segment) &&
         all_segments(text::ansi_best_fit_form(text), "/", is_portable_segment);
}

bool is_valid_gate_path(std::string_view text) noexcept {
  if (!is_portable_relative_path(text)) return false;
  static constexpr std::array<std::string_view, 1> json{"json"};
  if (!has_allowed_file_extension(text, json)) return false;
  // Lowercased because Windows file names normally ignore case. The portable check has already
  // refused "." and empty segments, so a spelling such as "ue4ss/./mods/" doesn't get this far.
  // "ue4ss/mods.json" passes, as the prefix ends in "/".
  const std::string lower = ascii_lower(text);
  if (lower == "ue4ss/ridod-runtime.json") return false;
  return !lower.starts_with("ue4ss/mods/");
}

bool has_allowed_file_extension(std::string_view path, std::span<const std::string_view> extensions) noexcept {
  const std::size_t slash = path.rfind('/');
  // Looking at the last segment alone keeps "a.json/b" from passing. Entries carry no dot, and
  // "x.tar.gz" is judged by "gz".
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = last.substr(dot + 1);
  if (extension.empty()) return false;
  for (const std::string_view entry : extensions) {
    if (ascii_iequals(entry, extension)) return true;
  }
  return false;
}

bool is_clean_text_within(std::string_view text, std::size_t min, std::size_t max) noexcept {
  const std::size_t count = count_chars(text);
  if (count < min || count > max) return false;
  // With min 0, blank and empty text pass.
  if (min > 0 && is_blank(text)) return false;
  return !has_control_char(text);
}

bool is_safe_version_text(std::string_view text) noexcept {
  if (!is_clean_text_within(text, 1, 64)) return false;
  if (text == "." || text == "..") return false;
  for (const char c : text) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::optional<AppVersion> parse_app_version(std::string_view text) noexcept {
  std::array<std::uint32_t, 3> parts{};
  std::size_t part = 0;
  std::size_t digits = 0;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // Running one index past the end closes the last part as a dot would. The `part >= 3` test
    // keeps a fourth part from being written outside the array; "1.2" ends with two parts and is
    // refused after the loop.
    if (i == text.size() || text[i] == '.') {
      if (digits == 0 || part >= 3) return std::nullopt;
      parts[part++] = value;
      digits = 0;
      value = 0;
    } else if (is_ascii_digit(text[i])) {
      // Nine digits reach at most 999999999, which fits in 32 bits. Leading zeros are accepted, so
      // "01.2.3" equals "1.2.3".
      if (++digits > 9) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    } else {
      return std::nullopt;
    }
  }
  if (part != 3) return std::nullopt;
  return AppVersion{parts[0], parts[1], parts[2]};
}

bool is_lower_hex_sha256(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!is_lower_hex_digit(c)) return false;
  }
  return true;
}

bool is_hex_sha256(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (const char c : text) {
    // Mixed case passes, so two accepted texts of the same digest may differ byte for byte.
    if (!is_lower_hex_digit(c) && !(c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

bool is_build_id(std::string_view text) noexcept {
  if (text.empty() || text.size() > 12) return false;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

bool is_valid_rule_id(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  if (!is_ascii_letter(text.front()) && !is_ascii_digit(text.front())) return false;
  for (const char c : text) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace ridod::content_rules
