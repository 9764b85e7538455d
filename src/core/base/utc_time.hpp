// UTC moments and their one RFC 3339 text form.
//
// Every date-time the program reads from or writes to a document goes
// through `parse_rfc3339` and `format_rfc3339` here, so that all readers
// accept the same texts and all writers write the same digits.
//
// What the reader takes: a four-digit year, month and day joined by "-";
// "T", "t" or a blank; hours, minutes and seconds of two digits joined by
// ":"; an optional fraction of one or more digits (digits past the ninth
// are below a nanosecond and dropped); then "Z", "z" or a sign with hours
// (0-23) and minutes (0-59) of two digits joined by ":". Nothing may follow.
// The date must exist; a leap second (:60) reads as the last second of its
// minute. The sign is "+" or "-", and with `MinusSign::ascii_or_unicode`
// also U+2212 (the block list's documents allow it; other documents do not).
//
// `UtcTime` holds whole seconds in 64 bits, so every four-digit year fits.
// A nanosecond count in 64 bits (`std::chrono::sys_time<nanoseconds>`) only
// reaches from 1677-09-21 to 2262-04-11: the conversion into it either
// refuses a moment outside that range (`to_nanosecond_instant`, for values
// read from documents, which must not change meaning) or holds it at the
// nearest end (`saturate_to_nanosecond_instant`, for deadlines, where a far
// future must stay far in the future).
//
// The writer gives "2024-05-01T08:30:00" and a fraction of 3, 6 or 9 digits
// (the fewest that hold it exactly) only when it is not zero, then "Z" or
// "+00:00" as the caller's document writes UTC.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace ridod {

// Whole seconds since 1970-01-01T00:00:00Z and the nanoseconds within that
// second (0 to 999,999,999).
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

using NanosecondInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class MinusSign { ascii, ascii_or_unicode };
enum class UtcSuffix { z, plus_zero };  // "Z" or "+00:00"

// Why a text is not an RFC 3339 date-time; `rfc3339_failure_text` gives the
// words ("premature end of input", "input contains invalid characters",
// "input is out of range", "trailing input").
enum class Rfc3339Failure { too_short, invalid_character, out_of_range, trailing };
std::string_view rfc3339_failure_text(Rfc3339Failure failure) noexcept;

Result<UtcTime, Rfc3339Failure> parse_rfc3339(std::string_view text, MinusSign minus = MinusSign::ascii);
std::string format_rfc3339(UtcTime time, UtcSuffix suffix);
std::string format_rfc3339(NanosecondInstant instant, UtcSuffix suffix);

UtcTime utc_time_of(NanosecondInstant instant) noexcept;
std::optional<NanosecondInstant> to_nanosecond_instant(UtcTime time) noexcept;
NanosecondInstant saturate_to_nanosecond_instant(UtcTime time) noexcept;

}  // namespace ridod
