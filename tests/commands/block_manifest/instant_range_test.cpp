// Instants of the block list beyond the nanosecond count's range (after
// 2262-04-11 or before 1677-09-21) are refused, never read as a wrapped
// moment a century away.
#include "commands/block_manifest/instant.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ridod::block_manifest {
namespace {

// Parses a text and formats the instant again, or gives "refused" when parsing yields nothing, so
// one string comparison covers acceptance, offset and fraction. The first test drives this round
// trip on both sides of the limits; the second takes such moments through the JSON member reader
// and the HTTP date parser.
std::string read_back(std::string_view text) {
  const auto instant = parse_rfc3339(text);
  return instant ? format_rfc3339(*instant) : std::string("refused");
}

TEST(InstantRange, TextsOutsideTheRangeAreRefused) {
  // The limits are those of a signed 64-bit count of nanoseconds from 1970: 9223372036854775807
  // ends at 23:47:16.854775807 on 2262-04-11, and one more is refused. The offset counts before
  // the range does: 01:00+02:00 on the 12th is 23:00 UTC on the 11th, which fits.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2700-01-01T00:00:00Z", "refused"},
      {"2262-04-12T00:00:00Z", "refused"},
      {"2262-04-11T23:47:16.854775808Z", "refused"},
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807+00:00"},
      {"2262-04-12T01:00:00+02:00", "2262-04-11T23:00:00+00:00"},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192+00:00"},
      {"1677-09-21T00:12:43Z", "refused"},
      {"1000-01-01T00:00:00Z", "refused"},
      {"9999-12-31T23:59:59Z", "refused"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_back(text), expected) << text;
}

TEST(InstantRange, DocumentMembersAndHttpDatesAreRefusedToo) {
  const auto member = json::from_text<Timestamp>(R"("2700-01-01T00:00:00Z")");
  ASSERT_FALSE(member);
  // Column 22 is the end of the JSON string: 20 characters of text and two quotes.
  EXPECT_EQ(member.error().display(), "invalid RFC 3339 date-time `2700-01-01T00:00:00Z` at line 1 column 22");
  EXPECT_FALSE(parse_http_date("Fri, 01 Jan 2700 00:00:00 GMT"));
  EXPECT_FALSE(parse_http_date("Sat, 12 Apr 2262 00:00:00 GMT"));
  const auto last_day = parse_http_date("Fri, 11 Apr 2262 00:00:00 GMT");
  ASSERT_TRUE(last_day);
  EXPECT_EQ(format_rfc3339(*last_day), "2262-04-11T00:00:00+00:00");
}

}  // namespace
}  // namespace ridod::block_manifest
