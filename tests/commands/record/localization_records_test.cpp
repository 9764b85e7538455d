/*
 * Drives the store of installed localizations through its public functions and compares the JSON
 * file it leaves, at times byte for byte. Records are grouped by game and identified by four ids;
 * saving replaces a record with the same ids, and lookups go by ids or by install path. Reads
 * treat a missing or damaged file as empty, while writes create or rebuild it. Each test has its
 * own temporary folder, so the file is the only state that its calls share.
 */
#include "commands/record/localization_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/fs/quarantine.hpp"
#include "support/temp_dir.hpp"

namespace ridod::records {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Only the region varies between records, so two variants with the same region have the same
// identity, whatever their path or method.
SavedVariant variant(std::int64_t region, std::string path, std::optional<std::string> method = std::nullopt) {
  return SavedVariant{{region, 2, 3, 4}, "1.0", std::move(path), 99, std::move(method)};
}

TEST(LocalizationRecordsTest, NoFileReadsEmptyAndWritesCreateIt) {
  TempDir dir;
  EXPECT_TRUE(list_localization_records(dir.path(), "poe2").value().empty());
  EXPECT_FALSE(find_localization_record_by_path(dir.path(), "poe2", "C:/x").value());
  EXPECT_FALSE(get_localization_record(dir.path(), "poe2", {1, 2, 3, 4}).value());
  // Deleting from a file that does not exist succeeds, and as a write it leaves an empty object
  // behind.
  ASSERT_TRUE(delete_localization_record(dir.path(), "poe2", {1, 2, 3, 4}));
  EXPECT_EQ(read_bytes(localization_records_path(dir.path())), "{}");
  ASSERT_TRUE(save_localization_record(dir.path(), "poe2", variant(1, "D:\\Games\\PoE2", "copy"), 100));
  // Fixes the exact form on disk: key order, two-space indent, escaped backslashes and no newline
  // at the end. The install time is the separate argument 100; the release time 99 comes from the
  // variant.
  EXPECT_EQ(read_bytes(localization_records_path(dir.path())),
            "{\n  \"poe2\": [\n    {\n      \"serverRegionId\": 1,\n      \"platformId\": 2,\n      \"languageId\": 3,\n"
            "      \"fontId\": 4,\n      \"version\": \"1.0\",\n      \"installedAt\": 100,\n"
            "      \"installPath\": \"D:\\\\Games\\\\PoE2\",\n      \"releaseAt\": 99,\n      \"method\": \"copy\"\n"
            "    }\n  ]\n}");
}

TEST(LocalizationRecordsTest, SavingTheSameIdsReplacesInPlace) {
  TempDir dir;
  ASSERT_TRUE(save_localization_record(dir.path(), "g", variant(1, "A", "m"), 100));
  ASSERT_TRUE(save_localization_record(dir.path(), "g", variant(2, "B"), 100));
  ASSERT_TRUE(save_localization_record(dir.path(), "g", variant(1, "C"), 200));
  const auto list = list_localization_records(dir.path(), "g").value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].install_path, "C");  // newest first
  EXPECT_EQ(list[0].installed_at, 200);
  // The earlier record had a method and the new one has none. It is gone, so saving replaces the
  // whole record and does not merge fields.
  EXPECT_EQ(list[0].method, std::nullopt);
  EXPECT_EQ(list[1].install_path, "B");
  // Now both records have the time 200, and the one that comes first in the file is listed first.
  ASSERT_TRUE(save_localization_record(dir.path(), "g", variant(2, "B"), 200));
  const auto tied = list_localization_records(dir.path(), "g").value();
  EXPECT_EQ(tied[0].install_path, "C");  // equal times keep file order
  // A negative install time is stored as 0.
  ASSERT_TRUE(save_localization_record(dir.path(), "g", variant(3, "D"), -5));
  EXPECT_EQ(get_localization_record(dir.path(), "g", {3, 2, 3, 4}).value()->installed_at, 0);
  ASSERT_TRUE(delete_localization_record(dir.path(), "g", {1, 2, 3, 4}));
  ASSERT_TRUE(delete_localization_record(dir.path(), "g", {2, 2, 3, 4}));
  ASSERT_TRUE(delete_localization_record(dir.path(), "g", {3, 2, 3, 4}));
  // The game keeps its key with an empty list after its last record is deleted.
  EXPECT_EQ(read_bytes(localization_records_path(dir.path())), "{\n  \"g\": []\n}");
}

