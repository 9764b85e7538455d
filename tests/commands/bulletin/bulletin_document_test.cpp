// Bulletin envelopes, documents, events and the text filter.
#include "commands/bulletin/bulletin_document.hpp"

#include <gtest/gtest.h>

#include "commands/bulletin/bulletin_fixture.hpp"
#include "core/json/json.hpp"

namespace ridod::bulletin {
namespace {

using namespace testing_support;
using ridod::testing::base64_encode;
using ridod::testing::TestSigningKey;

// Runs signed envelopes through verify_bulletin_envelope and compares the entries, or the single
// word that names the failing step. The fixture makes two keys and installs both for the length of
// a test; event and document build the text and envelope signs it. A fault in the envelope or in
// the document's frame refuses everything, while a fault inside one event only drops that event.
// The last test checks the time reader by itself, since the check time of a document depends on
// it.
class BulletinDocumentTest : public ::testing::Test {
protected:
  BulletinDocumentTest() : keys_(BulletinKeyTexts{first_.public_key_base64(), second_.public_key_base64()}) {}
  // The keys are asked for on each call, so keys that a test installs midway count from its next
  // verify.
  Result<VerifiedBulletins, std::string> verify(const std::string& text) {
    return verify_bulletin_envelope(text, bulletin_public_keys());
  }
  // Folds success into the word "ok", so that passing and failing texts can share one table.
  std::string word_of(const std::string& text) {
    auto verified = verify(text);
    return verified ? std::string("ok") : verified.error();
  }
  // Both keys must stay declared above keys_, whose constructor reads their public halves.
  TestSigningKey first_ = TestSigningKey::generate();
  TestSigningKey second_ = TestSigningKey::generate();
  ScopedBulletinKeys keys_;
};

TEST_F(BulletinDocumentTest, EntriesAreOrderedNewestFirstAndFirstIdWins) {
  // Four events go in and three come out. b2 is the newest, a1 and c3 share a date and keep their
  // document order, and the second a1 is dropped although its date of 2026-03-04 would have put it
  // first.
  const std::string doc = document(event("a1", "2026-01-05") + "," + event("b2", "2026-02-01", "official") + "," +
                                   event("c3", "2026-01-05", "dmca") + "," + event("a1", "2026-03-04"));
  auto verified = verify(envelope(first_, doc));
  ASSERT_TRUE(verified) << verified.error();
  ASSERT_EQ(verified->entries.size(), 3u);
  EXPECT_EQ(verified->entries[0].id, "b2");
  EXPECT_EQ(verified->entries[1].id, "a1");
  EXPECT_EQ(verified->entries[1].date, "2026-01-05");
  EXPECT_EQ(verified->entries[2].id, "c3");
  EXPECT_EQ(verified->entries[0], (BulletinItemView{"b2", "2026-02-01", "Harborlog", "标题", "摘要 2.10", "official"}));
  // 2026-03-01T08:30:00+08:00 is 2026-03-01T00:30:00Z.
  EXPECT_EQ(verified->checked_at, *rfc3339_seconds("2026-03-01T00:30:00Z"));
  // The line above computes its expectation with the project's own time reader; the literal number
  // catches an error that both sides would share.
  EXPECT_EQ(verified->checked_at, 1772325000);
  // The second key is accepted too; the signature may be the plain text.
  const std::string plain = R"({"signed":")" + base64_encode(doc) + R"(","signature":)" +
                            json::to_json_text(second_.sign(doc, "t")).value() + "}";
  EXPECT_EQ(word_of(plain), "ok");
}

TEST_F(BulletinDocumentTest, EachFailingStepHasItsWord) {
  std::string good = document(event("a", "2026-01-01"));
  while (good.size() % 3 == 0) good += ' ';  // so that its Base64 is padded
  const std::string sig = base64_encode(first_.sign(good, "t"));
  // The bytes and the signature stay right and only the trailing = signs are gone, so "encoding"
  // can come from nothing else.
  std::string unpadded = base64_encode(good);
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  ASSERT_NE(unpadded, base64_encode(good)) << "the fixture needs padding";

  std::string eleven;
  // The events are empty objects, which would merely be dropped one by one. Eleven of them refuse
  // the whole document, so it is the count that matters.
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + "{}";
  // Each text is good up to the step it names. The cap is 262144 bytes, so 262145 is one too many;
  // a document of that size is 349528 characters in Base64, which puts its envelope over the cap
  // too. The schema must be the integer 1, neither 1.0 nor "1". The last case shows what is
  // tolerated: a space instead of T, a fraction, a small z, no events and an unknown member.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(262145, ' '), "tooLarge"},
      {R"({"signed":")" + base64_encode(good) + R"(","signature":")" + sig + R"(","x":1})", "envelope"},
      {R"({"signed":")" + base64_encode(good) + R"("})", "envelope"},
      {R"({"signed":1,"signature":")" + sig + R"("})", "envelope"},
      {R"([")" + base64_encode(good) + R"(",")" + sig + R"("])", "envelope"},
      {R"({"signed":")" + unpadded + R"(","signature":")" + sig + R"("})", "encoding"},
      {envelope(first_, std::string(262145, ' ')), "tooLarge"},
      {R"({"signed":")" + base64_encode(good + " ") + R"(","signature":")" + sig + R"("})", "signature"},
      {envelope(first_, "{not json"), "json"},
      {envelope(first_, R"({"schema":1.0,"kind":"trellan-status","checkedAt":"2026-03-01T08:30:00Z"})"), "schema"},
      {envelope(first_, R"({"schema":"1","kind":"trellan-status","checkedAt":"2026-03-01T08:30:00Z"})"), "schema"},
      {envelope(first_, R"({"schema":1,"kind":"TRELLAN-STATUS","checkedAt":"2026-03-01T08:30:00Z"})"), "schema"},
      {envelope(first_, R"({"schema":1,"kind":"trellan-status","checkedAt":"2026-03-01"})"), "schema"},
      {envelope(first_, R"({"schema":1,"kind":"trellan-status"})"), "schema"},
      {envelope(first_, R"([1])"), "schema"},
      {envelope(first_, R"({"schema":1,"kind":"trellan-status","checkedAt":"2026-03-01T08:30:00Z","events":{}})"),
       "events"},
      {envelope(first_, document(eleven)), "events"},
      {envelope(first_, R"({"schema":1,"kind":"trellan-status","checkedAt":"2026-03-01 08:30:00.5z","x":[]})"), "ok"},
  };
  // Some texts are over 262144 bytes long, so a failure prints only the first 120.
  for (const auto& [text, word] : cases) EXPECT_EQ(word_of(text), word) << text.substr(0, 120);

