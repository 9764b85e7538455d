/*
 * Tells whether a text is an existing calendar day or an RFC 3339 date-time. Calendar dates are
 * read here digit by digit, while date-times go to parse_rfc3339 and only its success is kept.
 */
#include "content_rules/date_time_rules.hpp"

#include "content_rules/text_basics.hpp"
#include "core/base/utc_time.hpp"

namespace ridod::content_rules {
namespace {

// `count` digits at `at`, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_ascii_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// "YYYY-MM-DD" at the start of `text`.
bool full_date(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  // A failed read gives -1, which the lower bounds catch, and the month must be 1 to 12 before it
  // indexes the day table. 2023-02-29 fails as 29 > 28; 2024-02-29 passes.
  if (year < 0 || month < 1 || month > 12 || day < 1) return false;
  return day <= days_in_month(year, month);
}

}  // namespace

bool is_calendar_date(std::string_view text) noexcept { return text.size() == 10 && full_date(text); }

bool is_rfc3339_date_time(std::string_view text) noexcept { return parse_rfc3339(text).has_value(); }

}  // namespace ridod::content_rules
