// The automatic upload queue's step and its outcomes on real files in a
// temporary folder: failures with their back-off, pauses and permanent
// refusals, a published snapshot, the drop rules, the pauses and retry
// times the step honours, and a child killed between the success write
// and the entry's removal.
#include "blocks/cloud_saves/host/upload_outcomes.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <future>
#include <mutex>

#include <fstream>

#include "blocks/cloud_saves/host/cloud_commit.hpp"
#include "commands/sessions/sessions.hpp"

#include <thread>

#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "blocks/cloud_saves/host/upload_step.hpp"
#include "blocks/cloud_saves/host/upload_worker.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/fs/durable_write.hpp"
#include "platform/system.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::cloud_host {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using cloud_control::ControlErrorClass;
using cloud_control::ControlPlaneError;
using cloud_transfer::CloudBackupError;

// A fixed moment, so that retry times can be compared exactly as this number plus the wait.
constexpr std::int64_t outcomes_now = 1'800'000'000;

// Snapshot ids in these tests are one letter repeated 32 times, so a letter is enough to tell
// entries and their staging folders apart.
std::string snap(char c) { return std::string(32, c); }

// The digest follows from the id: the letter a gives "tree-aaaa". Two entries of one letter
// therefore hold the same content, and entries of different letters do not. No profile is recorded
// in the entry.
payload::Queued queued(const std::string& snapshot, bool normal, std::uint64_t account = 7) {
  payload::Queued e;
  e.store = "local-saves/snapshots/gta6/" + snapshot;
  e.account_id = account;
  e.snapshot_id = snapshot;
  e.digest = "tree-" + snapshot.substr(0, 4);
  e.normal = normal;
  return e;
}

// A fixed clock whose jitter draws the bound it is given, recorded.
struct FixedClock {
  // The bounds asked for, in order. Since the bound itself is returned, the waits are the longest
  // possible ones: a step of 60 s asks for 12 and waits 72. The clock refers to this object, which
  // has to outlive it.
  std::vector<std::uint64_t> bounds;
  UploadClock clock() {
    return UploadClock{[] { return outcomes_now; }, [this](std::uint64_t bound) {
                         bounds.push_back(bound);
                         return bound;
                       }};
  }
};

// A gtest assertion that returns cannot be used in a function with a value, so an unreadable state
// fails the test here and goes on as an empty one.
Progress progress_of(const stdfs::path& dir) {
  auto read = read_cloud_progress(dir);
  EXPECT_TRUE(read) << (read ? "" : read.error());
  return read ? *read : Progress{};
}

// A state without a retry member, or with one that has no count, reads as zero failures, the same
// as a state in which nothing has failed.
std::uint64_t failures_of(const Progress& p) {
  if (!p.retry || !p.retry->is_object()) return 0;
  const auto* f = p.retry->as_object().find("failures");
  return f ? f->as_unsigned() : 0;
}

// Written through the program's own text form, so a test cannot put a state on disk that the
// program would not write. An assertion here ends the helper, not the test that calls it.
void write_progress(const stdfs::path& dir, const Progress& p) {
  auto text = progress_file_text(p);
  ASSERT_TRUE(text);
  ASSERT_TRUE(fs::write_file_atomically(dir / "progress.json", *text));
}

// For game folders that do not exist yet; the plain writer expects the folder to be there.
void write_progress_into(const stdfs::path& dir, const Progress& p) {
  stdfs::create_directories(dir);
  write_progress(dir, p);
}

// The cases come in pairs that differ in one thing: the code in lower case is an unknown one, a
// 401 counts as signed out whatever code comes with it, and a missing service gives the same word
// as a control error and as a refusal.
TEST(CloudUploadReasons, EveryFailureHasItsPageWord) {
  const struct {
    CloudBackupError error;
    std::string word;
  } cases[] = {
      {CloudBackupError::of_code("BACKUP_TOO_LARGE"), "too_large"},
      {CloudBackupError::of_code("backup_too_large"), "unavailable"},
      {CloudBackupError::of_code("BACKUP_QUOTA_EXCEEDED"), "quota_exceeded"},
      {CloudBackupError::of_code("BACKUP_UPLOAD_NOT_READY"), "registering"},
      {CloudBackupError::of_code("DISK_FULL"), "storage_unavailable"},
      {CloudBackupError::of_code("NETWORK_ERROR"), "network"},
      {CloudBackupError::of_control(ControlPlaneError::service(401, "ANYTHING")), "not_logged_in"},
      {CloudBackupError::of_refusal(ControlPlaneError::service(404, "BACKUP_NOT_OFFERED")), "not_offered"},
      {CloudBackupError::of_control(ControlPlaneError::service(503, "RATE_LIMITED")), "rate_limited"},
      {CloudBackupError::of_control(ControlPlaneError::of(ControlErrorClass::not_signed_in)), "not_logged_in"},
      {CloudBackupError::of_control(ControlPlaneError::of(ControlErrorClass::superseded)), "unavailable"},
      {CloudBackupError::of_control(ControlPlaneError::of(ControlErrorClass::network)), "network"},
      {CloudBackupError::of_control(ControlPlaneError::of(ControlErrorClass::no_service)), "not_offered"},
      {CloudBackupError::of_refusal(ControlPlaneError::of(ControlErrorClass::no_service)), "not_offered"},
      {CloudBackupError{CloudBackupError::Kind::replace_conflict, ControlPlaneError::service(409, "BACKUP_STATE_CONFLICT"), {}},
       "unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_cloud_backup_error_code(c.error), c.word) << c.word;
}

// The state file's form: `{}` writes back as all twelve keys with their
// defaults, and the members kept untyped in memory are read only in
// their own forms.
TEST(CloudUploadState, TheStateFileHasItsTwelveKeysAndRefusesMisshapenMembers) {
  testing::TempDir dir;
  // An empty object is a complete state, since no member is required. Comparing the written text
  // then fixes the defaults and the order of the keys.
  testing::write_bytes(dir / "progress.json", "{}");
  auto empty = read_cloud_progress(dir.path());
  ASSERT_TRUE(empty) << empty.error();
  auto text = progress_file_text(*empty);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"lastPublishedTree":null,"lastPublishedNormal":false,"lastCloudId":null,"retryNotBefore":null,)"
            R"("retry":{"failures":0,"paused":null},"catalog":null,"lastExit":null,"lastUploadAt":null,)"
            R"("uploadFailure":null,"dismissedCloudId":null,"oversized":[],"skippedUploads":[]})");
  // The failure count fits 0 to 255, so 255 is read and 256 is not. Unknown members are refused at
  // the top level, in the retry and in the catalog, while a skipped upload may carry more than it
  // has to.
  const struct {
    const char* text;
    bool read;
  } cases[] = {
      {R"({"retry":{"failures":255,"paused":"capacity"}})", true},
      {R"({"retry":{"failures":0,"paused":null},"catalog":null})", true},
      {R"({"catalog":{"observedAt":1,"usedBytes":2,"usedCount":null}})", true},
      {R"({"skippedUploads":[{"snapshotId":"a","reason":"integrity","later":1}]})", true},
      {R"({"retry":{"paused":"bogus","failures":0}})", false},
      {R"({"retry":{"paused":"capacity"}})", false},
      {R"({"retry":{"failures":256}})", false},
      {R"({"retry":{"failures":1,"more":1}})", false},
      // The previous release wrote every unset member as null: absent.
      {R"({"retry":null})", true},
      {R"({"catalog":7})", false},
      {R"({"catalog":{"usedBytes":2}})", false},
      {R"({"catalog":{"observedAt":1,"usedBytes":2,"more":1}})", false},
      {R"({"skippedUploads":"x"})", false},
      {R"({"skippedUploads":[{"snapshotId":"a"}]})", false},
      {R"({"lastPublishedNormal":null,"oversized":null,"skippedUploads":null})", true},
      {R"({"somethingElse":1})", false},
  };
  for (const auto& c : cases) {
    testing::write_bytes(dir / "progress.json", c.text);
    auto read = read_cloud_progress(dir.path());
    EXPECT_EQ(static_cast<bool>(read), c.read) << c.text;
    if (read) {
      // What was read is written and read once more, and has to give the same text. A member lost
      // or changed on the way through memory would show as a difference, even where the first text
      // was in another form.
      auto again = progress_file_text(*read);
      ASSERT_TRUE(again) << c.text;
      testing::write_bytes(dir / "progress.json", *again);
      auto reread = read_cloud_progress(dir.path());
      ASSERT_TRUE(reread) << *again;
      EXPECT_EQ(progress_file_text(*reread).value_or(""), *again) << "written back as read";
    }
  }
}

