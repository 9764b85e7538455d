/*
 * Runs the cache walk on real folder trees in a temporary folder and checks what it counts, what
 * it removes and when it stops. Each test builds a RuntimeTree, calls clear_gta6_cache_scope
 * through measure or remove, or calls the walk directly when it needs its own re-check or limits,
 * and then compares the Tally and looks at what is left on disk. The four values of an expected
 * Tally are files, bytes, skipped entries and whether a limit was met. Removing changes the tree,
 * so a test that does both on one tree measures first.
 */
#include "blocks/cache/cache_walk.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// A runtime folder with a cache of every kind.
struct RuntimeTree {
  // The order of these members matters: runtime is built from temp and cache from runtime, and
  // members are initialised in the order they are declared.
  TempDir temp;
  stdfs::path runtime = temp / "runtime";
  stdfs::path cache = runtime / "cache";

  RuntimeTree() { stdfs::create_directories(runtime); }

  void file(const std::string& relative, std::string_view bytes) { write_bytes(runtime / relative, bytes); }
  // symlink_status looks at the entry itself, so a link counts as existing even when its target is
  // gone. Only "not found" means absent; another error, such as a folder that may not be read,
  // still counts as existing.
  bool exists(const std::string& relative) const {
    std::error_code ec;
    return stdfs::symlink_status(runtime / relative, ec).type() != stdfs::file_type::not_found;
  }
};

// The null re-check is what selects measuring: the walk then counts the same files but leaves the
// disk alone.
Result<void, TaskError> measure(const stdfs::path& runtime, CacheScope scope, Tally& tally) {
  return clear_gta6_cache_scope(runtime, scope, tally, nullptr);
}

// A non-null re-check selects removal. This one agrees each time, so only the walk's own rules
// decide what stays.
Result<void, TaskError> remove(const stdfs::path& runtime, CacheScope scope, Tally& tally) {
  const CacheRecheck always = [] { return Result<void, TaskError>(ok); };
  return clear_gta6_cache_scope(runtime, scope, tally, &always);
}

// For shaders the walk should find 3 + 5 + 7 = 15 bytes: both files under "shaders" and the one in
// "blobs1". The 11 bytes in "other" and the 2 of "loose.bin" lie in "pipelines" too but belong to
// no scope.
void fill_standard(RuntimeTree& tree) {
  tree.file("cache/shaders/a.bin", "abc");
  tree.file("cache/shaders/sub/deeper/b.bin", "bcdef");
  tree.file("cache/pipelines/blobs1/c.bin", "1234567");
  tree.file("cache/pipelines/other/d.bin", "12345678901");
  tree.file("cache/pipelines/loose.bin", "xx");
  tree.file("cache/dstorage/e.bin", "1234567890123");
  tree.file("cache/other_cache/f.bin", "f");
}

