/*
 * Exercises the file system layer on real files in temporary folders and checks its failures
 * against Windows error numbers, although the calls underneath are POSIX ones. The scenes are laid
 * out with the standard library and the test helpers, and results are read back from disk, through
 * handles or from the returned metadata. Failures a disk will not give on demand come from faults
 * armed by operation and path; a matching call uses one up, so arming has to come before the call
 * and a count decides how many calls fail.
 */
#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fault_injection.hpp"
#include "platform/sync_count.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

TEST(PlatformFs, LinksAreSeenAsLinksWithoutBeingFollowed) {
  TempDir dir;
  write_bytes(dir / "target.txt", "abc");
  std::filesystem::create_symlink(dir / "target.txt", dir / "link");
  auto link = metadata_no_follow(dir / "link");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->is_link_or_reparse());
  auto followed = metadata_follow(dir / "link");
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->is_regular());
  EXPECT_EQ(followed->size, 3u);

  // With no_follow the open has to fail on the link itself, even though target.txt behind it
  // exists and was just reached by metadata_follow.
  auto opened = File::open(dir / "link", {.mode = OpenMode::read, .no_follow = true});
  ASSERT_FALSE(opened);
}

// A modification time the clock cannot count (past 2262) reads as the
// clock's last moment; one it can count is exact. (File systems here keep
// no times before 1678 to try the other edge with.)
TEST(PlatformFs, AModificationTimeBeyondTheClockReadsAsItsEdge) {
  TempDir dir;
  write_bytes(dir / "file", "abc");
  using Clock = std::chrono::system_clock;
  // A signed 64-bit count of nanoseconds ends near 9223372036 seconds. The first case, 10413792000
  // (the start of the year 2300), lies past that and would overflow in a plain conversion, so it
  // must be held at the maximum; 1700000000 fits and must come back unchanged.
  const struct {
    std::int64_t seconds;
    Clock::time_point expected;
  } cases[] = {
      {10413792000, Clock::time_point::max()},
      {1700000000, Clock::time_point(std::chrono::seconds(1700000000))},
  };
  for (const auto& c : cases) {
    // utimensat takes the access time first and the modification time second. Both get the same
    // whole second with no nanoseconds, so the comparison below can be exact.
    const timespec times[2] = {{static_cast<time_t>(c.seconds), 0}, {static_cast<time_t>(c.seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0) << c.seconds;
    const auto status = metadata_no_follow(dir / "file");
    ASSERT_TRUE(status) << c.seconds;
    EXPECT_EQ(status->modified, c.expected) << c.seconds;
  }
}

TEST(PlatformFs, MissingPathsAreNotFoundWithCode2Or3) {
  TempDir dir;
  auto missing = metadata_no_follow(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().os_code(), 2);
  write_bytes(dir / "file", "x");
  // Going through a regular file as if it were a folder is ENOTDIR, code 3, where a missing last
  // name is ENOENT, code 2. Callers that ask is_not_found get the same answer for both.
  auto through_file = metadata_no_follow(dir / "file" / "child");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().os_code(), 3);
  EXPECT_TRUE(through_file.error().is_not_found());
}

TEST(PlatformFs, ReadOnlyFilesRefuseReplaceDeleteAndWriteLikeTheWindowsSystem) {
  TempDir dir;
  write_bytes(dir / "ro", "old");
  write_bytes(dir / "new", "new");
  ASSERT_TRUE(set_read_only(dir / "ro", true));
  auto st = metadata_no_follow(dir / "ro");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->read_only);

  // POSIX rename and unlink go by the permissions of the folder, not those of the file, so the
  // bare calls would replace or delete a read-only file. The layer has to look at the target and
  // refuse with 5 itself.
  auto moved = rename_replace(dir / "new", dir / "ro");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().os_code(), 5);
  auto removed = remove_file(dir / "ro");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().os_code(), 5);
  auto opened = File::open(dir / "ro", {.mode = OpenMode::write_truncate});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().os_code(), 5);
  EXPECT_EQ(read_bytes(dir / "ro"), "old");

  // The same rename passes once the flag is cleared, which shows that the flag caused the refusals
  // and that the failed move had left its source in place.
  ASSERT_TRUE(set_read_only(dir / "ro", false));
  ASSERT_TRUE(rename_replace(dir / "new", dir / "ro"));
  EXPECT_EQ(read_bytes(dir / "ro"), "new");
}