// Each transient failure backs off by the table, then stays at 7200 s;
// the jitter is bounded by a fifth of the step and the retry time is the
// clock plus the whole wait.
TEST(CloudUploadFailure, TransientFailuresBackOffByTheTable) {
  // The folder holds one entry whose failure is recorded six times. Recording does not ask whether
  // the last retry time has passed, so the fixed clock need not move between the failures.
  testing::TempDir dir;
  FixedClock fixed;
  const auto entry = queued(snap('a'), true);
  ASSERT_TRUE(replace_queue_entry(dir.path(), entry));
  // The fourth failure reaches the last step, and the two after it show that the wait stops
  // growing. With the full jitter the waits are 72, 360, 2160 and then 8640 s.
  const std::uint64_t steps[] = {60, 300, 1800, 7200, 7200, 7200};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    auto wait = record_upload_failure(dir.path(), entry, "network", std::nullopt, std::nullopt, fixed.clock());
    ASSERT_TRUE(wait) << i;
    EXPECT_EQ(fixed.bounds.back(), steps[i] / 5) << i;
    EXPECT_EQ(*wait, steps[i] + steps[i] / 5) << i;
    const auto p = progress_of(dir.path());
    // The moment is stored, not the wait, so that a later start of the program still knows when to
    // go on. After the first failure it is the clock plus 72.
    EXPECT_EQ(p.retry_not_before, outcomes_now + static_cast<std::int64_t>(*wait)) << i;
    // The count goes on past the end of the table: the sixth failure is stored as 6, although its
    // wait is the one of the fourth.
    EXPECT_EQ(failures_of(p), i + 1) << i;
    EXPECT_EQ(p.upload_failure, std::optional<std::string>("network"));
  }
  EXPECT_EQ(read_upload_queue(dir.path())->size(), 1u) << "a transient failure keeps its entry";
}

// With the program's random jitter: the fourth failure waits 7200 s plus
// at most 1440 s, and a Retry-After of 10000 s waits that plus the same.
TEST(CloudUploadFailure, LateFailuresAndRetryAfterStayInTheirWindows) {
  // A Retry-After longer than the step takes its place, while one of 30 s is below the step of
  // 7200 s and changes nothing. The jitter stays that of the step in the three cases, so 10000 s
  // gives at most 11440.
  const struct {
    std::optional<std::uint32_t> retry_after;
    std::uint64_t low;
  } cases[] = {{std::nullopt, 7200}, {10000, 10000}, {30, 7200}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto entry = queued(snap('b'), false);
    Progress start;
    // Three failures are on record, so the next one is the fourth and takes the last step of the
    // table at once.
    start.retry = json::Value(json::Object{{"paused", json::Value()}, {"failures", json::Value(3)}});
    write_progress(dir.path(), start);
    // The jitter is random here, so twenty draws are tried against the window. They add to the
    // three failures at the start, which gives the 23 checked afterwards.
    for (int run = 0; run < 20; ++run) {
      // No clock is passed, so the default one with its random jitter is used.
      auto wait = record_upload_failure(dir.path(), entry, "unavailable", std::nullopt, c.retry_after);
      ASSERT_TRUE(wait);
      EXPECT_GE(*wait, c.low);
      EXPECT_LE(*wait, c.low + 1440);
    }
    EXPECT_EQ(failures_of(progress_of(dir.path())), 23u);
  }
}

TEST(CloudUploadFailure, APauseWaitsOnlyForItsRetryAfter) {
  // The state starts with an old retry time and two failures, so the test can tell a value that
  // was replaced or cleared from one that was left alone.
  testing::TempDir dir;
  FixedClock fixed;
  const auto entry = queued(snap('c'), true);
  Progress start;
  start.retry_not_before = 5;
  start.retry = json::Value(json::Object{{"paused", json::Value()}, {"failures", json::Value(2)}});
  write_progress(dir.path(), start);
  // With a pause the wait is the Retry-After itself, 30 s and not 30 plus a jitter.
  auto with = record_upload_failure(dir.path(), entry, "rate_limited", RetryPause::other, 30, fixed.clock());
  EXPECT_EQ(with, std::optional<std::uint64_t>(30));
  EXPECT_EQ(progress_of(dir.path()).retry_not_before, outcomes_now + 30);
  // No pause of this kind ends by time, so nothing is answered and the retry time of the call
  // before is cleared. A time left standing would make the pause look like a plain back-off.
  auto without = record_upload_failure(dir.path(), entry, "quota_exceeded", RetryPause::capacity, std::nullopt,
                                       fixed.clock());
  EXPECT_FALSE(without) << "no timed retry";
  const auto p = progress_of(dir.path());
  EXPECT_FALSE(p.retry_not_before);
  EXPECT_EQ(retry_pause_of(p), RetryPause::capacity);
  EXPECT_EQ(failures_of(p), 2u) << "a pause does not count a failure";
  // No jitter was drawn, which shows that neither call went through the back-off table.
  EXPECT_TRUE(fixed.bounds.empty());
}

// An integrity failure is permanent: a repeat would read the same damaged snapshot. The answer of
// 0 s tells the caller to go on with the next entry at once.
TEST(CloudUploadFailure, IntegrityIsRecordedOnceAndTakesTheEntryAndItsFolder) {
  testing::TempDir dir;
  const auto entry = queued(snap('d'), true);
  ASSERT_TRUE(replace_queue_entry(dir.path(), entry));
  stdfs::create_directories(dir / entry.snapshot_id);
  testing::write_bytes(dir / entry.snapshot_id / "backup.zip", "zip");
  // The second round finds the entry and its folder already gone and has to give the same answer,
  // as after a stop between the record and the clean-up.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(record_upload_failure(dir.path(), entry, "integrity", std::nullopt, std::nullopt),
              std::optional<std::uint64_t>(0));
  }
  const auto p = progress_of(dir.path());
  ASSERT_TRUE(p.skipped_uploads && p.skipped_uploads->is_array());
  ASSERT_EQ(p.skipped_uploads->as_array().size(), 1u);
  EXPECT_EQ(p.skipped_uploads->as_array()[0].as_object().find("snapshotId")->as_string(), entry.snapshot_id);
  // A refused snapshot says nothing about the service, so it does not lengthen the wait of other
  // entries.
  EXPECT_EQ(failures_of(p), 0u);
  EXPECT_TRUE(read_upload_queue(dir.path())->empty());
  EXPECT_FALSE(stdfs::exists(dir / entry.snapshot_id));
}

TEST(CloudUploadFailure, TooLargeKeepsTheLastThirtyTwoDigestsOnce) {
  testing::TempDir dir;
  // With 33 digests for 32 places the oldest, digest-0, has to go. The list then runs from
  // digest-1 to digest-32 in the order of recording.
  std::vector<std::string> digests;
  for (int i = 0; i < 33; ++i) {
    auto entry = queued(snap('e'), true);
    entry.digest = "digest-" + std::to_string(i);
    digests.push_back(entry.digest);
    ASSERT_TRUE(record_upload_failure(dir.path(), entry, "too_large", std::nullopt, std::nullopt));
    // One digest is recorded twice. If it took a second place, the list would hold it double and
    // digest-1 would have been pushed out too.
    if (i == 5) {
      ASSERT_TRUE(record_upload_failure(dir.path(), entry, "too_large", std::nullopt, std::nullopt));
    }
  }
  const auto p = progress_of(dir.path());
  ASSERT_TRUE(p.oversized);
  EXPECT_EQ(*p.oversized, std::vector<std::string>(digests.begin() + 1, digests.end()));
}

TEST(CloudUploadSuccess, APublishedSnapshotClearsTheFailureAndLeavesTheQueue) {
  testing::TempDir dir;
  const auto entry = queued(snap('f'), true);
  // Waits as an after-crash entry of the same account, so the two can stand in the queue together
  // and the success has to take out the right one.
  const auto other = queued(snap('1'), false);
  ASSERT_TRUE(replace_queue_entry(dir.path(), entry));
  ASSERT_TRUE(replace_queue_entry(dir.path(), other));
  stdfs::create_directories(dir / entry.snapshot_id);
  // The state starts with the leftovers of earlier trouble: a failure word, a dismissed backup, a
  // retry time, a pause and a count. A success has to clear them, or the next entry would be held
  // back for reasons that are over.
  Progress start;
  start.upload_failure = "network";
  start.dismissed_cloud_id = snap('9');
  start.retry_not_before = outcomes_now + 100;
  // The entry's own digest leaves the list, since the content evidently fitted; the other
  // content's digest has to stay.
  start.oversized = std::vector<std::string>{entry.digest, "other"};
  start.retry = json::Value(json::Object{{"paused", json::Value("capacity")}, {"failures", json::Value(4)}});
  write_progress(dir.path(), start);
  ASSERT_TRUE(record_upload_success(dir.path(), entry, PublishedUpload{snap('7'), "2026-12-19T10:00:00Z"}));
  const auto p = progress_of(dir.path());
  EXPECT_EQ(p.last_cloud_id, std::optional<std::string>(snap('7')));
  EXPECT_EQ(p.last_upload_at, std::optional<std::string>("2026-12-19T10:00:00Z"));
  // Digest and kind of exit are stored together. Later steps compare both to see whether a queued
  // entry still has something new to bring.
  EXPECT_EQ(p.last_published_tree, std::optional<std::string>(entry.digest));
  EXPECT_EQ(p.last_published_normal, std::optional<bool>(true));
  EXPECT_FALSE(p.upload_failure || p.dismissed_cloud_id || p.retry_not_before);
  EXPECT_EQ(p.oversized, std::optional<std::vector<std::string>>(std::vector<std::string>{"other"}));
  EXPECT_EQ(retry_pause_of(p), std::nullopt);
  EXPECT_EQ(failures_of(p), 0u);
  auto queue = read_upload_queue(dir.path());
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].snapshot_id, other.snapshot_id);
  EXPECT_FALSE(stdfs::exists(dir / entry.snapshot_id));
}

