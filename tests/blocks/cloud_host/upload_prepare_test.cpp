// The one preparation of an upload on real files: the archive built once
// and reused, the refusals that leave the staging folder as it was, and a
// child killed after the archive's move and after its record.
#include "blocks/cloud_saves/host/upload_prepare.hpp"

#include <gtest/gtest.h>

#include "blocks/cloud_saves/transfer/journal.hpp"
#include "core/crypto/sha256.hpp"
#include "core/payload/cloud_save_records.hpp"
#include "platform/system.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::cloud_host {
namespace {

namespace stdfs = std::filesystem;

// Runs prepare_upload_archive on real files in a temporary folder and checks its result, what
// stays in the staging folder and how often the bundle callback ran. PrepareFixture writes one
// snapshot record and hands out orders whose callbacks use the fixture's own fields, so a test
// steers the next preparation by changing a field between calls. The crash test lets a child
// process stop at a named point, then prepares again in the parent on the same folder.
std::string prepare_describe(const cloud_transfer::CloudBackupError& e) {
  if (e.kind == cloud_transfer::CloudBackupError::Kind::code) return e.code;
  return "control:" + std::string(cloud_control::control_error_class_name(e.control.kind));
}

struct PrepareFixture {
  testing::TempDir dir;
  stdfs::path snapshot = dir / "local-saves" / "snapshots" / "gta6" / std::string(32, 'a');
  stdfs::path staging = dir / "cloud-saves" / "7" / "gta6" / std::string(32, 'a');
  std::string digest;
  int builds = 0;
  std::optional<std::string> build_failure;
  bool wanted = true;
  std::vector<stdfs::path> work_folders;

  PrepareFixture() {
    saves::Receipt receipt;
    receipt.reason = saves::Reason::post_exit;
    receipt.created_at = "2026-12-19T10:00:00Z";
    saves::Tree tree;
    // Only the record is written, not save0.sav itself; the size 4 and the hash both belong to the
    // text "save".
    tree.files["save0.sav"] = saves::FileDigest{4, crypto::sha256_hex("save")};
    receipt.tree["saves"] = tree;
    // The digest comes from the same tree the record holds, so an order matches the snapshot until
    // a test changes this field.
    digest = *saves::content_digest_of(receipt.tree);
    receipt.content_sha256 = digest;
    receipt.backup_id = "backup-20261219T100000Z.zip";
    receipt.archive_sha256 = std::string(64, 'c');
    stdfs::create_directories(snapshot);
    // EXPECT, because a gtest ASSERT returns from its function and does not compile in a
    // constructor.
    EXPECT_TRUE(saves::write_local_save_snapshot_record(snapshot, receipt));
  }

  PrepareOrder order() {
    PrepareOrder s;
    s.staging = staging;
    s.snapshot_folder = snapshot;
    s.owner.account = 7;
    s.owner.game = "gta6";
    s.owner.install = "0a1b2c3d4e5f";
    s.tree_digest = digest;
    // Both callbacks capture this, so the fixture must outlive the order and stay where it is.
    s.still_wanted = [this] { return wanted; };
    s.build_bundle = [this](const stdfs::path& from, const payload::Scope& owner,
                            const stdfs::path& work) -> Result<BuiltBundle, std::string> {
      EXPECT_EQ(from, snapshot);
      EXPECT_EQ(owner.install, std::optional<std::string>("0a1b2c3d4e5f")) << "the bundle is told its install";
      // Noted before a failure can return, so the work folder of a failed build is checked for
      // removal as well.
      work_folders.push_back(work);
      ++builds;
      if (build_failure) return fail(*build_failure);
      // The counter gives each build other bytes (" #1", then " #2"), so a second build would also
      // show as a changed hash.
      const std::string bytes = "bundle of " + digest + " #" + std::to_string(builds);
      testing::write_bytes(work / "bundle.zip", bytes);
      return BuiltBundle{work / "bundle.zip", bytes.size(), crypto::sha256_hex(bytes)};
    };
    return s;
  }

  // The staging folder holds only what a preparation leaves.
  std::vector<std::string> staged() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(staging)) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order; sorting lets the lists be compared directly.
    std::sort(names.begin(), names.end());
    return names;
  }

  void expect_consistent_pair() const {
    auto receipt = payload::read_prepared_receipt(testing::read_bytes(staging / "prepared.json"));
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(receipt);
    const auto bytes = testing::read_bytes(staging / "backup.zip");
    EXPECT_EQ(receipt->tree_sha256, digest);
    EXPECT_EQ(receipt->size, bytes.size());
    EXPECT_EQ(receipt->sha256, crypto::sha256_hex(bytes));
  }
};

TEST(UploadPreparation, TheArchiveIsBuiltOnceAndReused) {
  PrepareFixture f;
  auto first = prepare_upload_archive(f.order());
  ASSERT_TRUE(first) << prepare_describe(first.error());
  EXPECT_EQ(f.builds, 1);
  f.expect_consistent_pair();
  EXPECT_EQ(f.staged(), (std::vector<std::string>{"backup.zip", "prepared.json"})) << "the work folder is gone";
  auto again = prepare_upload_archive(f.order());
  ASSERT_TRUE(again);
  EXPECT_EQ(f.builds, 1) << "reused";
  // The expected values are those of build #1, which a rebuilt archive could not match.
  EXPECT_EQ(again->sha256, first->sha256);
  EXPECT_EQ(again->size, first->size);
}