TEST(CacheWalk, MeasuringCountsWithoutRemovingAndRemovingTakesOnlyTheScope) {
  struct Case {
    CacheScope scope;
    bool removing;
    Tally expected;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  };
  // Skipped stays 0 for shaders although "other" and "loose.bin" are passed over: an entry of
  // "pipelines" whose name does not match is left out without being counted. The folder of a scope
  // goes with its files, while "cache" and "pipelines" stay.
  const std::vector<Case> cases = {
      {CacheScope::shaders, false, {3, 15, 0, false}, {},
       {"cache/shaders/a.bin", "cache/shaders/sub/deeper/b.bin", "cache/pipelines/blobs1/c.bin"}},
      {CacheScope::direct_storage, false, {1, 13, 0, false}, {}, {"cache/dstorage/e.bin"}},
      {CacheScope::shaders, true, {3, 15, 0, false}, {"cache/shaders", "cache/pipelines/blobs1"},
       {"cache", "cache/pipelines", "cache/pipelines/other/d.bin", "cache/pipelines/loose.bin",
        "cache/dstorage/e.bin", "cache/other_cache/f.bin"}},
      {CacheScope::direct_storage, true, {1, 13, 0, false}, {"cache/dstorage"},
       {"cache", "cache/shaders/a.bin", "cache/pipelines/blobs1/c.bin", "cache/other_cache/f.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.removing ? "removing " : "measuring ") +
                 (c.scope == CacheScope::shaders ? "shaders" : "direct_storage"));
    RuntimeTree tree;
    fill_standard(tree);
    Tally tally;
    auto answer = c.removing ? remove(tree.runtime, c.scope, tally) : measure(tree.runtime, c.scope, tally);
    ASSERT_TRUE(answer);
    EXPECT_EQ(tally, c.expected);
    for (const auto& path : c.gone) EXPECT_FALSE(tree.exists(path)) << path;
    for (const auto& path : c.kept) EXPECT_TRUE(tree.exists(path)) << path;
  }
}

// A missing cache or scope folder means there is nothing to clear and is a success. A missing
// runtime folder is not_installed, and a link or a file where a real folder is needed is
// unavailable.
TEST(CacheWalk, MissingFoldersAndFoldersThatAreNotPlain) {
  struct Case {
    std::string name;
    std::function<void(RuntimeTree&)> arrange;
    std::optional<TaskError> expected;
  };
  const std::vector<Case> cases = {
      {"no cache folder", [](RuntimeTree&) {}, std::nullopt},
      {"no shaders folder", [](RuntimeTree& t) { stdfs::create_directories(t.cache / "dstorage"); }, std::nullopt},
      {"runtime folder missing", [](RuntimeTree& t) { stdfs::remove_all(t.runtime); }, TaskError::not_installed},
      {"runtime folder is a link",
       [](RuntimeTree& t) {
         // The rename frees the name for the link. The link leads to a real folder, so the refusal
         // is due to the link itself and not to a missing target.
         stdfs::rename(t.runtime, t.temp / "real");
         stdfs::create_directory_symlink(t.temp / "real", t.runtime);
       },
       TaskError::unavailable},
      {"cache is a file", [](RuntimeTree& t) { t.file("cache", "x"); }, TaskError::unavailable},
      {"cache is a link",
       [](RuntimeTree& t) {
         // The target holds a real "shaders/a.bin"; a walk that followed the link would count one
         // file of 3 bytes and fail the empty-tally check below.
         t.file("elsewhere/shaders/a.bin", "abc");
         stdfs::create_directory_symlink(t.runtime / "elsewhere", t.cache);
       },
       TaskError::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeTree tree;
    c.arrange(tree);
    Tally tally;
    auto answer = remove(tree.runtime, CacheScope::shaders, tally);
    if (c.expected) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.expected);
    } else {
      EXPECT_TRUE(answer);
    }
    // The tally must stay empty in the refused cases too, which shows that the refusal comes
    // before anything is counted or removed.
    EXPECT_EQ(tally, Tally{});
  }
}

// Files give 3 + 2 + 1 = 6 bytes, and the two links are the two skipped entries. Following either
// link would add the 8 bytes of "precious.bin". "keep" still holds the links after its file is
// gone, so it stays, while "plain" is emptied and removed.
TEST(CacheWalk, LinksAreSkippedNeverFollowedAndKeepTheirFolders) {
  RuntimeTree tree;
  tree.file("cache/shaders/a.bin", "abc");
  tree.file("cache/shaders/keep/b.bin", "bb");
  tree.file("cache/shaders/plain/c.bin", "c");
  write_bytes(tree.temp / "outside/precious.bin", "precious");
  stdfs::create_directory_symlink(tree.temp / "outside", tree.cache / "shaders/keep/junction");
  stdfs::create_symlink(tree.temp / "outside/precious.bin", tree.cache / "shaders/keep/file-link");

  Tally measured;
  ASSERT_TRUE(measure(tree.runtime, CacheScope::shaders, measured));
  EXPECT_EQ(measured, (Tally{3, 6, 2, false}));

  Tally removed;
  ASSERT_TRUE(remove(tree.runtime, CacheScope::shaders, removed));
  EXPECT_EQ(removed, (Tally{3, 6, 2, false}));
  EXPECT_FALSE(tree.exists("cache/shaders/a.bin"));
  EXPECT_FALSE(tree.exists("cache/shaders/keep/b.bin"));
  EXPECT_FALSE(tree.exists("cache/shaders/plain"));
  EXPECT_TRUE(tree.exists("cache/shaders/keep/junction"));
  EXPECT_TRUE(tree.exists("cache/shaders/keep/file-link"));
  EXPECT_EQ(testing::read_bytes(tree.temp / "outside/precious.bin"), "precious");
}