// Both no-replace moves never replace; only the durable one flushes the
// folders it changed.
TEST(PlatformFs, NoReplaceRenameNeverReplaces) {
  const struct {
    const char* what;
    // One plain function pointer type lets both moves run through the same checks; a lambda fits
    // it only as long as it captures nothing.
    IoResult<void> (*move)(const std::filesystem::path&, const std::filesystem::path&);
    bool flushes;
  } moves[] = {
      {"durable",
       [](const std::filesystem::path& from, const std::filesystem::path& to) -> IoResult<void> {
         // Reduces a success to an empty result so that this move fits the common signature; the
         // error is handed on as it is.
         if (auto moved = rename_no_replace(from, to); !moved) return fail(std::move(moved).error());
         return {};
       },
       true},
      {"unflushed", rename_no_replace_unflushed, false},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.what);
    TempDir dir;
    write_bytes(dir / "a", "a");
    write_bytes(dir / "b", "b");
    auto r = m.move(dir / "a", dir / "b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), 183);
    EXPECT_EQ(read_bytes(dir / "b"), "b");
    // Read after the refused move, so that only the successful one is measured. The check asks
    // whether the count rose at all, not by how much, which leaves the durable move free to flush
    // one folder or several.
    const auto flushes_before = flush_call_count();
    ASSERT_TRUE(m.move(dir / "a", dir / "c"));
    EXPECT_EQ(flush_call_count() > flushes_before, m.flushes);
    EXPECT_EQ(read_bytes(dir / "c"), "a");
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));

    // Folders must move whole as well, so a nested one is looked for at the new place.
    std::filesystem::create_directories(dir / "tree" / "sub");
    ASSERT_TRUE(m.move(dir / "tree", dir / "moved"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "moved" / "sub"));
  }
}

TEST(PlatformFs, CreateNewFileThatExistsGivesCode80) {
  TempDir dir;
  write_bytes(dir / "f", "x");
  // write_new creates exclusively, and its EEXIST is translated as a failed creation. That gives
  // 80, where a rename onto an existing name gives 183.
  auto r = File::open(dir / "f", {.mode = OpenMode::write_new});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), 80);
  EXPECT_EQ(r.error().kind(), IoErrorKind::already_exists);
}

TEST(PlatformFs, WriteTruncateOpenLeavesOnlyTheNewBytes) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file yet
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"empty", std::string()},
      {"shorter", std::string("a")},
      {"longer", std::string(70000, 'L')},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    if (c.before) write_bytes(path, *c.before);
    auto f = File::open(path, {.mode = OpenMode::write_truncate});
    ASSERT_TRUE(f) << c.name;
    // The size is read before anything is written, so 0 shows that the open itself emptied the
    // file. Without that, the "longer" case would keep 69998 old bytes behind the two new ones.
    auto opened = f->metadata();
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(opened->size, 0u) << c.name;
    ASSERT_TRUE(f->write_all(std::string_view("xy")));
    ASSERT_TRUE(f->close());
    EXPECT_EQ(read_bytes(path), "xy") << c.name;
  }
}

TEST(PlatformFs, WriteReadSyncAndMetadataThroughOneHandle) {
  TempDir dir;
  {
    auto f = File::open(dir / "sub" / "f", {.mode = OpenMode::write_truncate});
    ASSERT_FALSE(f);  // folders are not created by an open
    // A missing folder on the way is ENOENT, the same errno as a missing file, so the code is 2
    // and not the 3 that Windows has for a missing path.
    EXPECT_EQ(f.error().os_code(), 2);
  }
  ASSERT_TRUE(make_directories(dir / "sub" / "deeper"));
  auto f = File::open(dir / "sub" / "f", {.mode = OpenMode::write_truncate});
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all(std::string_view("hello world")));
  ASSERT_TRUE(f->sync());
  auto meta = f->metadata();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size, 11u);
  ASSERT_TRUE(f->close());

  auto r = File::open(dir / "sub" / "f", {});
  ASSERT_TRUE(r);
  // Shorter than the 11 bytes in the file, so read_full stops because the buffer is full and not
  // because the file ends.
  std::byte buf[5];
  auto n = r->read_full(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), 5), "hello");
}

