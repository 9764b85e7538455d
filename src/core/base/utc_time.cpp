/*
 * Reads RFC 3339 text into a second count with nanoseconds, writes it back, and converts to and
 * from a 64-bit nanosecond count. The reader is one pass from left to right: its helpers share a
 * position, move it past what they accept, and the first failure leaves the parser at once. Date
 * and clock ranges are judged only after the whole text has the right shape. Both directions round
 * seconds downward, so moments before 1970 keep a fraction that counts forward.
 */
#include "core/base/utc_time.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace ridod {

namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

constexpr std::string_view unicode_minus = "\xE2\x88\x92";
constexpr std::int64_t nanos_per_second = 1'000'000'000;

// Rounds toward minus infinity, where `/` rounds toward zero: floor_div(-1, 86400) is -1, not 0,
// which puts the last second of 1969 in the day before the epoch. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly `count` digits at `pos`.
Result<int, Rfc3339Failure> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // The callers ask for 2 or 4 digits, so the value cannot overflow an int.
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (pos >= text.size()) return fail(Rfc3339Failure::too_short);
    const char c = text[pos];
    if (c < '0' || c > '9') return fail(Rfc3339Failure::invalid_character);
    value = value * 10 + (c - '0');
    ++pos;
  }
  return value;
}

// Takes one character, which may be any of `choices`.
Result<void, Rfc3339Failure> expect(std::string_view text, std::size_t& pos, std::string_view choices) {
  if (pos >= text.size()) return fail(Rfc3339Failure::too_short);
  if (choices.find(text[pos]) == std::string_view::npos) return fail(Rfc3339Failure::invalid_character);
  ++pos;
  return ok;
}

// The sign of an offset at `pos`: +1, -1, or none when `pos` holds "Z"/"z".
Result<int, Rfc3339Failure> offset_sign(std::string_view text, std::size_t& pos, MinusSign minus) {
  if (pos >= text.size()) return fail(Rfc3339Failure::too_short);
  const char c = text[pos];
  if (c == 'Z' || c == 'z') {
    ++pos;
    return 0;
  }
  if (c == '+' || c == '-') {
    ++pos;
    return c == '-' ? -1 : 1;
  }
  // The sign is three bytes in UTF-8. A shorter tail simply compares unequal, and `pos` is already
  // known to lie inside the text, so `substr` cannot throw.
  if (minus == MinusSign::ascii_or_unicode && text.substr(pos, unicode_minus.size()) == unicode_minus) {
    pos += unicode_minus.size();
    return -1;
  }
  return fail(Rfc3339Failure::invalid_character);
}

}  // namespace

std::string_view rfc3339_failure_text(Rfc3339Failure failure) noexcept {
  switch (failure) {
    case Rfc3339Failure::too_short: return "premature end of input";
    case Rfc3339Failure::invalid_character: return "input contains invalid characters";
    case Rfc3339Failure::out_of_range: return "input is out of range";
    case Rfc3339Failure::trailing: return "trailing input";
  }
  return "input contains invalid characters";
}

Result<UtcTime, Rfc3339Failure> parse_rfc3339(std::string_view text, MinusSign minus) {
  std::size_t pos = 0;
  const int y = RIDOD_TRY(digits(text, pos, 4));
  RIDOD_TRY_VOID(expect(text, pos, "-"));
  const int mo = RIDOD_TRY(digits(text, pos, 2));
  RIDOD_TRY_VOID(expect(text, pos, "-"));
  const int d = RIDOD_TRY(digits(text, pos, 2));
  RIDOD_TRY_VOID(expect(text, pos, "Tt "));
  const int h = RIDOD_TRY(digits(text, pos, 2));
  RIDOD_TRY_VOID(expect(text, pos, ":"));
  const int mi = RIDOD_TRY(digits(text, pos, 2));
  RIDOD_TRY_VOID(expect(text, pos, ":"));
  const int s = RIDOD_TRY(digits(text, pos, 2));
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are still counted and stepped over, but not added: nine digits reach
      // at most 999,999,999, which fits 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return fail(pos >= text.size() ? Rfc3339Failure::too_short : Rfc3339Failure::invalid_character);
    // Scales a short fraction to nanoseconds: ".5" gives 5 with a count of 1, and eight more tens
    // make it 500,000,000.
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  const int sign = RIDOD_TRY(offset_sign(text, pos, minus));
  if (sign != 0) {
    const int oh = RIDOD_TRY(digits(text, pos, 2));
    RIDOD_TRY_VOID(expect(text, pos, ":"));
    const int om = RIDOD_TRY(digits(text, pos, 2));
    if (oh > 23 || om > 59) return fail(Rfc3339Failure::out_of_range);
    // The offset is what local time is ahead of UTC, so it is subtracted below: 10:00 at "+02:00"
    // gives 7200 and becomes 08:00 UTC.
    offset = (oh * 3600 + om * 60) * sign;
  }
  // Tested before the date, so a text with both an impossible date and extra characters reports
  // `trailing`.
  if (pos != text.size()) return fail(Rfc3339Failure::trailing);
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Must come before the conversion to `sys_days`, which gives no dependable day for a date such
  // as 30 February.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return fail(Rfc3339Failure::out_of_range);
  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  // A second of 60 counts as 59, so 23:59:60 falls in the same second as 23:59:59 and keeps its
  // own fraction.
  const std::int64_t seconds = days * 86400 + h * 3600 + mi * 60 + std::min(s, 59) - offset;
  return UtcTime{seconds, nanos};
}

