/*
 * Checks how the cache's two areas, packs and art, are measured and cleared, on real folders under
 * a temporary directory. The first three tests build a tree, clear it, and then look at what is
 * left on disk as well as at the returned byte counts. Links get the closest look: bytes behind a
 * link must be neither counted nor deleted. The last test calls the capped folder measure
 * directly.
 */
#include "commands/pack_cache/cache_areas.hpp"

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::pack_cache {
namespace {

namespace stdfs = std::filesystem;

TEST(CacheAreas, MissingAreasAreZeroAndLinksAreNeitherCountedNorFollowed) {
  testing::TempDir dir;
  const stdfs::path cache = dir / "cache";
  EXPECT_EQ(cache_areas_usage(cache).packs, 0u);
  EXPECT_EQ(clear_cache_areas(cache).freed, 0u);

  testing::write_bytes(cache / "packs" / "a.bin", std::string(100, 'a'));
  testing::write_bytes(cache / "packs" / "sub" / "b.bin", std::string(50, 'b'));
  testing::write_bytes(dir / "elsewhere" / "big.bin", std::string(5000, 'e'));
  stdfs::create_directories(cache / "art");
  // Following this link would make art 5007 bytes instead of 7, and clearing through it would
  // delete big.bin.
  stdfs::create_directory_symlink(dir / "elsewhere", cache / "art" / "linked");
  testing::write_bytes(cache / "art" / "cover.png", std::string(7, 'c'));

  const CacheUsage usage = cache_areas_usage(cache);
  EXPECT_EQ(usage.packs, 150u);
  EXPECT_EQ(usage.art, 7u);
  EXPECT_EQ(json::to_text(cache_usage_value(usage)), R"({"art":7,"packs":150})");

  const CacheClear cleared = clear_cache_areas(cache);
  EXPECT_EQ(cleared.skipped, 0u);
  // 150 + 7 = 157 is a lower bound: the check leaves open whether removing the link adds to the
  // sum.
  EXPECT_GE(cleared.freed, 157u);
  EXPECT_TRUE(stdfs::exists(cache / "packs"));
  EXPECT_TRUE(stdfs::exists(cache / "art"));
  EXPECT_TRUE(stdfs::is_empty(cache / "packs"));
  EXPECT_TRUE(stdfs::is_empty(cache / "art"));
  EXPECT_EQ(testing::read_bytes(dir / "elsewhere" / "big.bin").size(), 5000u) << "the link's target is untouched";
}

TEST(CacheAreas, AnAreaThatIsALinkIsRemovedAsALinkAndItsTargetIsKept) {
  for (const char* area : {"packs", "art"}) {
    SCOPED_TRACE(area);
    testing::TempDir dir;
    const stdfs::path cache = dir / "cache";
    testing::write_bytes(dir / "Documents" / "thesis.odt", std::string(300, 't'));
    testing::write_bytes(dir / "Documents" / "photos" / "a.jpg", std::string(40, 'p'));
    stdfs::create_directories(cache);
    stdfs::create_directory_symlink(dir / "Documents", cache / area);

    const CacheUsage usage = cache_areas_usage(cache);
    EXPECT_EQ(usage.packs + usage.art, 0u) << "a linked area is not measured";

    const CacheClear cleared = clear_cache_areas(cache);
    // Bytes behind the link are not claimed as freed: the target holds 300 + 40 = 340, the answer
    // is 0.
    EXPECT_EQ(cleared.freed, 0u);
    EXPECT_EQ(cleared.skipped, 0u);
    EXPECT_FALSE(stdfs::is_symlink(cache / area)) << "the link itself is gone";
    EXPECT_EQ(testing::read_bytes(dir / "Documents" / "thesis.odt").size(), 300u);
    EXPECT_EQ(testing::read_bytes(dir / "Documents" / "photos" / "a.jpg").size(), 40u);
  }
}

TEST(CacheAreas, AFileThatCannotBeDeletedKeepsItsFolderAndCountsOnce) {
  testing::TempDir dir;
  const stdfs::path cache = dir / "cache";
  testing::write_bytes(cache / "packs" / "kept" / "locked.bin", "locked");
  testing::write_bytes(cache / "packs" / "kept" / "free.bin", "free");
  testing::write_bytes(cache / "packs" / "gone" / "x.bin", "x");
  platform::ScopedFaults faults;
  platform::arm_fault(platform::FsOp::remove, cache / "packs" / "kept" / "locked.bin", 32, 4);
  const CacheClear cleared = clear_cache_areas(cache);
  // Only the file counts as skipped, not the folder that has to stay for it. Freed is free.bin
  // with 4 bytes plus x.bin with 1; the 6 bytes of locked.bin are left out.
  EXPECT_EQ(cleared.skipped, 1u);
  EXPECT_EQ(cleared.freed, 5u);
  EXPECT_TRUE(stdfs::exists(cache / "packs" / "kept" / "locked.bin"));
  EXPECT_FALSE(stdfs::exists(cache / "packs" / "kept" / "free.bin"));
  EXPECT_FALSE(stdfs::exists(cache / "packs" / "gone"));
}

TEST(CacheAreas, TheEntryCapAnswersNothingRatherThanAPartialSum) {
  testing::TempDir dir;
  for (int i = 0; i < 5; ++i) testing::write_bytes(dir / "area" / ("f" + std::to_string(i)), "12");
  // Five files of 2 bytes make 10, and a cap equal to the number of files still gives the sum.
  // With a cap of 4 the answer is empty, so a caller cannot take 8 for the whole.
  EXPECT_EQ(measure_folder_capped(dir / "area", 5), 10u);
  EXPECT_FALSE(measure_folder_capped(dir / "area", 4));
  EXPECT_FALSE(measure_folder_capped(dir / "area" / "f0", 5)) << "a file is not a folder";
}

}  // namespace
}  // namespace ridod::pack_cache
