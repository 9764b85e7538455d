// The cloud account generation on real files in a temporary local data
// folder: a clean machine, another account's state found, a kept record
// left byte for byte, every record that forces a revocation, the marker's
// recovery (and a marker that cannot be removed), and the same or another
// account signing in again in one run.
#include "saves/cloud_account/account_generation.hpp"

#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::cloud_account {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// Made of valid hex digits in the required length, and constant, so a freshly generated id can be
// told from one that was kept.
const std::string rev_a(32, 'a');
const std::string gen_b(32, 'b');

class AccountGenerationTest : public ::testing::Test {
protected:
  stdfs::path data() const { return dir_.path(); }
  stdfs::path record() const { return data() / "cloud-saves" / "account-generation.json"; }
  stdfs::path revocation() const { return data() / "cloud-saves" / "account-revocation.json"; }
  // The marker lies beside the cloud-saves folder, not in it, so deleting that folder does not
  // remove it.
  stdfs::path marker() const { return data() / "cloud-recovery-revoked.json"; }
  // The file holds one JSON string: 32 characters and two quotes make 34 bytes. Text of any other
  // length is returned whole, so a comparison fails and shows what was really there.
  std::string revocation_id() const {
    auto text = read_bytes(revocation());
    return text.size() == 34 ? text.substr(1, 32) : text;
  }
  testing::TempDir dir_;
};

TEST_F(AccountGenerationTest, AFirstSignInOnACleanMachineAcceptsLegacyState) {
  CloudAccountTracker tracker(data());
  tracker.advance(7);
  auto current = tracker.current();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->id, 7u);
  EXPECT_TRUE(current->accepts_legacy);
  EXPECT_EQ(current->generation.size(), 32u);
  // Must stop the test when the file is missing, because the next lines read the id from it.
  ASSERT_TRUE(stdfs::exists(revocation()));
  EXPECT_EQ(current->revocation, revocation_id());
  // The record is compared byte for byte, with the key order and without spaces. Its revocation id
  // has to be the one in the revocation file, which is what ties the two files together.
  EXPECT_EQ(read_bytes(record()), R"({"id":7,"generation":")" + current->generation +
                                      R"(","accepts_legacy":true,"revocation":")" + revocation_id() + R"("})");
  EXPECT_FALSE(stdfs::exists(marker()));
}

TEST_F(AccountGenerationTest, AnotherAccountsPendingStateRecoversWithoutLegacy) {
  // The pending state belongs to account 7, and the folder it lies in is named after that account.
  write_bytes(data() / "cloud-saves" / "7" / "gta6" / "pending.json",
              R"([{"store":"s","account_id":7,"snapshot_id":"x","digest":"d","normal":true,"unobserved":false,"prior_authorized":false}])");
  EXPECT_EQ(read_cloud_save_pending_state(data(), 8), PendingState::other_account);
  // An account's own pending state does not count against it; only that of others does.
  EXPECT_EQ(read_cloud_save_pending_state(data(), 7), PendingState::none);
  CloudAccountTracker tracker(data());
  tracker.advance(8);
  ASSERT_TRUE(tracker.current());
  // With state of another account on the disk, older data cannot be attributed to account 8, so it
  // gets a generation that does not accept it.
  EXPECT_FALSE(tracker.current()->accepts_legacy);
  EXPECT_EQ(tracker.current()->id, 8u);

  write_bytes(data() / "cloud-saves" / "9" / "gta6" / "pending.json", "[not json");
  // For account 10 the readable state of 7 decides, even though the file of 9 does not parse. For
  // account 7 its own state is left out, so only the unreadable file remains and that becomes the
  // answer.
  EXPECT_EQ(read_cloud_save_pending_state(data(), 10), PendingState::other_account);
  EXPECT_EQ(read_cloud_save_pending_state(data(), 7), PendingState::unreadable);
}

TEST_F(AccountGenerationTest, AValidRecordOfTheAccountIsKeptByteForByte) {
  const std::string kept = R"({"id":7,"generation":")" + gen_b + R"(","accepts_legacy":false,"revocation":")" + rev_a + R"("})";
  write_bytes(record(), kept);
  write_bytes(revocation(), "\"" + rev_a + "\"");
  // Equal bytes alone would not show a rewrite with the same contents, so the write time is
  // compared too.
  const auto before = stdfs::last_write_time(record());
  CloudAccountTracker tracker(data());
  tracker.advance(7);
  ASSERT_TRUE(tracker.current());
  EXPECT_EQ(tracker.current()->generation, gen_b);
  EXPECT_EQ(read_bytes(record()), kept);
  EXPECT_EQ(stdfs::last_write_time(record()), before);
  tracker.advance(7);
  EXPECT_EQ(tracker.current()->generation, gen_b) << "the same account again changes nothing";
}

