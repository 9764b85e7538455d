// The hub commands against a local download service and a cache folder in
// a temporary directory.
#include "commands/hub/hub.hpp"

#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "core/log/log_sink.hpp"
#include "platform/system.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"

namespace ridod::hub {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::Reply;
using ridod::testing::ServedRequest;
using ridod::testing::write_bytes;

using ridod::testing::fresh_log;

// The envelope check passes with members it does not ask about, here a title, a null and an extra
// field inside game.
const std::string good_doc = R"({"schema_version":1,"title":"中文","game":{"key":"pbz","z":[1,2]},"a":null})";
// Also a valid envelope, but with different content, so an answer or a cache file shows which of
// the two documents it came from.
const std::string newer_doc = R"({"game":{"key":"pbz"},"schema_version":1,"rev":2})";

// The page receives the document as a JSON value (keys in the value's
// order), not as the served bytes.
std::string as_value_text(const std::string& document) { return json::to_text(*json::from_text<json::Value>(document)); }

// Googletest builds a new fixture for each test, so each one starts with an empty cache folder, no
// handlers and a request count of zero.
class HubTest : public ::testing::Test {
protected:
  HubTest() : server_({"download.ridod.example"}), network_(server_.overrides()), runtime_(async::Runtime::Options{1, 2}) {
    log_ = &fresh_log();
  }

  // The page's answer as compact text.
  Result<std::string, std::string> load(std::string hub = "pbz") {
    // Blocks the test thread until the load has finished, so a test can look at the cache files,
    // the log and the server's requests as soon as this returns.
    auto loaded = *async::block_on(runtime_, hub_load_in(std::move(hub), cache()));
    if (!loaded) return fail(std::move(loaded).error());
    return json::to_text(hub_load_value(std::move(*loaded)));
  }
  // The answer has two layers: an unknown hub is an error, while a picture that is refused or
  // cannot be fetched is a success holding nullopt. Tests must check both before reading the text.
  Result<std::optional<std::string>, std::string> asset(std::string path, std::string hub = "pbz") {
    return *async::block_on(runtime_, hub_asset_in(std::move(hub), std::move(path), cache()));
  }
  // The pbz folder is passed even when a test asks for another hub name, so a refusal of that name
  // does not come from a different folder.
  std::filesystem::path cache() const { return dir_ / "cache" / "hubs" / "pbz"; }
  static ridod::testing::Handler reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Captures by value, because the server calls the handler long after the arguments of reply()
    // are gone. The same handler can answer any number of requests.
    return [=](const ServedRequest&) {
      Reply r;
      r.status = status;
      r.body = body;
      r.headers = headers;
      return r;
    };
  }
  std::string log_text() const { return log_->tail(); }

  // The order of these members matters. network_ is built from server_.overrides(), so server_
  // must come first, and destruction runs in reverse: the runtime goes before the overrides, the
  // server and the folder that its tasks use.
  ridod::testing::TempDir dir_;
  ridod::testing::TestHttpsServer server_;
  http::ScopedNetworkOverrides network_;
  async::Runtime runtime_;
  // Not owned: it points at the sink that fresh_log() returns, and is set in the constructor body.
  log::LogSink* log_ = nullptr;
};

TEST(HubEnvelope, OnlySchemaOneOfPbzPasses) {
  EXPECT_TRUE(check_hub_envelope(good_doc));
  // The version must be the integer 1, so 1.0 and "1" are both refused, and the key is compared
  // with its case. Text that does not parse is told apart from a wrong envelope. The last document
  // would pass but for its length: the padding alone is 262144 characters, and the rest takes it
  // over the limit.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"schema_version":2,"game":{"key":"pbz"}})", "invalid hub envelope"},
      {R"({"schema_version":1.0,"game":{"key":"pbz"}})", "invalid hub envelope"},
      {R"({"schema_version":"1","game":{"key":"pbz"}})", "invalid hub envelope"},
      {R"({"schema_version":1,"game":{"key":"PBZ"}})", "invalid hub envelope"},
      {R"({"schema_version":1,"game":"pbz"})", "invalid hub envelope"},
      {R"([1])", "invalid hub envelope"},
      {R"({"schema_version":1,)", "invalid json"},
      {R"({"schema_version":1,"game":{"key":"pbz"},"pad":")" + std::string(262144, 'x') + "\"}", "json too large"},
  };
  for (const auto& [doc, text] : refused) {
    auto checked = check_hub_envelope(doc);
    // Only the first 60 characters are printed, since the padded document would otherwise fill the
    // test output.
    ASSERT_FALSE(checked) << doc.substr(0, 60);
    EXPECT_EQ(checked.error(), text) << doc.substr(0, 60);
  }
}