// ---- The queue step ---------------------------------------------------------------

struct StepFixture {
  // The temporary folder serves as the game folder itself, so the queue, the state and the staging
  // folders lie directly in it.
  testing::TempDir dir;
  FixedClock fixed;
  std::vector<std::string> uploaded;
  std::vector<std::string> notes;
  // What the pretended upload answers. It is read when the upload runs, so a test can replace it
  // with a failure before the step.
  UploadRunResult answer = PublishedUpload{snap('7'), "2026-12-19T10:00:00Z"};
  // By default the neighbours say yes, and a test turns one answer to see its effect. No commit
  // hold is set, and the step then commits directly. The lambdas refer to the fixture, which has
  // to stay in place while they are used.
  UploadStepNeighbours neighbours() {
    UploadStepNeighbours n;
    n.still_wanted = [] { return true; };
    n.entry_usable = [](const payload::Queued&) { return true; };
    n.profile_current = [](const payload::Queued&) { return true; };
    n.upload = [this](const payload::Queued& e, std::string_view note) {
      uploaded.push_back(e.snapshot_id);
      notes.emplace_back(note);
      return answer;
    };
    n.clock = fixed.clock();
    return n;
  }
  // Nothing back means that the worker stops, a value means when to look again. 0 s is a value and
  // counts as true, so the two cannot be confused in the checks.
  std::optional<std::chrono::seconds> step() { return run_upload_queue_step(dir.path(), 7, neighbours()); }
};

// The three states are tried in turn on one folder. A damaged queue stops the step as a missing
// one does; it is not taken for an empty queue that may be written over.
TEST(CloudUploadStep, NoQueueOrADamagedOneStops) {
  StepFixture f;
  EXPECT_FALSE(f.step()) << "no folder";
  stdfs::create_directories(f.dir.path());
  EXPECT_FALSE(f.step()) << "no queue";
  testing::write_bytes(f.dir / "pending.json", "[{not json");
  EXPECT_FALSE(f.step()) << "damaged";
  EXPECT_TRUE(f.uploaded.empty());
}

TEST(CloudUploadStep, AnotherAccountsEntryIsPassedOverForTheNextOne) {
  StepFixture f;
  // This entry stands first, so a step that looked only at the head of the queue would stop here
  // and never reach the one it may upload.
  ASSERT_TRUE(replace_queue_entry(f.dir.path(), queued(snap('a'), true, 8)));
  ASSERT_TRUE(replace_queue_entry(f.dir.path(), queued(snap('b'), false)));
  EXPECT_EQ(f.step(), std::optional(std::chrono::seconds(0)));
  EXPECT_EQ(f.uploaded, std::vector<std::string>{snap('b')});
  // The kind of exit goes up as the backup's note; this entry was queued as not normal.
  EXPECT_EQ(f.notes, std::vector<std::string>{"ridod:automatic-save:after-crash"});
  auto queue = read_upload_queue(f.dir.path());
  ASSERT_EQ(queue->size(), 1u) << "the published entry left, the other account's stayed";
  EXPECT_EQ((*queue)[0].account_id, std::optional<std::uint64_t>(8));
}

// The drop rules: each case drops the entry at once without an upload, or
// keeps it and uploads.
TEST(CloudUploadStep, EntriesWhoseContentNeedsNoUploadAreDropped) {
  const auto base = queued(snap('c'), true);
  // Content published after a crash does not hold back an entry of the same content from a normal
  // exit: that one goes up once more so that it counts as normal. The other way round there is
  // nothing to gain. Of the skip reasons, the replacement conflict drops the entry and integrity
  // does not.
  const struct {
    const char* name;
    bool normal;
    std::optional<bool> published_normal;
    bool published;
    bool oversized;
    const char* skipped_reason;
    bool dropped;
  } cases[] = {
      {"published normal", true, true, true, false, nullptr, true},
      {"published after-crash, entry after-crash", false, false, true, false, nullptr, true},
      {"published after-crash, entry normal", true, false, true, false, nullptr, false},
      {"oversized", true, std::nullopt, false, true, nullptr, true},
      {"replacement conflict", true, std::nullopt, false, false, "replacement_conflict", true},
      {"skipped for integrity only", true, std::nullopt, false, false, "integrity", false},
  };
  for (const auto& c : cases) {
    StepFixture f;
    auto entry = base;
    entry.normal = c.normal;
    ASSERT_TRUE(replace_queue_entry(f.dir.path(), entry));
    Progress p;
    if (c.published) p.last_published_tree = entry.digest;
    p.last_published_normal = c.published_normal;
    if (c.oversized) p.oversized = std::vector<std::string>{entry.digest};
    if (c.skipped_reason) {
      p.skipped_uploads = json::Value(json::Array{json::Value(
          json::Object{{"snapshotId", json::Value(entry.snapshot_id)}, {"reason", json::Value(c.skipped_reason)}})});
    }
    write_progress(f.dir.path(), p);
    // A drop and an upload both answer 0 s and both empty the queue. What tells them apart is
    // whether the upload was called.
    EXPECT_EQ(f.step(), std::optional(std::chrono::seconds(0))) << c.name;
    EXPECT_EQ(f.uploaded.empty(), c.dropped) << c.name;
    EXPECT_TRUE(read_upload_queue(f.dir.path())->empty()) << c.name;
  }
}

TEST(CloudUploadStep, PausesAndRetryTimesDecideTheStart) {
  const auto entry = queued(snap('d'), true);
  // A capacity pause stops the queue unless an upload begun earlier can still be finished, and the
  // other pause is tried again at each step. Without a pause the retry time counts: 90 s ahead
  // answers 90 s, one second ago no longer matters.
  const struct {
    const char* name;
    const char* pause;
    std::optional<std::int64_t> not_before;
    bool server_upload_folder;
    std::optional<std::chrono::seconds> answer;
    bool uploads;
  } cases[] = {
      {"capacity, nothing to finish", "capacity", std::nullopt, false, std::nullopt, false},
      {"capacity, a server upload to finish", "capacity", std::nullopt, true, std::chrono::seconds(0), true},
      {"other pause goes on", "other", std::nullopt, false, std::chrono::seconds(0), true},
      {"retry in 90 s", nullptr, outcomes_now + 90, false, std::chrono::seconds(90), false},
      {"retry time passed", nullptr, outcomes_now - 1, false, std::chrono::seconds(0), true},
  };
  for (const auto& c : cases) {
    StepFixture f;
    ASSERT_TRUE(replace_queue_entry(f.dir.path(), entry));
    Progress p;
    p.retry = json::Value(json::Object{{"paused", c.pause ? json::Value(c.pause) : json::Value()},
                                       {"failures", json::Value(1)}});
    p.retry_not_before = c.not_before;
    write_progress(f.dir.path(), p);
    if (c.server_upload_folder) {
      // The folder carries another snapshot's id than the queued entry, so the look has to cover
      // the staging folders of the game and not just the entry's own.
      const auto orphan = f.dir / snap('5');
      stdfs::create_directories(orphan);
      cloud_transfer::UploadCheckpoint journal;
      journal.create_key = std::string(32, 'k');
      journal.complete_key = std::string(32, 'm');
      // The upload id marks that the server knows of this upload; the two keys alone are in the
      // journal's form before that.
      journal.upload_id = snap('6');
      ASSERT_TRUE(cloud_transfer::write_upload_checkpoint(orphan / "upload.json", journal));
    }
    EXPECT_EQ(f.step(), c.answer) << c.name;
    EXPECT_EQ(!f.uploaded.empty(), c.uploads) << c.name;
  }
}

