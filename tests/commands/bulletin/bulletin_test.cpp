// The bulletin commands against a local map site and a cache folder in a
// temporary directory, with the clock given by the test.
#include "commands/bulletin/bulletin.hpp"

#include <gtest/gtest.h>

#include "commands/bulletin/bulletin_fixture.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "core/log/log_sink.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"

namespace ridod::bulletin {
namespace {

using namespace testing_support;
using ridod::testing::read_bytes;
using ridod::testing::Reply;
using ridod::testing::ServedRequest;
using ridod::testing::TestSigningKey;
using ridod::testing::write_bytes;

// Runs the bulletin read and seen commands against a local HTTPS server, and checks the JSON
// answer, the log lines and the cache files together. A test seeds the cache or sets the server's
// reply, calls read or seen at a chosen second, and looks at what was answered, logged and stored.
// The time is an argument, so an age is just a difference from t0 and nothing waits. t0 is later
// than the default check time of the documents, so those do not lie in its future.
constexpr std::uint64_t t0 = 1800000000;
constexpr const char* path = "/data/pc-status/pc-status.json";

using ridod::testing::fresh_log;

// True when a log line of the tail is exactly that message after its time.
bool has_line(const std::string& tail, const std::string& message) {
  // The last line may lack a newline: find then gives npos, min cuts it to the size, and start
  // moves past the end so the loop stops. An empty tail takes one round and gives false.
  std::size_t start = 0;
  while (start <= tail.size()) {
    const auto end = std::min(tail.find('\n', start), tail.size());
    const std::string_view line(tail.data() + start, end - start);
    // The space stands between the time and the message. Matching the end of the line also keeps a
    // longer message that merely begins the same way from counting.
    if (line.ends_with(" " + message)) return true;
    start = end + 1;
  }
  return false;
}

class BulletinTest : public ::testing::Test {
protected:
  BulletinTest()
      : keys_(BulletinKeyTexts{key_.public_key_base64(), ""}),
        server_({"map.ridod.example"}),
        network_(server_.overrides()),
        runtime_(async::Runtime::Options{1, 2}) {
    log_ = &fresh_log();
  }

  // Blocks until the read is done. An empty url stands for the accepted address, so a test passes
  // one only to have it refused. When there is nothing to show the text is "null".
  std::string read(std::uint64_t now, std::string source = "trellanStatus", std::string url = "") {
    if (url.empty()) url = bulletin_source_address();
    // The answer as the text the front end receives.
    return json::to_json_text(*async::block_on(runtime_, bulletin_read_in(std::move(source), std::move(url), dir(), now)))
        .value();
  }
  void seen(std::vector<std::string> ids, std::uint64_t now) {
    ASSERT_TRUE(async::block_on(runtime_, bulletin_seen_in("trellanStatus", std::move(ids), dir(), now)));
  }
  std::filesystem::path dir() const { return temp_ / "cache" / "bulletins" / "trellanStatus"; }
  std::string doc(std::string_view checked_at = "2026-03-01T08:30:00+08:00") {
    // s1 is written first but o1 has the later date, so the answers list o1 first.
    return document(event("s1", "2026-01-02", "stage") + "," + event("o1", "2026-01-03", "official"), checked_at);
  }
  static ridod::testing::Handler reply(int status, std::string body,
                                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Everything is captured by copy, because the server calls the handler after the arguments of
    // reply are gone.
    return [=](const ServedRequest&) {
      Reply r;
      r.status = status;
      r.body = body;
      r.headers = headers;
      return r;
    };
  }
  // A cache written as if fetched at `fetched_at`.
  void seed_cache(std::uint64_t fetched_at, std::optional<std::string> etag, const std::string& document_text) {
    // Signed with the key that keys_ installs, so the cache verifies when it is read and only its
    // age and tag vary.
    ASSERT_TRUE(write_cache_file(dir() / "signed.json", Cache{fetched_at, std::move(etag), envelope(key_, document_text)}));
  }
  std::string log_text() const { return log_->tail(); }
  // The answer when nothing has been seen: an official event is tagged important, any other kind
  // used here is new.
  std::string items_both_new() const {
    return R"([{"id":"o1","date":"2026-01-03","source":"Harborlog","title":"标题","summary":"摘要 2.10","tag":"important"},)"
           R"({"id":"s1","date":"2026-01-02","source":"Harborlog","title":"标题","summary":"摘要 2.10","tag":"new"}])";
  }