TEST(HubAssetPaths, AcceptedAndRefused) {
  EXPECT_EQ(hub_asset_media_type("assets/a.png"), "image/png");
  EXPECT_EQ(hub_asset_media_type("assets/A-1_b.webp"), "image/webp");
  // An empty stem is accepted; what counts is a known extension after the dot.
  EXPECT_EQ(hub_asset_media_type("assets/.png"), "image/png");
  EXPECT_EQ(hub_asset_media_type("assets/p.jpg"), "image/jpeg");
  EXPECT_EQ(hub_asset_media_type("assets/p.jpeg"), "image/jpeg");
  // Refused in turn: a subfolder, two dots in a row, an upper-case extension (upper case in the
  // stem is fine, as above), an unlisted type, no file name, another folder, a space, a name with
  // no dot, and a leading slash.
  for (const char* path : {"assets/sub/a.png", "assets/a..png", "assets/a.PNG", "assets/a.gif", "assets/", "images/a.png",
                           "assets/a png.png", "assets/png", "/assets/a.png"}) {
    EXPECT_FALSE(hub_asset_media_type(path)) << path;
  }
}

TEST_F(HubTest, AFreshDocumentIsCachedWithItsTagAndRevalidated) {
  // One reply for each of the three loads below, in this order: a tagged document, an answer that
  // it has not changed, and a new document without a tag.
  server_.handle_sequence("/hubs/pbz/hub.json",
                          {reply(200, good_doc, {{"ETag", "\"v1\""}}), reply(304, ""), reply(200, newer_doc)});
  auto first = load();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, R"({"data":)" + as_value_text(good_doc) + R"(,"from":"network"})");
  // The cache keeps the bytes as served, although the page gets the document written out again
  // from its parsed value.
  EXPECT_EQ(read_bytes(cache() / "hub.json"), good_doc);
  EXPECT_EQ(read_bytes(cache() / "hub.etag"), "\"v1\"");

  auto second = load();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, R"({"data":)" + as_value_text(good_doc) + R"(,"from":"notModified"})");

  // A document without a tag leaves none behind.
  auto third = load();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, R"({"data":)" + as_value_text(newer_doc) + R"(,"from":"network"})");
  // Were the old tag kept beside the new document, a later 304 for that tag would confirm a
  // document it does not belong to.
  EXPECT_FALSE(std::filesystem::exists(cache() / "hub.etag"));

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  // With nothing cached the first request is unconditional; the second carries the tag saved by
  // the first, quotes included.
  EXPECT_FALSE(seen[0].header("If-None-Match"));
  EXPECT_EQ(seen[1].header("If-None-Match"), "\"v1\"");
  EXPECT_FALSE(seen[0].header("User-Agent"));
  const std::string log = log_text();
  EXPECT_NE(log.find("hub pbz: 200"), std::string::npos);
  EXPECT_NE(log.find("hub pbz: 304"), std::string::npos);
}

TEST_F(HubTest, FailuresFallBackToTheCache) {
  write_bytes(cache() / "hub.json", good_doc);
  struct Case {
    ridod::testing::Handler handler;
    std::string reason;
  };
  // Each reason is the text expected in the log. A redirect is not followed but counts as a
  // failure with its own status. The 262145 spaces are turned down for their size before any
  // parsing, hence "invalid body" and not "invalid json". The last reply breaks off after 3 bytes
  // of a document that would be valid if whole.
  const std::vector<Case> cases = {
      {reply(503, "busy"), "http 503"},
      {reply(301, "", {{"Location", "https://download.ridod.example/elsewhere"}}), "http 301"},
      {reply(200, std::string(262145, ' ')), "invalid body"},
      {reply(200, R"({"schema_version":2,"game":{"key":"pbz"}})"), "invalid json"},
      {[](const ServedRequest&) {
         Reply r;
         r.body = good_doc;
         r.cut_after = 3;
         return r;
       },
       "invalid body"},
  };
  for (const auto& c : cases) {
    server_.handle("/hubs/pbz/hub.json", c.handler);
    // Two cases share the reason "invalid body", so without clearing, the line logged by the
    // earlier one would satisfy the check for the later one.
    log::clear_log_tail(*log_);
    auto answer = load();
    ASSERT_TRUE(answer) << c.reason << ": " << answer.error();
    EXPECT_EQ(*answer, R"({"data":)" + as_value_text(good_doc) + R"(,"from":"cache"})") << c.reason;
    EXPECT_NE(log_text().find("hub pbz: cache(" + c.reason + ")"), std::string::npos) << c.reason << log_text();
    // The failed reply must not have replaced the good copy, which the next round relies on as
    // well.
    EXPECT_EQ(read_bytes(cache() / "hub.json"), good_doc);
  }

  // With no copy to fall back on, the same kind of failure becomes an error. The page gets one
  // general text; the cause goes to the log only.
  std::filesystem::remove(cache() / "hub.json");
  server_.handle("/hubs/pbz/hub.json", reply(500, ""));
  auto none = load();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "hub unavailable");
  EXPECT_NE(log_text().find("hub pbz: none(http 500)"), std::string::npos);
}