TEST_F(AccountGenerationTest, RecordsDecideBetweenKeepingRecoveringAndRevoking) {
  // The outcomes differ in what survives: recovered makes both ids new,
  // new_generation_same_revocation keeps the id in the revocation file, and revoked leaves no
  // generation, only the marker.
  enum class Outcome { kept, new_generation_same_revocation, recovered, revoked };
  struct Case {
    const char* name;
    std::optional<std::string> record;
    std::optional<std::string> revocation;
    Outcome outcome;
  };
  const std::string good = R"({"id":7,"generation":")" + gen_b + R"(","accepts_legacy":false,"revocation":")" + rev_a + R"("})";
  // A damaged record or revocation file revokes, while a missing one or a record of another
  // account recovers. The row of 4097 bytes is padded with spaces, which JSON allows after a
  // value, so its size alone is the reason. A record without a revocation id is not kept either,
  // even though its account and generation are valid.
  const std::vector<Case> cases = {
      {"the record of another account", R"({"id":8,"generation":")" + gen_b + R"(","accepts_legacy":false,"revocation":")" + rev_a + R"("})",
       "\"" + rev_a + "\"", Outcome::recovered},
      {"a record of 4097 bytes", good + std::string(4097 - good.size(), ' '), "\"" + rev_a + "\"", Outcome::revoked},
      {"a generation in capitals", R"({"id":7,"generation":")" + std::string(32, 'B') + R"(","accepts_legacy":false,"revocation":")" + rev_a + R"("})",
       "\"" + rev_a + "\"", Outcome::revoked},
      {"an extra key", good.substr(0, good.size() - 1) + R"(,"more":1})", "\"" + rev_a + "\"", Outcome::revoked},
      {"an unparsable revocation", good, "\"" + rev_a, Outcome::revoked},
      {"a revocation not hex", good, "\"" + std::string(32, 'z') + "\"", Outcome::revoked},
      {"a record without revocation, a revocation file", R"({"id":7,"generation":")" + gen_b + R"(","accepts_legacy":true})",
       "\"" + rev_a + "\"", Outcome::new_generation_same_revocation},
      {"a record without revocation, no file", R"({"id":7,"generation":")" + gen_b + R"(","accepts_legacy":true})",
       std::nullopt, Outcome::recovered},
      {"no record, a revocation file", std::nullopt, "\"" + rev_a + "\"", Outcome::new_generation_same_revocation},
  };
  for (const auto& c : cases) {
    // Each row gets its own folder, since the files and the marker left by one would decide the
    // outcome of the next.
    testing::TempDir dir;
    const auto cloud = dir.path() / "cloud-saves";
    if (c.record) write_bytes(cloud / "account-generation.json", *c.record);
    if (c.revocation) write_bytes(cloud / "account-revocation.json", *c.revocation);
    CloudAccountTracker tracker(dir.path());
    tracker.advance(7);
    const bool marked = stdfs::exists(dir.path() / "cloud-recovery-revoked.json");
    switch (c.outcome) {
      case Outcome::revoked:
        EXPECT_FALSE(tracker.current()) << c.name;
        EXPECT_TRUE(tracker.revoked()) << c.name;
        EXPECT_TRUE(marked) << c.name;
        if (marked) {
          EXPECT_EQ(read_bytes(dir.path() / "cloud-recovery-revoked.json"), "true") << c.name;
        }
        // The record has to go as well, or a later sign-in could find it again and keep its
        // generation.
        EXPECT_FALSE(stdfs::exists(cloud / "account-generation.json")) << c.name;
        break;
      case Outcome::recovered:
      case Outcome::new_generation_same_revocation: {
        ASSERT_TRUE(tracker.current()) << c.name;
        EXPECT_FALSE(marked) << c.name;
        EXPECT_FALSE(tracker.current()->accepts_legacy) << c.name;
        // A recovered account must never continue under the generation found in the record.
        EXPECT_NE(tracker.current()->generation, gen_b) << c.name;
        const auto file = read_bytes(cloud / "account-revocation.json");
        // Checks both directions at once: the old id has to remain for one outcome and must be
        // gone for the other.
        EXPECT_EQ(file == "\"" + rev_a + "\"", c.outcome == Outcome::new_generation_same_revocation) << c.name;
        EXPECT_EQ("\"" + *tracker.current()->revocation + "\"", file) << c.name;
        break;
      }
      case Outcome::kept: break;
    }
  }
}

