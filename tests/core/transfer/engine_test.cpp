/*
 * Runs whole downloads against the local HTTPS server and judges them by the result, the files
 * left behind and the requests the server saw. Many tests first run against a broken handler,
 * which leaves a part file and a checkpoint, then swap the handler and run again. The Range header
 * of the recorded requests tells whether the second call continued or started over. The server's
 * record grows through a test, so the count is taken before the run in question.
 */
#include "core/transfer/engine.hpp"

#include <gtest/gtest.h>

#include "core/transfer/engine_fixture.hpp"

namespace ridod::transfer {
namespace {

using namespace std::chrono_literals;
using ridod::testing::read_bytes;
using ridod::testing::Reply;
using ridod::testing::ServedFile;
using ridod::testing::ServedRequest;
using ridod::testing::write_bytes;
namespace stdfs = std::filesystem;

TEST_F(EngineTest, FreshDownloadVerifiesAndMovesIntoPlace) {
  server_.handle("/file.bin", serve(content_));
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, paths_.target);
  expect_finished();
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Offsets, size and digest refer to the file's own bytes, so the server must not compress the
  // body.
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
  EXPECT_FALSE(seen[0].header("Range"));
  EXPECT_FALSE(seen[0].header("User-Agent"));
  // The number of reports in between depends on timing because of the throttle; just the first and
  // the last are fixed.
  ASSERT_GE(reports_.size(), 2u);
  EXPECT_EQ(reports_.front(), (std::pair<std::uint64_t, std::uint64_t>{0, content_->size()}));
  EXPECT_EQ(reports_.back(), (std::pair<std::uint64_t, std::uint64_t>{content_->size(), content_->size()}));
}

// Both requests belong to one call. The retry starts at the 123457 bytes already kept, and
// If-Range lets the server send the whole file instead if its tag has changed.
TEST_F(EngineTest, ResumesAfterACutWithRangeAndIfRange) {
  server_.handle_sequence("/file.bin", {cut_at(content_, 123457, "\"v1\""), serve(content_)});
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  expect_finished();
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Range"), "bytes=123457-");
  EXPECT_EQ(seen[1].header("If-Range"), "\"v1\"");
}

TEST_F(EngineTest, GivesUpAfterFourFailuresWithoutProgressThenALaterCallResumes) {
  // The first answer brings 1000 bytes. The three retries ask from 1000, where the handler cuts at
  // once, so they bring nothing and the call gives up after four requests.
  server_.handle("/file.bin", cut_at(content_, 1000, "\"v1\"", /*with_length=*/false));
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "下载中断了：响应在文件下完前结束");
  EXPECT_EQ(server_.request_count(), 4u);
  // A body that breaks off before its announced length is the client's error.
  server_.handle("/file.bin", cut_at(content_, 1000, "\"v1\""));
  auto broken = run();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("下载中断了：error reading a body", 0), 0u) << broken.error();
  // The client's error is passed on without the host name, so addresses do not end up in the text
  // shown.
  EXPECT_EQ(broken.error().find("dl.example.test"), std::string::npos);
  // The failed retries neither shortened nor dropped the part, which is what lets the next call
  // ask from 1000.
  EXPECT_EQ(stdfs::file_size(paths_.part), 1000u);
  EXPECT_TRUE(stdfs::exists(paths_.checkpoint));

  server_.handle("/file.bin", serve(content_));
  const auto before = server_.request_count();
  ASSERT_TRUE(run());
  expect_finished();
  const auto seen = requests_since(before);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Range"), "bytes=1000-");
}

TEST_F(EngineTest, ProgressEachTimeKeepsRetrying) {
  // Every answer breaks off, but each one further than before.
  std::vector<testing::Handler> steps;
  // Cuts at 10000, 50000 and so on up to 290000 make eight broken answers, and the whole file
  // makes nine requests. That is more than four, so an attempt that gains bytes must reset the
  // count of failures.
  for (std::uint64_t at = 10000; at < content_->size(); at += 40000) steps.push_back(cut_at(content_, at, "\"v1\""));
  steps.push_back(serve(content_));
  server_.handle_sequence("/file.bin", steps);
  ASSERT_TRUE(run());
  expect_finished();
  EXPECT_EQ(server_.request_count(), steps.size());
}