// A drop and an outcome's record are commits of the sign-in the step was
// started for: with real sessions signed out between the look and the
// commit, the entry to drop stays queued and the upload's outcome is not
// recorded; signed in, both go through, under the operation lock.
TEST(CloudUploadStep, DropsAndOutcomesAreCommitsOfTheStepsSignIn) {
  for (const bool signed_out : {false, true}) {
    const std::string name = signed_out ? "signed out at the commit" : "still signed in";
    // Two kinds of commit under two sign-ins give four runs. In each run the step does its work
    // first and the sign-in is judged at the commit.
    for (const bool drop : {true, false}) {
      StepFixture f;
      auto sessions = std::make_shared<sessions::Sessions>();
      ASSERT_TRUE(sessions->set_session(sessions::Session{7, "token-7"}, sessions::SessionStamp{"login-7", 1}));
      auto n = f.neighbours();
      bool operation_held = false;
      // The step hands its write over as a function and learns whether it was run. Anything but a
      // completed commit is answered with false, and the step must then take the write as not
      // done.
      n.commit_hold = [&](const payload::Queued&, const std::function<void()>& commit) {
        return run_cloud_commit(
                   cloud_sign_in_of(sessions), 7,
                   [&] {
                     // The sign-out happens in the look that comes just before the commit, the
                     // latest moment at which it can still count. The higher sequence makes it
                     // newer than the sign-in.
                     if (signed_out) (void)sessions->set_session(std::nullopt, sessions::SessionStamp{"login-7", 2});
                     return true;
                   },
                   [&] {
                     std::unique_lock other(cloud_operation_lock(), std::try_to_lock);
                     operation_held = !other.owns_lock();
                     commit();
                   }) == CommitRun::ran;
      };
      const auto entry = queued(snap('d'), true);
      ASSERT_TRUE(replace_queue_entry(f.dir.path(), entry));
      if (drop) {
        // Content already published from a normal exit makes the step drop the entry, so no upload
        // takes place in this half of the runs.
        Progress p;
        p.last_published_tree = entry.digest;
        p.last_published_normal = true;
        write_progress_into(f.dir.path(), p);
      }
      const auto wait = run_upload_queue_step(f.dir.path(), 7, n);
      auto queue = read_upload_queue(f.dir.path());
      ASSERT_TRUE(queue) << name;
      // The upload itself runs even in the signed-out case, because the sign-in ends after it.
      // What must not happen is the record.
      EXPECT_EQ(f.uploaded.size(), drop ? 0u : 1u) << name;
      if (signed_out) {
        // The step stops instead of asking for another look: with the sign-in gone, a second try
        // at once would come to the same end.
        EXPECT_FALSE(wait) << name;
        EXPECT_EQ(queue->size(), 1u) << name << (drop ? ": dropped" : ": the outcome was recorded");
        if (!drop) {
          EXPECT_FALSE(read_cloud_progress(f.dir.path())->last_published_tree) << name;
        }
      } else {
        EXPECT_EQ(wait, std::optional(std::chrono::seconds(0))) << name;
        EXPECT_TRUE(queue->empty()) << name;
        EXPECT_TRUE(operation_held) << name;
      }
    }
  }
}

TEST(CloudUploadStep, AHeldUploadLockTriesAgainInAMinute) {
  StepFixture f;
  ASSERT_TRUE(replace_queue_entry(f.dir.path(), queued(snap('e'), true)));
  // Held until the test ends, so a step that waited for the lock would not return at all. It has
  // to try the lock and answer with a time instead.
  std::lock_guard held(automatic_upload_lock());
  EXPECT_EQ(f.step(), std::optional(std::chrono::seconds(60)));
  EXPECT_TRUE(f.uploaded.empty());
}

