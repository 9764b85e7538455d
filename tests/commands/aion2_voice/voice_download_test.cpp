// The voice pack download against the maker's stand-in over HTTPS: a whole
// download with its progress, pause and resume with Range, cancel, a
// changed ETag, an expired address, the address rules, one download at a
// time, the partial download found after a restart, and the space check.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/aion2_voice/voice_download.hpp"
#include "core/async/spawn.hpp"
#include "core/transfer/checkpoint.hpp"
#include "platform/free_space.hpp"
#include "support/maker_services/voice_pack.hpp"
#include "voice_fixture.hpp"

namespace ridod::aion2_voice::test {
namespace {

using namespace std::chrono_literals;
using testing::maker::MakerServices;
using testing::maker::VoicePackFault;
using testing::maker::VoicePackStandIn;

// Fixture for the download tests: each test starts its transfers through download() or start(),
// which share one runtime, one slot and one list of progress events. Member order matters here:
// home_ comes before the environment override that points into it, and services_ before the
// network override built from it.
class VoiceDownloadTest : public ::testing::Test {
public:
  // home_ is declared before config_, so its folder already exists when the path is taken. cache()
  // spells out a folder below this same config directory.
  VoiceDownloadTest() : config_("XDG_CONFIG_HOME", (home_ / "config").c_str()) {}
  // slot_, mutex_ and events_ are declared after runtime_ and so are destroyed before it. Shutting
  // the runtime down in the destructor's body comes before any of that, while the objects its
  // tasks use still exist.
  ~VoiceDownloadTest() override { runtime_.shutdown(); }

  stdfs::path cache() const { return home_ / "config" / "com.ridod.tidewell" / "cache" / "voice"; }

  transfer::DownloadSource source_of(const VoicePackStandIn& pack, std::string version = "1.0") const {
    return transfer::DownloadSource{pack.url(), std::move(version), pack.content().size(), pack.sha256()};
  }

  // Runs the transfer on runtime_ and blocks the calling thread until it ends. There are two
  // results inside each other: the outer one says whether the task itself ran, the inner one holds
  // the file path or the text for the user.
  Result<std::string, std::string> download(transfer::DownloadSource source) {
    transfer::DownloadOptions options;
    // Three retries 10 ms apart keep the failing transfers quick.
    options.retry_delays = {10ms, 10ms, 10ms};
    auto result = async::block_on(runtime_, download_voice_pack(runtime_, slot_, cache(), std::move(source), options,
                                                                [this](const VoiceStageProgress& p) {
                                                                  // Progress may be reported from a runtime thread
                                                                  // while the test's own thread reads events_, so both
                                                                  // sides take mutex_.
                                                                  std::lock_guard lock(mutex_);
                                                                  events_.push_back(p);
                                                                }));
    if (!result) return fail(std::string("task failed"));
    return std::move(*result);
  }

  // Runs download() on a thread of its own so that the test can act on the slot meanwhile. The
  // source is captured by value because the caller's temporary may be gone by then, and
  // launch::async is needed because a deferred call would not begin before get().
  std::future<Result<std::string, std::string>> start(transfer::DownloadSource source) {
    return std::async(std::launch::async, [this, source] { return download(source); });
  }

