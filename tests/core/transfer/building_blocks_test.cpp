/*
 * Exercises the parts of a resumable download one at a time, without a server: the rules a source
 * must pass, the checkpoint record on disk, the validator comparison, the running digest, the stop
 * control and the progress throttle. The file tests work in a temporary folder and take their
 * names from resumable_paths_for, so writer, reader and clean-up agree on the same paths.
 * Coroutines are driven to their end by block_on on a small runtime. In the progress tests a
 * manual clock decides whether a report is due, while the waits themselves take real time.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/async/spawn.hpp"
#include "core/crypto/sha256.hpp"
#include "core/transfer/checkpoint.hpp"
#include "core/transfer/digest.hpp"
#include "core/transfer/engine.hpp"
#include "core/transfer/progress.hpp"
#include "core/transfer/source.hpp"
#include "platform/fault_injection.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "support/durability_order.hpp"
#include "support/temp_dir.hpp"

namespace ridod::transfer {
namespace {

using namespace std::chrono_literals;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// A well-formed digest of 64 hex digits. It serves as record data and is not compared with hashed
// bytes here.
const std::string digest(64, 'a');

// The table pins both limits and precedence. A version of 80 characters passes and one of 81
// fails. Where several fields are bad the earlier rule names the error: "bad version" with size 0
// reports the version, and "1.0" with size 0 and a bad digest reports the size.
TEST(DownloadSourceCheck, FirstFailingRuleWins) {
  struct Case {
    std::string version;
    std::uint64_t size;
    std::string sha256;
    std::string url;
    const char* expected;  // nullptr: passes
  };
  const std::string upper(64, 'F');
  // The "0x" row has 2 + 62 = 64 characters, so it fails on the letter x and not on its length.
  // Addresses may have an upper-case scheme and surrounding white space, but user information
  // before the host is refused even with an empty user name.
  const Case cases[] = {
      {std::string(80, 'v'), 1, digest, "https://dl.example.test/x", nullptr},
      {std::string(81, 'v'), 1, digest, "https://dl.example.test/x", "语音包版本无效"},
      {"", 1, digest, "https://x/", "语音包版本无效"},
      {"1 0", 1, digest, "https://x/", "语音包版本无效"},
      {"1+0", 1, digest, "https://x/", "语音包版本无效"},
      {"版本", 1, digest, "https://x/", "语音包版本无效"},
      {"bad version", 0, "zz", "ftp://x/", "语音包版本无效"},
      {"1.0", 0, "zz", "ftp://x/", "下载的文件大小不对，没下"},
      {"1.0", 5, upper, "https://x/", nullptr},
      {"1.0", 5, std::string(63, 'a'), "https://x/", "语音包 sha256 无效"},
      {"1.0", 5, std::string(65, 'a'), "https://x/", "语音包 sha256 无效"},
      {"1.0", 5, "0x" + std::string(62, 'a'), "https://x/", "语音包 sha256 无效"},
      {"1.0", 5, digest, "dl.example.test/x", "下载地址无效"},
      {"1.0", 5, digest, "HTTPS://dl.example.test/x", nullptr},
      {"1.0", 5, digest, "http://dl.example.test/x", nullptr},
      {"1.0", 5, digest, " \thttps://dl.example.test/x\n", nullptr},
      {"1.0", 5, digest, "ftp://dl.example.test/x", "下载地址无效"},
      {"1.0", 5, digest, "file:///tmp/x", "下载地址无效"},
      {"1.0", 5, digest, "data:text/plain,x", "下载地址无效"},
      {"1.0", 5, digest, "https://user@dl.example.test/x", "下载地址无效"},
      {"1.0", 5, digest, "https://:pw@dl.example.test/x", "下载地址无效"},
  };
  for (const auto& c : cases) {
    auto checked = validate_download_source({c.url, c.version, c.size, c.sha256});
    if (c.expected == nullptr) {
      EXPECT_TRUE(checked) << c.version << " " << c.url;
    } else {
      // A fatal assertion, because the next line reads the error, which exists only on a failed
      // result.
      ASSERT_FALSE(checked) << c.version << " " << c.url;
      EXPECT_EQ(checked.error(), c.expected) << c.version << " " << c.url;
    }
  }
}

// Each name extends the one before it, target, part, checkpoint, temporary, so the four files lie
// in one folder and the temporary can be renamed onto the checkpoint.
TEST(ResumeCheckpoint, NamesTheFourFiles) {
  const auto paths = resumable_paths_for("/data/F", "runtime.zip");
  EXPECT_EQ(paths.target, std::filesystem::path("/data/F/runtime.zip"));
  EXPECT_EQ(paths.part, std::filesystem::path("/data/F/runtime.zip.part"));
  EXPECT_EQ(paths.checkpoint, std::filesystem::path("/data/F/runtime.zip.part.json"));
  EXPECT_EQ(paths.checkpoint_tmp, std::filesystem::path("/data/F/runtime.zip.part.json.tmp"));
}

TEST(ResumeCheckpoint, WritesCompactKeysInOrderAndReadsBack) {
  TempDir dir;
  const auto paths = resumable_paths_for(dir.path(), "package.zip");
  // With no address the "url" key is left out altogether, while the other empty fields are written
  // as null. The exact text below pins that difference as well as the key order.
  Metadata bare{std::nullopt, std::nullopt, "1.0", 42, digest, std::nullopt, std::nullopt};
  ASSERT_TRUE(write_resume_checkpoint(paths, bare));
  EXPECT_EQ(read_bytes(paths.checkpoint), "{\"responseUrl\":null,\"version\":\"1.0\",\"size\":42,\"sha256\":\"" +
                                             digest + "\",\"etag\":null,\"lastModified\":null}");
  EXPECT_EQ(read_resume_checkpoint(paths), bare);

  // The leftover is longer than the new record. If the write did not cut the old text off, its
  // tail would follow the closing brace and the record would no longer read.
  write_bytes(paths.checkpoint_tmp, "left over from an interrupted write, longer than the new text ...");
  // These values are hard to carry through JSON: the largest 64-bit size, which a double would
  // round, an entity tag with quotes and a backslash that need escaping, and a non-ASCII letter
  // that stays as it is.
  Metadata full{"https://x/ü", "https://y/p", "2.0", UINT64_MAX, digest, "\"e\\\"t\"", "Tue, 1 Jan"};
  ASSERT_TRUE(write_resume_checkpoint(paths, full));
  EXPECT_EQ(read_bytes(paths.checkpoint).rfind("{\"url\":\"https://x/ü\",\"responseUrl\"", 0), 0u);
  EXPECT_EQ(read_resume_checkpoint(paths), full);
  EXPECT_FALSE(std::filesystem::exists(paths.checkpoint_tmp));
}

// The record is written to the temporary and then renamed over the checkpoint, so a reader finds
// the old record or the new one but not half of one. The event list must match exactly, so an
// added flush would fail this test.
TEST(ResumeCheckpoint, AWriteIsOneRenameAndNoFlush) {
  TempDir dir;
  const auto paths = resumable_paths_for(dir.path(), "package.zip");
  const Metadata record{"https://x/p", std::nullopt, "1.0", 42, digest, "\"e\"", std::nullopt};
  for (const bool replacing : {false, true}) {
    // Created anew in each round, so the second round's list does not contain the first round's
    // rename.
    platform::ScopedFsRecorder recorder;
    ASSERT_TRUE(write_resume_checkpoint(paths, record));
    const std::vector<platform::FsEvent> expected = {
        {platform::FsEventKind::rename, paths.checkpoint_tmp, paths.checkpoint}};
    EXPECT_EQ(ridod::testing::describe_fs_events(recorder.events()), ridod::testing::describe_fs_events(expected))
        << (replacing ? "over an earlier checkpoint" : "the first one");
    EXPECT_EQ(read_resume_checkpoint(paths), record);
  }
}

// An unusable checkpoint is no error for the caller; it reads as no checkpoint at all.
TEST(ResumeCheckpoint, EveryUnusableFileReadsAsNone) {
  TempDir dir;
  const auto paths = resumable_paths_for(dir.path(), "f");
  const std::string tail = ",\"sha256\":\"" + digest + "\"";
  struct Case {
    std::string text;
    bool reads;
  };
  // Key order is free, unknown keys are skipped, and an array with the seven fields in order is
  // accepted too. The size must be a plain integer up to 18446744073709551615; one more overflows
  // and is refused. A repeated known key is refused even with equal values, and only white space
  // may follow the record.
  const Case cases[] = {
      {"{\"size\":1,\"version\":\"v\"" + tail + ",\"extra\":{\"a\":[1,{}]}}", true},
      {"[\"u\",null,\"v\",7,\"" + digest + "\",null,null]", true},
      {"{\"version\":\"v\",\"size\":18446744073709551615" + tail + "}\r\n \t", true},
      {"{\"version\":\"v\",\"size\":18446744073709551616" + tail + "}", false},
      {"{\"version\":\"v\",\"size\":-1" + tail + "}", false},
      {"{\"version\":\"v\",\"size\":1.5" + tail + "}", false},
      {"{\"version\":\"v\",\"size\":1e3" + tail + "}", false},
      {"{\"version\":\"v\",\"size\":\"100\"" + tail + "}", false},
      {"{\"version\":\"v\",\"size\":1}", false},
      {"{\"size\":1" + tail + "}", false},
      {"{\"version\":\"v\",\"version\":\"v\",\"size\":1" + tail + "}", false},
      {"{\"version\":\"v\",\"size\":1,\"etag\":null,\"etag\":null" + tail + "}", false},
      {"{\"version\":\"v\",\"size\":1" + tail + "}x", false},
      {"[\"u\",null,\"v\",7,\"" + digest + "\",null]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_bytes(paths.checkpoint, c.text);
    EXPECT_EQ(read_resume_checkpoint(paths).has_value(), c.reads) << c.text;
    // Reading leaves even an unusable file as it was; replacing or removing it is up to the
    // caller.
    EXPECT_EQ(read_bytes(paths.checkpoint), c.text);
  }
  std::filesystem::remove(paths.checkpoint);
  EXPECT_FALSE(read_resume_checkpoint(paths));
}

TEST(ResumeCheckpoint, RefusesLinksAndOversizedFiles) {
  TempDir dir;
  const auto paths = resumable_paths_for(dir.path(), "f");
  Metadata record{std::nullopt, std::nullopt, "v", 1, digest, std::nullopt, std::nullopt};
  ASSERT_TRUE(write_resume_checkpoint(paths, record));
  // The link leads to a record that was just written correctly, so the link itself is the only
  // reason left to refuse it.
  std::filesystem::rename(paths.checkpoint, dir / "elsewhere.json");
  std::filesystem::create_symlink(dir / "elsewhere.json", paths.checkpoint);
  EXPECT_FALSE(read_resume_checkpoint(paths));
  // Removes the link and not the file behind it, which the next line still reads.
  std::filesystem::remove(paths.checkpoint);
  std::string huge = read_bytes(dir / "elsewhere.json");
  // Position 1 is just behind the opening brace. The reader skips unknown keys, so the record
  // stays well formed and the refusal comes from its length: the padding alone is as long as the
  // cap.
  huge.insert(1, "\"pad\":\"" + std::string(checkpoint_cap, 'p') + "\",");
  write_bytes(paths.checkpoint, huge);
  EXPECT_FALSE(read_resume_checkpoint(paths));
}

// Files go in the order part, checkpoint, temporary. With a fault on the second, the part is
// already gone and the temporary has not been touched. Missing files count as removed, as the
// first call shows.
TEST(ResumeCheckpoint, RemovalStopsAtTheFirstFailure) {
  TempDir dir;
  const auto paths = resumable_paths_for(dir.path(), "f");
  EXPECT_TRUE(remove_resume_files(paths));
  write_bytes(paths.part, "p");
  write_bytes(paths.checkpoint, "c");
  write_bytes(paths.checkpoint_tmp, "t");
  platform::ScopedFaults faults;
  platform::arm_fault(platform::FsOp::remove, paths.checkpoint, 32);
  auto removed = remove_resume_files(paths);
  ASSERT_FALSE(removed);
  // A search that starts at 0 and must match there tests the prefix without fixing the system's
  // wording.
  EXPECT_EQ(removed.error().rfind("读写语音包缓存失败: ", 0), 0u);
  EXPECT_NE(removed.error().find("(os error 32)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(paths.part));
  EXPECT_TRUE(std::filesystem::exists(paths.checkpoint));
  EXPECT_TRUE(std::filesystem::exists(paths.checkpoint_tmp));
}

// Codes 112 and 39 get the text for a full disk. Other codes, the quota error 1295 among them, get
// the general cache error.
TEST(ResumeCheckpoint, DescribesErrors) {
  EXPECT_EQ(describe_resumable_io_error(IoError::from_os(112, "There is not enough space on the disk.")),
            "磁盘空间不够：There is not enough space on the disk. (os error 112)");
  EXPECT_EQ(describe_resumable_io_error(IoError::from_os(39, "The disk is full.")),
            "磁盘空间不够：The disk is full. (os error 39)");
  EXPECT_EQ(describe_resumable_io_error(IoError::from_os(1295, "quota")), "读写语音包缓存失败: quota (os error 1295)");
  EXPECT_EQ(describe_resumable_io_error(IoError::from_os(2, "not found")), "读写语音包缓存失败: not found (os error 2)");
}

// A file goes only if its name has the exact prefix and one of the known endings and does not
// belong to the paths passed in. So a prefix in capitals, a ".bak" ending and the kept archive's
// own part file all survive.
TEST(ResumeCheckpoint, PrunesOtherVoicePackFilesOnly) {
  TempDir dir;
  for (const char* name : {"aion2-voice-1.0.zip", "aion2-voice-1.0.zip.part.json", "aion2-voice-2.0.zip.part",
                           "AION2-voice-0.9.zip", "aion2-voice-1.0.zip.bak"}) {
    write_bytes(dir / name, "x");
  }
  // The name would qualify for removal, but a folder is left alone.
  std::filesystem::create_directory(dir / "aion2-voice-3.0.zip");
  ASSERT_TRUE(prune_voice_pack_files(dir.path(), resumable_paths_for(dir.path(), "aion2-voice-2.0.zip")));
  EXPECT_FALSE(std::filesystem::exists(dir / "aion2-voice-1.0.zip"));
  EXPECT_FALSE(std::filesystem::exists(dir / "aion2-voice-1.0.zip.part.json"));
  for (const char* kept : {"aion2-voice-2.0.zip.part", "AION2-voice-0.9.zip", "aion2-voice-1.0.zip.bak",
                           "aion2-voice-3.0.zip"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / kept)) << kept;
  }
}

// The last argument asks for validators as well. Without it, version, size and digest decide; the
// digest ignores case, the version does not, and a different address does no harm.
TEST(CheckpointMatches, VersionSizeDigestAndValidators) {
  const DownloadSource source{"https://x/", "v1", 10, std::string(64, 'a')};
  const Metadata base{std::nullopt, std::nullopt, "v1", 10, std::string(64, 'A'), std::nullopt, std::nullopt};
  EXPECT_TRUE(checkpoint_matches(base, source, false));
  EXPECT_FALSE(checkpoint_matches(std::nullopt, source, false));
  Metadata other_url = base;
  other_url.url = "https://elsewhere/";
  EXPECT_TRUE(checkpoint_matches(other_url, source, false));
  Metadata version_case = base;
  version_case.version = "V1";
  EXPECT_FALSE(checkpoint_matches(version_case, source, false));
  Metadata size = base;
  size.size = 11;
  EXPECT_FALSE(checkpoint_matches(size, source, false));

  // The same record that matched above now fails, since it has neither an entity tag nor a date. A
  // weak tag, marked W/, does not count either, because it does not promise identical bytes.
  EXPECT_FALSE(checkpoint_matches(base, source, true));
  Metadata weak = base;
  weak.etag = "W/\"x\"";
  EXPECT_FALSE(checkpoint_matches(weak, source, true));
  EXPECT_TRUE(checkpoint_matches(weak, source, false));
  Metadata strong = base;
  strong.etag = "\"x\"";
  EXPECT_TRUE(checkpoint_matches(strong, source, true));
  Metadata dated = base;
  dated.response_url = "https://x/p";
  // An empty date counts as no date, even with the response address known.
  dated.last_modified = "";
  EXPECT_FALSE(checkpoint_matches(dated, source, true));
  dated.last_modified = "Mon";
  EXPECT_TRUE(checkpoint_matches(dated, source, true));
}

TEST(ResponseValidators, EntityTagOrDateWithSameHostAndPath) {
  // The recorded address has no query and the final one has "?sig=2". Only host and path are
  // compared, so a freshly signed address still matches.
  Metadata cp{std::nullopt, "https://a.test/dir/f", "v", 1, digest, "\"t\"", "D"};
  const auto final_url = *http::parse_url("https://a.test/dir/f?sig=2");
  EXPECT_TRUE(response_validators_match(cp, {{"ETag", "\"t\""}}, final_url));
  EXPECT_FALSE(response_validators_match(cp, {{"ETag", "\"u\""}}, final_url));
  EXPECT_FALSE(response_validators_match(cp, {}, final_url));
  // With only a weak tag on record the comparison falls back to the date, and then the date, host
  // and path must all agree. The last two checks break the host and the date in turn.
  cp.etag = "W/\"t\"";
  EXPECT_TRUE(response_validators_match(cp, {{"Last-Modified", "D"}}, final_url));
  EXPECT_FALSE(response_validators_match(cp, {{"Last-Modified", "D"}}, *http::parse_url("https://b.test/dir/f")));
  EXPECT_FALSE(response_validators_match(cp, {{"Last-Modified", "E"}}, final_url));
}

// Comparing finishes a copy of the state. If it finished the original, the second update could not
// go on from "hello " and the digest of "hello world" would not come out.
TEST(RunningDigest, FinishesCopiesAndFoldsCase) {
  RunningSha256 running;
  running.update(std::string_view("hello "));
  EXPECT_TRUE(sha256_matches(running, crypto::sha256_hex("hello ")));
  running.update(std::string_view("world"));
  std::string upper = crypto::sha256_hex("hello world");
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(sha256_matches(running, upper));
  EXPECT_FALSE(sha256_matches(running, upper.substr(1)));
}

// No gate and a running control give no error. A gate's text is passed on, but a stopped control
// is asked first: with both present the cancel text wins.
TEST(CheckCompletion, StopsAndGate) {
  DownloadControl control;
  EXPECT_EQ(check_completion(nullptr, control), std::nullopt);
  const VerificationGate gate = [] { return std::optional<std::string>("download verification phase rejected"); };
  EXPECT_EQ(check_completion(&gate, control), "download verification phase rejected");
  control.store_for_test(3);
  EXPECT_EQ(check_completion(&gate, control), "下载已取消");
}

// Cancel is final: it replaces a pause, while a later pause leaves the stored 2 in place. Unknown
// values such as 255 also read as cancelled, so an unexpected state stops the download.
TEST(Control, PauseNeverUndoesACancel) {
  DownloadControl a;
  a.pause();
  a.cancel();
  EXPECT_EQ(ensure_download_running(a).error(), "下载已取消");
  DownloadControl b;
  b.cancel();
  b.pause();
  EXPECT_EQ(b.load(), 2);
  DownloadControl c;
  c.pause();
  EXPECT_EQ(ensure_download_running(c).error(), "下载已暂停");
  c.store_for_test(255);
  EXPECT_EQ(ensure_download_running(c).error(), "下载已取消");
}

TEST(HashExistingFile, ReadsWholeFileAndHonoursTheControl) {
  TempDir dir;
  async::Runtime runtime(async::Runtime::Options{.io_threads = 2, .blocking_threads = 2});
  // 17 bytes over one MiB, so the length is no multiple of a power-of-two block and a lost tail
  // would show in both count and digest.
  const std::string content(1048576 + 17, 'k');
  write_bytes(dir / "f", content);
  DownloadControl control;
  auto hashed = async::block_on(runtime, hash_existing_file(runtime, dir / "f", control));
  // Two layers: the outer one says whether the task ran to its end, the inner one whether the file
  // could be hashed.
  ASSERT_TRUE(hashed && *hashed);
  EXPECT_EQ((*hashed)->count, content.size());
  EXPECT_TRUE(sha256_matches((*hashed)->state, crypto::sha256_hex(content)));
  (*hashed)->state.update(std::string_view("more"));
  // The returned state is still open, so bytes that arrive later can be added without reading the
  // file again.
  EXPECT_TRUE(sha256_matches((*hashed)->state, crypto::sha256_hex(content + "more")));

  control.pause();
  auto paused = async::block_on(runtime, hash_existing_file(runtime, dir / "f", control));
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->error(), "下载已暂停");
  // The control is still paused here, yet the missing file is what gets reported.
  auto missing = async::block_on(runtime, hash_existing_file(runtime, dir / "missing", control));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error().rfind("读写语音包缓存失败: ", 0), 0u) << missing->error();
}

TEST(ProgressReporter, ThrottlesTo100MsAndSpacesTheFinalReport) {
  platform::ManualClock clock;
  platform::ScopedClock use(clock);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  ProgressReporter reporter(500, [&](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); });
  reporter.report(0);
  clock.advance(99ms);
  reporter.report(10);  // inside the window: dropped
  clock.advance(1ms);
  reporter.report(20);  // exactly 100 ms: delivered
  clock.advance(30ms);
  reporter.report(500);  // 30 ms later: dropped
  ASSERT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 500}, {20, 500}}));

  async::Runtime runtime(async::Runtime::Options{.io_threads = 1, .blocking_threads = 1});
  DownloadControl control;
  // Measured on the real clock. The manual clock stands still during finish, which works out the
  // rest of the window from it (100 - 30 = 70 ms) and then really waits that long. The lower bound
  // leaves 5 ms for timer tolerance.
  const auto start = std::chrono::steady_clock::now();
  auto finished = async::block_on(runtime, reporter.finish(control));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(finished && *finished);
  EXPECT_GE(waited, 65ms);  // the remaining 70 ms of the window
  EXPECT_LT(waited, 400ms);
  EXPECT_EQ(seen.back(), (std::pair<std::uint64_t, std::uint64_t>{500, 500}));

  // A pause during the wait ends it without a report.
  clock.advance(1ms);
  reporter.report(1);
  // Taken after the report above, so the comparison at the end covers finish alone.
  const auto count = seen.size();
  DownloadControl paused;
  paused.pause();
  auto stopped = async::block_on(runtime, reporter.finish(paused));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->error(), "下载已暂停");
  EXPECT_EQ(seen.size(), count);
}

// A count the window held back reaches the callback once the window has
// passed, also when nothing more is reported: while the engine waits for
// the next bytes, the wait delivers it.
TEST(ProgressReporter, AHeldBackCountIsDeliveredOnceItsWindowHasPassed) {
  platform::ManualClock clock;
  platform::ScopedClock use(clock);
  std::vector<std::uint64_t> seen;
  ProgressReporter reporter(500, [&](std::uint64_t d, std::uint64_t) { seen.push_back(d); });
  reporter.deliver_due();  // nothing held: nothing to deliver
  reporter.report(0);
  clock.advance(10ms);
  reporter.report(300);  // held
  struct Step {
    std::chrono::milliseconds advance;
    std::vector<std::uint64_t> seen;
  };
  // The steps add up from the held report at 10 ms: 10, 99, 100 and 300 ms. The count is due at
  // 100 ms exactly, and the last step shows that it is not delivered twice.
  for (const Step& step : {Step{0ms, {0}}, Step{89ms, {0}}, Step{1ms, {0, 300}}, Step{200ms, {0, 300}}}) {
    clock.advance(step.advance);
    reporter.deliver_due();
    EXPECT_EQ(seen, step.seen) << step.advance.count();
  }

  // Held again; the wait for the next piece delivers it once due.
  reporter.report(350);  // past the window: delivered at once
  clock.advance(50ms);
  reporter.report(400);  // held
  EXPECT_EQ(seen.back(), 350u);
  // Now 150 ms past the last delivery, so the held 400 is due, but nothing goes out until the race
  // below asks the reporter.
  clock.advance(100ms);
  async::Runtime runtime(async::Runtime::Options{.io_threads = 1, .blocking_threads = 1});
  DownloadControl control;
  // Stands in for a slow body read: 60 ms without data and then a value, which the race must hand
  // through unchanged.
  auto next_piece = []() -> asio::awaitable<int> {
    co_await async::sleep_for(60ms);
    co_return 7;
  };
  auto raced = async::block_on(runtime, race_download_stop_reporting(next_piece(), control, reporter));
  ASSERT_TRUE(raced && *raced);
  EXPECT_EQ(**raced, 7);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 300, 350, 400}));
}

}  // namespace
}  // namespace ridod::transfer