TEST_F(AccountGenerationTest, TheMarkerIsRemovedAtTheNextSignInOrNothingBecomesCurrent) {
  // Without the marker, this same start keeps the revocation id, as the table above shows. The
  // marker is what forces a new one here.
  write_bytes(revocation(), "\"" + rev_a + "\"");
  write_bytes(marker(), "true");
  {
    CloudAccountTracker tracker(data());
    tracker.advance(7);
    ASSERT_TRUE(tracker.current());
    EXPECT_FALSE(stdfs::exists(marker()));
    EXPECT_NE(revocation_id(), rev_a) << "a fresh revocation id";
  }
  // A marker that cannot be removed: a folder with a file in it stands in
  // its place.
  write_bytes(marker() / "held", "x");
  CloudAccountTracker tracker(data());
  tracker.advance(7);
  EXPECT_FALSE(tracker.current());
  EXPECT_TRUE(tracker.revoked());
}

TEST_F(AccountGenerationTest, AnotherAccountInTheSameRunAlwaysRecovers) {
  CloudAccountTracker tracker(data());
  tracker.advance(7);
  ASSERT_TRUE(tracker.current());
  // A copy, because the next sign-in replaces the tracker's current account.
  const auto first = *tracker.current();
  tracker.advance(8);
  ASSERT_TRUE(tracker.current());
  EXPECT_EQ(tracker.current()->id, 8u);
  // Account 7 has just signed in on this data folder, so its successor does not accept legacy
  // state, although a first sign-in on an empty folder does.
  EXPECT_FALSE(tracker.current()->accepts_legacy);
  EXPECT_NE(tracker.current()->revocation, first.revocation);
  EXPECT_NE(tracker.current()->generation, first.generation);
}

TEST_F(AccountGenerationTest, WithoutADataFolderNoGenerationIsCurrent) {
  // With no folder to record a generation in, the sign-in leaves none current instead of holding
  // one in memory only.
  CloudAccountTracker tracker(std::nullopt);
  tracker.advance(7);
  EXPECT_FALSE(tracker.current());
}

}  // namespace
}  // namespace ridod::cloud_account

namespace ridod::cloud_account {
namespace {

// A run that dies at a file step of the generation's change: the next
// sign-in leaves either a generation record of that account whose
// revocation id is the revocation file's, or the revoked marker and no
// generation; it never keeps the other account's generation.
TEST_F(AccountGenerationTest, ACutAtEveryFileStepLeavesARecordMatchingTheRevocationOrTheMarker) {
  struct Case {
    const char* point;
    const char* hit;
    bool damaged_record;  // the run revokes instead of switching accounts
  };
  // The hit tells at which pass through the point the run dies. The generation is written once for
  // account 7 and once for account 8, so hit 2 falls into the switch between them.
  const std::vector<Case> cases = {
      {"cloud_account_record_removed", "1", false},
      {"cloud_account_revocation_written", "1", false},
      {"cloud_account_marker_removed", "1", false},
      {"cloud_account_generation_written", "2", false},
      {"cloud_account_revoke_record_removed", "1", true},
      {"cloud_account_marker_written", "1", true},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(data() / "cloud-saves");
    // Needs its own removal because the marker lies outside cloud-saves; removing a file that does
    // not exist is no error here.
    stdfs::remove(marker());
    if (c.damaged_record) write_bytes(record(), "{not json");
    // The tracker lives in the child, so nothing it held in memory survives. The one created
    // afterwards has only the files to go by, as after a real crash.
    const auto exit = testing::run_in_child(
        [&] {
          CloudAccountTracker tracker(data());
          tracker.advance(7);
          tracker.advance(8);
          return 0;
        },
        {{"RIDOD_CRASH_AT", c.point}, {"RIDOD_CRASH_AT_HIT", c.hit}});
    ASSERT_TRUE(exit.exited) << c.point;
    // Without this a misspelled point would let the child finish normally, and the checks below
    // would pass without any cut.
    ASSERT_EQ(exit.code, platform::crash_exit_code) << c.point << ": the run died at its point";

    CloudAccountTracker next(data());
    next.advance(8);
    const auto current = next.current();
    if (current) {
      EXPECT_EQ(current->id, 8u) << c.point;
      ASSERT_TRUE(stdfs::exists(record())) << c.point;
      auto stored = json::from_text<Account>(read_bytes(record()));
      ASSERT_TRUE(stored) << c.point;
      EXPECT_EQ(stored->id, 8u) << c.point;
      // This is the pairing a cut could break: a record written for one revocation id next to a
      // file that holds another.
      EXPECT_EQ(stored->revocation, revocation_id()) << c.point;
      // What is in memory must equal what is stored, or the next start would see a different
      // generation from this one.
      EXPECT_EQ(*stored, *current) << c.point;
      EXPECT_FALSE(stdfs::exists(marker())) << c.point;
    } else {
      EXPECT_TRUE(stdfs::exists(marker())) << c.point << ": no generation without the marker";
    }
  }
}

}  // namespace
}  // namespace ridod::cloud_account
