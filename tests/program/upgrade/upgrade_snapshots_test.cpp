// The previous release's snapshots cut off while written or retired.
// - The automatic snapshots of a full store, left by a settle whose
//   retention was cut off once it had renamed the oldest snapshot out of
//   the listing: thirty runs each settled by that release, a thirty-first
//   run's snapshot written, and the oldest left as a ".retired" folder.
//   This release's start-up pass takes the left record up over that store.
// - A manual snapshot of the saves page cut off before its receipt (the
//   copy made, "snapshot.pending" written), beside a whole one: the saves
//   page's first read settles it.
// Each scenario comes from tests/upgrade_corpus through the one table of
// record kinds (record_kinds.hpp) and is read with this release's own
// readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blocks/saves/auto_backup/auto_backup.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "blocks/saves/local_saves_fixture.hpp"
#include "core/json/json.hpp"
#include "program/upgrade/record_kinds.hpp"
#include "program/upgrade/upgrade_saves_page.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/store/save_journal.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::upgrade_corpus_dir;
using namespace upgrade_home;

// Every regular file below `folder`, by its path relative to it, with its
// bytes.
std::map<std::string, std::string> files_of(const stdfs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file())
      out.emplace(stdfs::relative(entry.path(), folder).string(), ridod::testing::read_bytes(entry.path()));
  }
  return out;
}

std::set<std::string> listed_ids(const stdfs::path& snapshots) {
  std::set<std::string> out;
  auto entries = saves::list_snapshot_folder(snapshots);
  EXPECT_TRUE(entries) << "the snapshots are not listed: " << snapshots;
  if (!entries) return out;
  for (const auto& entry : *entries) {
    EXPECT_TRUE(saves::is_automatic_reason(entry.reason)) << entry.snapshot_id;
    out.insert(entry.snapshot_id);
  }
  return out;
}

// The start-up pass (twice, as every start runs it) over the store the cut
// retention left: the run still owed its snapshot has exactly one; every
// snapshot the store listed stays listed with every file byte for byte as
// that release wrote it, the store keeps its thirty, the retired one is
// gone and no record is left pending or set aside.
TEST(UpgradeSnapshots, ARetentionThePreviousReleaseCutOffKeepsEveryListedSnapshotWhole) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::retention_take_up);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    ridod::testing::plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const auto local = home / "data";
    const auto pending_folder = blocks::auto_backup::pending_backups_folder(local);

    std::vector<saves::PendingBackup> owed;
    for (const auto& entry : stdfs::directory_iterator(pending_folder)) {
      auto pending = saves::load_pending_backup(pending_folder, entry.path());
      ASSERT_TRUE(pending) << "the left record is refused: " << entry.path();
      owed.push_back(std::move(*pending));
    }
    ASSERT_EQ(owed.size(), 1u) << "the cut run's record";
    const auto snapshots = blocks::auto_backup::snapshots_folder_of(local, owed.front());
    const auto before = listed_ids(snapshots);
    ASSERT_EQ(before.size(), blocks::auto_backup::kept_automatic_snapshots) << "the store as the cut left it";
    ASSERT_TRUE(before.contains(owed.front().key)) << "the cut run's snapshot was written before the retention";
    std::map<std::string, std::map<std::string, std::string>> kept;
    for (const auto& id : before) kept.emplace(id, files_of(snapshots / id));

    blocks::auto_backup::AutoBackupSetup setup;
    setup.local_data_folder = local;
    setup.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
      auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
      if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable, "tool"));
      return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
    };
    setup.tool_time_limit = std::chrono::seconds(60);
    (void)blocks::auto_backup::take_up_left_records(setup);
    (void)blocks::auto_backup::take_up_left_records(setup);

    EXPECT_EQ(listed_ids(snapshots), before) << "a snapshot the store listed is gone, or one more was made";
    for (const auto& [id, files] : kept) {
      EXPECT_EQ(files_of(snapshots / id), files) << "the snapshot " << id << " is not as that release wrote it";
    }
    for (const auto& entry : stdfs::directory_iterator(snapshots)) {
      const auto name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".retired")) << "the retired snapshot is left: " << name;
      EXPECT_TRUE(saves::read_snapshot_record(entry.path())) << "a snapshot without its receipt: " << name;
    }
    for (const auto& entry : stdfs::directory_iterator(pending_folder)) {
      ADD_FAILURE() << "left pending or set aside: " << entry.path().filename();
    }
  }
}

// A manual snapshot the previous release's saves page cut off once its
// copy and "snapshot.pending" were written, after a whole manual snapshot
// of the saves as they were: the page's first read answers the saves
// ready with the whole snapshot listed, every file of it byte for byte as
// that release wrote it, the cut one's row final and its folder not
// listed without a receipt, and the player's saves untouched.
TEST(UpgradeSnapshots, AManualSnapshotThePreviousReleaseCutBeforeItsReceiptLeavesTheWholeOneListed) {
  ridod::testing::CorpusLock lock;
  const auto folders = corpus_opened_by(Opening::manual_snapshot_read);
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto home = ridod::testing::upgrade_corpus_games() / stdfs::path(folder).filename();
    ridod::testing::plant_with_empty_folders(upgrade_corpus_dir() / folder, home);
    const auto local = home / "data";
    const auto runtime = home / "runtime";
    const auto saves_before = files_of(runtime);
    const auto root = blocks::saves_local::gta6_save_root(local, "inst1", runtime);
    std::map<std::string, std::map<std::string, std::string>> whole;
    for (const auto& entry : stdfs::directory_iterator(root.snapshots_folder)) {
      if (saves::read_snapshot_record(entry.path())) whole.emplace(entry.path().filename().string(), files_of(entry.path()));
    }
    ASSERT_EQ(whole.size(), 1u) << "the whole snapshot the player took";

    const SavesPage saves_page(local, runtime);
    ASSERT_TRUE(saves_page.opened());
    const auto call = [&](std::string_view name) { return saves_page.call(name); };
    const auto read = call("save.read");
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read.as_object().find("presence")->as_string(), "ready");
    std::set<std::string> listed;
    for (const auto& snapshot : read.as_object().find("snapshots")->as_array())
      listed.insert(snapshot.as_object().find("snapshotId")->as_string());
    for (const auto& [id, files] : whole) {
      EXPECT_TRUE(listed.contains(id)) << "the whole snapshot " << id << " is no longer listed";
      EXPECT_EQ(files_of(root.snapshots_folder / id), files) << "the snapshot " << id << " is not as that release wrote it";
    }
    for (const auto& entry : stdfs::directory_iterator(root.snapshots_folder)) {
      const auto id = entry.path().filename().string();
      EXPECT_TRUE(saves::read_snapshot_record(entry.path())) << id << " kept without its receipt";
      EXPECT_TRUE(listed.contains(id) || !saves::is_lower_hex_32(id)) << id << " kept but not listed";
    }
    const auto state = call("save.state");
    for (const auto& task : state.as_object().find("tasks")->as_array()) {
      const auto status = task.as_object().find("status")->as_string();
      EXPECT_TRUE(status == "succeeded" || status == "failed") << json::to_text(task);
    }
    EXPECT_EQ(files_of(runtime), saves_before) << "the player's saves changed";
  }
}

}  // namespace
}  // namespace ridod::program
