// The identifier, version, path and text rules that every content document
// and many features apply to what they accept from signed documents, block
// packages, the front end and files on disk. Each rule answers yes or no and
// never says why; the caller attaches its own text or error path. The
// bounds and character sets are exact: stored data depends on them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ridod::content_rules {

// Calls `f` for each segment of `path` between any of the `separators`;
// stops at the first false.
template <class F>
bool all_segments(std::string_view path, std::string_view separators, F f) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = path.find_first_of(separators, start);
    const std::string_view segment =
        path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (!f(segment)) return false;
    if (cut == std::string_view::npos) return true;
    start = cut + 1;
  }
}

// 2..64 bytes of a-z, 0-9 and "-", the first not "-".
bool is_valid_mod_id(std::string_view text) noexcept;
// 1..40 bytes; "-"-separated segments of a-z and 0-9, none empty.
bool is_valid_tool_id(std::string_view text) noexcept;
// A "/"-separated relative path of at most 260 characters without empty,
// "." or ".." segments, "\", ":", "{", "}" or control characters.
bool is_safe_relative_path(std::string_view text) noexcept;
// A safe relative path whose every segment is also portable to Windows
// file systems (no reserved device stems, no trailing space or dot, none
// of < > " * ? |).
bool is_portable_relative_path(std::string_view text) noexcept;
// The policy file of a game runtime: a portable ".json" path outside the
// runtime's own marker file and mods folder.
bool is_valid_gate_path(std::string_view text) noexcept;
// The extension of the last segment equals one entry, ASCII
// case-insensitively. An empty list accepts nothing.
bool has_allowed_file_extension(std::string_view path, std::span<const std::string_view> extensions) noexcept;
// min..max characters, not blank when min > 0, no control character.
bool is_clean_text_within(std::string_view text, std::size_t min, std::size_t max) noexcept;
// 1..64 characters of letters, digits, "+", ".", "_", "-"; not "." or "..".
bool is_safe_version_text(std::string_view text) noexcept;

struct AppVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const AppVersion&, const AppVersion&) = default;
};
// Exactly three "."-separated parts of 1..9 ASCII digits.
std::optional<AppVersion> parse_app_version(std::string_view text) noexcept;

// Exactly 64 lowercase hexadecimal digits.
bool is_lower_hex_sha256(std::string_view text) noexcept;
// 64 hexadecimal digits of either case.
bool is_hex_sha256(std::string_view text) noexcept;
// 1..12 ASCII digits.
bool is_build_id(std::string_view text) noexcept;

// The key token that names configuration files, keys, sections and key
// bindings, launch options and log sources: 1..64 bytes of ASCII letters,
// digits, "-" and "_", the first a letter or digit.
bool is_valid_rule_id(std::string_view text) noexcept;

}  // namespace ridod::content_rules
