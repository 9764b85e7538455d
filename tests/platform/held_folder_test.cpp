/*
 * Drives HeldFolderChain over real temporary trees, checking both the result it returns and what
 * is then on disk. A chain is opened on a folder path first, and listings, facts, renames and mark
 * changes are then asked of that chain by bare entry names. The last two tests rename the opened
 * folders away and put symlinks at their old paths, so the bytes found under the ".held" names
 * show that the work followed the handles and not the paths. Failures are compared as win_error
 * codes. Faults and recorders are scoped objects, kept in small blocks so that they cover only the
 * call under test.
 */
#include "platform/held_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

TEST(HeldFolderChain, RefusesLinksOnTheWayAndPathsItCannotWalk) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real" / "inner");
  write_bytes(dir / "file.txt", "x");
  std::filesystem::create_directory_symlink(dir / "real", dir / "folder_link");
  std::filesystem::create_symlink(dir / "file.txt", dir / "file_link");

  struct Case {
    std::filesystem::path path;
    std::int32_t code;  // 0: opens
  };
  // The codes separate a way that is blocked from one that is absent: a link or a plain file where
  // a folder is needed gives path_not_found, while a name that does not exist gives
  // file_not_found. The ".." case is refused although real/../real would resolve to an existing
  // folder, so the form of the path alone decides it, as it does for the relative one.
  const std::vector<Case> cases{
      {dir / "real" / "inner", 0},
      {dir / "folder_link" / "inner", win_error::path_not_found},  // refused, never "missing"
      {dir / "file_link", win_error::path_not_found},
      {dir / "file.txt", win_error::path_not_found},
      {dir / "missing" / "inner", win_error::file_not_found},
      {dir / "real" / ".." / "real", win_error::invalid_parameter},
      {std::filesystem::path("relative/folder"), win_error::invalid_parameter},
  };
  for (const auto& c : cases) {
    auto chain = HeldFolderChain::open(c.path);
    if (c.code == 0) {
      EXPECT_TRUE(chain) << c.path;
      continue;
    }
    // ASSERT rather than EXPECT, since the next line reads error(), which is there only when the
    // open failed.
    ASSERT_FALSE(chain) << c.path;
    EXPECT_EQ(chain.error().os_code(), c.code) << c.path;
  }
}

TEST(HeldFolderChain, ListsNamesAndReadsFactsWithoutFollowing) {
  TempDir dir;
  write_bytes(dir / "a.asi", "abcd");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "a.asi", dir / "link.dll");
  auto chain = HeldFolderChain::open(dir.path());
  ASSERT_TRUE(chain);

  auto names = chain->names();
  ASSERT_TRUE(names);
  // Folder listings come in no promised order, so the names are sorted before the exact
  // comparison. That comparison also requires "." and ".." to be left out.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.asi", "link.dll", "sub"}));

  auto file = chain->facts_of("a.asi");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->type, FileType::regular);
  EXPECT_EQ(file->size, 4u);
  EXPECT_EQ(file->link_count, 1u);
  // The same file is looked up by its path as a second source: inode, device and time must agree,
  // so facts from a handle can be compared with facts from a path.
  auto seen = metadata_no_follow(dir / "a.asi");
  ASSERT_TRUE(seen);
  EXPECT_EQ(file->inode, seen->identity.inode);
  EXPECT_EQ(file->device, seen->identity.device);
  EXPECT_EQ(file->modified_ns,
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(seen->modified.time_since_epoch()).count()));

  auto link = chain->facts_of("link.dll");
  ASSERT_TRUE(link);
  // The link points at a regular file, so an answer of symlink shows that the entry itself was
  // examined and not its target.
  EXPECT_EQ(link->type, FileType::symlink);
  EXPECT_EQ(chain->facts_of("sub")->type, FileType::directory);
  auto missing = chain->facts_of("gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), win_error::file_not_found);
}