// What a preparation refuses, and that the refusal changes nothing.
TEST(UploadPreparation, RefusalsLeaveTheFolderAsItWas) {
  const struct {
    const char* name;
    std::function<void(PrepareFixture&)> arrange;
    std::string outcome;
    // Counts the build made while arranging too: 1 in the first two cases means the refused call
    // built nothing, while 1 in the last is the failing build itself.
    int builds;
  } cases[] = {
      {"a record of another tree",
       [](PrepareFixture& f) {
         ASSERT_TRUE(prepare_upload_archive(f.order()));
         // Changed only after a good preparation, so the record on disk names the old tree while
         // the next order asks for another.
         f.digest = std::string(64, '0');
       },
       "BACKUP_OBJECT_INVALID", 1},
      {"an archive changed on disk",
       [](PrepareFixture& f) {
         ASSERT_TRUE(prepare_upload_archive(f.order()));
         // Shorter than the bundle, so neither the size nor the hash in prepared.json fits any
         // more.
         testing::write_bytes(f.staging / "backup.zip", "changed");
       },
       "BACKUP_OBJECT_INVALID", 1},
      {"a journal without a record",
       [](PrepareFixture& f) {
         stdfs::create_directories(f.staging);
         // A journal alone is refused, whereas an archive alone is rebuilt, as a later test shows.
         testing::write_bytes(f.staging / "upload.json", "{}");
       },
       "BACKUP_OBJECT_INVALID", 0},
      {"a folder where the archive goes",
       [](PrepareFixture& f) { stdfs::create_directories(f.staging / "backup.zip"); }, "BACKUP_OBJECT_INVALID", 0},
      {"a snapshot of another tree", [](PrepareFixture& f) { f.digest = std::string(64, '1'); },
       "BACKUP_OBJECT_INVALID", 0},
      {"no longer wanted", [](PrepareFixture& f) { f.wanted = false; }, "control:Superseded", 0},
      {"the bundle fails", [](PrepareFixture& f) { f.build_failure = "BACKUP_STORAGE_UNAVAILABLE"; },
       "BACKUP_STORAGE_UNAVAILABLE", 1},
  };
  for (const auto& c : cases) {
    PrepareFixture f;
    c.arrange(f);
    // staged() throws on a folder that does not exist, so an absent one counts as an empty list.
    const auto before = stdfs::exists(f.staging) ? f.staged() : std::vector<std::string>{};
    // One case puts a folder at this path, so only a regular file is read; an empty string skips
    // the comparison below.
    const auto archive_before =
        stdfs::is_regular_file(f.staging / "backup.zip") ? testing::read_bytes(f.staging / "backup.zip") : "";
    auto result = prepare_upload_archive(f.order());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(prepare_describe(result.error()), c.outcome) << c.name;
    EXPECT_EQ(f.builds, c.builds) << c.name;
    EXPECT_EQ(f.staged(), before) << c.name;
    if (!archive_before.empty()) {
      EXPECT_EQ(testing::read_bytes(f.staging / "backup.zip"), archive_before) << c.name;
    }
    for (const auto& work : f.work_folders) EXPECT_FALSE(stdfs::exists(work)) << c.name;
  }
}

TEST(UploadPreparation, ALeftoverArchiveWithoutItsRecordIsRebuilt) {
  PrepareFixture f;
  stdfs::create_directories(f.staging);
  testing::write_bytes(f.staging / "backup.zip", "left by an earlier run");
  ASSERT_TRUE(prepare_upload_archive(f.order()));
  EXPECT_EQ(f.builds, 1);
  f.expect_consistent_pair();
}

// A child killed after the archive's move or after its record: the next
// preparation ends with one consistent pair, built again only when the
// record was missing.
TEST(UploadPreparationCrash, KilledAfterTheMoveOrTheRecordEndsConsistent) {
  const struct {
    std::string_view point;
    int builds_after;
  } cases[] = {{crash_prepare_after_archive_move, 1}, {crash_prepare_after_receipt, 0}};
  for (const auto& c : cases) {
    PrepareFixture f;
    // The child's build raises only its own copy of the counter: after the record's crash point
    // the parent still expects 0.
    const auto child = testing::run_in_child([&] { return prepare_upload_archive(f.order()) ? 0 : 1; },
                                             {{"RIDOD_CRASH_AT", std::string(c.point)}});
    // An exit code of 0 or 1 from the lambda would mean the preparation returned instead of
    // stopping at the crash point.
    ASSERT_TRUE(child.exited && child.code == platform::crash_exit_code) << c.point;
    EXPECT_TRUE(stdfs::exists(f.staging / "backup.zip")) << c.point;
    // The archive is moved before its record is written. Stopped between the two, the folder lacks
    // prepared.json and needs 1 build; stopped after both, the pair is reused with 0.
    EXPECT_EQ(stdfs::exists(f.staging / "prepared.json"), c.builds_after == 0) << c.point;
    auto next = prepare_upload_archive(f.order());
    ASSERT_TRUE(next) << c.point << ": " << prepare_describe(next.error());
    EXPECT_EQ(f.builds, c.builds_after) << c.point;
    f.expect_consistent_pair();
    // The child's work folder never reaches the parent's work_folders, so the check lists the
    // staging folder instead.
    const auto left = f.staged();
    EXPECT_EQ(left, (std::vector<std::string>{"backup.zip", "prepared.json"}))
        << c.point << ": the killed run's work folder is gone too";
  }
}

}  // namespace
}  // namespace ridod::blocks::cloud_host
