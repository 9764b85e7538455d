// Folder-relative operations: names are resolved from an open folder and a
// link at the name is never followed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/fault_injection.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;
namespace stdfs = std::filesystem;

// Each step works from the handle the step before returned, and path() of a handle is the parent's
// path joined with the name. Closing the file before reading it back by path makes sure the write
// and the close both succeeded first.
TEST(PlatformDir, BuildsATreeThroughHandles) {
  TempDir dir;
  auto root = Dir::open(dir.path());
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->path(), dir.path());
  ASSERT_TRUE(make_directory_at(*root, "sub"));
  auto sub = open_dir_at(*root, "sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->path(), dir / "sub");
  auto file = File::open_at(*sub, "名前.txt", {.mode = OpenMode::write_new});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path(), dir / "sub/名前.txt");
  ASSERT_TRUE(file->write_all("hello"));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(read_bytes(dir / "sub/名前.txt"), "hello");

  // write_new insists on a free name, so the second try fails and leaves the first file alone. A
  // taken name gives 80 for a file but 183 for a folder, and callers that tell the two apart rely
  // on this.
  auto again = File::open_at(*sub, "名前.txt", {.mode = OpenMode::write_new});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), 80);
  auto twice = make_directory_at(*root, "sub");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().os_code(), 183);
  auto missing = open_dir_at(*root, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), 2);

  auto st = metadata_at(*sub, "名前.txt");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_regular());
  EXPECT_EQ(st->size, 5u);
}

// Covers three kinds of link: to a folder, to a file and to a target that does not exist. The
// files in "outside" act as witnesses, since an operation that followed a link would change or
// create something there.
TEST(PlatformDir, LinksAreNeverFollowed) {
  TempDir dir;
  stdfs::create_directory(dir / "outside");
  write_bytes(dir / "outside/secret.txt", "keep");
  stdfs::create_directory(dir / "inside");
  stdfs::create_directory_symlink(dir / "outside", dir / "inside/folder-link");
  stdfs::create_symlink(dir / "outside/secret.txt", dir / "inside/file-link");
  stdfs::create_symlink(dir / "outside/new.txt", dir / "inside/dangling");

  // Opening by full path refuses a link as the last component too, with the same code as the
  // folder-relative open below.
  auto through_link = Dir::open(dir / "inside/folder-link");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().os_code(), 3);

  auto inside = Dir::open(dir / "inside");
  ASSERT_TRUE(inside);
  auto folder = open_dir_at(*inside, "folder-link");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().os_code(), 3);
  // Metadata is the exception to the refusals: it succeeds, but describes the link itself and not
  // the folder it points to.
  auto link_status = metadata_at(*inside, "folder-link");
  ASSERT_TRUE(link_status);
  EXPECT_TRUE(link_status->is_link_or_reparse());

  // no_follow = false is overridden: a link at the name is refused anyway.
  auto read = File::open_at(*inside, "file-link", {.mode = OpenMode::read});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().os_code(), 1921);
  // Had this open followed the link, secret.txt would now be empty; the read at the end shows that
  // it still holds "keep".
  auto truncate = File::open_at(*inside, "file-link", {.mode = OpenMode::write_truncate});
  ASSERT_FALSE(truncate);
  // The link's target is missing, but the name itself is taken by the link, so the result is the
  // same 80 as for an existing file. Following it would have created outside/new.txt.
  auto fresh = File::open_at(*inside, "dangling", {.mode = OpenMode::write_new});
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().os_code(), 80);

  EXPECT_EQ(read_bytes(dir / "outside/secret.txt"), "keep");
  EXPECT_FALSE(stdfs::exists(dir / "outside/new.txt"));
}

// An open handle stays bound to the folder itself, not to the name it was opened by. Code that
// resolved work's stored path again for each operation would land in "outside" after the swap.
TEST(PlatformDir, AnOpenFolderCannotBeRedirectedByASwap) {
  TempDir dir;
  stdfs::create_directory(dir / "outside");
  stdfs::create_directory(dir / "work");
  auto work = Dir::open(dir / "work");
  ASSERT_TRUE(work);
  // Another process moves the folder away and puts a link in its place.
  stdfs::rename(dir / "work", dir / "moved");
  stdfs::create_directory_symlink(dir / "outside", dir / "work");

  // Both entries must appear under "moved", where the opened folder now lives, although the handle
  // was opened as "work".
  ASSERT_TRUE(make_directory_at(*work, "made"));
  auto file = File::open_at(*work, "data.txt", {.mode = OpenMode::write_new});
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all("x"));
  ASSERT_TRUE(file->close());

  EXPECT_TRUE(stdfs::is_empty(dir / "outside"));
  EXPECT_TRUE(stdfs::is_directory(dir / "moved/made"));
  EXPECT_EQ(read_bytes(dir / "moved/data.txt"), "x");
}

