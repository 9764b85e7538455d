// RFC 3339 date-times and calendar dates as the content documents write
// them.
#pragma once

#include <string_view>

namespace ridod::content_rules {

// full-date ("T", "t" or a space) partial-time with optional fraction, then
// "Z", "z" or a numeric offset; the date must exist and the fields lie in
// their ranges (a leap second 60 is allowed).
bool is_rfc3339_date_time(std::string_view text) noexcept;

// Exactly "YYYY-MM-DD" naming an existing day, written with its leading
// zeros (so formatting the date again gives the same text).
bool is_calendar_date(std::string_view text) noexcept;

}  // namespace ridod::content_rules