// The outcome of the upload the step ran decides the next wait.
TEST(CloudUploadStep, TheOutcomeDecidesTheNextWait) {
  // The waits follow from the table and the full jitter. A first failure gives 60 + 12 = 72 s;
  // with a Retry-After of 500 s the jitter is still a fifth of the 60 s step, which makes 512. A
  // pause without a time stops, and a permanent refusal goes on at once.
  const struct {
    const char* name;
    CloudBackupError error;
    std::optional<std::chrono::seconds> wait;
    const char* reason;
    std::optional<RetryPause> pause;
    bool entry_kept;
  } cases[] = {
      {"still registering", CloudBackupError::of_code("BACKUP_UPLOAD_NOT_READY"), std::chrono::seconds(72),
       "registering", std::nullopt, true},
      {"503 with Retry-After", CloudBackupError::of_control(ControlPlaneError::service(503, "RATE_LIMITED", 500)),
       std::chrono::seconds(512), "rate_limited", std::nullopt, true},
      {"quota full", CloudBackupError::of_code("BACKUP_QUOTA_EXCEEDED"), std::nullopt, "quota_exceeded",
       RetryPause::capacity, true},
      {"signed out", CloudBackupError::of_control(ControlPlaneError::of(ControlErrorClass::not_signed_in)),
       std::nullopt, "not_logged_in", RetryPause::other, true},
      {"too large", CloudBackupError::of_code("BACKUP_TOO_LARGE"), std::chrono::seconds(0), "too_large",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    StepFixture f;
    const auto entry = queued(snap('f'), true);
    ASSERT_TRUE(replace_queue_entry(f.dir.path(), entry));
    // The staging folder is there before the upload, as a try that was cut short leaves it. It is
    // kept with the entry, so that a later try can go on from it, and goes when the entry goes.
    stdfs::create_directories(f.dir / entry.snapshot_id);
    f.answer = fail(c.error);
    EXPECT_EQ(f.step(), c.wait) << c.name;
    const auto p = progress_of(f.dir.path());
    EXPECT_EQ(p.upload_failure, std::optional<std::string>(c.reason)) << c.name;
    EXPECT_EQ(retry_pause_of(p), c.pause) << c.name;
    EXPECT_EQ(read_upload_queue(f.dir.path())->size(), c.entry_kept ? 1u : 0u) << c.name;
    EXPECT_EQ(stdfs::exists(f.dir / entry.snapshot_id), c.entry_kept) << c.name << ": the staging folder";
  }
}

TEST(CloudUploadStep, AStepNoLongerWantedAfterItsUploadRecordsNothing) {
  StepFixture f;
  ASSERT_TRUE(replace_queue_entry(f.dir.path(), queued(snap('a'), true)));
  auto n = f.neighbours();
  int asked = 0;
  // Yes to the first two questions and no to the third, which is the one after the upload. A step
  // that asked more often before it would not upload, and the next check would show that.
  n.still_wanted = [&] { return ++asked < 3; };
  EXPECT_FALSE(run_upload_queue_step(f.dir.path(), 7, n));
  EXPECT_EQ(f.uploaded.size(), 1u);
  // Not even a state file came into being, and the entry stays for a later step to judge.
  EXPECT_FALSE(stdfs::exists(f.dir / "progress.json"));
  EXPECT_EQ(read_upload_queue(f.dir.path())->size(), 1u);
}

// A child killed after the success was written, before its entry left the
// queue: the next step drops the entry without a second upload.
TEST(CloudUploadCrash, KilledBeforeTheEntryRemovalUploadsNothingTwice) {
  StepFixture f;
  const auto entry = queued(snap('b'), true);
  ASSERT_TRUE(replace_queue_entry(f.dir.path(), entry));
  stdfs::create_directories(f.dir / entry.snapshot_id);
  // The child's step ends at the named crash point and not by returning, so its exit code has to
  // be the crash code. The 0 and 1 of the function would mean that the point was not reached.
  const auto child = testing::run_in_child([&] { return f.step() ? 0 : 1; },
                                           {{"RIDOD_CRASH_AT", std::string(crash_upload_after_success_write)}});
  ASSERT_TRUE(child.exited && child.code == platform::crash_exit_code);
  // The success is on disk while the entry is still queued. This order is the one that can be
  // repeated: with the entry removed first, a crash would lose the knowledge that its content is
  // up there.
  EXPECT_EQ(progress_of(f.dir.path()).last_published_tree, std::optional<std::string>(entry.digest));
  EXPECT_EQ(read_upload_queue(f.dir.path())->size(), 1u) << "the entry is still queued";
  // Cleared so that the check after the next step counts that step alone.
  f.uploaded.clear();
  EXPECT_EQ(f.step(), std::optional(std::chrono::seconds(0)));
  EXPECT_TRUE(f.uploaded.empty()) << "no second backup";
  EXPECT_TRUE(read_upload_queue(f.dir.path())->empty());
  // A drop takes the staging folder with it as a success does, so what the child left behind does
  // not stay on disk.
  EXPECT_FALSE(stdfs::exists(f.dir / entry.snapshot_id));
  EXPECT_FALSE(f.step()) << "nothing left";
}

// A child killed in the rewrite of the progress file while recording a
// failure: the state is old or new, and the entry stays queued.
TEST(CloudUploadCrash, KilledInTheFailureRewriteLeavesTheOldStateOrTheNew) {
  // The points lie along one durable write, from before the replacement of the file to after it.
  // The same check runs at each of them.
  for (const auto point : fs::durable_write_crash_points) {
    StepFixture f;
    const auto entry = queued(snap('c'), true);
    ASSERT_TRUE(replace_queue_entry(f.dir.path(), entry));
    // A first failure is recorded in full, so the old state has a count of 1 and the new one would
    // have 2. Both can then be told from an empty or damaged state.
    ASSERT_TRUE(record_upload_failure(f.dir.path(), entry, "network", std::nullopt, std::nullopt, f.fixed.clock()));
    const auto child = testing::run_in_child(
        [&] {
          return record_upload_failure(f.dir.path(), entry, "network", std::nullopt, std::nullopt, f.fixed.clock()) ? 0
                                                                                                                    : 1;
        },
        {{"RIDOD_CRASH_AT", std::string(point)}});
    ASSERT_TRUE(child.exited && child.code == platform::crash_exit_code) << point;
    const auto failures = failures_of(progress_of(f.dir.path()));
    // Once the file has been replaced the new count stands, even though the child died right
    // after. At the other points the old file must still be whole.
    EXPECT_EQ(failures, point == fs::crash_durable_after_replace ? 2u : 1u) << point;
    EXPECT_EQ(read_upload_queue(f.dir.path())->size(), 1u) << point;
  }
}

// The hand-off from the automatic backups: what it refuses, and that a
// newer snapshot of the same kind replaces the older one, whose staging
// folder goes unless its upload is still at the server.
TEST(CloudUploadHandOff, ASettledSnapshotIsQueuedOnlyWhenItShouldGoUp) {
  // Each refused row differs from the first one in one thing. The malformed id is 32 characters
  // long like a good one but starts with a capital letter, so a check of the length alone would
  // accept it.
  const struct {
    const char* name;
    bool signed_in;
    bool backups_on;
    std::string id;
    bool outside;
    const char* state;  // "published", "oversized", "waiting" or none
    bool queued;
  } cases[] = {
      {"queued", true, true, snap('a'), false, nullptr, true},
      {"signed out", false, true, snap('a'), false, nullptr, false},
      {"automatic backups off", true, false, snap('a'), false, nullptr, false},
      {"malformed id", true, true, "A" + snap('a').substr(1), false, nullptr, false},
      {"outside the snapshots", true, true, snap('a'), true, nullptr, false},
      {"already published", true, true, snap('a'), false, "published", false},
      {"too large before", true, true, snap('a'), false, "oversized", false},
      {"already waiting as a normal exit", true, true, snap('a'), false, "waiting", false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    CloudUploadServices services;
    services.data_folder = dir.path();
    services.session = [&c]() -> std::optional<UploadSession> {
      if (!c.signed_in) return std::nullopt;
      return UploadSession{7, 1};
    };
    services.automatic_backups_on = [&c] { return c.backups_on; };
    const auto game_dir = dir / "cloud-saves" / "7" / "gta6";
    const std::string digest = "tree-digest";
    if (c.state && std::string(c.state) == "published") {
      Progress p;
      p.last_published_tree = digest;
      p.last_published_normal = true;
      write_progress_into(game_dir, p);
    } else if (c.state && std::string(c.state) == "oversized") {
      Progress p;
      p.oversized = std::vector<std::string>{digest};
      write_progress_into(game_dir, p);
    } else if (c.state) {
      // An entry of another snapshot with the same content from a normal exit. The new one comes
      // from a crash and would bring nothing that the waiting one does not.
      auto waiting = queued(snap('b'), true);
      waiting.digest = digest;
      ASSERT_TRUE(replace_queue_entry(game_dir, waiting));
    }
    const auto folder = c.outside ? dir / "elsewhere" / c.id : dir / "local-saves" / "snapshots" / "gta6" / c.id;
    const bool answer = queue_cloud_upload_hook(services, UploadHandOff{c.id, folder, digest, false, false});
    EXPECT_EQ(answer, c.queued) << c.name;
    auto queue = read_upload_queue(game_dir);
    ASSERT_TRUE(queue) << c.name;
    // The id and the kind are both compared, so the entry that waited before is not taken for the
    // new one.
    const bool listed = std::any_of(queue->begin(), queue->end(),
                                    [&](const payload::Queued& e) { return e.snapshot_id == c.id && !e.normal; });
    EXPECT_EQ(listed, c.queued) << c.name;
    if (c.queued) {
      // The store is kept relative to the data folder and with forward slashes, the form in which
      // the upload looks it up again.
      EXPECT_EQ((*queue)[0].store, "local-saves/snapshots/gta6/" + c.id);
      EXPECT_EQ((*queue)[0].account_id, std::optional<std::uint64_t>(7));
    }
  }
}

// A hand-off that names its profile is queued only while that profile
// resolves to the same identity and holds the snapshot's folder, and the
// entry records it; the worker's step then uses the entry only while the
// profile still resolves with its managed slot bound.
TEST(CloudUploadHandOff, TheProfileIsRecordedAndResolvedAgainBeforeTheUpload) {
  testing::TempDir dir;
  const std::string key(64, 'k');
  const auto snapshots = dir / "local-saves" / "snapshots" / key;
  auto sessions = std::make_shared<sessions::Sessions>();
  ASSERT_TRUE(sessions->set_session(sessions::Session{7, "token-7"}, sessions::SessionStamp{"login-7", 1}));
  CloudUploadServices services;
  services.data_folder = dir.path();
  services.sign_in = cloud_sign_in_of(sessions);
  services.session = services.sign_in.session;
  const auto session = *services.session();
  services.automatic_backups_on = [] { return true; };
  // The digest of this tree is handed over with the snapshot and written later into the folder's
  // record. Entry and record then agree, and the step cannot fail for a difference between them.
  saves::Receipt receipt;
  receipt.reason = saves::Reason::automatic;
  receipt.created_at = "2026-12-19T10:00:00Z";
  saves::Tree tree;
  tree.files["slot.sav"] = saves::FileDigest{4, std::string(64, '1')};
  receipt.tree["saves"] = tree;
  receipt.content_sha256 = *saves::content_digest_of(receipt.tree);
  receipt.backup_id = "backup-20261219T100000Z.zip";
  receipt.archive_sha256 = std::string(64, 'c');
  // This profile and the flag after it are captured by reference. The test changes them between
  // the steps as an install would change while an entry waits.
  std::optional<EntryProfile> resolves = EntryProfile{payload::Scope{7, "gta6", "0a1b2c3d4e5f", std::nullopt}, key, snapshots};
  bool slot_bound = true;
  services.profiles.resolve = [&](const payload::CloudOrigin&) { return resolves; };
  services.profiles.has_managed_slot = [&](std::string_view) { return slot_bound; };
  payload::CloudOrigin origin;
  origin.scope = payload::Scope{7, "gta6", "0a1b2c3d4e5f", std::nullopt};
  origin.store_key = key;
  const auto game_dir = dir / "cloud-saves" / "7" / "gta6";
  struct Row {
    const char* case_name;
    std::string id;
    stdfs::path folder;
    std::uint64_t account;
    bool queued;
  };
  // The refused rows come first and the good one last, so the one entry found afterwards has to be
  // that of the last row.
  const Row rows[] = {
      {"a folder of another profile", snap('a'), dir / "local-saves" / "snapshots" / "other" / snap('a'), 7, false},
      {"a profile of another account", snap('b'), snapshots / snap('b'), 8, false},
      {"the profile that holds the folder", snap('c'), snapshots / snap('c'), 7, true},
  };
  for (const auto& row : rows) {
    auto named = origin;
    // Only the account in the named origin changes; the folder still belongs to the profile that
    // the look-up answers.
    named.scope.account = row.account;
    UploadHandOff hand_off{row.id, row.folder, receipt.content_sha256, false, false, named};
    EXPECT_EQ(queue_cloud_upload_hook(services, hand_off), row.queued) << row.case_name;
  }
  auto queue = read_upload_queue(game_dir);
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].profile, std::optional(origin));
  // The step: the snapshot's record is the entry's tree.
  stdfs::create_directories(snapshots / snap('c'));
  ASSERT_TRUE(saves::write_local_save_snapshot_record(snapshots / snap('c'), receipt));
  // No slot bound, or a profile that no longer resolves: passed over
  // without an upload (nothing else is queued: the step stops).
  slot_bound = false;
  EXPECT_FALSE(run_upload_queue_step_for(services, session));
  slot_bound = true;
  // Kept aside so that the same profile can come back after the look-up has answered nothing for
  // one step.
  const auto kept = resolves;
  resolves.reset();
  EXPECT_FALSE(run_upload_queue_step_for(services, session));
  // A tried upload would have left its failure in the state, so an empty one shows that the entry
  // was passed over before any try.
  EXPECT_FALSE(read_cloud_progress(game_dir)->upload_failure) << "no upload was tried";
  // Resolving again, the entry goes to its upload (which fails here: no
  // bundle builder), recorded with its back-off.
  resolves = kept;
  // The step now answers with a wait, since a failure with a back-off asks for another look. In
  // the two calls before it had nothing to wait for.
  EXPECT_TRUE(run_upload_queue_step_for(services, session));
  EXPECT_TRUE(read_cloud_progress(game_dir)->upload_failure) << "the upload was tried";
}

