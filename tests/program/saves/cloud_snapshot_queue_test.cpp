// A run's snapshot put on the cloud upload queue with the real sign-in
// state and the host's real queue files: a sign-in changed since the
// hand-off began is stale, a snapshot outside the snapshot stores is an
// integrity error before any cloud file exists, and a good one is queued
// once.
#include "program/saves/cloud_snapshot_queue.hpp"

#include <gtest/gtest.h>

#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "blocks/logs/run_registry.hpp"
#include "core/fs/durable_write.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace host = blocks::cloud_host;
namespace stdfs = std::filesystem;

class CloudSnapshotQueueTest : public ::testing::Test {
protected:
  CloudSnapshotQueueTest() {
    sign_in(1);
    services_.data_folder = data_;
    services_.session = [sessions = sessions_]() -> std::optional<host::UploadSession> {
      const auto identity = sessions->identity();
      if (!identity.signed_in) return std::nullopt;
      return host::UploadSession{identity.account_id, identity.generation};
    };
    services_.automatic_backups_on = [] { return true; };
  }
  void sign_in(std::uint64_t token_generation) {
    ASSERT_TRUE(sessions_->set_session(sessions::Session{7, "local-services-account"},
                                       sessions::SessionStamp{"login-7", token_generation}));
  }
  host::UploadHandOff candidate(const stdfs::path& folder) const {
    host::UploadHandOff hand_off;
    hand_off.snapshot_id = std::string(32, 'a');
    hand_off.snapshot_folder = folder;
    hand_off.tree_digest = std::string(64, 'd');
    hand_off.normal = true;
    return hand_off;
  }
  stdfs::path game_dir() const { return data_ / "cloud-saves" / "7" / "gta6"; }

  testing::TempDir dir_;
  stdfs::path data_ = dir_ / "local";
  stdfs::path good_ = data_ / "local-saves" / "snapshots" / std::string(64, 'c') / std::string(32, 'a');
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  host::CloudUploadServices services_;
};

TEST_F(CloudSnapshotQueueTest, ASignInOtherThanTheOneSeenIsStaleAndReadsNothing) {
  const auto seen = seen_sign_in_of(sessions_);
  ASSERT_NE(seen.generation, 0u);
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"a renewed token", [this] { sign_in(2); }},
      {"signed out", [this] { ASSERT_TRUE(sessions_->set_session(std::nullopt, sessions::SessionStamp{})); }},
  };
  for (const auto& c : cases) {
    c.change();
    auto answer = queue_snapshot_for_cloud_upload(sessions_, seen, services_, "gta6", candidate(good_));
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, SnapshotQueueing::stale) << c.name;
    EXPECT_FALSE(stdfs::exists(data_ / "cloud-saves")) << c.name;
  }
  EXPECT_EQ(*queue_snapshot_for_cloud_upload(sessions_, SeenSignIn{}, services_, "gta6", candidate(good_)),
            SnapshotQueueing::stale)
      << "nobody signed in when the hand-off began";
  EXPECT_EQ(*queue_snapshot_for_cloud_upload(nullptr, seen, services_, "gta6", candidate(good_)),
            SnapshotQueueing::stale);
}

TEST_F(CloudSnapshotQueueTest, ASnapshotOutsideTheStoresIsRefusedBeforeAnyCloudFile) {
  const auto seen = seen_sign_in_of(sessions_);
  const stdfs::path outside[] = {
      data_ / "local-saves" / "snapshots",
      data_ / "local-saves" / "pbz" / "snapshots" / "x",
      data_ / "local-saves" / "snapshots" / ".." / ".." / "elsewhere",
      dir_ / "elsewhere" / "local-saves" / "snapshots" / "x",
      stdfs::path("local-saves/snapshots/x"),
  };
  for (const auto& folder : outside) {
    auto answer = queue_snapshot_for_cloud_upload(sessions_, seen, services_, "gta6", candidate(folder));
    ASSERT_FALSE(answer) << folder;
    EXPECT_EQ(answer.error(), SnapshotQueueError::integrity) << folder;
  }
  EXPECT_FALSE(stdfs::exists(data_ / "cloud-saves"));
  // Only GTA6 keeps a cloud folder.
  EXPECT_EQ(*queue_snapshot_for_cloud_upload(sessions_, seen, services_, "pbz", candidate(good_)),
            SnapshotQueueing::nothing_to_do);
  EXPECT_FALSE(stdfs::exists(data_ / "cloud-saves"));
}