  // The order of these members matters: keys_ reads key_, and network_ reads server_. They are
  // destroyed in reverse, so the runtime ends before the server and the temporary folder go.
  TestSigningKey key_ = TestSigningKey::generate();
  ScopedBulletinKeys keys_;
  ridod::testing::TempDir temp_;
  ridod::testing::TestHttpsServer server_;
  http::ScopedNetworkOverrides network_;
  async::Runtime runtime_;
  log::LogSink* log_ = nullptr;
};

TEST_F(BulletinTest, OnlyTheOneSourceAndAddressAreRead) {
  const std::string address = bulletin_source_address();
  EXPECT_EQ(address, "https://map.ridod.example/data/pc-status/pc-status.json");
  // Each of the three is wrong in one detail only: a small s in the source, http for https, and a
  // trailing question mark.
  EXPECT_EQ(read(t0, "trellanstatus"), "null");
  EXPECT_EQ(read(t0, "trellanStatus", "http://map.ridod.example/data/pc-status/pc-status.json"), "null");
  EXPECT_EQ(read(t0, "trellanStatus", address + "?"), "null");
  // Refused before any connection is made, not after a failed request.
  EXPECT_EQ(server_.request_count(), 0u);
  const std::string log = log_text();
  std::size_t count = 0;
  for (auto at = log.find("bulletin: sourceRejected"); at != std::string::npos;
       at = log.find("bulletin: sourceRejected", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
}

TEST_F(BulletinTest, ANewDocumentIsAcceptedThenServedFreshThenRevalidated) {
  // The second reply has no body, so the items answered after it can only come from the cache.
  server_.handle_sequence(path, {reply(200, envelope(key_, doc()), {{"ETag", "\"e1\""}}), reply(304, "")});
  EXPECT_EQ(read(t0), items_both_new());
  EXPECT_TRUE(has_line(log_text(), "bulletin: network"));
  const auto stored = read_cache_file(dir() / "signed.json");
  ASSERT_TRUE(stored);
  // The stored time is the one passed to read, which is what the ages below are measured from.
  EXPECT_EQ(stored->fetched_at, t0);
  EXPECT_EQ(stored->etag, "\"e1\"");
  EXPECT_EQ(server_.requests().at(0).header("Accept"), "application/json");
  EXPECT_FALSE(server_.requests().at(0).header("If-None-Match"));
  EXPECT_FALSE(server_.requests().at(0).header("User-Agent"));

  // 5 h 59 min later: no request.
  EXPECT_EQ(read(t0 + 21599), items_both_new());
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(has_line(log_text(), "bulletin: fresh"));

  // At exactly 6 hours: a conditional request; the 304 renews the cache.
  EXPECT_EQ(read(t0 + 21600), items_both_new());
  // An ASSERT, because the next line takes the second request by index.
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(server_.requests().at(1).header("If-None-Match"), "\"e1\"");
  EXPECT_TRUE(has_line(log_text(), "bulletin: notModified"));
  EXPECT_EQ(read_cache_file(dir() / "signed.json")->fetched_at, t0 + 21600);
}

TEST_F(BulletinTest, OldCachesAndFailures) {
  // Ten days old with a tag: a 304 still renews it.
  seed_cache(t0 - 864000, "\"old\"", doc());
  server_.handle(path, reply(304, ""));
  EXPECT_EQ(read(t0), items_both_new());
  EXPECT_EQ(server_.requests().at(0).header("If-None-Match"), "\"old\"");
  // Ten seconds later the cache is fresh, so the 304 must have renewed it; without that, a second
  // request would be counted.
  EXPECT_EQ(read(t0 + 10), items_both_new());
  EXPECT_EQ(server_.request_count(), 1u);

  // Ten days old and the site broken: unavailable.
  seed_cache(t0 - 864000, "\"old\"", doc());
  server_.handle(path, [](const ServedRequest&) {
    Reply r;
    r.body = "0123456789";
    // The connection ends after 2 of 10 bytes, so the transfer itself fails and there is no answer
    // to judge.
    r.cut_after = 2;
    return r;
  });
  // Cleared before each read, so that a line left by an earlier one cannot satisfy the checks.
  log::clear_log_tail(*log_);
  EXPECT_EQ(read(t0), "null");
  // This line is logged after a good fetch as well, so the null answer and the unavailable line
  // are what tell the two apart.
  EXPECT_TRUE(has_line(log_text(), "bulletin: network"));
  EXPECT_TRUE(has_line(log_text(), "bulletin: unavailable"));

  // Three days old and a 500: the cache stands in.
  seed_cache(t0 - 3 * 86400, std::nullopt, doc());
  server_.handle(path, reply(500, ""));
  log::clear_log_tail(*log_);
  EXPECT_EQ(read(t0), items_both_new());
  EXPECT_TRUE(has_line(log_text(), "bulletin: http"));
  EXPECT_TRUE(has_line(log_text(), "bulletin: offlineCache"));
  EXPECT_FALSE(server_.requests().back().header("If-None-Match"));

  // A redirect is not followed.
  server_.handle(path, reply(302, "", {{"Location", "https://map.ridod.example/elsewhere"}}));
  log::clear_log_tail(*log_);
  // The three day old cache from above answers here too: a redirect is treated like any other bad
  // status.
  EXPECT_EQ(read(t0), items_both_new());
  EXPECT_TRUE(has_line(log_text(), "bulletin: http"));

  // A 304 without a cache that verifies.
  std::filesystem::remove(dir() / "signed.json");
  // Says that the cached copy still holds, but there is none, so nothing can be answered.
  server_.handle(path, reply(304, ""));
  log::clear_log_tail(*log_);
  EXPECT_EQ(read(t0), "null");
  EXPECT_TRUE(has_line(log_text(), "bulletin: cacheMissing"));
}

TEST_F(BulletinTest, AnOlderDocumentDoesNotReplaceANewerOne) {
  // A day old is past the six hours, so the read does ask the server. The document offered below
  // was checked one second before this one.
  seed_cache(t0 - 86400, std::nullopt, doc("2026-03-01T00:00:01Z"));
  const std::string old_envelope = read_cache_file(dir() / "signed.json")->envelope;
  const std::string older = document(event("x9", "2026-01-09"), "2026-03-01T00:00:00Z");
  server_.handle(path, reply(200, envelope(key_, older)));
  EXPECT_EQ(read(t0), items_both_new());
  EXPECT_TRUE(has_line(log_text(), "bulletin: rollback"));
  const auto kept = read_cache_file(dir() / "signed.json");
  EXPECT_EQ(kept->envelope, old_envelope);
  // The fetch time moves on even though the document was turned down, so the cache is fresh again
  // and the site is not asked on each read.
  EXPECT_EQ(kept->fetched_at, t0);

  // A cached check time two days ahead of now no longer blocks it.
  const std::uint64_t now = 1772323200;  // 2026-03-01T00:00:00Z
  // The cached check time is two days ahead of now and the one offered is a day earlier than it.
  // By the rule above that would be a rollback, yet it is accepted.
  seed_cache(now - 86400, std::nullopt, doc("2026-03-03T00:00:00Z"));
  const std::string behind = document(event("x9", "2026-01-09"), "2026-03-02T00:00:00Z");
  server_.handle(path, reply(200, envelope(key_, behind)));
  const std::string answer = read(now);
  EXPECT_NE(answer.find("\"x9\""), std::string::npos) << answer;
  // The envelope is signed a second time here, so the comparison relies on equal text giving an
  // equal signature.
  EXPECT_EQ(read_cache_file(dir() / "signed.json")->envelope, envelope(key_, behind));
}

TEST_F(BulletinTest, BodyCapsTagsAndBadDocuments) {
  struct Case {
    ridod::testing::Handler handler;
    std::string word;
  };
  Reply announced;
  announced.body = std::string(10, ' ');
  announced.headers.emplace_back("Content-Length", "262145");
  // Stops the server from adding the true length, so the header claims 262145 bytes while 10 are
  // sent. The claim alone is enough for tooLarge.
  announced.content_length = false;
  announced.cut_after = 10;
  // 262144 spaces are exactly at the cap, so they pass the size check and fail as an envelope; one
  // more is tooLarge.
  const std::vector<Case> cases = {
      {reply(200, std::string(262144, ' ')), "bulletin: envelope"},
      {reply(200, std::string(262145, ' ')), "bulletin: tooLarge"},
      {[announced](const ServedRequest&) { return announced; }, "bulletin: tooLarge"},
      {reply(200, envelope(key_, doc()) + "x"), "bulletin: envelope"},
      {reply(200, envelope(TestSigningKey::generate(), doc())), "bulletin: signature"},
  };
  for (const auto& c : cases) {
    server_.handle(path, c.handler);
    log::clear_log_tail(*log_);
    EXPECT_EQ(read(t0), "null") << c.word;
    EXPECT_TRUE(has_line(log_text(), c.word)) << c.word << "\n" << log_text();
    // A refused body must leave no file behind. It also means that the next case starts without a
    // cache that could answer for it.
    EXPECT_FALSE(std::filesystem::exists(dir() / "signed.json"));
  }

  // A tag with a byte above 0x7E is not kept.
  server_.handle(path, reply(200, envelope(key_, doc()), {{"ETag", "\"caf\xc3\xa9\""}}));
  EXPECT_EQ(read(t0), items_both_new());
  // The document is accepted all the same; only the tag is left out of the cache.
  EXPECT_FALSE(read_cache_file(dir() / "signed.json")->etag);
  // 30000 seconds is past the 21600 of a fresh cache, so a request is made, and it has no tag to
  // send.
  EXPECT_EQ(read(t0 + 30000), items_both_new());
  EXPECT_FALSE(server_.requests().back().header("If-None-Match"));

  // A verified document without events answers null.
  server_.handle(path, reply(200, envelope(key_, document(event("BAD", "2026-01-01")))));
  // The id in capitals is dropped, which leaves no entries. The check time equals the cached one
  // and that is no rollback, or the old items would have been answered.
  EXPECT_EQ(read(t0 + 90000), "null");
}

TEST_F(BulletinTest, SeenIdsLoseTheirNewTagButNotImportance) {
  seed_cache(t0, std::nullopt, doc());
  // zz is in no cached event, so it is not written to seen.json.
  seen({"o1", "s1", "zz"}, t0 + 1);
  const auto stored = read_seen_file(dir() / "seen.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ids, (std::vector<std::string>{"o1", "s1"}));
  // s1 now has no tag member at all, while o1 stays important although it was seen too.
  EXPECT_EQ(read(t0 + 2),
            R"([{"id":"o1","date":"2026-01-03","source":"Harborlog","title":"标题","summary":"摘要 2.10","tag":"important"},)"
            R"({"id":"s1","date":"2026-01-02","source":"Harborlog","title":"标题","summary":"摘要 2.10"}])");

  // Only the first ten ids of a call count.
  std::filesystem::remove(dir() / "seen.json");
  // Ten copies of o1 use up the ten places, so s1 in places eleven and twelve is ignored. The
  // copies are stored as a single id.
  std::vector<std::string> twelve(10, "o1");
  twelve.push_back("s1");
  twelve.push_back("s1");
  seen(twelve, t0 + 3);
  EXPECT_EQ(read_seen_file(dir() / "seen.json")->ids, (std::vector<std::string>{"o1"}));

  // The newest 2048 remain.
  Seen full;
  // The file is full at 2048, so adding s1 and o1 pushes out old0 and old1 and leaves old2 in
  // front. New ids go to the end.
  for (int i = 0; i < 2048; ++i) full.ids.push_back("old" + std::to_string(i));
  ASSERT_TRUE(write_seen_file(dir() / "seen.json", full));
  seen({"s1", "o1"}, t0 + 4);
  const auto trimmed = read_seen_file(dir() / "seen.json")->ids;
  ASSERT_EQ(trimmed.size(), 2048u);
  EXPECT_EQ(trimmed.front(), "old2");
  EXPECT_EQ(trimmed.back(), "o1");

  // A cache older than seven days: nothing is written.
  std::filesystem::remove(dir() / "seen.json");
  // 604801 is seven days and one second after the cache was fetched.
  seen({"s1"}, t0 + 604801);
  EXPECT_FALSE(std::filesystem::exists(dir() / "seen.json"));
  // Marking ids as seen works from the cache alone and never asks the server.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(BulletinTest, UnusableCacheFilesCountAsAbsent) {
  seed_cache(t0, std::nullopt, doc());
  const std::string good = read_bytes(dir() / "signed.json");
  // Swaps the closing brace for one more member. All the rest is still valid, so the unknown
  // member alone makes the file unusable.
  write_bytes(dir() / "signed.json", good.substr(0, good.size() - 1) + R"(,"extra":1})");
  EXPECT_FALSE(read_cache_file(dir() / "signed.json"));
  // The tag is optional, and reading the file does not verify the envelope: "e" is enough here.
  write_bytes(dir() / "signed.json", R"({"fetchedAt":1,"envelope":"e"})");
  EXPECT_TRUE(read_cache_file(dir() / "signed.json"));
  write_bytes(dir() / "signed.json", R"({"fetchedAt":1,"envelope":"e","pad":")" + std::string(528384, 'x') + "\"}");
  EXPECT_FALSE(read_cache_file(dir() / "signed.json"));
  write_bytes(dir() / "seen.json", R"({"other":1})");
  EXPECT_FALSE(read_seen_file(dir() / "seen.json"));
  // Unlike signed.json, this file may hold unknown members as long as ids is there.
  write_bytes(dir() / "seen.json", R"({"ids":["a"],"other":1})");
  EXPECT_TRUE(read_seen_file(dir() / "seen.json"));
}

}  // namespace
}  // namespace ridod::bulletin