  // Waits until the partial body holds at least `bytes`.
  void wait_for_part(std::string_view version, std::uint64_t bytes) {
    // The partial body is the pack's file name with ".part" added: version 1.0 gives
    // aion2-voice-1.0.zip.part.
    const auto part = cache() / ("aion2-voice-" + std::string(version) + ".zip.part");
    std::uint64_t seen = 0;
    // 1000 tries 20 ms apart give the transfer about 20 seconds.
    for (int i = 0; i < 1000; ++i) {
      std::error_code error;
      seen = stdfs::file_size(part, error);
      // The error has to be looked at first: for a file that does not exist yet, file_size returns
      // the largest value, which would pass the size comparison.
      if (!error && seen >= bytes) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the partial body stayed at " << seen << " bytes";
  }

  // Sorted, because a directory iterator promises no order and the tests compare whole lists. A
  // cache folder that does not exist gives an empty list.
  std::vector<std::string> cache_names() const {
    std::vector<std::string> out;
    if (!stdfs::exists(cache())) return out;
    for (const auto& e : stdfs::directory_iterator(cache())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir home_;
  testing::ScopedEnv config_;
  MakerServices services_;
  http::ScopedNetworkOverrides network_{services_.overrides()};
  // 1 TiB is reported as free, so disk space does not get in the way unless a test puts a smaller
  // value in place.
  platform::ScopedFreeSpace space_{std::uint64_t{1} << 40};
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
  // One slot for the whole fixture: a second download in the same test meets the first one here.
  VoiceDownloadSlot slot_;
  std::mutex mutex_;
  std::vector<VoiceStageProgress> events_;
};

TEST_F(VoiceDownloadTest, AWholeDownloadWithItsProgress) {
  // 3 * 1048576 bytes make exactly 3.0 in the progress text below, which counts in units of
  // 1048576 bytes.
  VoicePackStandIn pack(services_, "1.0", random_bytes(3 * 1048576, 5));
  // A complete pack and a partial body of another version, both of which have to be gone once 1.0
  // is in place.
  write_bytes(cache() / "aion2-voice-0.9.zip", "an older pack");
  write_bytes(cache() / "aion2-voice-0.9.zip.part", "an older part");
  auto path = download(source_of(pack));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (cache() / "aion2-voice-1.0.zip").string());
  EXPECT_EQ(read_bytes(*path), pack.content());
  EXPECT_EQ(cache_names(), std::vector<std::string>{"aion2-voice-1.0.zip"}) << "other versions are pruned";
  {
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().stage, "downloading");
    EXPECT_EQ(events_.back().percentage, 100.0);
    EXPECT_EQ(events_.back().bytes_downloaded, pack.content().size());
    EXPECT_EQ(events_.back().message, "下载中... 3.0MB / 3.0MB");
  }
  EXPECT_FALSE(slot_.busy());

  // An intact pack file is answered without the network.
  const auto before = pack.ranges().size();
  auto again = download(source_of(pack));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(pack.ranges().size(), before);
}

TEST_F(VoiceDownloadTest, APauseKeepsThePartAndTheResumeAsksForTheRest) {
  VoicePackStandIn pack(services_, "1.0", random_bytes(2 * 1048576, 6));
  // The stall keeps the transfer unfinished, which gives the test time to try a second download
  // and then to pause the first.
  pack.set_fault(VoicePackFault::stall);
  auto running = start(source_of(pack));
  wait_for_part("1.0", 1048576);
  // This one runs on the test's own thread and returns at once with the refusal, since the first
  // still holds the slot.
  auto second = download(source_of(pack));
  EXPECT_EQ(second.error(), already_downloading_text) << "one download at a time";
  ASSERT_TRUE(slot_.stop(VoiceDownloadSlot::Stop::pause, cache()));
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(running.get().error(), "下载已暂停");
  EXPECT_FALSE(slot_.busy());

  // After a restart: the pending download is found from its files.
  auto pending = find_pending_voice_download(cache());
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_TRUE(*pending);
  EXPECT_EQ((*pending)->version, "1.0");
  EXPECT_EQ((*pending)->total, pack.content().size());
  // The size on disk when the transfer stopped, somewhere from 1048576 up to 2097151. It is read
  // now because the resume has to ask for exactly this offset.
  const auto kept = (*pending)->bytes;
  EXPECT_GE(kept, 1048576u);
  EXPECT_LT(kept, pack.content().size());

  pack.set_fault(VoicePackFault::none);
  auto resumed = download(source_of(pack));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(read_bytes(*resumed), pack.content());
  ASSERT_FALSE(pack.ranges().empty());
  // If 1048576 bytes were kept, the header must be "bytes=1048576-": the first missing byte and
  // everything after it.
  EXPECT_EQ(pack.ranges().back(), "bytes=" + std::to_string(kept) + "-");
  auto none = find_pending_voice_download(cache());
  ASSERT_TRUE(none);
  // Once the pack is complete there is nothing pending any more; the answer is an empty optional,
  // not an error.
  EXPECT_FALSE(*none);
}

TEST_F(VoiceDownloadTest, ACancelLeavesNoPartialFiles) {
  VoicePackStandIn pack(services_, "1.0", random_bytes(2 * 1048576, 7));
  pack.set_fault(VoicePackFault::stall);
  auto running = start(source_of(pack));
  wait_for_part("1.0", 1048576);
  // A pause first, then a cancel before the download stopped: a cancel.
  std::thread pauser([&] { EXPECT_TRUE(slot_.stop(VoiceDownloadSlot::Stop::pause, cache())); });
  // The pause and the cancel race on two threads, and either may reach the slot first. The test
  // therefore fixes only the outcome on disk and leaves the order open.
  ASSERT_TRUE(slot_.stop(VoiceDownloadSlot::Stop::cancel, cache()));
  pauser.join();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto answer = running.get();
  ASSERT_FALSE(answer);
  // If the pause ended the transfer before the cancel came, the text is the one for a pause, and
  // the cancel then clears the files with nothing running.
  EXPECT_TRUE(answer.error() == "下载已取消" || answer.error() == "下载已暂停") << answer.error();
  EXPECT_TRUE(cache_names().empty()) << "the cancel removed the partial files, during or after the download";
  // A cancel with nothing running clears what is left, every version's
  // partial files, but no pack file.
  write_bytes(cache() / "aion2-voice-0.1.zip", "complete");
  // The temporary name of a checkpoint also counts as a partial file, even with no ".part" beside
  // it.
  write_bytes(cache() / "aion2-voice-0.2.zip.part.json.tmp", "x");
  ASSERT_TRUE(slot_.stop(VoiceDownloadSlot::Stop::cancel, cache()));
  EXPECT_EQ(cache_names(), std::vector<std::string>{"aion2-voice-0.1.zip"});
  // A pause with nothing running changes nothing.
  ASSERT_TRUE(slot_.stop(VoiceDownloadSlot::Stop::pause, cache()));
  EXPECT_EQ(cache_names(), std::vector<std::string>{"aion2-voice-0.1.zip"});
}

TEST_F(VoiceDownloadTest, AChangedETagStartsTheFileAgain) {
  VoicePackStandIn pack(services_, "1.0", random_bytes(2 * 1048576, 8));
  pack.set_fault(VoicePackFault::stall);
  auto running = start(source_of(pack));
  wait_for_part("1.0", 1048576);
  ASSERT_TRUE(slot_.stop(VoiceDownloadSlot::Stop::pause, cache()));
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  // The tag changes only after the pause, so the partial body on disk belongs to the earlier tag
  // when the resume begins.
  pack.set_fault(VoicePackFault::changed_etag);
  auto resumed = download(source_of(pack));
  ASSERT_TRUE(resumed) << resumed.error();
  // Only the finished bytes are compared: they must be the whole pack, with nothing doubled or
  // missing where the old part ended.
  EXPECT_EQ(read_bytes(*resumed), pack.content());
}

TEST_F(VoiceDownloadTest, AnExpiredAddressAndTheAddressRules) {
  VoicePackStandIn pack(services_, "1.0", random_bytes(1000, 9));
  pack.set_fault(VoicePackFault::expired);
  EXPECT_EQ(download(source_of(pack)).error(), "下载地址过期了");

  const auto host = services_.hosts().download;
  // Plain HTTP, a user name and password, a fragment and another scheme are each refused with the
  // same text.
  for (const std::string& url : {"http://" + host + "/games/aion2/voicePacks/1.0.zip",
                                "https://user:pw@" + host + "/games/aion2/voicePacks/1.0.zip",
                                "https://" + host + "/games/aion2/voicePacks/1.0.zip#part", "ftp://" + host + "/x"}) {
    SCOPED_TRACE(url);
    auto source = source_of(pack);
    source.url = url;
    EXPECT_EQ(download(source).error(), "下载地址无效");
  }
  // Both the version and the address are wrong here, so the text in the answer shows which of the
  // two is checked first.
  auto source = source_of(pack, "../1.0");
  source.url = "http://" + host + "/x";
  EXPECT_EQ(download(source).error(), "语音包版本无效") << "the engine's checks come first";
  // A refusal must give the slot back as well, or the next download would be told that one is
  // already running.
  EXPECT_FALSE(slot_.busy());
}

TEST_F(VoiceDownloadTest, PendingSkipsWhatCannotBeResumed) {
  // 64 hex digits are the length of a SHA-256 digest, so the digest's form is not what rules a
  // planted checkpoint out.
  const std::string sha(64, 'a');
  // Writes a partial body and its checkpoint under the names the engine itself derives. The
  // version in the file name and the one in the metadata are separate, so a case can make them
  // disagree.
  auto plant = [&](std::string version, std::string body, transfer::Metadata meta) {
    const auto paths = transfer::resumable_paths_for(cache(), "aion2-voice-" + version + ".zip");
    write_bytes(paths.part, body);
    ASSERT_TRUE(transfer::write_resume_checkpoint(paths, meta));
  };
  const std::string url = "https://" + services_.hosts().download + "/v.zip";
  stdfs::create_directories(cache());
  // 20 bytes on disk against a total of 10.
  plant("1.0", std::string(20, 'x'), transfer::Metadata{url, std::nullopt, "1.0", 10, sha, std::nullopt, std::nullopt});
  // The file name says 1.1, the checkpoint 9.9.
  plant("1.1", "abc", transfer::Metadata{url, std::nullopt, "9.9", 10, sha, std::nullopt, std::nullopt});
  write_bytes(cache() / "aion2-voice-1.2.zip.part", "abc");
  write_bytes(cache() / "aion2-voice-1.2.zip.part.json", "{not json");
  auto none = find_pending_voice_download(cache());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none) << "too long, another version's checkpoint, a damaged checkpoint";
  // Four of ten bytes, with matching versions: this one can be resumed. The three unusable ones
  // are still there and sort before it, so the search has to pass over them and go on.
  plant("2.0", "abcd", transfer::Metadata{url, std::nullopt, "2.0", 10, sha, std::nullopt, std::nullopt});
  plant("3.0", "ab", transfer::Metadata{url, std::nullopt, "3.0", 10, sha, std::nullopt, std::nullopt});
  auto found = find_pending_voice_download(cache());
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, (VoiceDownloadProgress{"2.0", 4, 10})) << "the first in name order";
  // A cache folder that was never made means no pending download, not a failure.
  auto missing = find_pending_voice_download(home_ / "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(VoiceDownloadTest, TheSpaceCheckMeasuresTheNearestExistingFolders) {
  stdfs::create_directories(cache());
  {
    // Replaces the fixture's 1 TiB until the end of this block.
    platform::ScopedFreeSpace space(1000);
    // The game path does not exist yet, so the measurement has to climb to the nearest folder that
    // does.
    auto check = check_voice_space(cache(), home_ / "Games" / "not yet" / "there", 0, 0, 0);
    ASSERT_TRUE(check) << check.error();
    EXPECT_TRUE(check->same_volume);
    EXPECT_FALSE(check->ok);
    EXPECT_EQ(check->free_game, 1000u);
    // All three sizes passed are zero, so what remains is the fixed margin of 64 MiB; 1000 free
    // bytes fall short of it.
    EXPECT_EQ(check->need_game, 67108864u);
  }
  {
    // No value stands for free space that cannot be read, which gives an error instead of a check
    // that fails.
    platform::ScopedFreeSpace space(std::nullopt);
    EXPECT_EQ(check_voice_space(cache(), home_.path(), 0, 0, 0).error(), "读取游戏盘剩余空间失败");
  }
  // Neither a nor b exists; the comparison falls back to the temporary home, where the cache lies
  // too.
  EXPECT_TRUE(same_volume(home_ / "a" / "b", cache()));
  EXPECT_FALSE(same_volume("/proc/self", cache())) << "another file system";
}

}  // namespace
}  // namespace ridod::aion2_voice::test