TEST_F(CloudSnapshotQueueTest, AGoodSnapshotIsQueuedOnceForTheSignedInAccount) {
  const auto seen = seen_sign_in_of(sessions_);
  auto answer = queue_snapshot_for_cloud_upload(sessions_, seen, services_, "gta6", candidate(good_));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, SnapshotQueueing::queued);
  auto queue = host::read_upload_queue(game_dir());
  ASSERT_TRUE(queue) << queue.error();
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].store, "local-saves/snapshots/" + std::string(64, 'c') + "/" + std::string(32, 'a'));
  EXPECT_EQ((*queue)[0].account_id, std::optional<std::uint64_t>(7));
  EXPECT_TRUE((*queue)[0].normal);
  // The same content again waits already: nothing more is queued.
  EXPECT_EQ(*queue_snapshot_for_cloud_upload(sessions_, seen, services_, "gta6", candidate(good_)),
            SnapshotQueueing::nothing_to_do);
  EXPECT_EQ(host::read_upload_queue(game_dir())->size(), 1u);
}

// A snapshot that already waits in the queue is not queued again, from a
// run of either kind: the entry that waits stays as it was written.
TEST_F(CloudSnapshotQueueTest, ASnapshotAlreadyWaitingIsNotQueuedAgain) {
  struct Case {
    const char* name;
    bool first_normal;
    bool again_normal;
  };
  const Case cases[] = {{"normal, then normal", true, true},
                        {"after a crash, then after a crash", false, false},
                        {"after a crash, then normal", false, true},
                        {"normal, then after a crash", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(data_ / "cloud-saves");
    const auto seen = seen_sign_in_of(sessions_);
    auto first = candidate(good_);
    first.normal = c.first_normal;
    ASSERT_EQ(*queue_snapshot_for_cloud_upload(sessions_, seen, services_, "gta6", first), SnapshotQueueing::queued);
    auto again = candidate(good_);
    again.normal = c.again_normal;
    again.tree_digest = std::string(64, 'e');  // other content would otherwise go up
    EXPECT_EQ(*queue_snapshot_for_cloud_upload(sessions_, seen, services_, "gta6", again),
              SnapshotQueueing::nothing_to_do);
    auto queue = host::read_upload_queue(game_dir());
    ASSERT_TRUE(queue) << queue.error();
    ASSERT_EQ(queue->size(), 1u);
    EXPECT_EQ((*queue)[0].normal, c.first_normal);
    EXPECT_EQ((*queue)[0].digest, std::string(64, 'd'));
  }
}

// Whether the cloud still lacks a store's previous automatic snapshot, by
// the host's real files and the record's sign-in.
TEST_F(CloudSnapshotQueueTest, TheCloudLacksAPreviousSnapshotUnlessItsBookkeepingHoldsIt) {
  const std::string digest(64, 'd');
  saves::PendingBackup run;
  run.key = std::string(32, 'b');
  run.scope.game = "gta6";
  run.scope.account = 7;
  run.scope.install = "0a1b2c3d4e5f";
  run.cloud_account = 7;
  struct Case {
    const char* name;
    const char* progress;  // "progress.json", or none
    bool normal_entry;     // a normal entry of the digest waits
    bool waiting_other;    // an entry of the digest after a crash waits
    bool lacks;
  };
  const std::string published_normal = R"({"lastPublishedTree":")" + digest + R"(","lastPublishedNormal":true})";
  const std::string published_crash = R"({"lastPublishedTree":")" + digest + R"(","lastPublishedNormal":false})";
  const std::string oversized = R"({"oversized":[")" + digest + R"("]})";
  const Case cases[] = {{"nothing of it", nullptr, false, false, true},
                        {"published from a normal exit", published_normal.c_str(), false, false, false},
                        {"published after a crash only", published_crash.c_str(), false, false, true},
                        {"too large", oversized.c_str(), false, false, false},
                        {"a normal entry waits", nullptr, true, false, false},
                        {"only an entry after a crash waits", nullptr, false, true, true},
                        {"unreadable bookkeeping", "{", false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(data_ / "cloud-saves");
    stdfs::create_directories(game_dir());
    if (c.progress) {
      ASSERT_TRUE(fs::write_file_atomically(game_dir() / "progress.json", c.progress));
    }
    if (c.normal_entry || c.waiting_other) {
      payload::Queued entry;
      entry.store = "local-saves/snapshots/" + std::string(64, 'c') + "/" + std::string(32, 'a');
      entry.account_id = 7;
      entry.snapshot_id = std::string(32, 'a');
      entry.digest = digest;
      entry.normal = c.normal_entry;
      ASSERT_TRUE(host::replace_queue_entry(game_dir(), entry));
    }
    EXPECT_EQ(cloud_upload_needs_snapshot(sessions_, data_, run, digest), c.lacks);
  }
  // A run the signed-in account's cloud does not take lacks nothing.
  stdfs::remove_all(data_ / "cloud-saves");
  ASSERT_TRUE(cloud_upload_needs_snapshot(sessions_, data_, run, digest));
  auto chosen = run;
  chosen.profile_root = data_ / "profiles" / "p" / std::string(32, 'f');
  auto other_account = run;
  other_account.cloud_account = 8;
  other_account.scope.account = 8;
  auto no_account = run;
  no_account.cloud_account.reset();
  auto pbz = run;
  pbz.scope.game = "pbz";
  for (const auto* record : {&chosen, &other_account, &no_account, &pbz})
    EXPECT_FALSE(cloud_upload_needs_snapshot(sessions_, data_, *record, digest));
  ASSERT_TRUE(sessions_->set_session(std::nullopt, sessions::SessionStamp{"login-7", 2}));
  EXPECT_FALSE(cloud_upload_needs_snapshot(sessions_, data_, run, digest)) << "nobody signed in";
}

}  // namespace
}  // namespace ridod::program

