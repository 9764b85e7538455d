// Keeping the ledger true during an install, and the drift and backup
// questions, on real files.
#include "commands/ledger/bookkeeping.hpp"

#include "ledger_fixture.hpp"

namespace ridod::ledger::test {
namespace {

using testing::read_bytes;
using testing::write_bytes;

// Adds nothing to the fixture; it only gives these tests a suite name of their own, which TEST_F
// takes from the class.
class Bookkeeping : public GameFolder {};

// Nothing stood at the path before, so there is nothing to back up. The entry records the content
// written, 4 bytes for "ours", and carries no target stamp, unlike the entry for an existing file
// in the next test.
TEST_F(Bookkeeping, AFileThatDidNotExistGetsAnEntryWithoutBackup) {
  install("new.dat", "ours");
  ASSERT_EQ(ledger_.entries.size(), 1u);
  const auto& e = ledger_.entries[0];
  EXPECT_FALSE(e.backup);
  EXPECT_TRUE(e.committed);
  EXPECT_EQ(e.written, fingerprint_bytes("ours"));
  EXPECT_EQ(e.written_size, 4u);
  EXPECT_FALSE(e.target_stamp);
}

TEST_F(Bookkeeping, AnOriginalIsCopiedToItsBakSiblingWithTheVersion) {
  write_bytes(file("a.dat"), "original");
  // The call gets the fingerprint of the content to come, not its bytes. It has to run while the
  // original is still in place, or there would be nothing left to copy.
  ASSERT_TRUE(replace_ledger_entry_for_install(ledger_.entries, "lostark", root(), file("a.dat"),
                                               fingerprint_bytes("ours"), std::string(" 1.0"), MustExist::no));
  EXPECT_EQ(read_bytes(file("a.dat.bak")), "original");
  ASSERT_EQ(ledger_.entries.size(), 1u);
  EXPECT_EQ(ledger_.entries[0].backup, file("a.dat.bak").string());
  // The version is kept exactly as given, leading space included.
  EXPECT_EQ(ledger_.entries[0].game_version, " 1.0");
  EXPECT_TRUE(ledger_.entries[0].target_stamp);
}

// A backup that is already there wins over the current file and is not overwritten. The version
// passed in describes the file in place now, so it is not recorded for the older backup.
TEST_F(Bookkeeping, AnExistingBakIsTakenAsTheOriginalWithoutVersion) {
  write_bytes(file("a.dat"), "current");
  write_bytes(file("a.dat.bak"), "older original");
  ASSERT_TRUE(replace_ledger_entry_for_install(ledger_.entries, "lostark", root(), file("a.dat"),
                                               fingerprint_bytes("ours"), std::string("2"), MustExist::no));
  EXPECT_EQ(read_bytes(file("a.dat.bak")), "older original");
  EXPECT_FALSE(ledger_.entries[0].game_version);
}

// A backup whose content matches the fingerprint being installed cannot be the original. It gives
// way to a copy of the file in place, "original".
TEST_F(Bookkeeping, ABakHoldingOurContentIsDeletedNotTakenAsOriginal) {
  write_bytes(file("a.dat"), "original");
  write_bytes(file("a.dat.bak"), "ours");
  ASSERT_TRUE(replace_ledger_entry_for_install(ledger_.entries, "lostark", root(), file("a.dat"),
                                               fingerprint_bytes("ours"), std::nullopt, MustExist::no));
  EXPECT_EQ(read_bytes(file("a.dat.bak")), "original");
}

// The file already holds the content to install, yet no entry or backup tells what stood there
// before. With MustExist::yes that is an error naming the file relative to the root, and the
// ledger stays empty.
TEST_F(Bookkeeping, OurContentWithNothingRecordedFailsWhenTheOriginalMustExist) {
  write_bytes(file("Data/a.dat"), "ours");
  auto refused = replace_ledger_entry_for_install(ledger_.entries, "lostark", root(), file("Data/a.dat"),
                                                  fingerprint_bytes("ours"), std::nullopt, MustExist::yes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "需要先修复游戏文件：有些文件找不到安装前的原版（Data/a.dat）；之前装的已经清掉，这次的没装上");
  EXPECT_TRUE(ledger_.entries.empty());
  // Without the flag the entry names a backup that does not exist.
  ASSERT_TRUE(replace_ledger_entry_for_install(ledger_.entries, "lostark", root(), file("Data/a.dat"),
                                               fingerprint_bytes("ours"), std::nullopt, MustExist::no));
  EXPECT_EQ(ledger_.entries[0].backup, file("Data/a.dat.bak").string());
  // Our own content is not copied to the backup's name, where it would later pass for the
  // original.
  EXPECT_FALSE(stdfs::exists(file("Data/a.dat.bak")));
}

// The file matches neither the recorded content nor the first original, so it counts as a newer
// game file. The backup goes from "v1" to "patched v2", and the entry is replaced instead of a
// second one being added.
TEST_F(Bookkeeping, AGameUpdateAfterTheInstallBecomesTheNewOriginal) {
  write_bytes(file("a.dat"), "v1");
  install("a.dat", "ours");
  write_bytes(file("a.dat"), "patched v2");
  ASSERT_TRUE(replace_ledger_entry_for_install(ledger_.entries, "lostark", root(), file("a.dat"),
                                               fingerprint_bytes("ours"), std::nullopt, MustExist::no));
  EXPECT_EQ(read_bytes(file("a.dat.bak")), "patched v2");
  EXPECT_EQ(ledger_.entries.size(), 1u);
}

TEST_F(Bookkeeping, RefreshSkipsHashingWhenTheStampStillHolds) {
  write_bytes(file("a.dat"), "abc");
  ASSERT_TRUE(replace_ledger_entry_for_install(ledger_.entries, "lostark", root(), file("a.dat"), std::nullopt,
                                               std::nullopt, MustExist::no));
  // A marker no real hash would give: if the refresh read the file again, the sum would change.
  // The size agrees with the 3 bytes of "abc", and the file has not been touched since its entry
  // was made.
  ledger_.entries[0].written = Fp{3, "kept-as-is"};
  refresh_recorded_file_digest(ledger_, file("a.dat"));
  EXPECT_EQ(ledger_.entries[0].written->sum, "kept-as-is");
  EXPECT_TRUE(ledger_.entries[0].committed);
}

TEST_F(Bookkeeping, Poe2IntentIsRecordedOnceAndCleared) {
  const auto index = file("Bundles2/_.index.bin");
  write_bytes(index, "index");
  auto backup = record_poe2_backup_intent(ledger_, root(), index);
  ASSERT_TRUE(backup) << backup.error();
  // This backup has its own suffix, .ridod-orig, and not the .bak used for ordinary files.
  EXPECT_EQ(*backup, file("Bundles2/_.index.bin.ridod-orig"));
  EXPECT_TRUE(poe2_backup_pending_for(ledger_, root(), index));
  // A pending intent passes the bounds check under the poe2 key; the table in the next test shows
  // it refused under another game.
  EXPECT_TRUE(check_ledger_records_in_root(ledger_, "poe2", root()));
  // A second intent for the same index is refused while the first is pending. Clearing works once
  // too: the second clear finds nothing and fails.
  auto again = record_poe2_backup_intent(ledger_, root(), index);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "旧汉化需要先还原: steamVerifyRequired");
  ASSERT_TRUE(clear_poe2_backup_intent(ledger_, index));
  EXPECT_EQ(clear_poe2_backup_intent(ledger_, index).error(), "PoE2 备份意图缺失");
}

// Each ledger breaks one rule, and the exact message is compared, so a case cannot pass by failing
// for some other reason.
TEST_F(Bookkeeping, RecordChecksRefuseBackupsAndFoldersOutOfBounds) {
  struct Case {
    const char* name;
    Ledger ledger;
    std::string expected;
  };
  const auto r = root();
  auto with_entry = [&](std::string path, std::optional<std::string> backup) {
    Ledger l;
    l.entries.push_back(make_entry("lostark", r, path, std::move(backup)));
    return l;
  };
  // The root passes as a path within the install, so it needs a rule of its own to be refused as a
  // folder record.
  Ledger root_dir;
  root_dir.empty_dirs.push_back({"lostark", r, r});
  Ledger deferred_outside;
  deferred_outside.deferred_empty_dirs.push_back({"lostark", r, (home_ / "x").string()});
  // Path and backup name are both in order here, which leaves the pending flag under a key other
  // than poe2 as the only fault.
  Ledger pending = with_entry(file("a.dat").string(), file("a.dat.ridod-orig").string());
  pending.entries[0].poe2_backup_pending = true;
  const Case cases[] = {
      {"path outside", with_entry((home_ / "a").string(), std::nullopt), "路径不在安装根内"},
      {"backup misnamed", with_entry(file("a.dat").string(), file("b.bak").string()), "备份记录越界，未还原"},
      {"empty dir is root", root_dir, "目录记录不能是安装根"},
      {"deferred outside", deferred_outside, "路径不在安装根内"},
      {"pending intent for another game", pending, "PoE2 备份意图越界"},
  };
  for (const auto& c : cases) {
    auto checked = check_ledger_records_in_root(c.ledger, "lostark", r);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), c.expected) << c.name;
  }
}

