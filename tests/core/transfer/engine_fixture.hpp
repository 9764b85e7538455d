// The download engine against the local HTTPS test server: a temporary
// folder, a runtime, a source of random bytes on "dl.example.test" and the
// handlers that play good and broken servers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "core/async/spawn.hpp"
#include "core/crypto/sha256.hpp"
#include "core/http/profiles.hpp"
#include "core/transfer/engine.hpp"
#include "platform/free_space.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"

namespace ridod::transfer {

using namespace std::chrono_literals;
using ridod::testing::read_bytes;
using ridod::testing::Reply;
using ridod::testing::ServedFile;
using ridod::testing::ServedRequest;
using ridod::testing::TempDir;
using ridod::testing::TestHttpsServer;
using ridod::testing::write_bytes;
namespace stdfs = std::filesystem;

// mt19937 yields the same sequence for a seed on every platform, so a failing test can be repeated
// with the same bytes. The content is shared, since handlers keep it beyond the call that made
// them.
inline std::shared_ptr<const std::string> random_content(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(engine());
  return std::make_shared<const std::string>(std::move(out));
}

// Breaks the body off at byte `at` of the file; without a length the body
// simply ends there.
inline testing::Handler cut_at(std::shared_ptr<const std::string> content, std::uint64_t at, std::string etag,
                               bool with_length = true) {
  return [=](const ServedRequest& request) {
    Reply r = ServedFile{content, etag, std::nullopt}.serve(request);
    // cut_after counts from the start of the reply, `at` from the start of the file. A resume at
    // 1000 with `at` 1000 therefore gets no bytes. `at` must not lie before the range's start, as
    // the difference is unsigned.
    r.cut_after = at - r.begin;
    r.content_length = with_length;
    return r;
  };
}

// With honour_range off, a request for a range is answered with the whole file.
inline testing::Handler serve(std::shared_ptr<const std::string> content,
                              std::optional<std::string> etag = "\"v1\"", bool honour_range = true) {
  return [=](const ServedRequest& request) {
    return ServedFile{content, etag, std::nullopt, honour_range}.serve(request);
  };
}

inline testing::Handler status(int code) {
  return [=](const ServedRequest&) {
    Reply r;
    r.status = code;
    return r;
  };
}

// A test sets handlers, source_ and options_ and then calls run, more than once if it needs
// leftovers from an earlier attempt.
class EngineTest : public ::testing::Test {
protected:
  // Free space is fixed at 1 TiB, so the real disk has no say. Three retry delays allow four
  // attempts in a row without progress.
  EngineTest()
      : network_(server_.overrides()), space_(std::uint64_t{1} << 40),
        runtime_(async::Runtime::Options{.io_threads = 2, .blocking_threads = 4}) {
    content_ = random_content(300000, 7);
    source_ = DownloadSource{"https://dl.example.test/file.bin", "1.0", content_->size(),
                             crypto::sha256_hex(*content_)};
    options_.retry_delays = {10ms, 10ms, 10ms};
    paths_ = resumable_paths_for(folder(), "file.bin");
  }

  // Not created here, so a test can tell from its absence that the engine stopped before touching
  // the disk.
  stdfs::path folder() const { return dir_ / "cache" / "dl"; }

  // Blocks until the download ends, so a test that stops it midway must do so from another thread.
  // A failed task is folded into the error text.
  Result<stdfs::path, std::string> run(const DownloadControl& control, std::optional<std::string> name = "file.bin") {
    auto result = async::block_on(runtime_, download_resumable(runtime_, folder(), std::move(name), source_,
                                                               options_, control, [this](std::uint64_t d, std::uint64_t t) {
                                                                 // The callback may run on a runtime thread.
                                                                 std::lock_guard lock(mutex_);
                                                                 reports_.emplace_back(d, t);
                                                               }));
    if (!result) return fail(std::string("task failed"));
    return std::move(*result);
  }
  Result<stdfs::path, std::string> run() {
    DownloadControl control;
    return run(control);
  }

  void expect_finished() {
    EXPECT_EQ(read_bytes(paths_.target), *content_);
    EXPECT_FALSE(stdfs::exists(paths_.part));
    EXPECT_FALSE(stdfs::exists(paths_.checkpoint));
    EXPECT_FALSE(stdfs::exists(paths_.checkpoint_tmp));
  }

  // `from` is a request_count() taken earlier.
  std::vector<ServedRequest> requests_since(std::size_t from) {
    auto all = server_.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  TempDir dir_;
  // Must stay above network_, which is built from it; members are initialised in this order.
  TestHttpsServer server_;
  http::ScopedNetworkOverrides network_;
  platform::ScopedFreeSpace space_;
  async::Runtime runtime_;
  std::shared_ptr<const std::string> content_;
  DownloadSource source_;
  DownloadOptions options_;
  ResumablePaths paths_;
  std::mutex mutex_;
  // Collects over all runs of a test.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports_;
};

}  // namespace ridod::transfer
