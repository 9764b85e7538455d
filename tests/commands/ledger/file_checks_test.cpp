// The shared file steps: path containment with links, digest checks that
// read only when they must, the repair message, backup names, and the copy
// through a flushed ".tmp" sibling.
#include <gtest/gtest.h>

#include "commands/ledger/file_checks.hpp"
#include "platform/fault_injection.hpp"
#include "platform/sync_count.hpp"
#include "support/temp_dir.hpp"

namespace ridod::ledger {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Gives "f1" to "fn", counting from 1, so names(0) is empty and names(7) holds two names more than
// the message prints.
std::vector<std::string> names(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("f" + std::to_string(i));
  return out;
}

TEST(FileListMessage, ListsFiveNamesAndCountsBeyond) {
  const std::string lead = "需要先修复游戏文件：有些文件找不到安装前的原版";
  struct Case {
    int count;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, lead + "N"},
      {1, lead + "（f1）N"},
      {5, lead + "（f1、f2、f3、f4、f5）N"},
      {7, lead + "（f1、f2、f3、f4、f5等 7 个）N"},
  };
  for (const auto& c : cases) {
    // The total is passed apart from the list, and it is the total that the message shows: 7 gives
    // five names and then 7, not the 2 left out. Five names still fit, so no total follows them,
    // and an empty list drops the brackets too.
    EXPECT_EQ(format_file_list_message(names(c.count), static_cast<std::uint64_t>(c.count), "N"), c.expected);
  }
}

TEST(BackupNames, OnlyTheBakSiblingOrTheRidodOrigPathAreExpected) {
  struct Case {
    const char* target;
    const char* backup;
    bool expected;
  };
  // The suffix is added to the whole file name and never replaces the extension: dxgi.dll gives
  // dxgi.dll.bak, and dxgi.bak is refused. The backup must also lie in the target's own folder and
  // differ from the target.
  const Case cases[] = {
      {"/g/dxgi.dll", "/g/dxgi.dll.bak", true},
      {"/g/Bundles2/_.index.bin", "/g/Bundles2/_.index.bin.ridod-orig", true},
      {"/g/a.b.c", "/g/a.b.c.bak", true},
      {"/g/noext", "/g/noext.bak", true},
      {"/g/dxgi.dll", "/g/dxgi.bak", false},
      {"/g/dxgi.dll", "/g/other/dxgi.dll.bak", false},
      {"/g/dxgi.dll", "/elsewhere/dxgi.dll.bak", false},
      {"/g/dxgi.dll", "/g/dxgi.dll", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_expected_backup_path(c.target, c.backup), c.expected) << c.backup;
  EXPECT_EQ(bak_sibling_path("/g/L10NString.dat"), stdfs::path("/g/L10NString.dat.bak"));
  EXPECT_EQ(bak_sibling_path("/g/a.b"), stdfs::path("/g/a.b.bak"));
}

TEST(InsideInstallRoot, RefusesOutsidePathsAndLinksAndAcceptsMissingParts) {
  TempDir dir;
  const auto root = dir / "game";
  stdfs::create_directories(root / "data");
  stdfs::create_directories(dir / "outside");
  // The link itself lies under the root but leads out of it, so comparing path text alone would
  // accept "linked/f".
  stdfs::create_directory_symlink(dir / "outside", root / "linked");
  const auto r = root.string();
  EXPECT_TRUE(check_path_inside_install_root(r, (root / "data" / "f").string()));
  // Neither "not" nor "yet" exists. A missing part is no error, which lets a path be checked
  // before its folders are made.
  EXPECT_TRUE(check_path_inside_install_root(r, (root / "not" / "yet" / "f").string()));
  EXPECT_TRUE(check_path_inside_install_root(r, r));
  auto out = check_path_inside_install_root(r, (dir / "outside" / "f").string());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "路径不在安装根内");
  // The text begins with the root, yet ".." climbs out of it to the sibling folder.
  auto up = check_path_inside_install_root(r, (root / ".." / "outside" / "f").string());
  EXPECT_FALSE(up);
  auto linked = check_path_inside_install_root(r, (root / "linked" / "f").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "路径含链接，未修改");
  platform::ScopedFaults faults;
  // The fault sits on the parent folder, not on "f" itself, so the check has to look at the parts
  // above the file. A part whose metadata cannot be read must not pass for a missing one, which is
  // accepted above.
  platform::arm_fault(platform::FsOp::metadata, root / "data", 5);
  auto unreadable = check_path_inside_install_root(r, (root / "data" / "f").string());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().rfind("读取路径失败: ", 0), 0u) << unreadable.error();
}

