// The restore engine on real game folders: every outcome, created and
// empty folders, a failure midway, the entry that loads and saves the
// ledger, and a restore killed at each of its crash points and run again.
#include "commands/ledger/restore.hpp"

#include "commands/ledger/ledger_store.hpp"
#include "ledger_fixture.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"

namespace ridod::ledger::test {
namespace {

using testing::read_bytes;
using testing::write_bytes;

// Runs the restore functions over real files and checks the report's counts, the bytes in the game
// folder and the records left in the ledger. Most tests set up the state through the fixture's
// install(), then alter a file, a backup or a ledger entry to bring about one outcome.
// restore_install_from_ledger works on a ledger in memory, while restore_originals_from_ledger
// takes the ledger's path, loads it and saves what remains. Settled records leave the ledger, so a
// later run has only the unfinished ones to deal with.
class Restore : public GameFolder {
protected:
  RestoreResultView restore_ok() {
    auto result = restore_install_from_ledger(ledger_, "lostark", root());
    // A failure is recorded without ending the test, and the empty result returned then lets the
    // caller's own checks run on.
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : RestoreResultView{};
  }
};

TEST_F(Restore, PutsOriginalsBackAndDeletesCreatedFiles) {
  write_bytes(file("a.dat"), "original a");
  install("a.dat", "ours a");
  install("Data/Deep/new.dat", "ours new");
  // Both the file to be replaced and the backup to be consumed are read-only; neither may stop the
  // restore.
  stdfs::permissions(file("a.dat"), stdfs::perms::owner_read);  // read-only target
  stdfs::permissions(file("a.dat.bak"), stdfs::perms::owner_read);
  const auto report = restore_ok();
  EXPECT_EQ(report.restored, 1u);
  EXPECT_EQ(report.removed, 1u);
  EXPECT_EQ(read_bytes(file("a.dat")), "original a");
  EXPECT_FALSE(stdfs::exists(file("a.dat.bak")));
  EXPECT_FALSE(stdfs::exists(file("Data")));  // emptied folders pruned up to the root
  EXPECT_TRUE(stdfs::exists(root_));
  EXPECT_TRUE(ledger_.entries.empty());
}

TEST_F(Restore, RuntimeKeysKeepTheFoldersAboveADeletedFile) {
  install("mods/x/new.dll", "ours", "gta6-runtime");
  auto result = restore_install_from_ledger(ledger_, "gta6-runtime", root());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->removed, 1u);
  // Under this key the emptied folders stay, where the test above sees "Data" removed along with
  // its file.
  EXPECT_TRUE(stdfs::is_directory(file("mods/x")));
}

TEST_F(Restore, KeepsWhatTheUserChangedSince) {
  write_bytes(file("a.dat"), "original a");
  install("a.dat", "ours a");
  install("b.dat", "ours b");
  write_bytes(file("a.dat"), "the user's own a");
  write_bytes(file("b.dat"), "the user's own b");
  const auto report = restore_ok();
  // Both files differ from what was installed, so they stay whether or not an original existed.
  // Their entries and the backup of a.dat still go: after this run the ledger has no further claim
  // on them.
  EXPECT_EQ(report.kept, 2u);
  EXPECT_EQ(read_bytes(file("a.dat")), "the user's own a");
  EXPECT_EQ(read_bytes(file("b.dat")), "the user's own b");
  EXPECT_FALSE(stdfs::exists(file("a.dat.bak")));
  EXPECT_TRUE(ledger_.entries.empty());
}

TEST_F(Restore, ACreatedFileChangedInTheSameRunIsDeletedWithoutHashing) {
  // The entry is made before the file exists, hence MustExist::no, and the file is then written as
  // if the install had stopped partway.
  ASSERT_TRUE(replace_ledger_entry_for_install(ledger_.entries, "lostark", root(), file("n.dat"), std::nullopt,
                                               std::nullopt, MustExist::no));
  write_bytes(file("n.dat"), "partly written");
  // The recorded fingerprint and stamp both disagree with the file. In the test above such a
  // difference meant "kept"; this entry's file has to be deleted all the same.
  ledger_.entries[0].written = fingerprint_bytes("something else");
  ledger_.entries[0].target_stamp = TargetStamp{1, 1};
  platform::ScopedFaults faults;
  platform::arm_fault(platform::FsOp::open_read, file("n.dat"), 5, 5);  // a hash would fail
  EXPECT_EQ(restore_ok().removed, 1u);
  EXPECT_FALSE(stdfs::exists(file("n.dat")));
}

TEST_F(Restore, ALostBackupNeedsRepairAndIsNamed) {
  write_bytes(file("Data/x.dat"), "original");
  install("Data/x.dat", "ours");
  stdfs::remove(file("Data/x.dat.bak"));
  const auto report = restore_ok();
  EXPECT_EQ(report.needs_repair, 1u);
  // The file is named by its path relative to the install root, with forward slashes, not by the
  // full path kept in the entry.
  EXPECT_EQ(report.needs_repair_files, std::vector<std::string>{"Data/x.dat"});
  EXPECT_FALSE(stdfs::exists(file("Data/x.dat")));  // our content is not left in place
  EXPECT_TRUE(ledger_.entries.empty());
}

TEST_F(Restore, ABackupHoldingOurOwnContentIsLostUnlessOfficial) {
  write_bytes(file("x.dat"), "original");
  install("x.dat", "ours");
  write_bytes(file("x.dat.bak"), "ours");  // a second install copied our content
  const auto report = restore_ok();
  // The backup's bytes equal what the install wrote, so putting it back would only bring our
  // content back. No official hash on the entry vouches for those bytes, so the original counts as
  // lost and the useless backup is deleted.
  EXPECT_EQ(report.needs_repair, 1u);
  EXPECT_FALSE(stdfs::exists(file("x.dat.bak")));
}

TEST_F(Restore, ALostBackupWithTheOfficialContentInPlaceCountsRestored) {
  write_bytes(file("x.dat"), "abc");
  install("x.dat", "ours");
  write_bytes(file("x.dat"), "abc");  // the game's repair put the original back
  stdfs::remove(file("x.dat.bak"));
  // The digest matches the bytes now in place. That is what makes a missing backup count as
  // restored here and not as needing repair.
  ledger_.entries[0].official = {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
  EXPECT_EQ(restore_ok().restored, 1u);
  EXPECT_EQ(read_bytes(file("x.dat")), "abc");
}

TEST_F(Restore, AFileTheGamePutBackAfterTheInstallDeletedItKeepsIt) {
  write_bytes(file("x.dat"), "original");
  install("x.dat", "ours");
  stdfs::remove(file("x.dat"));
  // The entry now says that the install itself deleted the file. Whatever stands there later
  // cannot be ours, so it is kept and the older backup is dropped.
  ledger_.entries[0].removed = true;
  write_bytes(file("x.dat"), "the game's new copy");
  EXPECT_EQ(restore_ok().kept, 1u);
  EXPECT_EQ(read_bytes(file("x.dat")), "the game's new copy");
  EXPECT_FALSE(stdfs::exists(file("x.dat.bak")));
}

TEST_F(Restore, CreatedFoldersGoWithTheirInterruptedSibling) {
  write_bytes(file("voice/a.pck"), "a");
  // No record names this sibling folder; the restore finds it from the recorded name plus
  // ".ridod-tmp".
  write_bytes(file("voice.ridod-tmp/b.pck"), "b");
  ledger_.created_dirs.push_back({"lostark", root(), file("voice").string(), 4, 8, "1", true});
  // The same path is recorded for another game. Records are matched by game as well as by path, so
  // this one stays even though its folder is gone.
  ledger_.created_dirs.push_back({"poe1", root(), file("voice").string(), 1, 1, "1", true});
  EXPECT_EQ(restore_ok().removed, 4u);
  EXPECT_FALSE(stdfs::exists(file("voice")));
  EXPECT_FALSE(stdfs::exists(file("voice.ridod-tmp")));
  ASSERT_EQ(ledger_.created_dirs.size(), 1u);  // another game's record stays
  EXPECT_EQ(ledger_.created_dirs[0].game, "poe1");
}

TEST_F(Restore, ACreatedFolderRecordNamingTheRootFailsAfterTheOthers) {
  install("a.dat", "ours");
  stdfs::create_directories(file("voice"));
  // The bad record comes first on purpose: "voice" must still be removed before the error is
  // returned. Created folders are handled ahead of entries, so the error leaves a.dat and its
  // entry alone.
  ledger_.created_dirs.push_back({"lostark", root(), root(), 1, 1, "1", true});
  ledger_.created_dirs.push_back({"lostark", root(), file("voice").string(), 1, 1, "1", true});
  auto result = restore_install_from_ledger(ledger_, "lostark", root());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "目录记录不能是安装根");
  EXPECT_FALSE(stdfs::exists(file("voice")));
  EXPECT_EQ(ledger_.created_dirs.size(), 1u);
  EXPECT_EQ(ledger_.entries.size(), 1u);  // entries untouched
  EXPECT_TRUE(stdfs::exists(file("a.dat")));
}

TEST_F(Restore, AFolderStillInUseIsDeferredAndRemovedByALaterRun) {
  install("mods/a.dat", "ours");
  write_bytes(file("mods/theirs.dat"), "someone else's");
  write_bytes(file("mods/inner/deeper.dat"), "x");
  // Writing a file and removing it again leaves "mods/inner" behind as an empty folder.
  stdfs::remove(file("mods/inner/deeper.dat"));
  // The parent is listed before its child, so the restore cannot follow the list's order: it has
  // to take the deepest folder first.
  ledger_.empty_dirs.push_back({"lostark", root(), file("mods").string()});
  ledger_.empty_dirs.push_back({"lostark", root(), file("mods/inner").string()});
  restore_ok();
  EXPECT_FALSE(stdfs::exists(file("mods/inner")));  // inner folder first, then its parent
  EXPECT_TRUE(ledger_.empty_dirs.empty());
  // "mods" still holds someone else's file, so its record moves to the deferred list and is not
  // lost. Once that file is gone, the later clean-up removes the folder and the record.
  ASSERT_EQ(ledger_.deferred_empty_dirs.size(), 1u);
  EXPECT_EQ(ledger_.deferred_empty_dirs[0].path, file("mods").string());

  stdfs::remove(file("mods/theirs.dat"));
  auto later = cleanup_ledger_directories_deferred(ledger_, "lostark", root());
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(*later);
  EXPECT_FALSE(stdfs::exists(file("mods")));
  EXPECT_TRUE(ledger_.deferred_empty_dirs.empty());
}

TEST_F(Restore, NothingChangesWhileAPoe2BackupIsPendingOrARecordIsOutOfBounds) {
  write_bytes(file("Bundles2/_.index.bin"), "index");
  // The recorded intent adds an entry of its own, which together with x.dat makes the two counted
  // below. While it is pending, the refusal covers the whole install, including x.dat, which has
  // nothing to do with it.
  ASSERT_TRUE(record_poe2_backup_intent(ledger_, root(), file("Bundles2/_.index.bin")));
  install("x.dat", "ours", "poe2");
  auto pending = restore_install_from_ledger(ledger_, "poe2", root());
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), "PoE2 备份未完成，需要使用 PoE2 还原");
  EXPECT_TRUE(stdfs::exists(file("x.dat")));
  EXPECT_EQ(ledger_.entries.size(), 2u);

  Ledger outside;
  // The target lies inside the install root but its backup does not. That alone refuses the
  // restore, and the entry stays.
  outside.entries.push_back(make_entry("lostark", root(), file("y.dat").string(), (home_ / "y.dat.bak").string()));
  write_bytes(file("y.dat"), "y");
  auto refused = restore_install_from_ledger(outside, "lostark", root());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "备份记录越界，未还原");
  EXPECT_EQ(outside.entries.size(), 1u);
}