// A file that stays is counted as skipped and does not end the walk or make the call fail. Here
// "a.bin" and "free.bin" go, 3 + 4 = 7 bytes, while "locked.bin" and "x.bin" are the two skipped.
// Their folders are not empty, so these and "shaders" above them stay.
TEST(CacheWalk, AFileThatCannotBeRemovedKeepsItsFoldersUpToTheCache) {
  RuntimeTree tree;
  tree.file("cache/shaders/a.bin", "abc");
  tree.file("cache/shaders/sub/locked.bin", "lock");
  tree.file("cache/shaders/sub/free.bin", "free");
  tree.file("cache/shaders/other/x.bin", "x");
  ASSERT_EQ(::chmod((tree.cache / "shaders/sub/locked.bin").c_str(), 0444), 0);
  // A second failure, injected on a removal that the system would allow.
  platform::ScopedFaults faults;
  platform::arm_fault(platform::FsOp::remove, tree.cache / "shaders/other/x.bin", 32);

  Tally removed;
  ASSERT_TRUE(remove(tree.runtime, CacheScope::shaders, removed));
  EXPECT_EQ(removed, (Tally{2, 7, 2, false}));
  EXPECT_TRUE(tree.exists("cache/shaders/sub/locked.bin"));
  EXPECT_FALSE(tree.exists("cache/shaders/sub/free.bin"));
  EXPECT_TRUE(tree.exists("cache/shaders/other/x.bin"));
  EXPECT_TRUE(tree.exists("cache/shaders"));
  EXPECT_FALSE(tree.exists("cache/shaders/a.bin"));
}

TEST(CacheWalk, PipelineEntriesAreWalkedOnlyWhenTheirNameBeginsWithBlobs) {
  RuntimeTree tree;
  // An empty "shaders" shows that a scope folder without files is removed too, which the last line
  // of the test checks.
  stdfs::create_directories(tree.cache / "shaders");
  struct Entry {
    std::string name;
    bool folder;
    bool walked;
  };
  // The prefix is matched without regard to case and must stand at the start. The name with the
  // byte 0xff, which is never valid in UTF-8, is refused although it begins with "blobs".
  const std::vector<Entry> entries = {
      {"blobs", true, true},          {"BLOBS_0", true, true},     {"BlobsCache.d", true, true},
      {"blob", true, false},          {"myblobs", true, false},    {"blobs\xff", true, false},
      {"blobs.bin", false, false},
  };
  for (const auto& e : entries) {
    if (e.folder) {
      tree.file("cache/pipelines/" + e.name + "/inner/f.bin", "1234");
    } else {
      tree.file("cache/pipelines/" + e.name, "123456");
    }
  }
  // The name check does not look at the kind of entry: it accepts "blobs.bin", and the walk then
  // skips it because it is not a folder. Hence the expected value is true for a plain file
  // although it is not walked.
  for (const auto& e : entries) EXPECT_EQ(is_pipeline_blobs_name(e.name), e.walked || !e.folder) << e.name;

  Tally measured;
  ASSERT_TRUE(measure(tree.runtime, CacheScope::shaders, measured));
  EXPECT_EQ(measured, (Tally{3, 12, 1, false}));  // the file named like blobs is skipped

  Tally removed;
  ASSERT_TRUE(remove(tree.runtime, CacheScope::shaders, removed));
  EXPECT_EQ(removed, (Tally{3, 12, 1, false}));
  for (const auto& e : entries) {
    const bool gone = e.folder && e.walked;
    EXPECT_EQ(tree.exists("cache/pipelines/" + e.name), !gone) << e.name;
  }
  EXPECT_TRUE(tree.exists("cache/pipelines"));
  EXPECT_FALSE(tree.exists("cache/shaders"));
}

// With 47 nested folders below "shaders" the leaf is reached and everything goes. With 48 the
// innermost folder is not entered: it counts as one skipped entry, sets limited and keeps its
// parents. "top.bin" is still removed, so this limit cuts off one branch and not the whole walk.
TEST(CacheWalk, FoldersDeeperThanTheDepthLimitAreNotEntered) {
  for (const std::uint32_t levels : {47U, 48U}) {
    SCOPED_TRACE(levels);
    RuntimeTree tree;
    stdfs::path deepest = tree.cache / "shaders";
    for (std::uint32_t i = 1; i <= levels; ++i) deepest /= "d";
    write_bytes(deepest / "leaf.bin", "leaf");
    write_bytes(tree.cache / "shaders/d/top.bin", "top");
    const bool limited = levels >= 48;

    Tally removed;
    ASSERT_TRUE(remove(tree.runtime, CacheScope::shaders, removed));
    EXPECT_EQ(removed.limited, limited);
    EXPECT_EQ(removed.skipped, limited ? 1U : 0U);
    EXPECT_EQ(removed.files, limited ? 1U : 2U);
    EXPECT_FALSE(tree.exists("cache/shaders/d/top.bin"));
    EXPECT_EQ(tree.exists("cache/shaders"), limited);
    EXPECT_EQ(stdfs::exists(deepest / "leaf.bin"), limited);
  }
}