TEST(HeldFolderChain, RenamesWithoutReplacingAndKeepsTheHeldFile) {
  TempDir dir;
  write_bytes(dir / "mod.asi", "mine");
  write_bytes(dir / "taken", "other");
  auto chain = HeldFolderChain::open(dir.path());
  ASSERT_TRUE(chain);
  // Taken before either rename, so the handle can be asked about the same file once its name has
  // changed.
  auto held = chain->hold("mod.asi");
  ASSERT_TRUE(held);
  auto before = held->facts();
  ASSERT_TRUE(before);

  auto refused = chain->rename_no_replace("mod.asi", "taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), win_error::already_exists);
  // Both names are read, since a refusal must leave the source in place as well as the target.
  EXPECT_EQ(read_bytes(dir / "taken"), "other");
  EXPECT_EQ(read_bytes(dir / "mod.asi"), "mine");

  ASSERT_TRUE(chain->rename_no_replace("mod.asi", "mod.asi.disabled"));
  auto after = held->facts();
  ASSERT_TRUE(after);
  // The handle is bound to the file and not to the name: the inode is unchanged after the rename,
  // and the new name leads to that same inode.
  EXPECT_EQ(after->inode, before->inode);
  EXPECT_EQ(chain->facts_of("mod.asi.disabled")->inode, before->inode);
  EXPECT_TRUE(chain->flush());

  // Holding looks the name up afresh, so the old name is missing even while the earlier handle to
  // the file is still open.
  auto gone = chain->hold("mod.asi");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_code(), win_error::file_not_found);
}

// A name moves from one held folder into another by the two handles: a
// folder on either way swapped for a link after both were held redirects
// nothing, a name in the way is 183 with nothing moved, and the seams see
// the move on the two paths (an armed fault answers it; the record notes
// it and the two folder flushes after it).
TEST(HeldFolderChain, MovesIntoAnotherHeldFolderByTheHandles) {
  TempDir dir;
  write_bytes(dir / "from" / "save" / "slot", "mine");
  std::filesystem::create_directories(dir / "into");
  // A decoy with the same inner layout as "from". A move that resolved its paths again after the
  // swap would find this "save" and carry "planted" instead of "mine".
  write_bytes(dir / "elsewhere" / "save" / "slot", "planted");
  auto from = HeldFolderChain::open(dir / "from");
  auto into = HeldFolderChain::open(dir / "into");
  ASSERT_TRUE(from && into);
  auto own = into->own_facts();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->type, FileType::directory);
  EXPECT_EQ(own->inode, metadata_no_follow(dir / "into")->identity.inode);

  {
    ScopedFaults faults;
    // The fault is armed on the destination path. The refused call must leave "save" where it was,
    // because the later moves take it from the same place.
    arm_fault(FsOp::rename, dir / "into" / "save", win_error::sharing_violation, 1);
    auto refused = from->move_no_replace_into("save", *into, "save");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code(), win_error::sharing_violation);
  }
  write_bytes(dir / "into" / "taken", "other");
  auto in_the_way = from->move_no_replace_into("save", *into, "taken");
  ASSERT_FALSE(in_the_way);
  EXPECT_EQ(in_the_way.error().os_code(), win_error::already_exists);
  EXPECT_EQ(read_bytes(dir / "into" / "taken"), "other");

  // Both ways swapped for links to the same elsewhere.
  std::filesystem::rename(dir / "from", dir / "from.held");
  // Renaming a folder keeps its inode, so the open handles now lead to from.held and into.held
  // while the old paths are free for the links.
  std::filesystem::rename(dir / "into", dir / "into.held");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "from");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "into");
  std::vector<FsEvent> events;
  {
    ScopedFsRecorder recorder;
    auto moved = from->move_no_replace_into("save", *into, "saved");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, MoveDurability::flushed);
    events = recorder.events();
  }
  EXPECT_EQ(read_bytes(dir / "into.held" / "saved" / "slot"), "mine");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "saved"));
  EXPECT_EQ(read_bytes(dir / "elsewhere" / "save" / "slot"), "planted");
  // The recorded paths are those the chains were opened with, though links stand there by now. The
  // receiving folder is flushed before the one the entry left.
  EXPECT_EQ(events, (std::vector<FsEvent>{{FsEventKind::rename, dir.path() / "from" / "save", dir.path() / "into" / "saved"},
                                          {FsEventKind::flush_folder, dir.path() / "into", {}},
                                          {FsEventKind::flush_folder, dir.path() / "from", {}}}));

  // "saved" exists in the held folder by now, so the refusal is due to the target name and not to
  // a missing source. A name must be one plain component: not empty, not "." or "..", and without
  // a slash.
  for (const char* name : {"", ".", "..", "a/b"}) {
    auto refused = into->move_no_replace_into("saved", *into, name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().os_code(), win_error::invalid_parameter) << name;
  }
}