TEST(LocalizationRecordsTest, FindNormalisesPathsPerGame) {
  TempDir dir;
  ASSERT_TRUE(save_localization_record(dir.path(), "lostark", variant(1, "d:\\games\\lostark"), 100));
  ASSERT_TRUE(save_localization_record(dir.path(), "other", variant(1, "d:\\games\\lostark"), 100));
  // For this game a trailing EFGame folder is dropped before comparing, so the path becomes
  // d:\games\lostark. The next check shows that other games keep it.
  EXPECT_TRUE(find_localization_record_by_path(dir.path(), "lostark", "D:/Games/LostArk/EFGame/").value());
  EXPECT_FALSE(find_localization_record_by_path(dir.path(), "other", "D:/Games/LostArk/EFGame/").value());
  EXPECT_TRUE(find_localization_record_by_path(dir.path(), "other", "D:/GAMES/LostArk//").value());
  // Two matches with equal times: the later one in the file.
  ASSERT_TRUE(save_localization_record(dir.path(), "other", variant(2, "D:/games/lostark"), 100));
  // A tie is settled the other way round than in the list, which puts the earlier record first.
  // The first listed record is therefore not always the one found by path.
  EXPECT_EQ(find_localization_record_by_path(dir.path(), "other", "d:\\games\\lostark").value()->server_region_id, 2);
}

TEST(LocalizationRecordsTest, DamagedFilesAreSetAsideOnlyByWrites) {
  TempDir dir;
  const auto path = localization_records_path(dir.path());
  // This record has no installedAt, which makes the file count as damaged; a missing releaseAt
  // further down does not.
  write_bytes(path, R"({"g":[{"serverRegionId":1,"platformId":2,"languageId":3,"fontId":4,"version":"v","installPath":"p"}]})");
  EXPECT_TRUE(list_localization_records(dir.path(), "g").value().empty());
  EXPECT_FALSE(get_localization_record(dir.path(), "g", {1, 2, 3, 4}).value());
  EXPECT_TRUE(stdfs::exists(path));
  (void)fs::take_pending_rebuilt_records();
  // The save cannot build on the damaged content, so the old file is set aside and a new one
  // started.
  ASSERT_TRUE(save_localization_record(dir.path(), "g", variant(5, "q"), 10));
  // The rebuilt file is reported by name once; taking the list also empties it.
  EXPECT_EQ(fs::take_pending_rebuilt_records(), std::vector<std::string>{"localization_records.json"});
  EXPECT_TRUE(fs::take_pending_rebuilt_records().empty());
  EXPECT_EQ(list_localization_records(dir.path(), "g").value().size(), 1u);

  // Missing releaseAt reads as 0, an extra key is dropped by the next write.
  write_bytes(path, R"({"g":[{"serverRegionId":1,"platformId":2,"languageId":3,"fontId":4,"version":"v",)"
                    R"("installedAt":1,"installPath":"p","extra":true}]})");
  EXPECT_EQ(get_localization_record(dir.path(), "g", {1, 2, 3, 4}).value()->release_at, 0);
  // No record has these ids, yet the file is written again, and that is what drops the unknown
  // key.
  ASSERT_TRUE(delete_localization_record(dir.path(), "g", {9, 9, 9, 9}));
  EXPECT_EQ(read_bytes(path).find("extra"), std::string::npos);
}

}  // namespace
}  // namespace ridod::records