TEST_F(EngineTest, ChangedEntityTagOnAPartialAnswerRestartsFromZero) {
  server_.handle("/file.bin", cut_at(content_, 5000, "\"v1\""));
  options_.retry_delays = {10ms, 10ms, 10ms};
  ASSERT_FALSE(run());
  // The server now has another entity tag and answers ranges anyway.
  server_.handle("/file.bin", [this](const ServedRequest& request) {
    if (!request.header("Range")) return ServedFile{content_, "\"v2\"", std::nullopt}.serve(request);
    ServedRequest plain = request;
    // Drops If-Range and keeps Range, so the server answers with a partial body under the new tag.
    // The engine then has to notice the change from the tag in the answer.
    plain.headers.clear();
    plain.headers.emplace_back("Range", *request.header("Range"));
    return ServedFile{content_, "\"v2\"", std::nullopt}.serve(plain);
  });
  const auto before = server_.request_count();
  ASSERT_TRUE(run());
  expect_finished();
  const auto seen = requests_since(before);
  // The first request still asks for a range; its answer is rejected for the other tag and the
  // second asks for the whole file.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].header("Range"));
  EXPECT_FALSE(seen[1].header("Range"));
}

TEST_F(EngineTest, WholeFileAnswerToARangeRewritesFromZero) {
  server_.handle("/file.bin", cut_at(content_, 5000, "\"v1\""));
  ASSERT_FALSE(run());
  // Same tag, but the range is ignored. The body has to overwrite the 5000 kept bytes from the
  // start; appending it would give 305000 bytes.
  server_.handle("/file.bin", serve(content_, "\"v1\"", /*honour_range=*/false));
  const auto before = server_.request_count();
  ASSERT_TRUE(run());
  expect_finished();
  // One request is enough, because the whole-file answer is used and not asked for again.
  EXPECT_EQ(server_.request_count() - before, 1u);
}

TEST_F(EngineTest, ExpiredAddressKeepsThePartAndANewAddressContinuesIt) {
  for (int code : {403, 410}) {
    // Both answers fall into one call: the cut leaves 4321 bytes, and the retry meets the refusal,
    // which ends the call but keeps the part.
    server_.handle_sequence("/old", {cut_at(content_, 4321, "\"v1\""), status(code)});
    source_.url = "https://dl.example.test/old";
    auto expired = run();
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), "下载地址过期了");
    EXPECT_EQ(stdfs::file_size(paths_.part), 4321u);

    // Another host and path, yet the part is continued: version, size and digest are unchanged,
    // and they tie a part to its source, not the address.
    source_.url = "https://cdn.example.test/new";
    server_.handle("/new", serve(content_));
    const auto before = server_.request_count();
    ASSERT_TRUE(run());
    expect_finished();
    EXPECT_EQ(requests_since(before).at(0).header("Range"), "bytes=4321-");
    // Otherwise the next round would find a correct target and send no request.
    stdfs::remove(paths_.target);
  }
}

TEST_F(EngineTest, CompletePartFinishesThrough416WithoutABody) {
  stdfs::create_directories(folder());
  // Part and checkpoint are placed by hand as if a call had stopped after the last byte but before
  // the move. The range then starts at 300000, the end of the file, and the server can only answer
  // 416. The digest of the part decides whether it is complete.
  write_bytes(paths_.part, *content_);
  ASSERT_TRUE(write_resume_checkpoint(
      paths_, Metadata{source_.url, std::nullopt, "1.0", source_.size, source_.sha256, "\"v1\"", std::nullopt}));
  server_.handle("/file.bin", serve(content_));
  ASSERT_TRUE(run());
  expect_finished();
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Range"), "bytes=300000-");

  // A complete part with other bytes: 416, then a fresh download.
  stdfs::remove(paths_.target);
  std::string wrong = *content_;
  // One flipped bit keeps the length right, so only the digest can tell the part is wrong.
  wrong[5] ^= 1;
  write_bytes(paths_.part, wrong);
  ASSERT_TRUE(write_resume_checkpoint(
      paths_, Metadata{source_.url, std::nullopt, "1.0", source_.size, source_.sha256, "\"v1\"", std::nullopt}));
  ASSERT_TRUE(run());
  expect_finished();
  // One request from the first half, then the one answered with 416 and the fresh download.
  EXPECT_EQ(server_.request_count(), 3u);
}

// A wrong digest is not retried within the call, hence one request. Part and checkpoint are
// removed, since keeping them would let the next call continue from bytes known to be wrong.
TEST_F(EngineTest, DigestMismatchRemovesThePartialFiles) {
  server_.handle("/file.bin", serve(content_));
  source_.sha256 = std::string(64, 'b');
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "下载的文件校验不对，已经删了，请重新下载");
  EXPECT_FALSE(stdfs::exists(paths_.part));
  EXPECT_FALSE(stdfs::exists(paths_.checkpoint));
  EXPECT_FALSE(stdfs::exists(paths_.target));
  EXPECT_EQ(server_.request_count(), 1u);
}