namespace ridod::program {
namespace {

// The sign-in is held where the entry is written: a sign-out, or another
// account's sign-in, after the host's own look (inside the record gate,
// under the operation lock) queues nothing; the sign-in still in force
// queues the entry. The gate sees the record the hand-off carries.
TEST_F(CloudSnapshotQueueTest, TheEntryIsWrittenOnlyWhileTheSignInSeenIsStillInForce) {
  struct Case {
    const char* name;
    std::function<void()> change;  // inside the record gate; empty: none
    SnapshotQueueing expected;
  };
  const Case cases[] = {
      {"signed out meanwhile",
       [this] { ASSERT_TRUE(sessions_->set_session(std::nullopt, sessions::SessionStamp{})); },
       SnapshotQueueing::nothing_to_do},
      {"another account meanwhile",
       [this] {
         ASSERT_TRUE(sessions_->set_session(sessions::Session{8, "other-account"}, sessions::SessionStamp{"login-8", 1}));
       },
       SnapshotQueueing::nothing_to_do},
      {"the same sign-in", nullptr, SnapshotQueueing::queued},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    stdfs::remove_all(data_ / "cloud-saves", error);
    ASSERT_TRUE(sessions_->set_session(std::nullopt, sessions::SessionStamp{}));
    sign_in(1);
    const auto seen = seen_sign_in_of(sessions_);
    auto hand_off = candidate(good_);
    host::HandedRecord handed;
    handed.record.key = hand_off.snapshot_id;
    handed.data_folder = data_;
    hand_off.record = handed;
    auto services = services_;
    std::optional<std::string> gated;
    services.record_gate = [&](const host::HandedRecord& record, std::uint64_t,
                               const std::function<void()>& enqueue) {
      gated = record.record.key;
      if (c.change) c.change();
      enqueue();
      return true;
    };
    auto answer = queue_snapshot_for_cloud_upload(sessions_, seen, services, "gta6", hand_off);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.expected);
    EXPECT_EQ(gated, hand_off.snapshot_id);
    auto queue = host::read_upload_queue(game_dir());
    const std::size_t entries = queue ? queue->size() : 0;
    EXPECT_EQ(entries, c.expected == SnapshotQueueing::queued ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ridod::program

namespace ridod::program {
namespace {

// The live GTA6 run is the program's current managed run: none while no
// run is in flight, the newest one's id while one is, none again once it
// was finished or a later launch of its slot superseded it; a run without
// an id is never named.
TEST(ActiveGta6RunRef, NamesTheManagedRunInFlight) {
  ASSERT_FALSE(active_gta6_run_ref(7)) << "no run in flight";
  {
    auto first = blocks::logs::register_run("/evidence/one", "slot-a", std::string(32, '1'));
    EXPECT_EQ(active_gta6_run_ref(7), (Gta6RunRef{"gta6", std::string(32, '1'), 7}));
    {
      auto second = blocks::logs::register_run("/evidence/two", "slot-b", std::string(32, '2'));
      EXPECT_EQ(active_gta6_run_ref(9), (Gta6RunRef{"gta6", std::string(32, '2'), 9})) << "the newest run";
    }
    EXPECT_EQ(active_gta6_run_ref(7)->run_id, std::string(32, '1')) << "a finished run is not the live one";
    blocks::logs::supersede_slot_runs("slot-a");
    EXPECT_FALSE(active_gta6_run_ref(7)) << "a superseded run is not the live one";
  }
  auto unnamed = blocks::logs::register_run("/evidence/three", "slot-c", "");
  EXPECT_FALSE(active_gta6_run_ref(7)) << "no reference without a run id";
}

}  // namespace
}  // namespace ridod::program

namespace ridod::program {
namespace {

// A snapshot the bookkeeping lists as skipped for a replacement conflict
// is not queued again; one skipped for another reason, or another
// snapshot's conflict, does not hold it back.
TEST_F(CloudSnapshotQueueTest, ASnapshotSkippedForAReplacementConflictIsNotQueuedAgain) {
  struct Case {
    const char* name;
    std::string snapshot_id;
    const char* reason;
    SnapshotQueueing expected;
  };
  const Case cases[] = {
      {"its own conflict", std::string(32, 'a'), "replacement_conflict", SnapshotQueueing::nothing_to_do},
      {"its own other skip", std::string(32, 'a'), "integrity", SnapshotQueueing::queued},
      {"another snapshot's conflict", std::string(32, 'b'), "replacement_conflict", SnapshotQueueing::queued},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    stdfs::remove_all(data_ / "cloud-saves", error);
    stdfs::create_directories(game_dir());
    host::Progress progress;
    progress.skipped_uploads = json::Value(json::Array{
        json::Value(json::Object{{"snapshotId", json::Value(c.snapshot_id)}, {"reason", json::Value(c.reason)}})});
    ASSERT_TRUE(fs::write_file_atomically(game_dir() / "progress.json", *blocks::cloud_host::progress_file_text(progress)));
    auto answer = queue_snapshot_for_cloud_upload(sessions_, seen_sign_in_of(sessions_), services_, "gta6",
                                                  candidate(good_));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.expected);
    EXPECT_EQ(host::read_upload_queue(game_dir())->size(), c.expected == SnapshotQueueing::queued ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ridod::program

namespace ridod::program {
namespace {

// A snapshot whose content the bookkeeping lists as too large is never
// queued and its skip reason reads "too_large" again, whatever the last
// failure was; another content is queued and the bookkeeping left as it
// was; bookkeeping that cannot be read queues nothing and says so.
TEST_F(CloudSnapshotQueueTest, ASnapshotListedAsTooLargeIsRecordedSoAgainAndNotQueued) {
  struct Case {
    const char* name;
    bool listed;
    bool damaged;
    std::optional<SnapshotQueueing> expected;  // none: the storage error
    const char* failure_after;
  };
  const Case cases[] = {
      {"its content listed", true, false, SnapshotQueueing::nothing_to_do, "too_large"},
      {"another content listed", false, false, SnapshotQueueing::queued, "network"},
      {"damaged bookkeeping", false, true, std::nullopt, nullptr},
  };
  const auto hand_off = candidate(good_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    stdfs::remove_all(data_ / "cloud-saves", error);
    stdfs::create_directories(game_dir());
    if (c.damaged) {
      ASSERT_TRUE(fs::write_file_atomically(game_dir() / "progress.json", "{"));
    } else {
      host::Progress progress;
      progress.upload_failure = std::string("network");
      progress.oversized = std::vector<std::string>{std::string(64, 'e'), c.listed ? hand_off.tree_digest : std::string(64, 'f')};
      ASSERT_TRUE(fs::write_file_atomically(game_dir() / "progress.json", *blocks::cloud_host::progress_file_text(progress)));
    }
    auto answer = queue_snapshot_for_cloud_upload(sessions_, seen_sign_in_of(sessions_), services_, "gta6", hand_off);
    if (!c.expected) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), SnapshotQueueError::storage);
      EXPECT_FALSE(stdfs::exists(game_dir() / "pending.json"));
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, *c.expected);
    EXPECT_EQ(host::read_upload_queue(game_dir())->size(), c.expected == SnapshotQueueing::queued ? 1u : 0u);
    auto after = host::read_cloud_progress(game_dir());
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->upload_failure, std::optional<std::string>(c.failure_after));
    ASSERT_TRUE(after->oversized);
    EXPECT_EQ(after->oversized->size(), 2u) << "the list itself is unchanged";
  }
}

}  // namespace
}  // namespace ridod::program
