#include "platform/no_replace_move.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fault_injection.hpp"
#include "platform/fs.hpp"
#include "platform/held_folder.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

TEST(NoReplaceFallback, TheKernelsAnswerAndTheSourcesTypeChooseTheForm) {
  const struct {
    int answer;
    FileType source;
    NoReplaceFallback form;
    int link_answer = 0;
  } cases[] = {
      {EINVAL, FileType::regular, NoReplaceFallback::link_then_unlink},
      {EINVAL, FileType::symlink, NoReplaceFallback::link_then_unlink},
      {EINVAL, FileType::other, NoReplaceFallback::link_then_unlink},
      {EINVAL, FileType::directory, NoReplaceFallback::rename_after_absent_check},
      {ENOSYS, FileType::regular, NoReplaceFallback::link_then_unlink},
      {ENOSYS, FileType::directory, NoReplaceFallback::rename_after_absent_check},
      // A name in the way, or any other refusal, is the move's answer.
      {EEXIST, FileType::regular, NoReplaceFallback::fail},
      {EEXIST, FileType::directory, NoReplaceFallback::fail},
      {ENOENT, FileType::directory, NoReplaceFallback::fail},
      {EACCES, FileType::regular, NoReplaceFallback::fail},
      {EXDEV, FileType::directory, NoReplaceFallback::fail},
      // A drive without hard links (exFAT: EPERM), or none more for this
      // file: the file moves as a folder does.
      {EINVAL, FileType::regular, NoReplaceFallback::rename_after_absent_check, EPERM},
      {EINVAL, FileType::regular, NoReplaceFallback::rename_after_absent_check, EOPNOTSUPP},
      {EINVAL, FileType::regular, NoReplaceFallback::rename_after_absent_check, EMLINK},
      {ENOSYS, FileType::symlink, NoReplaceFallback::rename_after_absent_check, EPERM},
      // A link refused for a name in the way, a missing source or anything
      // else answers the move.
      {EINVAL, FileType::regular, NoReplaceFallback::fail, EEXIST},
      {EINVAL, FileType::regular, NoReplaceFallback::fail, ENOENT},
      {EINVAL, FileType::regular, NoReplaceFallback::fail, EACCES},
      {EINVAL, FileType::regular, NoReplaceFallback::fail, ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer) + " " + std::to_string(static_cast<int>(c.source)) + " link " +
                 std::to_string(c.link_answer));
    EXPECT_EQ(choose_no_replace_fallback(c.answer, c.source, c.link_answer), c.form);
  }
}

// Whether the drive under `folder` takes RENAME_NOREPLACE, asked of the
// kernel itself with two fresh names.
bool drive_takes_no_replace(const stdfs::path& folder) {
  write_bytes(folder / "probe-from", "p");
  const bool takes = ::renameat2(AT_FDCWD, (folder / "probe-from").c_str(), AT_FDCWD, (folder / "probe-to").c_str(),
                                 RENAME_NOREPLACE) == 0 ||
                     (errno != EINVAL && errno != ENOSYS);
  stdfs::remove(folder / "probe-from");
  stdfs::remove(folder / "probe-to");
  return takes;
}

// Whether the drive under `folder` makes hard links, asked of the kernel
// (and of the seam, where a run arms it for the whole drive).
bool drive_makes_hard_links(const stdfs::path& folder) {
  write_bytes(folder / "probe-file", "p");
  const bool makes = !volume_lacks_hard_links(folder / "probe-link") &&
                     ::link((folder / "probe-file").c_str(), (folder / "probe-link").c_str()) == 0;
  stdfs::remove(folder / "probe-file");
  stdfs::remove(folder / "probe-link");
  return makes;
}

using Mover = std::function<IoResult<void>(const stdfs::path& folder, const std::string& from, const std::string& to)>;

// Every no-replace move of the file layer, each from a name to a name in
// one folder.
const struct {
  const char* what;
  Mover move;
} movers[] = {
    {"durable",
     [](const stdfs::path& folder, const std::string& from, const std::string& to) -> IoResult<void> {
       if (auto moved = rename_no_replace(folder / from, folder / to); !moved) return fail(std::move(moved).error());
       return {};
     }},
    {"unflushed",
     [](const stdfs::path& folder, const std::string& from, const std::string& to) {
       return rename_no_replace_unflushed(folder / from, folder / to);
     }},
    {"through folder handles",
     [](const stdfs::path& folder, const std::string& from, const std::string& to) -> IoResult<void> {
       auto dir = Dir::open(folder);
       if (!dir) return fail(std::move(dir).error());
       return rename_no_replace_at(*dir, from, *dir, to);
     }},
    {"held folder chain",
     [](const stdfs::path& folder, const std::string& from, const std::string& to) -> IoResult<void> {
       auto chain = HeldFolderChain::open(folder);
       if (!chain) return fail(std::move(chain).error());
       return chain->rename_no_replace(from, to);
     }},
};