// The target's content is checked before the network is used. Leftovers of earlier attempts are
// still cleared, and the caller gets one report of the full size.
TEST_F(EngineTest, ExistingCorrectTargetCostsNoRequest) {
  stdfs::create_directories(folder());
  write_bytes(paths_.target, *content_);
  write_bytes(paths_.part, "stale");
  write_bytes(paths_.checkpoint_tmp, "stale");
  ASSERT_TRUE(run());
  expect_finished();
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(reports_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{source_.size, source_.size}}));
}

TEST_F(EngineTest, StopsFollowTheControl) {
  // Already cancelled: nothing on disk.
  DownloadControl cancelled;
  cancelled.cancel();
  auto refused = run(cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "下载已取消");
  EXPECT_FALSE(stdfs::exists(folder()));

  // Paused while the body stalls: ends at once and keeps what arrived.
  server_.handle("/file.bin", [this](const ServedRequest& request) {
    Reply r = ServedFile{content_, "\"v1\"", std::nullopt}.serve(request);
    r.stall_body = std::pair(std::uint64_t{50000}, std::chrono::milliseconds(5000));
    return r;
  });
  DownloadControl control;
  // Read before the thread starts, so the thread waits for this run's request and not an earlier
  // one.
  const auto asked = server_.request_count();
  std::thread pauser([&] {
    while (server_.request_count() == asked) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(400ms);  // the body stalls after 50000 bytes for 5 s
    control.pause();
  });
  const auto start = std::chrono::steady_clock::now();
  auto paused = run(control);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  pauser.join();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), "下载已暂停");
  // Less than the 5 s stall, so the pause must have interrupted the read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(stdfs::file_size(paths_.part), 50000u);
  EXPECT_TRUE(stdfs::exists(paths_.checkpoint));

  // Paused during the pause between attempts.
  server_.handle("/file.bin", cut_at(content_, 60000, "\"v1\""));
  options_.retry_delays = {10s, 10s, 10s};
  DownloadControl second;
  const auto before_retry = server_.request_count();
  std::thread later([&] {
    while (server_.request_count() == before_retry) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(400ms);  // inside the 10 s pause before the retry
    second.pause();
  });
  const auto again = std::chrono::steady_clock::now();
  auto waiting = run(second);
  later.join();
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), "下载已暂停");
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
  EXPECT_EQ(stdfs::file_size(paths_.part), 60000u);
}

TEST_F(EngineTest, RefusesWhenTheDiskIsTooSmall) {
  // 100 MB of file plus a reserve of 64 MB makes the 164 MB in the message. The 120 MB on offer
  // would hold the file but not the reserve, so the download is refused.
  source_.size = 100 * 1048576;
  {
    platform::ScopedFreeSpace small(120ull * 1048576);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "磁盘空间不够：需要 164 MB，剩 120 MB");
  }
  {
    // When free space cannot be determined the download is refused too, not tried on the chance
    // that it fits.
    platform::ScopedFreeSpace unknown(std::nullopt);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "读取缓存盘剩余空间失败");
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(EngineTest, FileNameRule) {
  // Empty, a leading dot, 121 characters, a space and a non-ASCII letter. The folder check below
  // shows that the name is tested before anything is created.
  for (const std::string& bad : std::vector<std::string>{"", ".hidden", std::string(121, 'a'), "a b", "ü.zip"}) {
    DownloadControl control;
    auto result = run(control, bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "下载缓存文件名无效") << bad;
  }
  EXPECT_FALSE(stdfs::exists(folder()));
}

