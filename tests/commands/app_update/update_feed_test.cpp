// The update feed as the maker publishes it: read whole or refused, keys
// this program does not use skipped, and an offer only for a newer release
// that has a package for this platform.
#include <gtest/gtest.h>

#include <string>

#include "commands/app_update/update_feed.hpp"

namespace ridod::app_update {
namespace {

// A SHA-256 digest is 32 bytes, so 64 characters in hex, and 'a' is a hex digit: the form is right
// although the digest belongs to no real package.
const std::string digest(64, 'a');

// The platform entry is pasted in as raw JSON, so a case can spoil this one entry and leave the
// rest of the feed sound. The Windows entry carries neither size nor digest, yet a feed with a
// good Linux entry must read: an entry for another platform must not refuse the feed.
std::string feed_with(std::string version, std::string platform_entry) {
  return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-18T08:00:00Z","agreement":{"x":1},)"
         R"("platforms":{"windows-x86_64":{"url":"https://x/w","signature":"s"},"linux-x86_64":)" +
         platform_entry + "}}";
}

std::string good_entry() {
  return R"({"url":"https://dl/p","signature":"c2ln","size":12,"sha256":")" + digest + R"(","extra":true})";
}

TEST(UpdateFeed, AFeedIsReadWholeOrRefused) {
  struct Case {
    const char* what;
    std::string text;
    bool readable;
    bool has_package;
  };
  // An absent entry and a broken one differ. Without an entry the feed is readable and just has no
  // package; an entry that lacks a field or holds a bad one refuses the whole feed.
  const Case cases[] = {
      {"this platform's package with extra keys", feed_with("2.10.5", good_entry()), true, true},
      {"no entry for this platform", R"({"version":"2.10.5","platforms":{}})", true, false},
      {"an entry without its size", feed_with("2.10.5", R"({"url":"https://dl/p","signature":"s","sha256":")" + digest + R"("})"), false, false},
      {"an entry without its digest", feed_with("2.10.5", R"({"url":"https://dl/p","signature":"s","size":1})"), false, false},
      {"a digest that is not hex", feed_with("2.10.5", R"({"url":"https://dl/p","signature":"s","size":1,"sha256":")" + std::string(64, 'z') + R"("})"), false, false},
      {"an empty signature", feed_with("2.10.5", R"({"url":"https://dl/p","signature":"","size":1,"sha256":")" + digest + R"("})"), false, false},
      {"no version", R"({"platforms":{}})", false, false},
      {"not an object", R"(["2.10.5"])", false, false},
      {"not JSON", "{", false, false},
  };
  for (const Case& c : cases) {
    auto feed = read_update_feed(c.text);
    EXPECT_EQ(static_cast<bool>(feed), c.readable) << c.what;
    if (!feed) {
      EXPECT_EQ(feed.error(), update_feed_invalid_text) << c.what;
      continue;
    }
    EXPECT_EQ(feed->package.has_value(), c.has_package) << c.what;
  }
  auto feed = read_update_feed(feed_with("2.10.5", good_entry()));
  ASSERT_TRUE(feed && feed->package);
  EXPECT_EQ(feed->package->url, "https://dl/p");
  EXPECT_EQ(feed->package->size, 12u);
  EXPECT_EQ(feed->notes, std::optional<std::string>("n"));
  // The raw document keeps keys that have no member of their own in the feed.
  EXPECT_TRUE(feed->raw.as_object().contains("agreement"));
}

TEST(UpdateFeed, OnlyANewerReleaseWithAPackageIsOffered) {
  // The outer result tells whether the feed could be judged, the inner optional whether there is
  // an offer; value() fails the test if the feed itself was refused.
  EXPECT_TRUE(find_offered_update(feed_with("2.10.5", good_entry()), "2.10.4").value().has_value());
  EXPECT_FALSE(find_offered_update(feed_with("2.10.4", good_entry()), "2.10.4").value().has_value());
  EXPECT_FALSE(find_offered_update(feed_with("2.10.3", good_entry()), "2.10.4").value().has_value());
  // Version 9.0.0 is newer than 2.10.4, but without a package there is nothing to offer, and that
  // is no error.
  EXPECT_FALSE(find_offered_update(R"({"version":"9.0.0","platforms":{}})", "2.10.4").value().has_value());
  // A version that cannot be compared is an error of the outer result, not a quiet "no offer".
  EXPECT_FALSE(find_offered_update(feed_with("next", good_entry()), "2.10.4"));
}

}  // namespace
}  // namespace ridod::app_update