TEST_F(Restore, AFailureMidwayKeepsTheFailedEntryAndMovesLostOnesToTheEnd) {
  const auto ledger_path = home_ / "roaming" / "install_ledger.json";
  write_bytes(file("a.dat"), "original a");
  write_bytes(file("b.dat"), "original b");
  write_bytes(file("c.dat"), "original c");
  install("lost.dat", "ours lost");
  install("a.dat", "ours a");
  install("b.dat", "ours b");
  install("c.dat", "ours c");
  // A backup path with no file behind it turns a created file into one whose original is lost.
  ledger_.entries[0].backup = file("lost.dat.bak").string();  // its original is gone
  // The ledger now reads: foreign entry, lost, a, b, c. The foreign entry has to keep its place at
  // the front through both runs.
  ledger_.entries.insert(ledger_.entries.begin(), make_entry("poe1", "/other", "/other/x", std::nullopt));
  ASSERT_TRUE(save_install_ledger(ledger_path, ledger_));
  {
    platform::ScopedFaults faults;
    platform::arm_fault(platform::FsOp::rename, file("b.dat"), 32);
    auto result = restore_originals_from_ledger(ledger_path, "lostark", root(), file("main.bin"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("恢复文件失败 " + file("b.dat").string() + ": ", 0), 0u) << result.error();
  }
  // The failure on b.dat stops neither a.dat nor c.dat, and b.dat keeps both our content and its
  // backup, so it can be tried again.
  EXPECT_EQ(read_bytes(file("a.dat")), "original a");
  EXPECT_EQ(read_bytes(file("b.dat")), "ours b");
  EXPECT_EQ(read_bytes(file("b.dat.bak")), "original b");
  EXPECT_FALSE(stdfs::exists(file("b.dat.tmp")));
  EXPECT_EQ(read_bytes(file("c.dat")), "original c");
  auto saved = load_ledger_file(ledger_path);
  ASSERT_TRUE(saved) << saved.error();
  // The ledger is saved even though the call failed: a and c are gone from it, b stays, and the
  // lost file moves behind b.
  ASSERT_EQ(saved->entries.size(), 3u);
  EXPECT_EQ(saved->entries[0].path, "/other/x");
  EXPECT_EQ(saved->entries[1].path, file("b.dat").string());
  EXPECT_EQ(saved->entries[2].path, file("lost.dat").string());

  // The next run finishes the work.
  auto again = restore_originals_from_ledger(ledger_path, "lostark", root(), file("main.bin"));
  ASSERT_TRUE(again) << again.error();
  // Only b.dat is left to restore, and the lost file is now reported for repair. The single entry
  // left afterwards is the other game's.
  EXPECT_EQ(again->restored, 1u);
  EXPECT_EQ(again->needs_repair, 1u);
  EXPECT_EQ(read_bytes(file("b.dat")), "original b");
  EXPECT_EQ(load_ledger_file(ledger_path)->entries.size(), 1u);
}

TEST_F(Restore, NothingRecordedFallsBackToTheLegacyBak) {
  const auto ledger_path = home_ / "roaming" / "install_ledger.json";
  // No ledger was saved at this path. A missing ledger is treated as an empty one, so the error
  // concerns the missing backup, not the ledger.
  auto none = restore_originals_from_ledger(ledger_path, "poe1", root(), file("Content.ggpk"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "未找到备份文件，无法还原");
  write_bytes(file("Content.ggpk"), "localized");
  write_bytes(file("Content.ggpk.bak"), "original");
  auto legacy = restore_originals_from_ledger(ledger_path, "poe1", root(), file("Content.ggpk"));
  ASSERT_TRUE(legacy) << legacy.error();
  // Nothing came from the ledger, so the legacy restore succeeds with all its counts at zero.
  EXPECT_EQ(*legacy, RestoreResultView{});
  EXPECT_EQ(read_bytes(file("Content.ggpk")), "original");
  EXPECT_FALSE(stdfs::exists(file("Content.ggpk.bak")));
}

TEST_F(Restore, SelectedFilesOnlyAndFolderListsUntouched) {
  write_bytes(file("a.dat"), "original a");
  install("a.dat", "ours a");
  install("b.dat", "ours b");
  ledger_.empty_dirs.push_back({"lostark", root(), file("d").string()});
  auto result = restore_install_files_from_ledger(ledger_, "lostark", root(), {file("a.dat").string()});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->restored, 1u);
  ASSERT_EQ(ledger_.entries.size(), 1u);
  EXPECT_EQ(ledger_.entries[0].path, file("b.dat").string());
  // The folder record stays, because restoring a selection of files leaves the rest of the install
  // in place.
  EXPECT_EQ(ledger_.empty_dirs.size(), 1u);

  // A validation failure moves the selected entries to the end.
  install("c.dat", "ours c");
  // The backup now points outside the install root, which fails validation before c.dat is
  // touched.
  ledger_.entries.back().backup = (home_ / "c.dat.bak").string();
  auto refused = restore_install_files_from_ledger(ledger_, "lostark", root(), {file("c.dat").string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(ledger_.entries.back().path, file("c.dat").string());
}

TEST_F(Restore, Aion2DropsStaleEntriesAndTreatsLoadersApart) {
  write_bytes(file("a.dat"), "original a");
  install("a.dat", "ours a", "aion2");
  ledger_.entries.back().game_version = "1.0";
  write_bytes(file("dinput8.dll"), "original loader");
  install("dinput8.dll", "our loader", "aion2");
  // The leading space alone makes the version differ from the recorded "1.0": the two are compared
  // as they stand, without trimming.
  auto result = restore_aion2_install_from_ledger(ledger_, root(), std::string(" 1.0"), {file("dinput8.dll").string()});
  ASSERT_TRUE(result) << result.error();
  // a.dat belongs to another game version, so our file is deleted and its outdated backup is
  // discarded, not put back. The listed loader takes the normal path and gets its original back.
  EXPECT_EQ(result->stale, 1u);
  EXPECT_EQ(result->game_updated, 1u);
  EXPECT_EQ(result->removed, 1u);
  EXPECT_EQ(result->restored, 1u);
  EXPECT_FALSE(stdfs::exists(file("a.dat")));
  EXPECT_FALSE(stdfs::exists(file("a.dat.bak")));
  EXPECT_EQ(read_bytes(file("dinput8.dll")), "original loader");
}

// Killed at each named point, then run again: the originals are back, the
// created files gone, and the ledger holds nothing of the install.
class RestoreCrash : public GameFolder, public ::testing::WithParamInterface<std::string_view> {};

TEST_P(RestoreCrash, RunAgainFinishesTheRestore) {
  const auto ledger_path = home_ / "roaming" / "install_ledger.json";
  write_bytes(file("a.dat"), "original a");
  write_bytes(file("b.dat"), "original b");
  // The install mixes files with originals, a created file in a new folder and a created folder,
  // so each crash point has work before or after it.
  install("a.dat", "ours a");
  install("new/n.dat", "ours n");
  install("b.dat", "ours b");
  stdfs::create_directories(file("voice"));
  ledger_.created_dirs.push_back({"lostark", root(), file("voice").string(), 0, 0, "1", true});
  ASSERT_TRUE(save_install_ledger(ledger_path, ledger_));

  // The child process takes the kill, and the variable is set for it alone, so the second run in
  // this process passes the same point unharmed. That run starts from the ledger on disk, not from
  // anything the first run held in memory.
  const auto child = testing::run_in_child(
      [&] { return restore_originals_from_ledger(ledger_path, "lostark", root(), file("a.dat")) ? 0 : 1; },
      {{"RIDOD_CRASH_AT", std::string(GetParam())}});
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.code, platform::crash_exit_code);  // ended at the crash point, not by finishing

  auto again = restore_originals_from_ledger(ledger_path, "lostark", root(), file("a.dat"));
  if (GetParam() == "durable-write.after-replace") {
    // The ledger was saved before the kill: the restore had finished, and
    // a second one finds nothing recorded and no legacy backup.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "未找到备份文件，无法还原");
  } else {
    // At the other points the ledger on disk still lists everything. The second run therefore
    // meets entries whose file is already back and whose backup may be gone, and it must neither
    // fail on them nor delete the original.
    ASSERT_TRUE(again) << again.error();
  }
  EXPECT_EQ(read_bytes(file("a.dat")), "original a");
  EXPECT_EQ(read_bytes(file("b.dat")), "original b");
  EXPECT_FALSE(stdfs::exists(file("new")));
  EXPECT_FALSE(stdfs::exists(file("voice")));
  for (const auto* name : {"a.dat.bak", "b.dat.bak", "a.dat.tmp", "b.dat.tmp"}) {
    EXPECT_FALSE(stdfs::exists(file(name))) << name;
  }
  auto saved = load_ledger_file(ledger_path);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->entries.empty());
  EXPECT_TRUE(saved->created_dirs.empty());
}

// The first three points lie within the restore itself; the last two lie in the ledger's save,
// just before and just after the new file takes the old one's place.
INSTANTIATE_TEST_SUITE_P(Points, RestoreCrash,
                         ::testing::Values(crash_restore_after_created_dirs, crash_restore_after_copy,
                                           crash_restore_after_entry, std::string_view("durable-write.after-temp-synced"),
                                           std::string_view("durable-write.after-replace")),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "durable-write.after-replace" becomes
                           // "durable_write_after_replace". The cast is needed because isalnum is
                           // undefined for negative char values.
                           std::string name;
                           for (const char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace ridod::ledger::test
