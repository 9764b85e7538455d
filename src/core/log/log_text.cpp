/*
 * Turns instants into UTC dates and stamps, checks log file names for a date, and cleans or
 * shortens log text. Both instant formatters go through one calendar conversion and one date
 * writer, so a stamp starts with the same date text that names its day. The reverse path accepts a
 * file name by checking its length, then its characters, then the calendar, and each step relies
 * on the one before it. The text functions work on bytes, build new strings and share no state.
 */
#include "core/log/log_text.hpp"

#include <cstdio>
#include <vector>

#include "core/text/unicode.hpp"

namespace ridod::log {
namespace {

// Year is signed 64-bit because the full second range reaches about 292 billion years either side
// of 1970.
struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// Rounds toward negative infinity, where C++ division rounds toward zero. For -1 / 86400 the
// quotient is 0 with remainder -1 and the signs differ, so the result is -1: the second before the
// epoch belongs to the previous day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Proleptic Gregorian calendar from a day count since 1970-01-01 (the
// usual era-based conversion; exact over the whole 64-bit second range).
CivilTime civil_from_unix(std::int64_t unix_seconds) {
  const std::int64_t days = floor_div(unix_seconds, 86400);
  // The remainder directly: days * 86400 overflows at the ends of the range.
  std::int64_t secs = unix_seconds % 86400;
  // Keeps the time of day in 0 to 86399, matching the floored day: -1 becomes 86399, which is
  // 23:59:59 on 1969-12-31.
  if (secs < 0) secs += 86400;
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. Day 0 of the epoch gives z 719468, era 4, doe 135080, yoe 369, doy
  // 306 and mp 10, hence day 1, month 1, year 369 + 1600 + 1 = 1970.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  CivilTime t;
  t.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next civil year.
  t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
  t.hour = static_cast<unsigned>(secs / 3600);
  t.minute = static_cast<unsigned>((secs % 3600) / 60);
  t.second = static_cast<unsigned>(secs % 60);
  return t;
}

// The year as "%Y" writes it: at least four digits; a sign when it falls
// outside 0 to 9999.
std::string format_year(std::int64_t year) {
  char buffer[32];
  if (year < 0) {
    // Adding 1 before negating keeps the smallest 64-bit year from overflowing; the 1 is put back
    // in unsigned arithmetic.
    std::snprintf(buffer, sizeof buffer, "-%04llu",
                  static_cast<unsigned long long>(-(year + 1)) + 1ULL);
  } else if (year > 9999) {
    std::snprintf(buffer, sizeof buffer, "+%lld", static_cast<long long>(year));
  } else {
    std::snprintf(buffer, sizeof buffer, "%04lld", static_cast<long long>(year));
  }
  return buffer;
}

std::string format_date(const CivilTime& t) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "-%02u-%02u", t.month, t.day);
  return format_year(t.year) + buffer;
}

bool is_leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Month must be 1 to 12, since it indexes the table unchecked; log_file_date tests the month first
// in the same condition.
unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string escape_controls(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a negative char would compare below 0x20 and turn UTF-8 bytes into
    // escapes.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xf]);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      const auto low = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out.push_back(hex[low >> 4]);
      out.push_back(hex[low & 0xf]);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string remove_nul_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out.push_back(c);
  }
  return out;
}

std::string keep_last_log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Text ending in a newline leaves start equal to the size, so no empty last line is added.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  const std::size_t first = lines.size() > log_tail_max_lines ? lines.size() - log_tail_max_lines : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) joined.push_back('\n');
    joined.append(lines[i]);
  }
  if (joined.size() > log_tail_max_bytes) {
    // Rounding the cut upward keeps the result within the limit: 16390 bytes ask for a cut at 6 or
    // slightly later. The first line kept may therefore begin partway through.
    const std::size_t cut = text::ceil_char_boundary(joined, joined.size() - log_tail_max_bytes);
    joined.erase(0, cut);
  }
  return joined;
}

std::string log_date_string(std::int64_t unix_seconds) {
  return format_date(civil_from_unix(unix_seconds));
}

std::string log_timestamp(std::int64_t unix_seconds) {
  const CivilTime t = civil_from_unix(unix_seconds);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "T%02u:%02u:%02u+00:00", t.hour, t.minute, t.second);
  return format_date(t) + buffer;
}

std::optional<std::string> log_file_date(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // The exact length also makes the fixed offsets below valid.
  if (name.size() != 14) return std::nullopt;
  for (unsigned char c : name) {
    if (c >= 0x80) return std::nullopt;
  }
  if (name.compare(10, 4, ".log") != 0) return std::nullopt;
  const std::string_view date(name.data(), 10);
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : !is_digit(date[i])) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t count) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) value = value * 10 + static_cast<unsigned>(date[i] - '0');
    return value;
  };
  const unsigned year = number(0, 4);
  const unsigned month = number(5, 2);
  const unsigned day = number(8, 2);
  // 2024-02-29.log passes, while 2025-02-29.log fails because 29 exceeds 28.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // Copies the bytes, as the view points into the local name.
  return std::string(date);
}

}  // namespace ridod::log