TEST_F(Bookkeeping, HasInstallCountsEntriesAndFoldersButNotDeferredOnes) {
  const auto r = root();
  Ledger l;
  EXPECT_FALSE(ledger_has_install(l, "lostark", r));
  l.deferred_empty_dirs.push_back({"lostark", r, file("d").string()});
  EXPECT_FALSE(ledger_has_install(l, "lostark", r));
  // The same folder that did not count as deferred counts once it is in the plain list.
  l.empty_dirs.push_back({"lostark", r, file("d").string()});
  EXPECT_TRUE(ledger_has_install(l, "lostark", r));
  EXPECT_FALSE(ledger_has_install(l, "LostArk", r));  // game keys compared exactly
  // Folder texts compared by their normalised form; Lost Ark's game-data
  // folder is the same install as its root.
  EXPECT_TRUE(ledger_has_install(l, "lostark", r + "/"));
  EXPECT_TRUE(ledger_has_install(l, "lostark", r + "/EFGame"));
}

TEST_F(Bookkeeping, RecordsOutsideAList) {
  install("a.dat", "x");
  // With an empty list any record of the install lies outside it. The question runs one way only:
  // the last check is true because a.dat is not listed, not because b.dat has no record.
  EXPECT_TRUE(ledger_has_records_outside(ledger_, "lostark", root(), {}));
  EXPECT_FALSE(ledger_has_records_outside(ledger_, "lostark", root(), {file("a.dat").string()}));
  EXPECT_TRUE(ledger_has_records_outside(ledger_, "lostark", root(), {file("b.dat").string()}));
}