  // Takes the place of the fixture's keys until the test ends. With no usable key left, even a
  // correctly signed envelope is refused.
  ScopedBulletinKeys none(BulletinKeyTexts{"bad", ""});
  EXPECT_TRUE(bulletin_public_keys().empty());
  EXPECT_EQ(word_of(envelope(first_, good)), "signature");
}

TEST_F(BulletinDocumentTest, BrokenEventsAreDropped) {
  struct Case {
    std::string event;
    bool kept;
  };
  // One over the limit for an id; the table also has an id of 100 characters, which is kept.
  const std::string hundred_one(101, 'a');
  // A title may have 24 characters, counted as characters and not bytes: the 24 Chinese ones that
  // pass take 72 bytes in UTF-8. The backslashes are halved by C++ and read again by JSON, so
  // a\\nb arrives as a line break and a\\\\b as one backslash. A dot between digits, as in 2.10,
  // is kept, while Example.COM and update.exe are dropped.
  const std::vector<Case> cases = {
      {event("ok", "2024-02-29"), true},
      {event("ok", "2026-02-29"), false},
      {event("ok", "2026-13-01"), false},
      {event("ok", "0000-01-01"), false},
      {event("News-1", "2026-01-01"), false},
      {event(hundred_one, "2026-01-01"), false},
      {event(std::string(100, 'a'), "2026-01-01"), true},
      {event("ok", "2026-01-01", "news"), false},
      {event("ok", "2026-01-01", "stage", "t", "s", "harborlog"), false},
      {event("ok", "2026-01-01", "stage", "t", "s", "GitHub DMCA 公开档案"), true},
      {event("ok", "2026-01-01", "stage", "t", "s", "Rockstar Games 官方"), true},
      {event("ok", "2026-01-01", "stage", "一二三四五六七八九十一二三四五六七八九十一二三四"), true},
      {event("ok", "2026-01-01", "stage", "一二三四五六七八九十一二三四五六七八九十一二三四五"), false},
      {event("ok", "2026-01-01", "stage", "   "), false},
      {event("ok", "2026-01-01", "stage", "a\\nb"), false},
      {event("ok", "2026-01-01", "stage", "a/b"), false},
      {event("ok", "2026-01-01", "stage", "a\\\\b"), false},
      {event("ok", "2026-01-01", "stage", "see Example.COM"), false},
      {event("ok", "2026-01-01", "stage", "WWW.x"), false},
      {event("ok", "2026-01-01", "stage", "run update.exe"), false},
      {event("ok", "2026-01-01", "stage", "t", "中文说明 2.10 与 3.5%"), true},
      {event("ok", "2026-01-01", "stage", "t\u202e"), false},
      {event("ok", "2026-01-01", "stage", " 前后空白 "), true},
      {R"({"id":"ok","date":"2026-01-01","kind":"stage","source":"Harborlog","title":"t"})", false},
      {R"("not an object")", false},
  };
  for (const auto& c : cases) {
    auto verified = verify(envelope(first_, document(c.event)));
    // The envelope has to verify even when its only event is broken; just the number of entries
    // may differ.
    ASSERT_TRUE(verified) << c.event << ": " << verified.error();
    EXPECT_EQ(verified->entries.size(), c.kept ? 1u : 0u) << c.event;
  }
  // The filter keeps the text unchanged.
  auto kept = verify(envelope(first_, document(event("ok", "2026-01-01", "stage", " 前后空白 "))));
  ASSERT_TRUE(kept && kept->entries.size() == 1);
  EXPECT_EQ(kept->entries[0].title, " 前后空白 ");
  // No events at all.
  auto none = verify(envelope(first_, R"({"schema":1,"kind":"trellan-status","checkedAt":"2026-03-01T08:30:00Z"})"));
  ASSERT_TRUE(none);
  // A missing events member means an empty list, whereas one that is an object is refused with
  // "events".
  EXPECT_TRUE(none->entries.empty());
}

TEST(BulletinTimes, Rfc3339Seconds) {
  EXPECT_EQ(rfc3339_seconds("1970-01-01T00:00:00Z"), 0);
  // The offset is taken away from the local time: 01:00 at +01:00 is midnight UTC, so 0.
  EXPECT_EQ(rfc3339_seconds("1970-01-01T01:00:00+01:00"), 0);
  // The fraction is cut off, not rounded: 23:59:59.75 stays at -1 and does not become 0.
  EXPECT_EQ(rfc3339_seconds("1969-12-31T23:59:59.75z"), -1);
  // 951868800 is midnight UTC of that day. An offset of minus 30 minutes puts the moment 1800
  // seconds later.
  EXPECT_EQ(rfc3339_seconds("2000-03-01 00:00:00-00:30"), 951868800 + 1800);
  EXPECT_FALSE(rfc3339_seconds("2026-03-01"));
  EXPECT_FALSE(rfc3339_seconds("2026-02-30T00:00:00Z"));
}

}  // namespace
}  // namespace ridod::bulletin
