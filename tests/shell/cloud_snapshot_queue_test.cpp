// A run's snapshot put on the cloud upload queue with the real sign-in
// state and the host's real queue files: a sign-in changed since the
// hand-off began is stale, a snapshot outside the snapshot stores is an
// integrity error before any cloud file exists, and a good one is queued
// once.
#include "shell/cloud_snapshot_queue.hpp"

#include <gtest/gtest.h>

#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "support/temp_dir.hpp"

namespace ridod::shell {
namespace {

namespace host = blocks::cloud_host;
namespace stdfs = std::filesystem;

// Joins a live sign-in state to upload services that work in a temporary data folder. Tests change
// the sign-in or the candidate folder and then look at the answer and at what appeared under
// "cloud-saves".
class CloudSnapshotQueueTest : public ::testing::Test {
protected:
  // The members declared below are initialised before this body runs, so sessions_ and data_ are
  // ready for use here.
  CloudSnapshotQueueTest() {
    sign_in(1);
    services_.data_folder = data_;
    // Captures the shared pointer, not the fixture, and asks for the identity at call time. A
    // later sign_in or sign-out is therefore seen without building the services again.
    services_.session = [sessions = sessions_]() -> std::optional<host::UploadSession> {
      const auto identity = sessions->identity();
      if (!identity.signed_in) return std::nullopt;
      return host::UploadSession{identity.account_id, identity.generation};
    };
    services_.automatic_backups_on = [] { return true; };
  }
  // Account and login stay the same and just the generation differs, so sign_in(2) after
  // sign_in(1) looks like the same person with a renewed token.
  void sign_in(std::uint64_t token_generation) {
    ASSERT_TRUE(sessions_->set_session(sessions::Session{7, "local-services-account"},
                                       sessions::SessionStamp{"login-7", token_generation}));
  }
  // The id equals the last folder name of good_, 32 times "a"; keep the two in step.
  host::UploadHandOff candidate(const stdfs::path& folder) const {
    host::UploadHandOff hand_off;
    hand_off.snapshot_id = std::string(32, 'a');
    hand_off.snapshot_folder = folder;
    hand_off.tree_digest = std::string(64, 'd');
    hand_off.normal = true;
    return hand_off;
  }
  // The account and game in this path must match sign_in and the "gta6" argument, or the queue
  // would be read from the wrong folder.
  stdfs::path game_dir() const { return data_ / "cloud-saves" / "7" / "gta6"; }

  testing::TempDir dir_;
  // Built from dir_, and good_ from data_ in turn, so the declaration order of these members must
  // stay.
  stdfs::path data_ = dir_ / "local";
  // No test creates this folder on disk; the answers here come from its path and the hand-off's
  // fields.
  stdfs::path good_ = data_ / "local-saves" / "snapshots" / std::string(64, 'c') / std::string(32, 'a');
  std::shared_ptr<sessions::Sessions> sessions_ = std::make_shared<sessions::Sessions>();
  host::CloudUploadServices services_;
};

TEST_F(CloudSnapshotQueueTest, ASignInOtherThanTheOneSeenIsStaleAndReadsNothing) {
  // Taken once, before any change. The rows build on each other: the first raises the generation
  // to 2, the second signs out, and both are compared with this first sign-in.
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
  // Nobody is signed in now either, yet two empty sign-ins do not count as a match.
  EXPECT_EQ(*queue_snapshot_for_cloud_upload(sessions_, SeenSignIn{}, services_, "gta6", candidate(good_)),
            SnapshotQueueing::stale)
      << "nobody signed in when the hand-off began";
  EXPECT_EQ(*queue_snapshot_for_cloud_upload(nullptr, seen, services_, "gta6", candidate(good_)),
            SnapshotQueueing::stale);
}

TEST_F(CloudSnapshotQueueTest, ASnapshotOutsideTheStoresIsRefusedBeforeAnyCloudFile) {
  const auto seen = seen_sign_in_of(sessions_);
  // In turn: the store itself with no snapshot below it, a path in another game's folder, a path
  // that leaves by "..", the right folder names under another root, and a relative path. The third
  // begins with the store's text but resolves to data_ / "elsewhere", so comparing leading text
  // would not be enough.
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
  // The queue stores the folder relative to the data folder, with forward slashes: good_ without
  // its data_ part.
  EXPECT_EQ((*queue)[0].store, "local-saves/snapshots/" + std::string(64, 'c') + "/" + std::string(32, 'a'));
  EXPECT_EQ((*queue)[0].account_id, std::optional<std::uint64_t>(7));
  EXPECT_TRUE((*queue)[0].normal);
  // The same content again waits already: nothing more is queued.
  EXPECT_EQ(*queue_snapshot_for_cloud_upload(sessions_, seen, services_, "gta6", candidate(good_)),
            SnapshotQueueing::nothing_to_do);
  // The file is read again, because the answer alone would not show a duplicate entry.
  EXPECT_EQ(host::read_upload_queue(game_dir())->size(), 1u);
}

}  // namespace
}  // namespace ridod::shell