TEST_F(HubTest, A304WithoutAValidCacheIsAskedAgainUnconditionally) {
  // The cached document belongs to another key, so it cannot be shown, and its tag must not be
  // sent: a 304 would then confirm something unusable.
  write_bytes(cache() / "hub.json", R"({"schema_version":1,"game":{"key":"other"}})");
  write_bytes(cache() / "hub.etag", "\"old\"");
  server_.handle("/hubs/pbz/hub.json", reply(304, ""));
  auto answer = load();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "hub unavailable");
  // The server answers 304 even to an unconditional request. The load asks once more and then
  // gives up, so the count is 2 and there is no endless retry.
  EXPECT_EQ(server_.request_count(), 2u);
  for (const auto& r : server_.requests()) EXPECT_FALSE(r.header("If-None-Match"));
  EXPECT_FALSE(std::filesystem::exists(cache() / "hub.etag"));
  EXPECT_NE(log_text().find("hub pbz: none(304 without cache)"), std::string::npos);
}

// A tag that cannot be deleted (here a folder of that name holding a
// file) leaves the cached document as it was: the page gets the fresh
// document, but the cache never pairs whatever stands there with it.
TEST_F(HubTest, ATagThatCannotBeDeletedLeavesTheCachedDocumentAsItIs) {
  write_bytes(cache() / "hub.json", good_doc);
  // The file inside is what makes the deletion fail, since a plain remove would succeed on an
  // empty folder.
  write_bytes(cache() / "hub.etag" / "held", "x");
  server_.handle_sequence("/hubs/pbz/hub.json", {reply(200, newer_doc, {{"ETag", "\"v2\""}})});
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, R"({"data":)" + as_value_text(newer_doc) + R"(,"from":"network"})");
  // The old document still stands, so the tag has to be gone before a new document may take its
  // place.
  EXPECT_EQ(read_bytes(cache() / "hub.json"), good_doc);
  EXPECT_TRUE(std::filesystem::is_directory(cache() / "hub.etag"));
  EXPECT_EQ(read_bytes(cache() / "hub.etag" / "held"), "x");
}

TEST_F(HubTest, ATagWithALineBreakIsNotSent) {
  write_bytes(cache() / "hub.json", good_doc);
  // The cached document is valid, so the line break is the only reason to hold the tag back.
  // Inside a header it would end the line early.
  write_bytes(cache() / "hub.etag", "\"a\nb\"");
  server_.handle("/hubs/pbz/hub.json", reply(200, good_doc));
  ASSERT_TRUE(load());
  EXPECT_FALSE(server_.requests().at(0).header("If-None-Match"));
}