TEST_F(EngineTest, EveryRefusedRedirect) {
  server_.handle("/file.bin", serve(content_));
  struct Case {
    std::string location;
  };
  // One fault each: no TLS, a host that is not on the list, and the listed host on another port.
  const std::vector<std::string> refused = {"http://mirror.example.test/file.bin",
                                            "https://evil.example.test/file.bin",
                                            "https://mirror.example.test:8443/file.bin"};
  options_.validator_mode = true;
  options_.no_redirects = true;
  // The supplied client brings its own redirect rule, with a single allowed host. That is why the
  // redirect at the end of this part is followed although no_redirects is set.
  options_.client_factory = std::make_shared<const ClientFactory>([](bool) -> Result<http::Client, std::string> {
    auto made = http::Client::create(http::artifact_profile({"mirror.example.test"}));
    if (!made) return fail(made.error().message);
    return std::move(*made);
  });
  for (const auto& location : refused) {
    server_.handle("/redirect", [location](const ServedRequest&) {
      Reply r;
      r.status = 302;
      r.headers.emplace_back("Location", location);
      return r;
    });
    source_.url = "https://dl.example.test/redirect";
    auto result = run();
    ASSERT_FALSE(result) << location;
    EXPECT_EQ(result.error(), "下载源已变更") << location;
  }
  // The allowed host is followed.
  server_.handle("/redirect", [](const ServedRequest&) {
    Reply r;
    r.status = 302;
    r.headers.emplace_back("Location", "https://mirror.example.test/file.bin");
    return r;
  });
  ASSERT_TRUE(run());
  expect_finished();

  // Without validator mode a refused redirect is retried, then given up.
  stdfs::remove(paths_.target);
  // Clears validator mode and the client factory together; the short delays must then be set
  // again.
  options_ = DownloadOptions{};
  options_.retry_delays = {1ms, 1ms, 1ms};
  server_.handle("/redirect", [](const ServedRequest&) {
    Reply r;
    r.status = 302;
    // A step down from HTTPS to plain HTTP on the same host is refused as well, but here it counts
    // as an interrupted attempt with retries.
    r.headers.emplace_back("Location", "http://dl.example.test/file.bin");
    return r;
  });
  auto retried = run();
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().rfind("下载中断了：", 0), 0u) << retried.error();

  // With no_redirects a redirect is an unexpected status.
  options_.no_redirects = true;
  auto status_302 = run();
  ASSERT_FALSE(status_302);
  EXPECT_EQ(status_302.error(), "下载失败，HTTP状态码: 302");
}

TEST_F(EngineTest, OddLengthsAndRangesFailWithTheSizeText) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::string size = std::to_string(content_->size());
  // The first two lengths are not valid numbers and the third is one byte short of 300000. The
  // partial answers start at 5 although nothing is on disk, or give a total one byte too large.
  const Case cases[] = {
      {200, {{"Content-Length", "1 2"}}},
      {200, {{"Content-Length", "-5"}}},
      {200, {{"Content-Length", "299999"}}},
      {206, {{"Content-Range", "bytes 5-299999/" + size}}},
      {206, {{"Content-Range", "bytes 0-299999/300001"}}},
  };
  for (const auto& c : cases) {
    server_.handle("/file.bin", [&c, this](const ServedRequest&) {
      Reply r;
      r.status = c.status;
      r.headers = c.headers;
      r.shared_body = content_;
      r.end = content_->size();
      // Keeps the server from adding a length of its own, so the header under test is the one the
      // client sees.
      r.content_length = false;
      return r;
    });
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "下载的文件大小不对，没下") << c.headers.front().second;
  }
  // "+N" is a valid length.
  server_.handle("/file.bin", [this](const ServedRequest&) {
    Reply r;
    r.headers = {{"Content-Length", "+" + std::to_string(content_->size())}};
    r.shared_body = content_;
    r.end = content_->size();
    return r;
  });
  auto plus = run();
  ASSERT_TRUE(plus) << plus.error();
  expect_finished();
}

}  // namespace
}  // namespace ridod::transfer

namespace ridod::transfer {
namespace {

// The query of a signed address gives access to the file, so it is kept out of the checkpoint,
// while the rest of the address is stored. Resuming does not need the stored query, as the request
// is built from the source passed to the call.
TEST_F(EngineTest, APresignedQueryNeverReachesTheCheckpointAndTheResumeStillWorks) {
  source_.url = "https://dl.example.test/file.bin?X-Amz-Signature=very-secret-signature";
  server_.handle_sequence("/file.bin", {cut_at(content_, 5000, "\"v1\""), serve(content_)});
  options_.retry_delays = {std::chrono::milliseconds(10), std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
  server_.handle("/file.bin", cut_at(content_, 5000, "\"v1\""));
  ASSERT_FALSE(run());
  const std::string checkpoint = ridod::testing::read_bytes(paths_.checkpoint);
  EXPECT_EQ(checkpoint.find("very-secret-signature"), std::string::npos) << checkpoint;
  EXPECT_NE(checkpoint.find("https://dl.example.test/file.bin"), std::string::npos) << checkpoint;
  server_.handle("/file.bin", serve(content_));
  const auto before = server_.request_count();
  ASSERT_TRUE(run());
  expect_finished();
  const auto seen = server_.requests();
  // Guards the index below, where seen[before] is the first request of the second run.
  ASSERT_GT(seen.size(), before);
  EXPECT_EQ(seen[before].header("Range"), "bytes=5000-");
  EXPECT_NE(seen[before].target.find("very-secret-signature"), std::string::npos) << "the request keeps its query";
}

}  // namespace
}  // namespace ridod::transfer
