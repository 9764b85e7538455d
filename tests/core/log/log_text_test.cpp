/*
 * Compares the text helpers of the log with fixed inputs and touches no file. The helpers remove
 * or escape unwanted bytes, turn seconds into UTC dates and stamps, read the date back from a
 * daily file name and cut a text to its last lines. The stamp form and the tail limits of fifty
 * lines and 16384 bytes are those that the log sink tests meet again.
 */
#include "core/log/log_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace ridod::log {
namespace {

std::int64_t unix_seconds(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  const auto date = sys_days(year(y) / month(m) / day(d));
  return date.time_since_epoch().count() * 86400LL + hh * 3600 + mm * 60 + ss;
}

TEST(LogText, RemoveNulBytesKeepsEverythingElse) {
  // The length is passed because a plain literal would end at its first NUL.
  EXPECT_EQ(remove_nul_bytes(std::string("a\0b\0\0c", 6)), "abc");
  EXPECT_EQ(remove_nul_bytes(std::string("\0\0\0", 3)), "");
  // Line ends and even a byte that is not valid UTF-8 pass unchanged.
  EXPECT_EQ(remove_nul_bytes("中\r\n\xff"), "中\r\n\xff");
}

// A name another user chose reaches a log line and a terminal as text only.
TEST(LogText, ControlCharactersAreWrittenOut) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  // Bytes c2 9b are U+009B, a control character, while c2 a0 is U+00A0, just past that range, and
  // stays. Backslashes are doubled so that a typed \x0a cannot be taken for an escaped newline.
  // One literal is split because its hex escape would otherwise swallow the digits 31.
  const Case cases[] = {
      {"plain 名字.json", "plain 名字.json"},
      {"a\n[ridod-tidewell] forged", "a\\x0a[ridod-tidewell] forged"},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {"tab\there\r", "tab\\x09here\\x0d"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b" "31m \xc2\x85", "c1 \\u009b31m \\u0085"},
      {"not c1 \xc2\xa0", "not c1 \xc2\xa0"},
      {"back\\slash\\x0a", "back\\\\slash\\\\x0a"},
      {"cut \xc2", "cut \xc2"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.text), c.escaped) << c.text;
}

TEST(LogText, DatesAndTimestampsAreUtc) {
  const struct {
    std::int64_t seconds;
    const char* date;
    const char* stamp;
  } cases[] = {
      {0, "1970-01-01", "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31", "1969-12-31T23:59:59+00:00"},
      {unix_seconds(2026, 1, 5, 8, 9, 10), "2026-01-05", "2026-01-05T08:09:10+00:00"},
      {unix_seconds(2024, 2, 29, 23, 59, 59), "2024-02-29", "2024-02-29T23:59:59+00:00"},
      {unix_seconds(2000, 3, 1), "2000-03-01", "2000-03-01T00:00:00+00:00"},
      {unix_seconds(9999, 12, 31, 23, 59, 59), "9999-12-31", "9999-12-31T23:59:59+00:00"},
      {unix_seconds(10000, 1, 1), "+10000-01-01", "+10000-01-01T00:00:00+00:00"},
      {unix_seconds(-1, 1, 1), "-0001-01-01", "-0001-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    // Second -1 must round down to the day before 1970; rounding towards zero would give day 0 and
    // a negative time. Years outside 0 to 9999 carry a sign.
    EXPECT_EQ(log_date_string(c.seconds), c.date) << c.seconds;
    EXPECT_EQ(log_timestamp(c.seconds), c.stamp) << c.seconds;
  }
  // The extremes of the range do not crash and still give a date.
  EXPECT_FALSE(log_date_string(INT64_MIN).empty());
  EXPECT_FALSE(log_date_string(INT64_MAX).empty());
}

TEST(LogText, LogFileDateAcceptsOnlyDailyLogNames) {
  const struct {
    const char* name;
    const char* date;  // nullptr: not a daily log file
  } cases[] = {
      {"2026-01-05.log", "2026-01-05"},
      {"2024-02-29.log", "2024-02-29"},
      {"2026-01-05.log.bak", nullptr},
      {"notes.log", nullptr},
      {"2026-13-45.log", nullptr},
      {"2023-02-29.log", nullptr},
      {"2026-04-31.log", nullptr},
      {"2026-00-10.log", nullptr},
      {"2026-01-00.log", nullptr},
      {"2026-01-05.txt", nullptr},
      {"2026-01-05.LOG", nullptr},
      {"2026_01_05.log", nullptr},
      {"+026-01-05.log", nullptr},
      {"2026-1-05x.log", nullptr},
      {"2026-01-0５.log", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // Names such as 2026-1-05x.log have the right length but a wrong character in some place, so
    // each position has to be checked, and the day must exist in its month. The empty name makes
    // the path /logs/, which has no file name.
    const auto date = log_file_date(std::filesystem::path("/logs") / c.name);
    if (c.date) {
      ASSERT_TRUE(date) << c.name;
      EXPECT_EQ(*date, c.date);
    } else {
      EXPECT_FALSE(date) << c.name;
    }
  }
}

TEST(LogText, KeepLastLogLinesTakesTheLastFiftyLines) {
  std::string text;
  // Odd lines end in \r\n and even ones in \n. The result drops the carriage returns, joins with
  // \n and has no final newline.
  for (int i = 1; i <= 60; ++i) text += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  std::string expected;
  for (int i = 11; i <= 60; ++i) expected += (i == 11 ? "" : "\n") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(keep_last_log_lines(text), expected);
  // Without a final newline the last piece is a line; empty lines count.
  EXPECT_EQ(keep_last_log_lines("a\n\nb"), "a\n\nb");
  EXPECT_EQ(keep_last_log_lines("a\r\nb\r\n"), "a\nb");
  EXPECT_EQ(keep_last_log_lines(""), "");
  // This is one empty line, so its text is empty.
  EXPECT_EQ(keep_last_log_lines("\n"), "");
}

TEST(LogText, KeepLastLogLinesCutsToTheLastBytesAtACharacterBoundary) {
  // 20000 bytes of three-byte characters: 16384 is not a multiple of 3
  // from the end, so the cut moves forward to the next whole character.
  std::string long_line;
  while (long_line.size() < 19998) long_line += "中";
  // 6666 characters and these two bytes make 20000. The last 16384 bytes would start at 3616,
  // inside a character, so the cut moves to 3618 and 16382 bytes remain.
  long_line += "ab";
  const std::string kept = keep_last_log_lines("short\n" + long_line);
  EXPECT_LE(kept.size(), 16384u);
  EXPECT_GE(kept.size(), 16382u);
  EXPECT_EQ(kept, long_line.substr(long_line.size() - kept.size()));
  EXPECT_EQ(static_cast<unsigned char>(kept[0]), 0xE4u);  // first byte of 中
}

}  // namespace
}  // namespace ridod::log
