// Moments a 64-bit nanosecond count cannot hold (before 1677-09-21T00:12:44Z
// or after 2262-04-11T23:47:16Z): read from a document they are refused,
// held as a deadline they stay at the nearest end, never wrapped around.
#include "core/base/utc_time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ridod {
namespace {

struct Case {
  std::string_view text;
  std::string_view refused_or_read;  // to_nanosecond_instant, written back
  std::string_view saturated;        // saturate_to_nanosecond_instant, written back
};

constexpr std::string_view last = "2262-04-11T23:47:16.854775807Z";
constexpr std::string_view first = "1677-09-21T00:12:43.145224192Z";

TEST(NanosecondRange, RefusedOrHeldAtTheEnds) {
  const Case cases[] = {
      {"2262-04-11T23:47:16.854775807Z", last, last},
      {"2262-04-11T23:47:16.854775808Z", "refused", last},
      {"2262-04-12T00:00:00Z", "refused", last},
      {"2700-01-01T00:00:00Z", "refused", last},
      {"9999-12-31T23:59:59.999999999Z", "refused", last},
      {"1677-09-21T00:12:43.145224192Z", first, first},
      {"1677-09-21T00:12:43.145224191Z", "refused", first},
      {"1600-01-01T00:00:00Z", "refused", first},
      {"0000-01-01T00:00:00Z", "refused", first},
      {"2026-01-01T00:00:00+08:00", "2025-12-31T16:00:00Z", "2025-12-31T16:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto time = parse_rfc3339(c.text);
    ASSERT_TRUE(time);
    const auto instant = to_nanosecond_instant(*time);
    EXPECT_EQ(instant ? format_rfc3339(*instant, UtcSuffix::z) : std::string("refused"), c.refused_or_read);
    EXPECT_EQ(format_rfc3339(saturate_to_nanosecond_instant(*time), UtcSuffix::z), c.saturated);
  }
}

}  // namespace
}  // namespace ridod
