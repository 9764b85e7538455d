// The one RFC 3339 reader and writer: every form the documents use, read
// and written back, and every broken text with the reason it fails.
#include "core/base/utc_time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace ridod {
namespace {

// Gives both results of a read as one string, so a table row can hold either a time or a failure
// text. The nanoseconds are printed without leading zeros: a quarter second shows as ".250000000",
// a whole second as ".0", and 7 ns would show as ".7", so the part after the dot is a count and
// not a decimal fraction.
std::string outcome(std::string_view text, MinusSign minus) {
  auto time = parse_rfc3339(text, minus);
  if (!time) return std::string(rfc3339_failure_text(time.error()));
  return std::to_string(time->seconds) + "." + std::to_string(time->nanos);
}

// Reads each text twice, once per minus sign mode. The two expected columns differ in a single
// row, the complete U+2212 sign; everywhere else the mode must change nothing, neither the time
// nor the reason for a failure.
TEST(Rfc3339, ReadsTheFormsOfEveryDocument) {
  struct Case {
    std::string_view text;
    std::string_view ascii;    // as approvals and bulletins read it
    std::string_view unicode;  // as the block list reads it
  };
  // The offset is taken away from the written time: 10:30 at +02:00 is 08:30 UTC, and midnight of
  // 29 February at +23:59 is 00:01 UTC on the 28th. Nanoseconds count forward even before 1970, so
  // 23:59:59.75 on the last day of 1969 is -1 s plus 750000000 ns. A tenth fraction digit is
  // dropped, not rounded, and second 60 gives the same count as second 59. The literals with
  // U+2212 are split because a hex escape takes every hex digit that follows, and would swallow
  // the "02" of the offset.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", "0.0", "0.0"},
      {"2024-05-01T08:30:00Z", "1714552200.0", "1714552200.0"},
      {"2024-05-01T10:30:00+02:00", "1714552200.0", "1714552200.0"},
      {"2024-05-01t03:00:00.25-05:30", "1714552200.250000000", "1714552200.250000000"},
      {"2024-05-01 08:30:00.1234567891z", "1714552200.123456789", "1714552200.123456789"},
      {"1969-12-31T23:59:59.75z", "-1.750000000", "-1.750000000"},
      {"2000-03-01 00:00:00-00:30", "951870600.0", "951870600.0"},
      {"2016-12-31T23:59:60Z", "1483228799.0", "1483228799.0"},  // a leap second
      {"2000-02-29T00:00:00+23:59", "951696060.0", "951696060.0"},
      {"0000-01-01T00:00:00Z", "-62167219200.0", "-62167219200.0"},
      {"9999-12-31T23:59:59.999999999Z", "253402300799.999999999", "253402300799.999999999"},
      // The minus sign U+2212 is taken only where the block list allows it.
      {"2026-01-01T02:00:00\xE2\x88\x92" "02:00", "input contains invalid characters", "1767240000.0"},
      {"2026-01-01T02:00:00\xE2\x88" "02:00", "input contains invalid characters", "input contains invalid characters"},
      // Broken texts, each with its reason.
      {"", "premature end of input", "premature end of input"},
      {"2024-05-01", "premature end of input", "premature end of input"},
      {"2024-05-01T08:30:00", "premature end of input", "premature end of input"},
      {"2024-05-01T08:30:00.", "premature end of input", "premature end of input"},
      {"2024-05-01T08:30:00.Z", "input contains invalid characters", "input contains invalid characters"},
      {"2024/05/01T08:30:00Z", "input contains invalid characters", "input contains invalid characters"},
      {"2024-05-01X08:30:00Z", "input contains invalid characters", "input contains invalid characters"},
      {"24-05-01T08:30:00Z", "input contains invalid characters", "input contains invalid characters"},
      {"2024-05-01T08:30:00+0200", "input contains invalid characters", "input contains invalid characters"},
      {"2024-05-01T08:30:00+02", "premature end of input", "premature end of input"},
      {"2024-05-01T08:30:00+24:00", "input is out of range", "input is out of range"},
      {"2024-05-01T08:30:00+02:60", "input is out of range", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range", "input is out of range"},
      {"2024-05-00T00:00:00Z", "input is out of range", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range", "input is out of range"},
      {"2024-05-01T23:60:00Z", "input is out of range", "input is out of range"},
      {"2024-05-01T23:59:61Z", "input is out of range", "input is out of range"},
      {"2024-05-01T08:30:00Zx", "trailing input", "trailing input"},
      {"2024-05-01T08:30:00+02:00 ", "trailing input", "trailing input"},
  };
  for (const auto& c : cases) {
    // A text cut short must say "premature end of input" and a wrong character "invalid
    // characters", so the reasons are compared word for word and not just as a failure.
    EXPECT_EQ(outcome(c.text, MinusSign::ascii), c.ascii) << c.text;
    EXPECT_EQ(outcome(c.text, MinusSign::ascii_or_unicode), c.unicode) << c.text;
  }
  // Plain ASCII is the default.
  EXPECT_FALSE(parse_rfc3339("2026-01-01T02:00:00\xE2\x88\x92" "02:00"));
}

// Checks the writer against fixed texts first and the reader second, so an error made alike in
// both cannot cancel out in the round trip.
TEST(Rfc3339, WritesUtcWithTheShortestFractionAndReadsItBack) {
  struct Case {
    UtcTime time;
    std::string_view z;
    std::string_view plus_zero;
  };
  // The fraction is written in groups of three digits, as few groups as hold the value: 500000000
  // ns gives ".500", 1000 ns ".000001" and 7 ns all nine digits. Zeros inside the last group stay,
  // so 120000 ns is ".000120", and no fraction is written for zero.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {{1714552200, 0}, "2024-05-01T08:30:00Z", "2024-05-01T08:30:00+00:00"},
      {{1714552200, 500000000}, "2024-05-01T08:30:00.500Z", "2024-05-01T08:30:00.500+00:00"},
      {{1714552200, 1000}, "2024-05-01T08:30:00.000001Z", "2024-05-01T08:30:00.000001+00:00"},
      {{1714552200, 7}, "2024-05-01T08:30:00.000000007Z", "2024-05-01T08:30:00.000000007+00:00"},
      {{1714552200, 120000}, "2024-05-01T08:30:00.000120Z", "2024-05-01T08:30:00.000120+00:00"},
      {{-1, 0}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59+00:00"},
      {{951782400, 0}, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00"},
      {{23036572800, 0}, "2700-01-01T00:00:00Z", "2700-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.time, UtcSuffix::z), c.z);
    EXPECT_EQ(format_rfc3339(c.time, UtcSuffix::plus_zero), c.plus_zero);
    // Both suffixes must read back to the same time, since "Z" and "+00:00" are the same offset.
    EXPECT_EQ(*parse_rfc3339(c.z), c.time) << c.z;
    EXPECT_EQ(*parse_rfc3339(c.plus_zero), c.time) << c.plus_zero;
    // The year 2700 does not fit a 64-bit nanosecond count, so that row skips this part; the
    // others must come through the count unchanged, {-1, 0} among them.
    if (const auto instant = to_nanosecond_instant(c.time)) {
      EXPECT_EQ(format_rfc3339(*instant, UtcSuffix::z), c.z);
      EXPECT_EQ(utc_time_of(*instant), c.time);
    }
  }
}

}  // namespace
}  // namespace ridod
