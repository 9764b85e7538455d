/*
 * Exercises the package cache from its parts up to a whole fetch: cache keys, entry records,
 * progress records, then fetches against a local HTTPS server, and last pruning and lookup on bare
 * folders. In the fetch tests a package goes from the server into the cache folder, under a key
 * made of address and version, and from there to the job's destination. The number of GET requests
 * tells a cache hit from a download. The fixture's handler and the progress callback share mutex_
 * with the test, so the test must not hold it while a fetch runs.
 */
#include "commands/pack_cache/pack_cache.hpp"

#include <cmath>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/async/spawn.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"

namespace ridod::pack_cache {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::ServedRequest;
namespace stdfs = std::filesystem;

TEST(PackCacheKey, KeysIgnoreQueryFragmentAndSignedPrefixButNotVersion) {
  const std::string plain = "https://cdn.example.test/packs/zh.zip";
  // The signed prefix is a segment of 32 hexadecimal digits, in either case, followed by one of 8.
  // It is dropped together with the query and the fragment, so an address that is signed anew
  // still finds the same entry.
  const std::string signed_address =
      "https://cdn.example.test/0123456789abcdef0123456789ABCDEF/deadbeef/packs/zh.zip?sig=secret#frag";
  EXPECT_EQ(normalize_pack_address(signed_address), plain);
  EXPECT_EQ(pack_cache_key(plain, std::nullopt), pack_cache_key(signed_address, std::nullopt));
  EXPECT_NE(pack_cache_key(plain, "1.0"), pack_cache_key(plain, "1.1"));
  struct Case {
    std::string url;
    std::string normalized;
  };
  const std::vector<Case> cases = {
      {"https://h/a/b?x", "https://h/a/b"},
      {"no-scheme/a?b", "no-scheme/a"},
      {"https://host-only", "https://host-only"},
      // Two segments only: nothing is dropped.
      {"https://h/0123456789abcdef0123456789abcdef/deadbeef", "https://h/0123456789abcdef0123456789abcdef/deadbeef"},
      // Not hexadecimal, or the wrong length: kept.
      {"https://h/0123456789abcdef0123456789abcdeg/deadbeef/f", "https://h/0123456789abcdef0123456789abcdeg/deadbeef/f"},
      {"https://h/0123456789abcdef0123456789abcdef/deadbee/f", "https://h/0123456789abcdef0123456789abcdef/deadbee/f"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_pack_address(c.url), c.normalized) << c.url;

  const std::string hash = fnv1a64_hex("https://h/a");
  EXPECT_EQ(hash.size(), 16u);
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(pack_cache_key("https://h/a", std::nullopt), hash + "-any");
  // Letters, digits, dots and hyphens stay; the space and the slash turn into underscores, so this
  // version cannot add a path segment to the file name.
  EXPECT_EQ(pack_cache_key("https://h/a", "v1.0 beta/2"), hash + "-v1.0_beta_2");
  // One underscore per character, not per byte: the two Chinese characters take six bytes in UTF-8
  // but give two underscores.
  EXPECT_EQ(pack_cache_key("https://h/a", "版本-1"), hash + "-__-1");
  EXPECT_EQ(pack_cache_key("https://h/a", std::string(45, 'x')), hash + "-" + std::string(40, 'x'));
}

TEST(PackMeta, RecordsReadAsObjectsOrArraysAndWriteCompact) {
  const PackMeta meta{"https://h/a.zip", std::nullopt, 12, "00000000000000ff"};
  EXPECT_EQ(write_pack_meta(meta), R"({"url":"https://h/a.zip","version":null,"size":12,"checksum":"00000000000000ff"})");
  EXPECT_EQ(read_pack_meta(write_pack_meta(meta)), meta);
  EXPECT_EQ(read_pack_meta(R"(["https://h/a.zip",null,12,"00000000000000ff"])"), meta);
  // In an object a missing version reads as none and an unknown key is ignored. The array form
  // goes by position (url, version, size, checksum), so it has to be complete.
  EXPECT_EQ(read_pack_meta(R"({"url":"https://h/a.zip","size":12,"checksum":"00000000000000ff","x":1})"), meta);
  EXPECT_FALSE(read_pack_meta(R"({"url":"https://h/a.zip","size":12})"));
  EXPECT_FALSE(read_pack_meta(R"(["https://h/a.zip",null,12])"));
}

TEST(StageProgress, RecordsKeepTheirKeyOrderAndNumberForms) {
  VoiceStageProgress plain{"downloading", 100.0, "下载中", 0, 0};
  EXPECT_EQ(write_stage_progress_text(plain),
            R"({"stage":"downloading","percentage":100.0,"message":"下载中","bytes_downloaded":0,"total_bytes":0})");
  // JSON has no NaN, so null stands in for it; the whole number 100.0 above keeps its decimal
  // point.
  plain.percentage = std::nan("");
  EXPECT_NE(write_stage_progress_text(plain).find(R"("percentage":null)"), std::string::npos);
  plain.percentage = 12.5;
  EXPECT_EQ(write_stage_progress_text(LocalizationStageProgress{plain, true}),
            R"({"stage":"downloading","percentage":12.5,"message":"下载中","bytes_downloaded":0,"total_bytes":0,"cached":true})");
}

// Serves one package at one address and builds fetches for it. Tests steer the server through
// served_, head_length_ and head_status_, which the handler reads at each request.
class PackFetchTest : public ::testing::Test {
protected:
  PackFetchTest() {
    content_ = std::string(300000, 'p');
    // Every seventh byte gets a letter that depends on its place: a at 0, h at 7, o at 14,
    // repeating after 7 x 26 = 182 bytes. In a uniform file, chunks written in the wrong place
    // would go unnoticed.
    for (std::size_t i = 0; i < content_.size(); i += 7) content_[i] = static_cast<char>('a' + i % 26);
    served_ = content_;
    serve_content();
  }
  void serve_content() {
    server_.handle("/packs/zh.zip", [this](const ServedRequest& r) {
      std::lock_guard lock(mutex_);
      Reply reply{200, {}, r.method == "HEAD" ? std::string() : served_};
      // A HEAD answer has no body but has to state the length that a GET would send. The server's
      // own Content-Length is turned off for it, since it would describe the empty body.
      if (r.method == "HEAD") {
        reply.content_length = false;
        reply.headers.emplace_back("Content-Length", head_length_ ? *head_length_ : std::to_string(served_.size()));
      }
      if (head_status_ && r.method == "HEAD") reply.status = *head_status_;
      return reply;
    });
  }
  PackFetch fetch(std::optional<std::string> sha256 = std::nullopt) {
    PackFetch f;
    f.runtime = &runtime_;
    f.cache_folder = dir_ / "cache" / "packs";
    // The signature in the query is there to show that it reaches neither the key nor the record:
    // entry() builds the same key from the address without it.
    f.url = "https://dl.example.test/packs/zh.zip?X-Signature=secret-token";
    f.destination = dir_ / "game" / "zh.zip";
    f.game_key = "lostark";
    f.version = "1.2";
    f.sha256 = std::move(sha256);
    f.resend_delay = 10ms;
    f.emit = [this](const std::string& event, json::Value payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(event, std::move(payload));
    };
    return f;
  }
  Result<void, std::string> run(PackFetch f) {
    auto done = async::block_on(runtime_, fetch_localization_pack(std::move(f)));
    EXPECT_TRUE(done);
    return done ? std::move(*done) : Result<void, std::string>(fail(std::string("task failed")));
  }
  std::size_t gets() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == "GET";
    return n;
  }
  stdfs::path entry(const char* suffix) const {
    return dir_ / "cache" / "packs" /
           (pack_cache_key("https://dl.example.test/packs/zh.zip", std::string_view("1.2")) + suffix);
  }

  testing::TestHttpsServer server_;
  http::ScopedNetworkOverrides overrides_{server_.overrides()};
  testing::TempDir dir_;
  async::Runtime runtime_{async::Runtime::Options{2, 4}};
  std::mutex mutex_;
  std::string content_;
  std::string served_;
  std::optional<std::string> head_length_;
  std::optional<int> head_status_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

TEST_F(PackFetchTest, AMissDownloadsKeepsARedactedRecordAndAHitCopiesWithoutDownloading) {
  {
    std::lock_guard lock(mutex_);
    served_ = content_;
  }
  ASSERT_TRUE(run(fetch(crypto::sha256_hex(content_))));
  EXPECT_EQ(testing::read_bytes(dir_ / "game" / "zh.zip"), content_);
  EXPECT_EQ(testing::read_bytes(entry(".bin")), content_);
  const std::string record = testing::read_bytes(entry(".json"));
  EXPECT_EQ(record.find("secret-token"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("url":"https://dl.example.test/packs/zh.zip")"), std::string::npos) << record;
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.front().first, "lostark://progress");
  const auto& last = events_.back().second.as_object();
  EXPECT_EQ(last.find("bytes_downloaded")->as_unsigned(), content_.size());
  EXPECT_EQ(last.find("cached"), nullptr);
  EXPECT_EQ(gets(), 1u);

  events_.clear();
  // With the destination gone, the file found after the second run can only have come from the
  // cache.
  stdfs::remove(dir_ / "game" / "zh.zip");
  ASSERT_TRUE(run(fetch(crypto::sha256_hex(content_))));
  EXPECT_EQ(gets(), 1u) << "a hit downloads nothing";
  EXPECT_EQ(testing::read_bytes(dir_ / "game" / "zh.zip"), content_);
  ASSERT_EQ(events_.size(), 1u);
  const auto& hit = events_[0].second.as_object();
  EXPECT_TRUE(hit.find("cached")->as_bool());
  EXPECT_EQ(hit.find("message")->as_string(), "使用已下载的包");
}

TEST_F(PackFetchTest, RevalidationDecidesByTheServersLengthAndTheDeclaredDigest) {
  ASSERT_TRUE(run(fetch(crypto::sha256_hex(content_))));
  ASSERT_EQ(gets(), 1u);
  struct Case {
    const char* name;
    std::optional<std::string> head_length;
    std::optional<int> head_status;
    bool same_length_replacement;
    std::size_t extra_gets;
  };
  // A HEAD answer counts only if it succeeds and gives a plain non-zero number. Length 0, 12a and
  // status 500 therefore leave the cached entry in use; 12 differs from 300000 and forces a
  // download.
  const std::vector<Case> cases = {
      {"unchanged", std::nullopt, std::nullopt, false, 0},
      {"length zero", std::string("0"), std::nullopt, false, 0},
      {"not a number", std::string("12a"), std::nullopt, false, 0},
      {"HEAD failing", std::nullopt, 500, false, 0},
      {"changed length", std::string("12"), std::nullopt, false, 1},
      // The server kept the length but the manifest declares new bytes:
      // the cached copy fails the digest and is downloaded again, also
      // when the HEAD request fails.
      {"same-length replacement, HEAD failing", std::nullopt, 500, true, 1},
  };
  // The cases share one cache entry and run in this order. The one that changes the bytes comes
  // last, as it leaves the cache holding something other than content_.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = content_;
    {
      // The lock must end before run: the handler and emit take the same mutex, and holding it
      // there would block the fetch.
      std::lock_guard lock(mutex_);
      head_length_ = c.head_length;
      head_status_ = c.head_status;
      if (c.same_length_replacement) {
        expected = std::string(content_.size(), 'n');
        served_ = expected;
      }
    }
    const auto before = gets();
    ASSERT_TRUE(run(fetch(crypto::sha256_hex(expected))));
    EXPECT_EQ(gets() - before, c.extra_gets);
    EXPECT_EQ(testing::read_bytes(dir_ / "game" / "zh.zip"), expected);
    std::lock_guard lock(mutex_);
    served_ = content_;
    if (c.same_length_replacement) served_ = expected;
  }
}

TEST_F(PackFetchTest, AFreshDownloadWithTheWrongDigestIsRemovedAndFails) {
  // A well-formed digest that does not fit the content, so the download itself succeeds and the
  // check after it fails. The .part file goes too, leaving no wrong bytes for a later fetch to
  // build on.
  auto failed = run(fetch(std::string(64, 'a')));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), text_digest_mismatch);
  EXPECT_FALSE(stdfs::exists(entry(".part")));
  EXPECT_FALSE(stdfs::exists(entry(".bin")));
  EXPECT_FALSE(stdfs::exists(dir_ / "game" / "zh.zip"));
}

TEST_F(PackFetchTest, TwoFetchesOfOneKeyRunOneAfterTheOther) {
  server_.handle("/packs/zh.zip", [this](const ServedRequest& r) {
    Reply reply{200, {}, r.method == "HEAD" ? std::string() : content_};
    if (r.method == "HEAD") {
      reply.content_length = false;
      reply.headers.emplace_back("Content-Length", std::to_string(content_.size()));
    } else {
      // The GET pauses for 300 ms after 1000 bytes, which keeps the first fetch busy while the
      // second arrives at the same key.
      reply.stall_body = std::make_pair(std::uint64_t{1000}, std::chrono::milliseconds(300));
    }
    return reply;
  });
  auto first = fetch(crypto::sha256_hex(content_));
  auto second = fetch(crypto::sha256_hex(content_));
  second.destination = dir_ / "game2" / "zh.zip";
  auto a = async::spawn(runtime_, fetch_localization_pack(first));
  auto b = async::spawn(runtime_, fetch_localization_pack(second));
  auto ra = a.join_blocking();
  auto rb = b.join_blocking();
  ASSERT_TRUE(ra && *ra);
  ASSERT_TRUE(rb && *rb);
  EXPECT_EQ(gets(), 1u) << "the second fetch waited and found the first one's entry";
  EXPECT_EQ(testing::read_bytes(dir_ / "game" / "zh.zip"), content_);
  EXPECT_EQ(testing::read_bytes(dir_ / "game2" / "zh.zip"), content_);
}

TEST_F(PackFetchTest, ABadStatusIsAFailureWithItsReasonPhrase) {
  server_.handle("/packs/zh.zip", [](const ServedRequest&) { return Reply{404, {}, "no"}; });
  auto failed = run(fetch());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "下载失败，HTTP状态码: 404 Not Found");
  EXPECT_EQ(http_reason_phrase(299), "<unknown status code>");
}

TEST(PackCachePrune, TheCapRemovesTheOldestPackagesButNeverTheNewEntry) {
  testing::TempDir dir;
  const stdfs::path folder = dir / "packs";
  stdfs::create_directories(folder);
  const auto now = stdfs::file_time_type::clock::now();
  struct Made {
    std::string key;
    std::uintmax_t size;
    int age_minutes;
  };
  // Sparse files: the sizes are real to the listing, the disk holds nothing.
  const std::vector<Made> made = {{"old", 1ULL << 30, 30}, {"mid", 1ULL << 30, 20}, {"new", 1ULL << 30, 10},
                                  {"spared", 512ULL << 20, 40}};
  for (const auto& m : made) {
    const stdfs::path bin = folder / (m.key + ".bin");
    testing::write_bytes(bin, "");
    stdfs::resize_file(bin, m.size);
    // Set after the resize, because changing the size also changes the write time and would erase
    // the ages that decide the order.
    stdfs::last_write_time(bin, now - std::chrono::minutes(m.age_minutes));
    testing::write_bytes(folder / (m.key + ".json"), "{}");
  }
  testing::write_bytes(folder / "other.part", std::string(10, 'x'));
  // Without "old" 2.5 GiB are left, and without "mid" 1.5 GiB; the removal stops there, so "new"
  // stays. The key passed here is skipped although it is the oldest at 40 minutes.
  prune_pack_cache(folder, pack_cache_limit, "spared");
  // 3.5 GiB in all: "spared" is the oldest but stays; "old" and "mid" go.
  EXPECT_TRUE(stdfs::exists(folder / "spared.bin"));
  EXPECT_FALSE(stdfs::exists(folder / "old.bin"));
  EXPECT_FALSE(stdfs::exists(folder / "old.json"));
  EXPECT_FALSE(stdfs::exists(folder / "mid.bin"));
  EXPECT_TRUE(stdfs::exists(folder / "new.bin"));
  EXPECT_TRUE(stdfs::exists(folder / "other.part"));
}

TEST(PackCacheLookup, ADamagedEntryIsRemovedAndAnUnreadableRecordLeftAlone) {
  testing::TempDir dir;
  const stdfs::path folder = dir / "packs";
  testing::write_bytes(folder / "k.part", "package bytes");
  auto checksum = pack_file_checksum(folder / "k.part");
  ASSERT_TRUE(checksum);
  ASSERT_TRUE(commit_cached_pack(folder, "k", PackMeta{"https://h/a", std::nullopt, 13, *checksum}));
  ASSERT_TRUE(lookup_cached_pack(folder, "k"));
  // The length is still 13 bytes, so only the checksum can show the damage.
  testing::write_bytes(folder / "k.bin", "package BYTES");
  EXPECT_FALSE(lookup_cached_pack(folder, "k"));
  EXPECT_FALSE(stdfs::exists(folder / "k.bin"));
  EXPECT_FALSE(stdfs::exists(folder / "k.json"));
  // A record that cannot be read gives a miss too, but nothing is deleted: without it there is no
  // checksum by which to call the package damaged.
  testing::write_bytes(folder / "j.json", "not json");
  testing::write_bytes(folder / "j.bin", "x");
  EXPECT_FALSE(lookup_cached_pack(folder, "j"));
  EXPECT_TRUE(stdfs::exists(folder / "j.bin"));
}

}  // namespace
}  // namespace ridod::pack_cache