TEST_F(Bookkeeping, DriftCountsOnlyChangesThatNoLongerHold) {
  install("same.dat", "ours-1");
  install("touched.dat", "ours-2");
  install("changed.dat", "ours-3");
  install("deleted.dat", "ours-4");
  install("removed.dat", "ours-5");
  install("uncommitted.dat", "ours-6");
  stdfs::create_directories(file("voice"));
  ledger_.created_dirs.push_back({"lostark", root(), file("voice").string(), 9, 90, "1", true});
  ledger_.created_dirs.push_back({"lostark", root(), file("gone").string(), 9, 90, "1", true});
  ledger_.created_dirs.push_back({"lostark", root(), file("gone-uncommitted").string(), 9, 90, "1", false});
  const auto r = root();
  // Of the three folders, voice exists and gone-uncommitted was never committed, so only gone
  // counts.
  EXPECT_EQ(detect_install_drift(ledger_, "lostark", r), 1u);  // the deleted folder

  // Only the file's time moves on, not its content, so this one must not count as drift.
  touch_later(file("touched.dat"));
  write_bytes(file("changed.dat"), "theirs, longer");
  stdfs::remove(file("deleted.dat"));
  // A file the install removed, put back by the game.
  for (auto& e : ledger_.entries) {
    // The file is still on disk while its entry now says the install removed it, which is what a
    // file put back by the game looks like.
    if (e.path == file("removed.dat").string()) e.removed = true;
    if (e.path == file("uncommitted.dat").string()) e.committed = false;
  }
  write_bytes(file("uncommitted.dat"), "theirs");
  // The four are changed.dat, deleted.dat, removed.dat and the missing folder gone. The touched
  // file still has its content, and the uncommitted entry is passed over although its file
  // differs.
  EXPECT_EQ(detect_install_drift(ledger_, "lostark", r), 4u);
  // A trailing separator does not make another root, but a game key in different case matches
  // nothing.
  EXPECT_EQ(detect_install_drift(ledger_, "lostark", r + "\\"), 4u);
  EXPECT_EQ(detect_install_drift(ledger_, "Lostark", r), 0u);
}