TEST(CacheWalk, TheEntryLimitStopsTheWholeWalk) {
  RuntimeTree tree;
  for (int i = 0; i < 6; ++i) tree.file("cache/shaders/f" + std::to_string(i), "1");
  for (int i = 0; i < 6; ++i) tree.file("cache/pipelines/blobs/g" + std::to_string(i), "1");
  const CacheRecheck always = [] { return Result<void, TaskError>(ok); };
  Tally removed;
  // Only the first limit, the number of entries, is low enough to matter here. The entry that
  // would be the eleventh is not touched and not counted as skipped.
  ASSERT_TRUE(clear_gta6_cache_scope_limited(tree.runtime, CacheScope::shaders, removed, &always,
                                             CacheWalkLimits{10, 48, 128}));
  // Six files of "shaders", the "blobs" entry of "pipelines", three files in it.
  EXPECT_EQ(removed, (Tally{9, 9, 0, true}));
  EXPECT_FALSE(tree.exists("cache/shaders"));
  EXPECT_TRUE(tree.exists("cache/pipelines/blobs"));
  // The order in which a folder lists its files is not fixed, so the test counts the three files
  // left and does not name them.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tree.cache / "pipelines/blobs"), stdfs::directory_iterator()), 3);
}

// The re-check is asked before the entry is handled, so a refusal at the 128th entry leaves 127
// files removed and 300 - 127 = 173 in place. The refusal's own code is returned, and the tally
// still tells what was removed up to then.
TEST(CacheWalk, TheRecheckRunsBeforeTheWalkAtTopFoldersAndEvery128Entries) {
  RuntimeTree tree;
  for (int i = 0; i < 300; ++i) tree.file("cache/shaders/f" + std::to_string(i), "12");
  struct Case {
    int refuse_at;  // the call of the re-check that refuses
    TaskError code;
    std::uint64_t removed_files;
  };
  // 1: before the walk, 2: at "shaders", 3: at the 128th entry, 4: at the 256th.
  const std::vector<Case> cases = {{1, TaskError::unavailable, 0},
                                   {2, TaskError::not_permitted, 0},
                                   {3, TaskError::busy, 127},
                                   {4, TaskError::busy, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuse_at);
    RuntimeTree fresh;
    for (int i = 0; i < 300; ++i) fresh.file("cache/shaders/f" + std::to_string(i), "12");
    int calls = 0;
    const CacheRecheck recheck = [&]() -> Result<void, TaskError> {
      if (++calls == c.refuse_at) return fail(c.code);
      return ok;
    };
    Tally removed;
    auto answer = clear_gta6_cache_scope(fresh.runtime, CacheScope::shaders, removed, &recheck);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.code);
    // Equal counts show that the walk does not ask again after a refusal.
    EXPECT_EQ(calls, c.refuse_at);
    EXPECT_EQ(removed.files, c.removed_files);
    EXPECT_EQ(removed.bytes, c.removed_files * 2);
    const auto left = std::distance(stdfs::directory_iterator(fresh.cache / "shaders"), stdfs::directory_iterator());
    EXPECT_EQ(static_cast<std::uint64_t>(left), 300 - c.removed_files);
  }
  // Measuring never asks.
  Tally measured;
  ASSERT_TRUE(measure(tree.runtime, CacheScope::shaders, measured));
  EXPECT_EQ(measured.files, 300U);
}

TEST(CacheWalk, RemovedBytesSaturateBelowTwoToThe53) {
  RuntimeTree tree;
  // Sparse files: 513 of just under 16 TiB add up to more than 2^53 - 1.
  constexpr std::uint64_t size = (std::uint64_t{1} << 44) - 4096;
  // 512 such files come to 2^53 - 2,097,152 bytes, still below the cap, so it takes the 513th to
  // pass it. Resizing an empty file leaves a hole, which needs no disk space where the file system
  // supports sparse files.
  for (int i = 0; i < 513; ++i) {
    const auto path = tree.cache / "dstorage" / ("s" + std::to_string(i));
    write_bytes(path, "");
    stdfs::resize_file(path, size);
  }
  Tally measured;
  ASSERT_TRUE(measure(tree.runtime, CacheScope::direct_storage, measured));
  // Only the byte sum is capped; the number of files goes on counting.
  EXPECT_EQ(measured.files, 513U);
  EXPECT_EQ(measured.bytes, max_tally_bytes);

  Tally removed;
  ASSERT_TRUE(remove(tree.runtime, CacheScope::direct_storage, removed));
  EXPECT_EQ(removed, (Tally{513, max_tally_bytes, 0, false}));
  EXPECT_FALSE(tree.exists("cache/dstorage"));
}

}  // namespace
}  // namespace ridod::blocks