TEST(CloudUploadHandOff, ANewerSnapshotReplacesTheOlderAndSweepsItsIdleFolder) {
  testing::TempDir dir;
  CloudUploadServices services;
  services.data_folder = dir.path();
  services.session = []() -> std::optional<UploadSession> { return UploadSession{7, 1}; };
  services.automatic_backups_on = [] { return true; };
  // Tasks run within the hand-off here, so the folders can be checked as soon as it returns.
  services.run_task = [](std::function<void()> task) { task(); };
  const auto game_dir = dir / "cloud-saves" / "7" / "gta6";
  const auto snapshots = dir / "local-saves" / "snapshots" / "gta6";
  ASSERT_TRUE(queue_cloud_upload_hook(services, UploadHandOff{snap('a'), snapshots / snap('a'), "one", true, false}));
  stdfs::create_directories(game_dir / snap('a'));
  // This folder belongs to no queued entry. It stays because its journal holds an upload id: the
  // server's upload may still be finished or ended, and without the journal nothing would know of
  // it.
  stdfs::create_directories(game_dir / snap('c'));
  cloud_transfer::UploadCheckpoint journal;
  journal.create_key = std::string(32, 'k');
  journal.complete_key = std::string(32, 'm');
  journal.upload_id = snap('6');
  ASSERT_TRUE(cloud_transfer::write_upload_checkpoint(game_dir / snap('c') / "upload.json", journal));
  // The same account and the same kind of exit as the first, so it takes the first one's place
  // instead of standing behind it.
  ASSERT_TRUE(queue_cloud_upload_hook(services, UploadHandOff{snap('b'), snapshots / snap('b'), "two", true, false}));
  auto queue = read_upload_queue(game_dir);
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].snapshot_id, snap('b'));
  EXPECT_EQ(automatic_save_note((*queue)[0]), "ridod:automatic-save:normal");
  // The folder has no journal of an upload at the server, and its entry has left the queue, so
  // nothing can need it again.
  EXPECT_FALSE(stdfs::exists(game_dir / snap('a'))) << "the replaced entry's idle folder";
  EXPECT_TRUE(stdfs::exists(game_dir / snap('c'))) << "a folder whose upload is still at the server";
}

// The hand-off never waits for a running upload: its caller holds the
// installation's and the store's locks. The clean-up of replaced entries'
// folders is a task of its own that waits for the upload to end.
TEST(CloudUploadHandOff, AnEnqueueWhileAnUploadRunsAnswersAtOnceAndSweepsAfterIt) {
  testing::TempDir dir;
  CloudUploadServices services;
  services.data_folder = dir.path();
  services.session = []() -> std::optional<UploadSession> { return UploadSession{7, 1}; };
  services.automatic_backups_on = [] { return true; };
  // The hand-off runs on a thread of its own below, so the list of tasks is shared between threads
  // and needs a lock.
  std::mutex tasks_mutex;
  std::vector<std::function<void()>> tasks;
  services.run_task = [&](std::function<void()> task) {
    std::lock_guard lock(tasks_mutex);
    tasks.push_back(std::move(task));
  };
  const auto game_dir = dir / "cloud-saves" / "7" / "gta6";
  const auto snapshots = dir / "local-saves" / "snapshots" / "gta6";
  ASSERT_TRUE(queue_cloud_upload_hook(services, UploadHandOff{snap('a'), snapshots / snap('a'), "one", true, false}));
  stdfs::create_directories(game_dir / snap('a'));
  // The test holds the lock that a running upload would hold, for as long as the hand-off is given
  // to answer.
  std::unique_lock running(automatic_upload_lock());
  auto handed = std::async(std::launch::async, [&] {
    return queue_cloud_upload_hook(services, UploadHandOff{snap('b'), snapshots / snap('b'), "two", true, false});
  });
  const bool answered = handed.wait_for(5s) == std::future_status::ready;
  // Let go before the checks. If the hand-off did wait for the lock, it can now finish, and the
  // test fails with its message instead of hanging at the result.
  running.unlock();
  EXPECT_TRUE(answered) << "the hand-off waited for the running upload";
  EXPECT_TRUE(handed.get());
  EXPECT_EQ((*read_upload_queue(game_dir))[0].snapshot_id, snap('b'));
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard lock(tasks_mutex);
    // The tasks are taken out first and run without the list's lock, because a task may hand on
    // another one and would then wait for the lock its own caller holds.
    taken.swap(tasks);
  }
  ASSERT_FALSE(taken.empty()) << "no clean-up was handed on";
  // The lock is free by now, but no task has run yet. The folder still being there shows that the
  // sweep belongs to the task and not to the hand-off.
  EXPECT_TRUE(stdfs::exists(game_dir / snap('a'))) << "swept before the upload ended";
  for (auto& task : taken) task();
  EXPECT_FALSE(stdfs::exists(game_dir / snap('a'))) << "the replaced entry's idle folder";
}

// The clean-up waits for the running upload on the blocking pool the
// upload runs on: with every thread of the pool taken by the upload and
// by clean-ups waiting for it, other work handed to the pool still runs
// before the upload ends.
TEST(CloudUploadHandOff, CleanUpsWaitingForALongUploadLeaveThePoolAThread) {
  testing::TempDir dir;
  // Two threads: the upload takes one, so a single clean-up that blocked would take the last.
  async::BlockingPool pool(2);
  CloudUploadServices services;
  services.data_folder = dir.path();
  services.session = []() -> std::optional<UploadSession> { return UploadSession{7, 1}; };
  services.automatic_backups_on = [] { return true; };
  services.run_task = [&pool](std::function<void()> task) { asio::post(pool.executor(), std::move(task)); };
  const auto snapshots = dir / "local-saves" / "snapshots" / "gta6";

  // The long upload, on one thread of the pool.
  std::promise<void> upload_holds;
  std::promise<void> upload_may_end;
  // Shared because the handler keeps its own copy; the wait then does not depend on a local that
  // may be moved.
  auto may_end = upload_may_end.get_future().share();
  asio::post(pool.executor(), [&upload_holds, may_end] {
    std::lock_guard running(automatic_upload_lock());
    // Signalled with the lock already taken. The hand-offs that follow are sure to meet a running
    // upload, not one that is about to start.
    upload_holds.set_value();
    may_end.wait();
  });
  upload_holds.get_future().wait();
  // Runs that end meanwhile: each hand-off's clean-up waits for the upload.
  for (char c : {'a', 'b', 'c'})
    ASSERT_TRUE(queue_cloud_upload_hook(services, UploadHandOff{snap(c), snapshots / snap(c), std::string(1, c), true, false}));
  // Stands for any other work given to the same pool. It has to run while the upload still holds
  // its lock and three clean-ups are outstanding.
  std::promise<void> page_call;
  auto answered = page_call.get_future();
  asio::post(pool.executor(), [&page_call] { page_call.set_value(); });
  const bool ran = answered.wait_for(5s) == std::future_status::ready;
  // The upload is ended before the result is judged, so that the waiting work can finish whether
  // the check passes or not.
  upload_may_end.set_value();
  EXPECT_TRUE(ran) << "the waiting clean-ups held every thread of the pool";
  // The posted work refers to the promise on this stack, so it has to have run before the test
  // leaves.
  if (!ran) answered.wait();
  // Stopped and joined here, while the services and promises still exist. The pool is declared
  // before them and would otherwise be destroyed after them.
  pool.stop();
  pool.join();
}

// A queued normal entry without its profile holds a new snapshot of the
// same content back only while the sign-in is the cloud account's current
// and settled one; otherwise the new snapshot replaces it.
TEST(CloudUploadHandOff, AnEntryWithoutItsProfileHoldsBackOnlyUnderASettledSession) {
  struct Row {
    const char* case_name;
    bool settled;
    bool queued;
  };
  const Row rows[] = {{"the session current and settled", true, false}, {"the session not settled", false, true}};
  for (const auto& row : rows) {
    testing::TempDir dir;
    CloudUploadServices services;
    services.data_folder = dir.path();
    services.session = []() -> std::optional<UploadSession> { return UploadSession{7, 1}; };
    services.automatic_backups_on = [] { return true; };
    // The one thing that differs between the rows. An entry without a profile can go up only for
    // the live sign-in, so it counts as waiting only as long as that sign-in is known to hold.
    services.profiles.session_settled = [&row] { return row.settled; };
    const auto snapshots = dir / "local-saves" / "snapshots" / "gta6";
    ASSERT_TRUE(queue_cloud_upload_hook(services, UploadHandOff{snap('a'), snapshots / snap('a'), "same", true, false}))
        << row.case_name;
    // The digest is the same as before, so the content gives no reason to queue it. Only a first
    // entry that no longer counts lets the second one in.
    EXPECT_EQ(queue_cloud_upload_hook(services, UploadHandOff{snap('b'), snapshots / snap('b'), "same", true, false}),
              row.queued)
        << row.case_name;
    auto queue = read_upload_queue(dir / "cloud-saves" / "7" / "gta6");
    ASSERT_TRUE(queue) << row.case_name;
    // One entry in both cases: the new snapshot is either turned away or takes the old one's
    // place, and the two do not stand side by side.
    ASSERT_EQ(queue->size(), 1u) << row.case_name;
    EXPECT_EQ((*queue)[0].snapshot_id, row.queued ? snap('b') : snap('a')) << row.case_name;
  }
}