TEST_F(HubTest, UnknownHubsAreRejected) {
  for (const char* hub : {"PBZ", "gta6", ""}) {
    auto loaded = load(hub);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "unknown hub");
    // The path is one that pbz accepts, so the error can only come from the hub name. The count
    // below shows that the name is checked before any request is made.
    auto pictured = asset("assets/a.png", hub);
    ASSERT_FALSE(pictured);
    EXPECT_EQ(pictured.error(), "unknown hub");
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HubTest, AssetsAreFetchedOnceAndServedAsDataAddresses) {
  // The length is given because the literal holds a zero byte, at which a string built from the
  // bare pointer would end.
  const std::string picture("\x89PNG\r\n\x1a\n\0\1", 10);
  server_.handle("/hubs/pbz/assets/a.png", reply(200, picture, {{"Content-Type", "image/jpeg"}}));
  auto first = asset("assets/a.png");
  ASSERT_TRUE(first && *first);
  // The type follows the path's extension, not the image/jpeg the server sent. The 10 bytes make
  // three full groups of three and one byte over, hence the two padding signs.
  EXPECT_EQ(**first, "data:image/png;base64,iVBORw0KGgoAAQ==");
  EXPECT_EQ(read_bytes(cache() / "assets" / "a.png"), picture);
  auto second = asset("assets/a.png");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, **first);
  // Still one request: the second answer came from the cached file.
  EXPECT_EQ(server_.request_count(), 1u);

  // An empty cached file counts as absent.
  write_bytes(cache() / "assets" / "e.webp", "");
  server_.handle("/hubs/pbz/assets/e.webp", reply(200, "abc", {{"Content-Type", "image/webp"}}));
  EXPECT_EQ(asset("assets/e.webp").value(), "data:image/webp;base64,YWJj");

  // Refusals resolve with nothing.
  server_.handle("/hubs/pbz/assets/t.png", reply(200, "abc", {{"Content-Type", "text/plain"}}));
  server_.handle("/hubs/pbz/assets/m.png", reply(200, "abc"));
  server_.handle("/hubs/pbz/assets/z.png", reply(200, "", {{"Content-Type", "image/png"}}));
  server_.handle("/hubs/pbz/assets/s.png", reply(404, "", {{"Content-Type", "image/png"}}));
  // After the four served above come a path the server has no handler for and two that the path
  // check refuses. None may leave a file, or a later call could serve it from the cache.
  for (const char* path : {"assets/t.png", "assets/m.png", "assets/z.png", "assets/s.png", "assets/missing.png",
                           "assets/a.gif", "images/a.png"}) {
    auto got = asset(path);
    ASSERT_TRUE(got) << path;
    EXPECT_FALSE(*got) << path;
    EXPECT_FALSE(std::filesystem::exists(cache() / path)) << path;
  }
}

TEST_F(HubTest, HubFilesAreWrittenWholeOrNotAtAll) {
  // A bare name has no parent folder to write in and is refused. Below, a file standing where a
  // folder is needed also fails the write, while missing folders are created.
  EXPECT_FALSE(write_hub_file_atomically("plain-name", "x"));
  write_bytes(dir_ / "blocker", "file");
  EXPECT_FALSE(write_hub_file_atomically(dir_ / "blocker" / "hub.json", "x"));
  ASSERT_TRUE(write_hub_file_atomically(dir_ / "deep" / "er" / "hub.json", "one"));
  ASSERT_TRUE(write_hub_file_atomically(dir_ / "deep" / "er" / "hub.json", "two"));
  EXPECT_EQ(read_bytes(dir_ / "deep" / "er" / "hub.json"), "two");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / "deep" / "er")) ++entries;
  // Just hub.json remains after two writes, so no temporary file is left beside it.
  EXPECT_EQ(entries, 1u);
}

// The cache's temporary names are no way to another file: a link planted
// at any of them is not written through.
TEST_F(HubTest, AHubFileIsNeverWrittenThroughALinkBesideIt) {
  const auto folder = dir_ / "cache";
  std::filesystem::create_directories(folder);
  const auto victim = dir_ / "victim.txt";
  write_bytes(victim, "the player's own file");
  // Covers a temporary name made by replacing the extension of hub.json and one made by adding to
  // it; the loop adds names built from this process's id and a counter from 0 to 63.
  std::vector<std::string> names = {"hub.durable-tmp", "hub.json.durable-tmp"};
  for (int counter = 0; counter < 64; ++counter) {
    names.push_back("tmp-" + std::to_string(platform::current_process_id()) + "-" + std::to_string(counter));
  }
  for (const auto& name : names) std::filesystem::create_symlink(victim, folder / name);
  (void)write_hub_file_atomically(folder / "hub.json", "fresh hub");
  (void)write_hub_file_atomically(folder / "hub.etag", "\"e\"");
  // The results of both writes are ignored, because a write may fail or succeed here; what counts
  // is that the file behind the links keeps its content.
  EXPECT_EQ(read_bytes(victim), "the player's own file");
}

}  // namespace
}  // namespace ridod::hub