std::string format_rfc3339(UtcTime time, UtcSuffix suffix) {
  const std::int64_t days = floor_div(time.seconds, 86400);
  // Between 0 and 86399, also before 1970: -1 second gives day -1 and rest 86399, written as
  // 1969-12-31T23:59:59.
  const std::int64_t rest = time.seconds - days * 86400;
  const year_month_day date{sys_days{std::chrono::days{days}}};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  std::string out = buffer;
  if (time.nanos != 0) {
    // Tries the shortest form first: 500,000,000 gives ".500", while 1,500 is no whole number of
    // microseconds and gives ".000001500".
    if (time.nanos % 1000000 == 0) {
      std::snprintf(buffer, sizeof buffer, ".%03u", time.nanos / 1000000);
    } else if (time.nanos % 1000 == 0) {
      std::snprintf(buffer, sizeof buffer, ".%06u", time.nanos / 1000);
    } else {
      std::snprintf(buffer, sizeof buffer, ".%09u", time.nanos);
    }
    out += buffer;
  }
  out += suffix == UtcSuffix::z ? "Z" : "+00:00";
  return out;
}

std::string format_rfc3339(NanosecondInstant instant, UtcSuffix suffix) {
  return format_rfc3339(utc_time_of(instant), suffix);
}

UtcTime utc_time_of(NanosecondInstant instant) noexcept {
  const std::int64_t count = instant.time_since_epoch().count();
  const std::int64_t seconds = floor_div(count, nanos_per_second);
  // The remainder, not count - seconds * 10^9: near the earliest count that
  // product does not fit.
  std::int64_t nanos = count % nanos_per_second;
  // `%` takes the sign of the count: -1 leaves -1, which becomes 999,999,999 within second -1.
  if (nanos < 0) nanos += nanos_per_second;
  return UtcTime{seconds, static_cast<std::uint32_t>(nanos)};
}

std::optional<NanosecondInstant> to_nanosecond_instant(UtcTime time) noexcept {
  if (time.nanos >= nanos_per_second) return std::nullopt;
  // Before 1970 the fraction is taken from the next whole second, so that
  // the earliest moment (whose own second count times 10^9 would not fit)
  // is still found in range.
  std::int64_t seconds = time.seconds;
  std::int64_t nanos = time.nanos;
  // The same moment written differently: second -1 with 999,999,999 becomes second 0 with -1, and
  // so count -1.
  if (seconds < 0 && nanos > 0) {
    seconds += 1;
    nanos -= nanos_per_second;
  }
  std::int64_t scaled = 0;
  std::int64_t count = 0;
  if (__builtin_mul_overflow(seconds, nanos_per_second, &scaled) || __builtin_add_overflow(scaled, nanos, &count)) {
    return std::nullopt;
  }
  return NanosecondInstant(std::chrono::nanoseconds(count));
}

NanosecondInstant saturate_to_nanosecond_instant(UtcTime time) noexcept {
  if (auto instant = to_nanosecond_instant(time)) return *instant;
  // Only a second count far from zero overflows, so its sign tells which end is nearer.
  return time.seconds < 0 ? NanosecondInstant::min() : NanosecondInstant::max();
}

}  // namespace ridod