enum class Entry { absent, file, empty_folder, folder_with_content };

void make_entry(const stdfs::path& path, Entry entry, const std::string& mark) {
  switch (entry) {
    case Entry::absent: return;
    case Entry::file: write_bytes(path, mark); return;
    case Entry::empty_folder: stdfs::create_directory(path); return;
    case Entry::folder_with_content: write_bytes(path / "inner" / "save.sav", mark); return;
  }
}

void expect_entry(const stdfs::path& path, Entry entry, const std::string& mark) {
  switch (entry) {
    case Entry::absent: EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path))) << path; return;
    case Entry::file: EXPECT_EQ(read_bytes(path), mark) << path; return;
    case Entry::empty_folder:
      EXPECT_TRUE(stdfs::is_directory(path)) << path;
      EXPECT_TRUE(stdfs::is_empty(path)) << path;
      return;
    case Entry::folder_with_content: EXPECT_EQ(read_bytes(path / "inner" / "save.sav"), mark) << path; return;
  }
}

// Every mover, in a folder of `dir` each, moves files and folders to a free
// name and refuses, moving nothing, a name that is taken by anything.
void expect_every_mover_keeps_its_promise(const TempDir& dir) {
  const struct {
    Entry source;
    Entry target;
    bool moves;
  } cases[] = {
      {Entry::file, Entry::absent, true},
      {Entry::empty_folder, Entry::absent, true},
      {Entry::folder_with_content, Entry::absent, true},
      {Entry::file, Entry::file, false},
      {Entry::file, Entry::empty_folder, false},
      {Entry::file, Entry::folder_with_content, false},
      {Entry::folder_with_content, Entry::file, false},
      {Entry::folder_with_content, Entry::empty_folder, false},
      {Entry::folder_with_content, Entry::folder_with_content, false},
      {Entry::empty_folder, Entry::empty_folder, false},
  };
  int round = 0;
  for (const auto& m : movers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(m.what) + ", case " + std::to_string(&c - cases));
      const auto folder = dir / ("round-" + std::to_string(++round));
      stdfs::create_directory(folder);
      make_entry(folder / "from", c.source, "moving");
      make_entry(folder / "to", c.target, "staying");
      auto moved = m.move(folder, "from", "to");
      if (c.moves) {
        ASSERT_TRUE(moved) << moved.error().display();
        expect_entry(folder / "from", Entry::absent, "");
        expect_entry(folder / "to", c.source, "moving");
      } else {
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().os_code(), win_error::already_exists) << moved.error().display();
        expect_entry(folder / "from", c.source, "moving");
        expect_entry(folder / "to", c.target, "staying");
      }
    }
  }
}

// The drive under `dir` made to lack no-replace renames: a real one when
// the tests run on one, else the file layer's seam on the folder.
void make_drive_without_no_replace(const TempDir& dir, std::optional<ScopedVolumeWithoutNoReplace>& seam) {
  const bool drive_lacks_flag = !drive_takes_no_replace(dir.path());
  if (std::getenv("RIDOD_EXPECT_DRIVE_WITHOUT_NO_REPLACE") != nullptr) {
    EXPECT_TRUE(drive_lacks_flag) << dir.path() << " takes RENAME_NOREPLACE, so the run would not show the fallback";
  }
  if (!drive_lacks_flag) seam.emplace(dir.path());
}

// On a drive without no-replace renames (NTFS through ntfs-3g, or the
// seam), every mover keeps its promise.
TEST(NoReplaceMove, EveryMoverKeepsItsPromiseOnADriveWithoutNoReplaceRenames) {
  TempDir dir;
  std::optional<ScopedVolumeWithoutNoReplace> seam;
  make_drive_without_no_replace(dir, seam);
  expect_every_mover_keeps_its_promise(dir);
}

// On a drive that has neither no-replace renames nor hard links (exFAT
// through exfat-fuse, or both seams), a file moves as a folder does and
// every mover still keeps its promise.
TEST(NoReplaceMove, EveryMoverKeepsItsPromiseOnADriveWithoutHardLinks) {
  TempDir dir;
  std::optional<ScopedVolumeWithoutNoReplace> seam;
  make_drive_without_no_replace(dir, seam);
  const bool drive_lacks_links = !drive_makes_hard_links(dir.path());
  if (std::getenv("RIDOD_EXPECT_DRIVE_WITHOUT_HARD_LINKS") != nullptr) {
    ASSERT_TRUE(drive_lacks_links) << dir.path() << " makes hard links, so the run would not show the fallback";
  }
  std::optional<ScopedVolumeWithoutHardLinks> no_links;
  if (!drive_lacks_links) no_links.emplace(dir.path());
  expect_every_mover_keeps_its_promise(dir);
}