// The write handed to the disk slice by slice lands byte for byte whatever
// the size's place against a slice; an injected write fault fails the one
// call, the way it fails a plain write, not each slice.
TEST(PlatformFs, AWriteHandedToTheDiskSliceBySliceHoldsEveryByte) {
  constexpr std::size_t slice = File::write_back_slice;
  // Covers no data, a single byte, both sides of a slice's edge, and two full slices with a tail
  // of 3 bytes that needs a third, partial one.
  const std::size_t sizes[] = {0, 1, slice - 1, slice, slice + 1, 2 * slice + 3};
  TempDir dir;
  for (const auto size : sizes) {
    std::string bytes(size, '\0');
    // The value grows slightly faster than the index (127 gives 129, 128 gives 131), so the
    // pattern repeats after 32768 bytes instead of 256. Bytes that land a short distance off
    // therefore show up in the comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
    const auto path = dir / ("f" + std::to_string(size));
    auto f = File::open(path, {.mode = OpenMode::write_new});
    ASSERT_TRUE(f) << size;
    ASSERT_TRUE(f->write_all_with_write_back(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())))) << size;
    ASSERT_TRUE(f->sync()) << size;
    ASSERT_TRUE(f->close()) << size;
    EXPECT_TRUE(read_bytes(path) == bytes) << size;
  }

  ScopedFaults faults;
  const auto path = dir / "faulted";
  // No count is given, so one failure uses the fault up. The first call must fail with nothing
  // written, which the size of 0 confirms; the second sends the same slice + 1 bytes and must
  // pass, although it spans two slices.
  arm_fault(FsOp::write, path, 112);
  auto f = File::open(path, {.mode = OpenMode::write_new});
  ASSERT_TRUE(f);
  const std::string bytes(slice + 1, 'x');
  const auto view = std::as_bytes(std::span<const char>(bytes.data(), bytes.size()));
  auto failed = f->write_all_with_write_back(view);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), IoErrorKind::storage_full);
  EXPECT_EQ(f->metadata()->size, 0u);
  ASSERT_TRUE(f->write_all_with_write_back(view));
  EXPECT_EQ(f->metadata()->size, slice + 1);
}