TEST(Digests, ASizeNoRecordHasIsDecidedWithoutReading) {
  TempDir dir;
  write_bytes(dir / "f", "abc");
  const auto fp = fingerprint_bytes("abc");
  EXPECT_TRUE(file_matches_any_digest(dir / "f", {fp}));
  // "abd" has the same three bytes of length as "abc", so the size cannot decide and the content
  // has to be compared.
  EXPECT_FALSE(file_matches_any_digest(dir / "f", {fingerprint_bytes("abd")}));
  platform::ScopedFaults faults;
  // A read would fail; a size mismatch never gets that far.
  platform::arm_fault(platform::FsOp::open_read, dir / "f", 5, 10);
  EXPECT_FALSE(file_matches_any_digest(dir / "f", {fingerprint_bytes("abcd")}));
  // Here the size does match, so the file has to be opened and the armed fault strikes. The failed
  // read answers false, the same as different content, although this fingerprint matched before
  // the fault.
  EXPECT_FALSE(file_matches_any_digest(dir / "f", {fp}));
}

TEST(Digests, Sha256ListOpensNothingWhenEmpty) {
  TempDir dir;
  // The file does not exist, yet the answer is a plain false and not an error. With one entry in
  // the list, the same path below fails.
  auto none = file_sha256_in_list(dir / "missing", {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto missing = file_sha256_in_list(dir / "missing", {"00"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("读取文件失败 ", 0), 0u);
  write_bytes(dir / "f", "abc");
  const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // "x" is no digest at all; it simply does not match, and the search goes on to the next entry.
  EXPECT_EQ(file_sha256_in_list(dir / "f", {"x", sha}).value(), true);
  // The comparison is of exact text: the same digest in upper case does not match, so the lists
  // must hold lower-case hex.
  EXPECT_EQ(file_sha256_in_list(dir / "f", {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"}).value(),
            false);
}

TEST(ReplaceViaTmpSibling, CopiesOverAReadOnlyTargetAndFlushesBeforeTheMove) {
  TempDir dir;
  write_bytes(dir / "src", "original");
  write_bytes(dir / "dst", "localized");
  stdfs::permissions(dir / "dst", stdfs::perms::owner_read);
  // The counter is read before the call and subtracted afterwards, so flushes made earlier in the
  // process do not count.
  const auto flushes = platform::flush_call_count();
  ASSERT_TRUE(replace_file_via_tmp_sibling(dir / "src", dir / "dst"));
  EXPECT_GE(platform::flush_call_count() - flushes, 2u);
  EXPECT_EQ(read_bytes(dir / "dst"), "original");
  EXPECT_FALSE(stdfs::exists(dir / "dst.tmp"));
}

TEST(ReplaceViaTmpSibling, AFailedMoveDeletesTheCopyAndKeepsTheTarget) {
  TempDir dir;
  write_bytes(dir / "src", "original");
  write_bytes(dir / "dst", "localized");
  // A leftover ".tmp" must neither stop the new copy nor outlive the failure.
  write_bytes(dir / "dst.tmp", "stale");
  platform::ScopedFaults faults;
  // The fault is keyed to the destination of the move, so the copy into "dst.tmp" is made first
  // and there is something to clean up.
  platform::arm_fault(platform::FsOp::rename, dir / "dst", 32);
  auto copied = copy_file_to_backup(dir / "src", dir / "dst");
  ASSERT_FALSE(copied);
  // The message names the source of the backup, although the step that failed was the move onto
  // the destination.
  EXPECT_EQ(copied.error(), "备份文件失败 " + (dir / "src").string() +
                                ": The process cannot access the file because it is being used by another process. (os error 32)")
      << copied.error();
  EXPECT_EQ(read_bytes(dir / "dst"), "localized");
  EXPECT_FALSE(stdfs::exists(dir / "dst.tmp"));
}

TEST(RemoveCreatedDirectory, RemovesTheTreeWithoutFollowingLinks) {
  TempDir dir;
  write_bytes(dir / "keep" / "precious", "x");
  write_bytes(dir / "made" / "a" / "b", "y");
  // A removal that went through this link would delete "keep/precious"; only the link itself may
  // go.
  stdfs::create_directory_symlink(dir / "keep", dir / "made" / "link");
  ASSERT_TRUE(remove_created_directory(dir / "made"));
  EXPECT_FALSE(stdfs::exists(dir / "made"));
  EXPECT_EQ(read_bytes(dir / "keep" / "precious"), "x");
  EXPECT_TRUE(remove_created_directory(dir / "made"));  // already gone
}

TEST(RepairReport, NamesTheRelativePathWithSlashes) {
  RestoreResultView report;
  record_relative_path_under_root(report, "/g", "/g/Data/x.dat");
  // A path outside the root is still counted but adds no name, so the count can be larger than the
  // list: 2 against 1 here.
  record_relative_path_under_root(report, "/g", "/elsewhere/y");
  EXPECT_EQ(report.needs_repair, 2u);
  EXPECT_EQ(report.needs_repair_files, std::vector<std::string>{"Data/x.dat"});
}

}  // namespace
}  // namespace ridod::ledger