TEST_F(Bookkeeping, RuntimeServicesRecordFilesBackupsAndEmptyFolders) {
  write_bytes(file("dxgi.dll"), "runtime");
  // Records a file that has already been written, taking the fingerprint from the disk, where
  // replace_ledger_entry_for_install works ahead of the write.
  record_written_file_in_ledger(ledger_, "gta6-runtime", root(), file("dxgi.dll"));
  ASSERT_EQ(ledger_.entries.size(), 1u);
  EXPECT_TRUE(ledger_.entries[0].committed);
  EXPECT_EQ(ledger_.entries[0].written, fingerprint_bytes("runtime"));
  EXPECT_FALSE(find_ledger_backup_path(ledger_, "gta6-runtime", root(), file("dxgi.dll")));

  ledger_.entries[0].backup = file("dxgi.dll.bak").string();  // recorded but gone
  write_bytes(file("dxgi.dll"), "runtime 2");
  record_written_file_in_ledger(ledger_, "gta6-runtime", root(), file("dxgi.dll"));
  // Recording the file again drops a backup that is no longer on disk, so the entry does not
  // promise an original that cannot be restored. The fingerprint follows the new content.
  EXPECT_FALSE(ledger_.entries[0].backup);
  EXPECT_EQ(ledger_.entries[0].written, fingerprint_bytes("runtime 2"));

  ledger_.deferred_empty_dirs.push_back({"gta6-runtime", root(), file("mods").string()});
  // The first call moves the folder out of the deferred list into the plain one, and the repeat
  // adds no second record.
  record_created_empty_dir(ledger_, "gta6-runtime", root(), file("mods"));
  record_created_empty_dir(ledger_, "gta6-runtime", root(), file("mods"));
  EXPECT_TRUE(ledger_.deferred_empty_dirs.empty());
  EXPECT_EQ(ledger_.empty_dirs.size(), 1u);
}

TEST_F(Bookkeeping, CopiesRestoresAndListsTheRecordsOfOneRoot) {
  install("a.dat", "ours");
  ledger_.created_dirs.push_back({"lostark", root(), file("d").string(), 1, 1, "1", true});
  // A record of another game, which the copy below must leave out and the restore must not bring
  // along.
  ledger_.entries.push_back(make_entry("poe1", "/poe", "/poe/x", std::nullopt));
  // Filed under the game-data folder, yet the copy for the root includes it, because both name the
  // same install.
  ledger_.deferred_empty_dirs.push_back({"lostark", root() + "/EFGame", file("e").string()});
  const auto copy = copy_ledger_records_for(ledger_, "lostark", root());
  EXPECT_EQ(copy.entries.size(), 1u);
  EXPECT_EQ(copy.created_dirs.size(), 1u);
  EXPECT_EQ(copy.deferred_empty_dirs.size(), 1u);

  Ledger current;
  current.entries.push_back(make_entry("lostark", root(), file("gone.dat").string(), std::nullopt));
  current.entries.push_back(make_entry("poe1", "/poe", "/poe/y", std::nullopt));
  // Replaces the records of this one root: gone.dat goes and a.dat comes in at the end. The poe1
  // records are left as current has them, so /poe/y stays and /poe/x is not taken over.
  restore_ledger_records_for_root(current, ledger_, "lostark", root());
  ASSERT_EQ(current.entries.size(), 2u);
  EXPECT_EQ(current.entries[0].path, "/poe/y");  // others keep their place
  EXPECT_EQ(current.entries[1].path, file("a.dat").string());

  // Four records spread over three lists come down to two roots.
  const auto roots = collect_distinct_game_roots(ledger_);
  ASSERT_EQ(roots.size(), 2u);  // the game-data folder counts as its parent
  EXPECT_EQ(roots[0], (GameRoot{"lostark", root()}));
  EXPECT_EQ(roots[1], (GameRoot{"poe1", "/poe"}));
}

}  // namespace
}  // namespace ridod::ledger::test