TEST(PlatformFs, ListingReportsTypesWithoutFollowingLinks) {
  TempDir dir;
  write_bytes(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link");
  auto entries = list_directory(dir.path());
  ASSERT_TRUE(entries);
  // The order of a listing is not relied on. Sorted by name the entries are file, folder, link,
  // which fixes the indexes used below.
  std::sort(entries->begin(), entries->end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "file");
  EXPECT_EQ((*entries)[0].type, FileType::regular);
  EXPECT_EQ((*entries)[1].type, FileType::directory);
  EXPECT_EQ((*entries)[2].type, FileType::symlink);
}

TEST(PlatformFs, FolderListingWithoutFollowingLinks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "folder" / "inner");
  write_bytes(dir / "folder" / "file", "x");
  std::filesystem::create_directory_symlink(dir / "folder" / "inner", dir / "folder" / "link");
  std::filesystem::create_directory(dir / "empty");
  write_bytes(dir / "plain", "x");
  std::filesystem::create_directory_symlink(dir / "folder", dir / "folder_link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");

  struct Row {
    const char* name;
    std::vector<std::pair<std::string, FileType>> entries;  // sorted; none read when the listing fails
    bool lists;
  };
  // A link is refused even where it leads to a folder that could be listed, as folder_link does.
  // Inside a listed folder, a link is reported as a link and not as the type of its target.
  const Row rows[] = {
      {"folder",
       {{"file", FileType::regular}, {"inner", FileType::directory}, {"link", FileType::symlink}},
       true},
      {"empty", {}, true},
      {"plain", {}, false},
      {"folder_link", {}, false},
      {"dangling", {}, false},
      {"missing", {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto listing = list_folder_no_follow(dir / row.name);
    ASSERT_EQ(listing.has_value(), row.lists);
    if (!row.lists) continue;
    EXPECT_TRUE(listing->status.is_directory());
    EXPECT_FALSE(listing->status.is_link_or_reparse());
    // The folder's own metadata is the one a read without following links gives.
    EXPECT_EQ(listing->status.identity, metadata_no_follow(dir / row.name)->identity);
    // Sorted pairs of name and type make the comparison independent of the listing's order, and it
    // is exact: an extra entry such as "." would fail it.
    std::vector<std::pair<std::string, FileType>> got;
    for (const auto& e : listing->entries) got.emplace_back(e.name, e.type);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, row.entries);
  }
  EXPECT_EQ(list_folder_no_follow(dir / "missing").error().os_code(), 2);

  // A folder of many entries is read whole, past one buffer of entries.
  std::filesystem::create_directory(dir / "many");
  for (int i = 0; i < 1500; ++i) std::filesystem::create_directory(dir / "many" / ("folder-with-a-longer-name-" + std::to_string(i)));
  auto many = list_folder_no_follow(dir / "many");
  ASSERT_TRUE(many);
  // The names have 27 to 30 characters and add up to 43890, so a reader that stopped after a small
  // first buffer would return fewer entries.
  EXPECT_EQ(many->entries.size(), 1500u);
  EXPECT_TRUE(std::all_of(many->entries.begin(), many->entries.end(),
                          [](const DirEntry& e) { return e.type == FileType::directory; }));

  // The listing takes its injected faults as a listing.
  ScopedFaults faults;
  arm_fault(FsOp::list_dir, dir / "folder", 5);
  auto refused = list_folder_no_follow(dir / "folder");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), 5);
}

TEST(PlatformFs, InjectedFaultsFailTheNamedOperationForTheNextNCalls) {
  TempDir dir;
  ScopedFaults faults;
  write_bytes(dir / "f", "x");
  // The last argument is the number of calls to fail. Two opens with default options, which read,
  // use it up, and the third shows that the file was never the problem.
  arm_fault(FsOp::open_read, dir / "f", 32, 2);
  for (int i = 0; i < 2; ++i) {
    auto r = File::open(dir / "f", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), 32);
    // An injected error carries the Windows wording for its code, unlike an error built from an
    // errno, which keeps the system's own message.
    EXPECT_EQ(r.error().display(),
              "The process cannot access the file because it is being used by another process. (os error 32)");
  }
  EXPECT_TRUE(File::open(dir / "f", {}));

  // Other operations and other paths are not touched.
  arm_fault(FsOp::rename, dir / "target", 33);
  EXPECT_TRUE(metadata_no_follow(dir / "f"));
  // The fault is armed on the destination, and a rename onto that path takes it. The file must
  // still be under its old name afterwards, because the repeated call moves it once the single
  // fault is spent.
  auto moved = rename_replace(dir / "f", dir / "target");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().os_code(), 33);
  EXPECT_TRUE(rename_replace(dir / "f", dir / "target"));

  // Armed for any operation, the fault goes to the first one that touches the path, here the
  // truncating open.
  arm_fault(FsOp::any, dir / "full", 112);
  auto w = File::open(dir / "full", {.mode = OpenMode::write_truncate});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), IoErrorKind::storage_full);
}