// The fallback of every mover, the held folder chain's included, is the
// one the drive's answer chose: a cut between its link and its unlink
// leaves the one file under both names (which a mover that skipped the
// fallback could never leave), and the file's bytes under each.
TEST(NoReplaceMove, ACutBetweenTheFallbacksLinkAndUnlinkLeavesTheOneFileUnderBothNames) {
  TempDir dir;
  std::optional<ScopedVolumeWithoutNoReplace> seam;
  make_drive_without_no_replace(dir, seam);
  if (!drive_makes_hard_links(dir.path())) GTEST_SKIP() << "the drive makes no hard links: the fallback makes none";
  for (const auto& m : movers) {
    SCOPED_TRACE(m.what);
    const auto folder = dir / (std::string("cut ") + m.what);
    stdfs::create_directory(folder);
    write_bytes(folder / "a.asi", "plug-in a");
    const auto exit = ridod::testing::run_in_child(
        [&] { return m.move(folder, "a.asi", "a.asi.disabled") ? 0 : 1; },
        {{"RIDOD_CRASH_AT", std::string(crash_no_replace_after_link)}});
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, crash_exit_code) << "the move did not run the drive's fallback";
    struct stat enabled {};
    struct stat disabled {};
    ASSERT_EQ(::lstat((folder / "a.asi").c_str(), &enabled), 0);
    ASSERT_EQ(::lstat((folder / "a.asi.disabled").c_str(), &disabled), 0);
    EXPECT_EQ(enabled.st_ino, disabled.st_ino);
    EXPECT_EQ(enabled.st_nlink, 2u);
    EXPECT_EQ(read_bytes(folder / "a.asi.disabled"), "plug-in a");
  }
}

// Gives `file` as many links as its drive says it allows
// (_PC_LINK_MAX), then asks for one more: true when the drive refuses that
// one with EMLINK. False on a drive whose limit is none a test can reach
// (the answer names none, or more than 70000) or is not the one it names:
// such a drive is skipped rather than filled with links.
bool fill_link_count(const stdfs::path& file) {
  const long limit = ::pathconf(file.parent_path().c_str(), _PC_LINK_MAX);
  if (limit < 2 || limit > 70000) return false;
  for (long i = 1; i < limit; ++i) {
    const auto link = file.parent_path() / ("link " + std::to_string(i));
    if (::link(file.c_str(), link.c_str()) != 0) return errno == EMLINK;
  }
  const auto one_more = file.parent_path() / "one link more";
  return ::link(file.c_str(), one_more.c_str()) != 0 && errno == EMLINK;
}

// A file that already has as many links as its drive allows, moved by
// every mover on a drive without no-replace renames: the kernel itself
// refuses the fallback's link with EMLINK, and the file moves as a folder
// does, the same file (its links untouched) at the new name and none at
// the old. A name in the way is still refused and nothing moves.
TEST(NoReplaceMove, AFileAtItsDrivesLinkLimitMovesAsAFolderDoes) {
  TempDir dir;
  std::optional<ScopedVolumeWithoutNoReplace> seam;
  make_drive_without_no_replace(dir, seam);
  if (!drive_makes_hard_links(dir.path())) GTEST_SKIP() << "the drive makes no hard links";
  const auto folder = dir / "存档 at the limit";
  stdfs::create_directory(folder);
  write_bytes(folder / "full.sav", "linked to the limit");
  if (!fill_link_count(folder / "full.sav")) GTEST_SKIP() << "the drive has no link limit a test can reach";
  struct stat before {};
  ASSERT_EQ(::lstat((folder / "full.sav").c_str(), &before), 0);
  for (const auto& m : movers) {
    SCOPED_TRACE(m.what);
    auto moved = m.move(folder, "full.sav", "moved.sav");
    ASSERT_TRUE(moved) << moved.error().display();
    struct stat after {};
    EXPECT_NE(::lstat((folder / "full.sav").c_str(), &after), 0);
    ASSERT_EQ(::lstat((folder / "moved.sav").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(read_bytes(folder / "moved.sav"), "linked to the limit");
    write_bytes(folder / "taken.sav", "staying");
    auto refused = m.move(folder, "moved.sav", "taken.sav");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code(), win_error::already_exists) << refused.error().display();
    EXPECT_EQ(read_bytes(folder / "taken.sav"), "staying");
    EXPECT_EQ(read_bytes(folder / "moved.sav"), "linked to the limit");
    stdfs::remove(folder / "taken.sav");
    ASSERT_EQ(::rename((folder / "moved.sav").c_str(), (folder / "full.sav").c_str()), 0);
  }
}

// A move that is refused for any other reason keeps the kernel's answer.
TEST(NoReplaceMove, AMissingSourceIsAnsweredAsMissingOnADriveWithoutNoReplaceRenames) {
  TempDir dir;
  ScopedVolumeWithoutNoReplace seam(dir.path());
  for (const auto& m : movers) {
    SCOPED_TRACE(m.what);
    auto moved = m.move(dir.path(), "missing", "to");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().os_code(), win_error::file_not_found);
    EXPECT_FALSE(stdfs::exists(dir / "to"));
  }
}

}  // namespace
}  // namespace ridod::platform