// True when no write bit is set for owner, group or others: mode 0400 gives true, 0600 gives
// false. lstat judges a link itself and not its target, and a path that cannot be examined gives
// false.
bool is_read_only(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// The later changes of a held folder go by its handle: its open folder is
// the very folder held (and refused once the way names another), a
// replacing rename refuses a read-only file and replaces once the mark is
// cleared, and a folder on the way swapped for a link sends neither
// anywhere else; the clearing never follows a link at the name.
TEST(HeldFolderChain, ReplacesAndClearsTheReadOnlyMarkByTheHandle) {
  TempDir dir;
  write_bytes(dir / "game" / "pak", "stock");
  write_bytes(dir / "game" / "pak.tmp", "stub");
  write_bytes(dir / "elsewhere" / "pak", "planted");
  write_bytes(dir / "elsewhere" / "pak.tmp", "planted stub");
  write_bytes(dir / "elsewhere" / "target", "planted target");
  std::filesystem::permissions(dir / "game" / "pak", std::filesystem::perms::owner_read);
  std::filesystem::permissions(dir / "elsewhere" / "target", std::filesystem::perms::owner_read);
  std::filesystem::create_symlink(dir / "elsewhere" / "target", dir / "game" / "link");
  auto held = HeldFolderChain::open(dir / "game");
  ASSERT_TRUE(held);
  auto opened = held->open_dir();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->path(), dir.path() / "game");

  // The kernel's rename looks at the permissions of the folder and not at those of the file being
  // replaced, so this refusal has to come from rename_replace itself.
  auto refused = held->rename_replace("pak.tmp", "pak");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), win_error::access_denied);
  // Succeeds on a link yet leaves the target's mode alone; a plain chmod would follow the link and
  // make the target writable.
  ASSERT_TRUE(held->clear_read_only("link"));
  EXPECT_TRUE(is_read_only(dir / "elsewhere" / "target")) << "the link was followed";
  ASSERT_TRUE(held->clear_read_only("pak"));
  EXPECT_FALSE(is_read_only(dir / "game" / "pak"));
  {
    ScopedFaults faults;
    // With the mark cleared, only the armed fault can stop this rename. "pak.tmp" has to survive
    // it, as the rename after the swap uses it.
    arm_fault(FsOp::rename, dir / "game" / "pak", win_error::sharing_violation, 1);
    auto faulted = held->rename_replace("pak.tmp", "pak");
    ASSERT_FALSE(faulted);
    EXPECT_EQ(faulted.error().os_code(), win_error::sharing_violation);
  }

  std::filesystem::rename(dir / "game", dir / "game.held");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "game");
  // Opening walks the path again and meets the link, which gives the same code as a link on the
  // way in the first test. The rename below still succeeds, because it needs only the handle.
  auto swapped = held->open_dir();
  ASSERT_FALSE(swapped) << "the way names another folder now";
  EXPECT_EQ(swapped.error().os_code(), win_error::path_not_found);
  std::vector<FsEvent> events;
  {
    ScopedFsRecorder recorder;
    auto replaced = held->rename_replace("pak.tmp", "pak");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, MoveDurability::flushed);
    events = recorder.events();
  }
  EXPECT_EQ(read_bytes(dir / "game.held" / "pak"), "stub");
  EXPECT_EQ(read_bytes(dir / "elsewhere" / "pak"), "planted");
  EXPECT_EQ(read_bytes(dir / "elsewhere" / "pak.tmp"), "planted stub");
  // Both names lie in one folder, so a single flush follows the rename, unlike the two of a move
  // between folders.
  EXPECT_EQ(events, (std::vector<FsEvent>{{FsEventKind::rename, dir.path() / "game" / "pak.tmp", dir.path() / "game" / "pak"},
                                          {FsEventKind::flush_folder, dir.path() / "game", {}}}));
  // The open folder taken before the swap still names the held one.
  auto kept = File::open_at(*opened, "pak", OpenOptions{OpenMode::read});
  ASSERT_TRUE(kept);
  // Larger than the 4 bytes expected, so the count returned is what ends the text: substr(0, 4)
  // gives "stub", and a longer file would show up as a mismatch.
  std::string bytes(16, '\0');
  auto count = kept->read_full(std::as_writable_bytes(std::span(bytes)));
  ASSERT_TRUE(count);
  EXPECT_EQ(bytes.substr(0, *count), "stub");

  for (const char* name : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(held->rename_replace(name, "pak")) << name;
    EXPECT_FALSE(held->clear_read_only(name)) << name;
  }
}

}  // namespace
}  // namespace ridod::platform