TEST(PlatformFs, AFaultArmedBelowAFolderFailsTheCallsOnPathsInsideIt) {
  TempDir dir;
  ScopedFaults faults;
  struct Case {
    std::filesystem::path path;
    bool fails;
  };
  const std::vector<Case> cases = {
      {dir / "staging", false},                     // the folder itself
      {dir / "stagingX" / "f", false},              // a sibling whose name begins alike
      {dir / "other" / "f", false},
      {dir / "staging" / "f", true},
      {dir / "staging" / "deep" / "er" / "f", true},
      {dir / "staging" / "." / "g", true},          // compared after normalising
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Armed afresh in each round, since a path that does not match leaves the fault unspent.
    // Without the clearing at the end of the round it would still be waiting when the next path is
    // tried.
    arm_fault_below(FsOp::open_read, dir / "staging", 112);
    EXPECT_EQ(take_fault(FsOp::open_read, c.path).has_value(), c.fails);
    // Another operation below the folder is not touched.
    EXPECT_FALSE(take_fault(FsOp::remove, c.path).has_value());
    clear_faults();
  }
  // The count holds as for one path: two calls anywhere below, then none.
  arm_fault_below(FsOp::any, dir / "staging" / "", 112, 2);
  // The folder was armed with a trailing separator, which must not stop paths below it from
  // matching. Different operations and different depths draw on the same count of 2, so the third
  // call finds nothing left.
  EXPECT_TRUE(take_fault(FsOp::write, dir / "staging" / "a"));
  EXPECT_TRUE(take_fault(FsOp::rename, dir / "staging" / "b" / "c"));
  EXPECT_FALSE(take_fault(FsOp::write, dir / "staging" / "a"));
}

TEST(PlatformFs, RemoveAllDoesNotFollowLinks) {
  TempDir dir;
  write_bytes(dir / "keep" / "precious", "x");
  std::filesystem::create_directories(dir / "gone");
  // Checking only that gone has vanished would not be enough: a walk that went through this link
  // would remove it too, but would take precious with it.
  std::filesystem::create_directory_symlink(dir / "keep", dir / "gone" / "link");
  auto removed = remove_tree(dir / "gone");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
  EXPECT_EQ(read_bytes(dir / "keep" / "precious"), "x");
}

// A tree of many folders is removed on a few threads, subtree by subtree:
// every file goes, the count is the serial walk's, and a link at any level
// (the tree itself, a folder, a file) is removed as a link.
TEST(PlatformFs, RemoveTreeOfManyFoldersRemovesAllAndFollowsNoLink) {
  TempDir dir;
  write_bytes(dir / "keep" / "inner" / "precious", "x");
  // Kept in step with what is created below, because remove_tree's return value is compared with
  // it at the end.
  std::uint64_t entries = 1;  // the tree's own folder
  for (int member = 0; member < 2; ++member) {
    const auto member_dir = dir / "gone" / ("member" + std::to_string(member));
    ++entries;
    for (int slot = 0; slot < 20; ++slot) {
      for (int file = 0; file < 3; ++file)
        write_bytes(member_dir / ("slot" + std::to_string(slot)) / ("f" + std::to_string(file)), "save");
      // One slot folder and its three files.
      entries += 4;
    }
  }
  write_bytes(dir / "gone" / "top", "t");
  std::filesystem::create_directory_symlink(dir / "keep", dir / "gone" / "member0" / "slot3" / "folder-link");
  std::filesystem::create_directory_symlink(dir / "keep", dir / "gone" / "member1" / "folder-link");
  std::filesystem::create_symlink(dir / "keep" / "inner" / "precious", dir / "gone" / "member1" / "slot0" / "file-link");
  // The file top and the three links inside gone; tree-link is made outside it and does not count.
  // The total is 1 + 2 * (1 + 20 * 4) + 4 = 167.
  entries += 4;
  std::filesystem::create_directory_symlink(dir / "keep", dir / "tree-link");

  auto link_removed = remove_tree(dir / "tree-link");
  ASSERT_TRUE(link_removed);
  // A link given as the tree counts as one entry, the link itself; nothing of the folder behind it
  // is counted or removed.
  EXPECT_EQ(*link_removed, 1u);
  auto removed = remove_tree(dir / "gone");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, entries);
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
  // symlink_status looks at the link itself, so a link left behind would be noticed whatever its
  // target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "tree-link")));
  EXPECT_EQ(read_bytes(dir / "keep" / "inner" / "precious"), "x");
}