TEST(PlatformDir, NamesMustBeOneComponent) {
  TempDir dir;
  stdfs::create_directory(dir / "a");
  // This folder makes "a/b" a path that really exists, so its refusal below comes from the form of
  // the name and not from a missing entry.
  stdfs::create_directory(dir / "a/b");
  auto root = Dir::open(dir.path());
  ASSERT_TRUE(root);
  // A name with a separator or ".." could lead out of the open folder, and an absolute one would
  // ignore it. All four operations must give the same code, 87, so that none of them accepts a
  // name the others refuse.
  for (const char* name : {"", ".", "..", "a/b", "/etc"}) {
    SCOPED_TRACE(name);
    auto opened = open_dir_at(*root, name);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().os_code(), 87);
    auto made = make_directory_at(*root, name);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().os_code(), 87);
    auto file = File::open_at(*root, name, {.mode = OpenMode::write_new});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().os_code(), 87);
    auto st = metadata_at(*root, name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().os_code(), 87);
  }
}

TEST(PlatformDir, ReadOnlyFilesRefuseWritesLikeByPath) {
  TempDir dir;
  write_bytes(dir / "locked.txt", "old");
  ASSERT_TRUE(set_read_only(dir / "locked.txt", true));
  auto root = Dir::open(dir.path());
  ASSERT_TRUE(root);
  // These are the modes that can write. The refusal has to come at the open, before any
  // truncation, which is why the content is still "old" after the write_truncate attempt.
  for (const OpenMode mode : {OpenMode::write_truncate, OpenMode::append, OpenMode::read_write}) {
    auto file = File::open_at(*root, "locked.txt", {.mode = mode});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().os_code(), 5);
  }
  auto read = File::open_at(*root, "locked.txt", {.mode = OpenMode::read});
  ASSERT_TRUE(read);
  EXPECT_EQ(read_bytes(dir / "locked.txt"), "old");
  ASSERT_TRUE(set_read_only(dir / "locked.txt", false));
}

TEST(PlatformDir, FaultsMatchTheJoinedPath) {
  ScopedFaults faults;
  TempDir dir;
  stdfs::create_directory(dir / "sub");
  write_bytes(dir / "file.txt", "x");
  // Opening a folder counts as open_read for the fault table. The fault is used up by the first
  // open, so the second one succeeds.
  arm_fault(FsOp::open_read, dir.path(), 32);
  auto busy = Dir::open(dir.path());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().os_code(), 32);
  auto root = Dir::open(dir.path());
  ASSERT_TRUE(root);

  // Faults are armed with full paths while the calls below pass only a name, so they fire only if
  // the layer joins the folder's path and the name before looking them up. file.txt has two faults
  // at once, 32 for open_read and 5 for metadata, which shows that the operation is part of the
  // match.
  arm_fault(FsOp::open_read, dir / "sub", 5);
  arm_fault(FsOp::create_dir, dir / "new", 112);
  arm_fault(FsOp::open_write, dir / "out.txt", 33);
  arm_fault(FsOp::open_read, dir / "file.txt", 32);
  arm_fault(FsOp::metadata, dir / "file.txt", 5);
  EXPECT_EQ(open_dir_at(*root, "sub").error().os_code(), 5);
  EXPECT_EQ(make_directory_at(*root, "new").error().os_code(), 112);
  EXPECT_EQ(File::open_at(*root, "out.txt", {.mode = OpenMode::write_new}).error().os_code(), 33);
  // Empty options mean a read: the fault that fires here is the one armed for open_read.
  EXPECT_EQ(File::open_at(*root, "file.txt", {}).error().os_code(), 32);
  EXPECT_EQ(metadata_at(*root, "file.txt").error().os_code(), 5);
  // An injected fault takes the place of the real operation, so a failed create leaves nothing
  // behind. The repeated calls below depend on that, since both need a free name.
  EXPECT_FALSE(stdfs::exists(dir / "new"));
  EXPECT_FALSE(stdfs::exists(dir / "out.txt"));

  // Each fault was consumed once; the calls now go through.
  EXPECT_TRUE(open_dir_at(*root, "sub"));
  EXPECT_TRUE(make_directory_at(*root, "new"));
  EXPECT_TRUE(File::open_at(*root, "out.txt", {.mode = OpenMode::write_new}));
}

}  // namespace
}  // namespace ridod::platform
