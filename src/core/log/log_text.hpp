// Text helpers of the daily log: dates and stamps of log lines, NUL
// removal, and the short excerpt of recent lines that reports carry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ridod::log {

// Limits of the daily log.
inline constexpr std::size_t max_log_message_bytes = 65536;
inline constexpr std::uint64_t max_log_file_bytes = 5242880;   // 5 MiB
inline constexpr std::uint64_t log_rewrite_keep_bytes = 2621440;  // 2.5 MiB
inline constexpr std::size_t log_tail_max_lines = 50;
inline constexpr std::size_t log_tail_max_bytes = 16384;
inline constexpr std::int64_t log_retention_seconds = 6 * 86400;

// The text with every NUL byte removed; all other bytes unchanged.
std::string remove_nul_bytes(std::string_view text);

// The text with every control character written out: a byte below 0x20
// or 0x7f as "\xNN", a C1 control (U+0080 to U+009F, which terminals read
// as escapes too) as "\u00NN", and a backslash as "\\", so that a name
// another user chose can neither start a forged line nor steer a terminal,
// and reads back unambiguously. Every other byte unchanged.
std::string escape_controls(std::string_view text);

// The last 50 lines of the text ("\n" ends a line, a "\r" before it goes
// with it, a final piece without "\n" counts when not empty) joined with
// "\n", then cut to its last 16384 bytes at a character boundary.
std::string keep_last_log_lines(std::string_view text);

// The UTC date of an instant (seconds since the Unix epoch) as YYYY-MM-DD.
std::string log_date_string(std::int64_t unix_seconds);

// The instant as RFC 3339 in UTC, whole seconds, offset written as +00:00
// (2026-01-05T08:09:10+00:00).
std::string log_timestamp(std::int64_t unix_seconds);

// The date of a daily log file: present only when the file name is exactly
// 14 ASCII bytes ending in ".log" whose first 10 bytes are a calendar date
// written YYYY-MM-DD; the result is those 10 bytes.
std::optional<std::string> log_file_date(const std::filesystem::path& path);

}  // namespace ridod::log