TEST(PlatformFs, CanonicalizeResolvesLinks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real" / "inner");
  std::filesystem::create_directory_symlink(dir / "real", dir / "alias");
  auto c = canonicalize(dir / "alias" / "inner");
  ASSERT_TRUE(c);
  // The expected path is canonicalised too, since the temporary folder may itself lie behind a
  // link; comparing with the plain path would then fail.
  EXPECT_EQ(*c, std::filesystem::canonical(dir / "real" / "inner"));
  EXPECT_FALSE(canonicalize(dir / "missing"));
}

TEST(PlatformFs, WhatItMakesIsTheOwnersAloneWhateverTheUmask) {
  struct Made {
    const char* what;
    // Makes one thing below the given folder and returns the path whose mode is to be checked,
    // which need not be the last thing made.
    std::filesystem::path (*make)(const std::filesystem::path& dir);
    unsigned mode;
  };
  const Made made[] = {
      {"make_directory", [](const std::filesystem::path& d) {
         EXPECT_TRUE(make_directory(d / "one"));
         return d / "one";
       }, 0700},
      {"make_directories, the deepest", [](const std::filesystem::path& d) {
         EXPECT_TRUE(make_directories(d / "a" / "b" / "c"));
         return d / "a" / "b" / "c";
       }, 0700},
      {"make_directories, an ancestor it made", [](const std::filesystem::path& d) {
         // Folders made on the way need the private mode as much as the last one, so the ancestor
         // x is checked here and not y.
         EXPECT_TRUE(make_directories(d / "x" / "y"));
         return d / "x";
       }, 0700},
      {"make_directory_at", [](const std::filesystem::path& d) {
         auto parent = Dir::open(d);
         // The test of parent comes first so that a failed open is reported as a failure and never
         // dereferenced.
         EXPECT_TRUE(parent && make_directory_at(*parent, "at"));
         return d / "at";
       }, 0700},
      {"a new file", [](const std::filesystem::path& d) {
         EXPECT_TRUE(File::open(d / "new.json", {.mode = OpenMode::write_new}));
         return d / "new.json";
       }, 0600},
      {"a truncating write", [](const std::filesystem::path& d) {
         EXPECT_TRUE(File::open(d / "session.json", {.mode = OpenMode::write_truncate}));
         return d / "session.json";
       }, 0600},
      {"an appended log", [](const std::filesystem::path& d) {
         EXPECT_TRUE(File::open(d / "run.log", {.mode = OpenMode::append}));
         return d / "run.log";
       }, 0600},
      {"a new file below an open folder", [](const std::filesystem::path& d) {
         auto parent = Dir::open(d);
         EXPECT_TRUE(parent && File::open_at(*parent, "at.json", {.mode = OpenMode::write_new}));
         return d / "at.json";
       }, 0600},
  };
  // A umask can only take bits away. Under 0 a file asked for with 0666 would stay 0666 and be
  // caught, while under 077 it would come out as 0600 and hide the mistake; 022 is the common
  // setting in between.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    // The umask belongs to the whole process. Setting it returns the previous one, kept here so
    // that it can be set again after the cases have run.
    const mode_t earlier = ::umask(mask);
    for (const auto& m : made) {
      TempDir dir;
      const auto path = m.make(dir.path());
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << m.what;
      // 07777 drops the file type bits but keeps the setuid, setgid and sticky bits, so a stray
      // one of those fails the check as well.
      EXPECT_EQ(st.st_mode & 07777, m.mode) << m.what << ", umask 0" << std::oct << mask;
    }
    ::umask(earlier);
  }
  // An existing file keeps the mode it has.
  TempDir dir;
  write_bytes(dir / "kept.txt", "old");
  // Set explicitly to differ from the 0600 of a newly made file; with equal modes the check could
  // not tell a mode that was kept from one that was reset.
  std::filesystem::permissions(dir / "kept.txt", std::filesystem::perms(0644));
  ASSERT_TRUE(File::open(dir / "kept.txt", {.mode = OpenMode::write_truncate}));
  EXPECT_EQ(std::filesystem::status(dir / "kept.txt").permissions(), std::filesystem::perms(0644));
}

}  // namespace
}  // namespace ridod::platform