// The look before an automatic upload is queued: what the cloud holds or
// refused, and which queued entries still hold the same content back.
TEST(CloudUploadHandOff, ShouldQueueLooksOnlyAtEntriesThatCanStillGoUp) {
  payload::CloudOrigin gone_profile;
  gone_profile.scope = payload::Scope{7, "gta6", "inst1", std::nullopt};
  gone_profile.store_key = "gone";
  payload::CloudOrigin kept_profile = gone_profile;
  kept_profile.store_key = "kept";
  // Resolves, but is no longer the install's cloud profile (another
  // profile active, the ledger written since).
  payload::CloudOrigin stale_profile = gone_profile;
  stale_profile.store_key = "stale";
  // The snapshot id does not matter to this look, so one id serves for all entries. What is
  // compared is the account, the kind of exit, the digest and the profile.
  const auto entry = [](std::uint64_t account, bool normal, std::string digest,
                        std::optional<payload::CloudOrigin> profile) {
    auto e = queued(snap('e'), normal, account);
    e.digest = std::move(digest);
    e.profile = std::move(profile);
    return e;
  };
  struct Row {
    const char* case_name;
    std::optional<std::string> published;
    bool published_normal;
    std::vector<std::string> oversized;
    std::vector<payload::Queued> queue;
    bool signed_in;
    bool expected;
  };
  const Row rows[] = {
      {"nothing known", std::nullopt, false, {}, {}, true, true},
      {"published from a normal exit", "d", true, {}, {}, true, false},
      {"published after a crash only", "d", false, {}, {}, true, true},
      {"too large", std::nullopt, false, {"x", "d"}, {}, true, false},
      {"waiting as a normal exit without a profile", std::nullopt, false, {}, {entry(7, true, "d", std::nullopt)},
       true, false},
      {"waiting without a profile, signed in no more", std::nullopt, false, {},
       {entry(7, true, "d", std::nullopt)}, false, true},
      {"waiting under a profile that still resolves", std::nullopt, false, {}, {entry(7, true, "d", kept_profile)},
       true, false},
      {"waiting under a profile that is gone", std::nullopt, false, {}, {entry(7, true, "d", gone_profile)}, true,
       true},
      {"waiting under a profile that is no longer the cloud's", std::nullopt, false, {},
       {entry(7, true, "d", stale_profile)}, true, true},
      {"waiting for another account", std::nullopt, false, {}, {entry(8, true, "d", std::nullopt)}, true, true},
      {"waiting after a crash", std::nullopt, false, {}, {entry(7, false, "d", std::nullopt)}, true, true},
      {"other content waiting", std::nullopt, false, {}, {entry(7, true, "other", std::nullopt)}, true, true},
  };
  QueueEntryProfiles profiles;
  // Two of the three origins resolve. The third is the profile that is gone, and its entry can no
  // longer go up, so it must not hold back a new snapshot of the same content.
  profiles.resolve = [&](const payload::CloudOrigin& origin) -> std::optional<EntryProfile> {
    if (origin.store_key != "kept" && origin.store_key != "stale") return std::nullopt;
    return EntryProfile{origin.scope, origin.store_key, "/data/local-saves/snapshots/" + origin.store_key};
  };
  // Resolving is not enough: the stale profile is still found, but is no longer the current one.
  // Its entry has to count like that of a profile that is gone.
  profiles.current = [](const EntryProfile& profile) { return profile.store_key != "stale"; };
  for (const auto& row : rows) {
    Progress progress;
    progress.last_published_tree = row.published;
    if (row.published) progress.last_published_normal = row.published_normal;
    if (!row.oversized.empty()) progress.oversized = row.oversized;
    // Decides which waiting entries count. One with a profile is asked through the look-ups, one
    // without depends on whether the session still stands, which the row gives.
    const auto counts = [&](const payload::Queued& q) {
      return q.profile ? queued_profile_still_resolves(*q.profile, profiles) : row.signed_in;
    };
    // The new snapshot is content "d" of account 7 in each row, so an entry of account 8 or with
    // another digest cannot hold it back.
    EXPECT_EQ(should_queue_automatic_upload(progress, row.queue, 7, "d", counts), row.expected) << row.case_name;
  }
}

// The enqueue runs through the hand-off's record gate, inside the
// operation lock: a gate that refuses (the run's record changed) queues
// nothing, and a state file that cannot be read queues nothing either.
TEST(CloudUploadHandOff, TheEnqueueRunsThroughTheRecordGateUnderTheOperationLock) {
  testing::TempDir dir;
  CloudUploadServices services;
  services.data_folder = dir.path();
  services.session = []() -> std::optional<UploadSession> { return UploadSession{7, 1}; };
  services.automatic_backups_on = [] { return true; };
  const auto game_dir = dir / "cloud-saves" / "7" / "gta6";
  const auto snapshots = dir / "local-saves" / "snapshots" / "gta6";
  struct Row {
    const char* case_name;
    bool gate_passes;
    bool queued;
  };
  // Both rows work on the same folder and the same snapshot. The refusing one comes first, so its
  // empty queue cannot be due to an entry that is already there.
  const Row rows[] = {{"the record changed", false, false}, {"the record still eligible", true, true}};
  for (const auto& row : rows) {
    bool operation_held = false;
    std::uint64_t asked = 0;
    UploadHandOff hand_off{snap('a'), snapshots / snap('a'), "one", true, false};
    HandedRecord handed;
    handed.record.key = snap('a');
    handed.data_folder = dir.path();
    handed.record_path = dir / "local-saves" / "pending-backups" / "record.json";
    // With a record attached, the hand-off has to go through the gate; the hand-offs of the other
    // tests carry none and are queued without one.
    hand_off.record = handed;
    std::optional<HandedRecord> gated;
    // The gate gets the enqueue as a function and decides by running it or not. Its answer has to
    // match what it did, since the hand-off reports it on as its own.
    services.record_gate = [&](const HandedRecord& record, std::uint64_t account,
                               const std::function<void()>& enqueue) {
      gated = record;
      asked = account;
      std::unique_lock other(cloud_operation_lock(), std::try_to_lock);
      operation_held = !other.owns_lock();
      if (other.owns_lock()) other.unlock();
      if (row.gate_passes) enqueue();
      return row.gate_passes;
    };
    EXPECT_EQ(queue_cloud_upload_hook(services, hand_off), row.queued) << row.case_name;
    EXPECT_EQ(asked, 7u) << row.case_name;
    ASSERT_TRUE(gated) << row.case_name;
    EXPECT_EQ(gated->record.key, snap('a')) << "the gate asks the record the hand-off carries";
    EXPECT_EQ(gated->record_path, handed.record_path);
    EXPECT_TRUE(operation_held) << row.case_name;
    auto queue = read_upload_queue(game_dir);
    ASSERT_TRUE(queue) << row.case_name;
    EXPECT_EQ(queue->size(), row.queued ? 1u : 0u) << row.case_name;
  }
  // A hand-off with a record and no gate to ask it queues nothing.
  services.record_gate = nullptr;
  UploadHandOff unasked{snap('c'), snapshots / snap('c'), "three", true, false};
  unasked.record = HandedRecord{};
  EXPECT_FALSE(queue_cloud_upload_hook(services, unasked));
  // A damaged state file: nothing is queued, the queue stays as it was.
  std::ofstream(game_dir / "progress.json") << "{not json";
  // Other content and another kind of exit than the entry that waits, so neither rule about the
  // same content can be the reason for the refusal.
  UploadHandOff later{snap('b'), snapshots / snap('b'), "two", false, false};
  EXPECT_FALSE(queue_cloud_upload_hook(services, later));
  auto queue = read_upload_queue(game_dir);
  ASSERT_TRUE(queue);
  // Without the state nothing tells whether this content is already published or too large. The
  // hand-off then leaves the queue alone, with the entry of the passing row in it.
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].snapshot_id, snap('a'));
}

// Which folder a queue entry's store names: only one inside the snapshot
// store, reached through plain folders.
TEST(CloudUploadWorker, AnEntrysStoreNamesAFolderOnlyInsideTheSnapshotStore) {
  testing::TempDir dir;
  // One level below the temporary folder, so that a folder outside the data folder can still lie
  // inside the one that is removed at the end.
  const auto data = dir / "data";
  const std::string key(64, 'k');
  stdfs::create_directories(data / "local-saves" / "snapshots" / key / snap('c'));
  // This folder exists so that the climbing stores lead somewhere on disk. They have to be refused
  // for their form, not because a step on the way is missing.
  stdfs::create_directories(data / "local-saves" / "snapshots" / "x");
  stdfs::create_directories(dir / "outside" / snap('c'));
  // The link leads to a folder that does hold the snapshot's id. Following it would find what the
  // entry asks for, so the link itself has to be noticed.
  stdfs::create_directory_symlink(dir / "outside", data / "local-saves" / "snapshots" / "linked");
  struct Row {
    const char* name;
    std::string store;
    bool names_folder;
  };
  // The store that climbs back in ends at the very folder of the first row and is refused all the
  // same, as are those with an empty step or a dot. One folder thus has one spelling.
  const Row rows[] = {
      {"a snapshot folder of the store", "local-saves/snapshots/" + key + "/" + snap('c'), true},
      {"a store that climbs out", "local-saves/snapshots/x/../../..", false},
      {"a store that climbs back in", "local-saves/snapshots/x/../" + key + "/" + snap('c'), false},
      {"a store with an empty step", "local-saves/snapshots//" + key + "/" + snap('c'), false},
      {"a store of the current folder", "local-saves/snapshots/./" + key + "/" + snap('c'), false},
      {"a store through a link", "local-saves/snapshots/linked/" + snap('c'), false},
      {"a store outside the snapshots", "local-saves/restores/" + key, false},
      {"an absolute store", "/local-saves/snapshots/" + key + "/" + snap('c'), false},
      {"a Windows drive on the way", "local-saves/snapshots/c:/" + snap('c'), false},
      {"a Windows device name on the way", "local-saves/snapshots/NUL/" + snap('c'), false},
  };
  for (const auto& row : rows) {
    payload::Queued entry = queued(snap('c'), true);
    entry.store = row.store;
    const auto folder = queue_entry_snapshot_folder(data, entry);
    EXPECT_EQ(folder.has_value(), row.names_folder) << row.name;
    if (folder && row.names_folder) {
      // The folder comes back as the data folder with the store appended, not in a resolved or
      // rewritten form.
      EXPECT_EQ(*folder, data / row.store) << row.name;
    }
  }
}

// A queue entry whose store leads out of the local saves' snapshot store,
// by its own ".." or through a link on the way, is never used: the queue
// step passes over it and an upload asked for it directly is refused, and
// neither builds a bundle of what lies outside. The entry of a plain
// snapshot folder beside them goes to its upload.
TEST(CloudUploadWorker, AnEntryWhoseStoreLeadsOutOfTheSnapshotStoreIsNeverUploaded) {
  const std::string key(64, 'k');
  struct Row {
    const char* name;
    std::string store;
    // The snapshot's folder where the store leads, and how it gets there.
    enum class Way : std::uint8_t { plain, climbs, linked_store, linked_snapshot } way;
    bool uploaded;
  };
  // The rows have everything but the way in common, so the last one shows that nothing else in the
  // set-up stands against an upload.
  const Row rows[] = {
      {"a store that climbs out", "local-saves/snapshots/x/../../..", Row::Way::climbs, false},
      {"a store folder that is a link out", "local-saves/snapshots/" + key + "/" + snap('c'), Row::Way::linked_store,
       false},
      {"a snapshot folder that is a link out", "local-saves/snapshots/" + key + "/" + snap('c'),
       Row::Way::linked_snapshot, false},
      {"a plain snapshot folder", "local-saves/snapshots/" + key + "/" + snap('c'), Row::Way::plain, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    const auto data = dir / "data";
    const auto snapshots = data / "local-saves" / "snapshots" / key;
    const auto outside = dir / "outside";
    // The snapshot the entry names, as the writer leaves it, where the
    // row's way leads.
    saves::Receipt receipt;
    receipt.reason = saves::Reason::automatic;
    receipt.created_at = "2026-12-19T10:00:00Z";
    saves::Tree tree;
    tree.files["slot.sav"] = saves::FileDigest{4, std::string(64, '1')};
    receipt.tree["saves"] = tree;
    receipt.content_sha256 = *saves::content_digest_of(receipt.tree);
    receipt.backup_id = "backup-20261219T100000Z.zip";
    receipt.archive_sha256 = std::string(64, 'c');
    // Where the row's store leads on disk. The snapshot's record is written there, so a refusal
    // cannot come from a missing record.
    stdfs::path lands;
    switch (row.way) {
      case Row::Way::plain: lands = snapshots / snap('c'); break;
      case Row::Way::climbs:
        stdfs::create_directories(data / "local-saves" / "snapshots" / "x");
        // From x the first step up reaches the snapshots, the second the local saves and the third
        // the data folder itself. Without the check the whole data folder would be taken for the
        // snapshot.
        lands = data;
        break;
      case Row::Way::linked_store:
        // Only the parent is made, because the link takes the place of the store folder and cannot
        // be created over an existing one.
        stdfs::create_directories(snapshots.parent_path());
        stdfs::create_directories(outside);
        stdfs::create_directory_symlink(outside, snapshots);
        lands = outside / snap('c');
        break;
      case Row::Way::linked_snapshot:
        // Here the store folder is a plain one and the last step is the link. A check that stopped
        // at the store folder would miss it.
        stdfs::create_directories(snapshots);
        stdfs::create_directories(outside);
        stdfs::create_directory_symlink(outside, snapshots / snap('c'));
        lands = outside;
        break;
    }
    stdfs::create_directories(lands);
    ASSERT_TRUE(saves::write_local_save_snapshot_record(lands, receipt));

    auto sessions = std::make_shared<sessions::Sessions>();
    ASSERT_TRUE(sessions->set_session(sessions::Session{7, "token-7"}, sessions::SessionStamp{"login-7", 1}));
    CloudUploadServices services;
    services.data_folder = data;
    services.sign_in = cloud_sign_in_of(sessions);
    services.session = services.sign_in.session;
    const auto session = *services.session();
    services.automatic_backups_on = [] { return true; };
    const payload::Scope scope{7, "gta6", "0a1b2c3d4e5f", std::nullopt};
    // The profile resolves and its slot is bound in each row, so what is left to refuse the entry
    // is the way to its folder.
    services.profiles.resolve = [&](const payload::CloudOrigin&) {
      return std::optional<EntryProfile>(EntryProfile{scope, key, snapshots});
    };
    services.profiles.has_managed_slot = [](std::string_view) { return true; };
    std::vector<stdfs::path> bundled;
    services.build_bundle = [&](const stdfs::path& folder, const payload::Scope&,
                                const stdfs::path&) -> Result<BuiltBundle, std::string> {
      // Notes the folder and then fails, so nothing goes out even for the good row. Reaching this
      // point is what counts as having gone to the upload.
      bundled.push_back(folder);
      return fail(std::string(cloud_transfer::storage_unavailable_code));
    };
    payload::Queued entry;
    entry.store = row.store;
    entry.account_id = 7;
    entry.snapshot_id = snap('c');
    entry.digest = receipt.content_sha256;
    entry.normal = true;
    payload::CloudOrigin origin;
    origin.scope = scope;
    origin.store_key = key;
    entry.profile = origin;
    const auto game_dir = data / "cloud-saves" / "7" / "gta6";
    ASSERT_TRUE(replace_queue_entry(game_dir, entry));

    (void)run_upload_queue_step_for(services, session);
    // A failure in the state means that the step tried the upload. An entry that is passed over
    // leaves none.
    EXPECT_EQ(static_cast<bool>(read_cloud_progress(game_dir)->upload_failure), row.uploaded) << "the step";
    // The same entry goes straight to the upload, without the step's look at it. The upload has to
    // check the folder itself and cannot rely on its caller.
    auto direct = upload_snapshot_to_cloud(services, entry, "", session);
    EXPECT_FALSE(direct);
    if (!row.uploaded) {
      // The message is built only when the check fails, and then the list has a first element to
      // show.
      EXPECT_TRUE(bundled.empty()) << bundled.front();
      ASSERT_FALSE(direct);
      EXPECT_EQ(direct.error().code, cloud_transfer::object_invalid_code);
    } else {
      // One bundle was asked for by the step and one by the direct call, both from the snapshot's
      // real folder.
      EXPECT_EQ(bundled, (std::vector<stdfs::path>{lands, lands}));
    }
  }
}

}  // namespace
}  // namespace ridod::blocks::cloud_host
