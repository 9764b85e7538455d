// The save tags of cloud backups: the rows a page lists (kind, shown note,
// which items are kept), the latest normal automatic save of a game and
// the normal save that follows in a walk.
#include "blocks/cloud_saves/control/save_tags.hpp"

#include <gtest/gtest.h>

namespace ridod::cloud_control {
namespace {

// Builds an item that passes the filters by default: a ready full archive of gta6 with automatic
// origin. Each test changes just the field it is about.
CatalogItem item(std::string id, std::optional<std::string> note, ArchiveKind kind = ArchiveKind::ludusavi_full_zip,
                 CloudBackupState state = CloudBackupState::ready, std::string game = "gta6") {
  CatalogItem i;
  i.backup_id = std::move(id);
  i.game_key = std::move(game);
  i.archive_kind = kind;
  i.created_at = "2026-01-02T03:04:05Z";
  i.size_bytes = 10;
  i.note = std::move(note);
  i.format = "zip";
  i.state = state;
  i.origin = UploadOrigin::auto_;
  return i;
}

// Thirty-two equal characters form a well-formed identifier as long as the character is a
// lowercase hexadecimal digit; its first character is enough to tell the items apart.
std::string id(char c) { return std::string(32, c); }

TEST(SaveTags, RowsCarryTheKindAndTheShownNote) {
  // The last two notes differ from a known tag by one capital letter and by one trailing space.
  // Tags match exactly, so both count as a user's own text.
  const std::vector<CatalogItem> items = {
      item(id('1'), "ridod:automatic-save:normal"),
      item(id('2'), "ridod:automatic-save:v1"),
      item(id('3'), "ridod:automatic-save:unobserved"),
      item(id('4'), "ridod:automatic-save:after-crash"),
      item(id('5'), "ridod:manual-save:v1"),
      item(id('6'), "ridod:manual-save:v1", ArchiveKind::gta6_legacy),
      item(id('7'), std::nullopt, ArchiveKind::gta6_legacy),
      item(id('8'), std::nullopt),
      item(id('9'), "Ridod:automatic-save:normal"),
      item(id('a'), "ridod:automatic-save:normal "),
  };
  const auto rows = build_cloud_catalog_rows(items, "gta6", ListView::active);
  ASSERT_EQ(rows.size(), items.size());
  // Expected results by position. A known tag is replaced by its Chinese label, while a legacy
  // archive keeps its raw note even when that note is a tag, since the archive kind is decided
  // first.
  const std::vector<std::pair<BackupKind, std::optional<std::string>>> expected = {
      {BackupKind::normal_exit, "正常退出后保存"},
      {BackupKind::normal_exit, "正常退出后保存"},
      {BackupKind::automatic, "自动保存"},
      {BackupKind::after_crash, "闪退后保存"},
      {BackupKind::manual, "手动上传"},
      {BackupKind::legacy, "ridod:manual-save:v1"},
      {BackupKind::legacy, std::nullopt},
      {BackupKind::manual, std::nullopt},
      {BackupKind::manual, "Ridod:automatic-save:normal"},
      {BackupKind::manual, "ridod:automatic-save:normal "},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].cloud_id, items[i].backup_id) << i;
    EXPECT_EQ(rows[i].backup_kind, expected[i].first) << i;
    EXPECT_EQ(rows[i].note, expected[i].second) << i;
  }
  auto text = json::to_json_text(rows[0]);
  ASSERT_TRUE(text);
  // The size appears under two keys, and absent times are written as null instead of being left
  // out. The raw string is split only to insert the identifier.
  EXPECT_EQ(*text, R"({"cloudId":")" + id('1') +
                       R"(","archiveKind":"ludusaviFullZip","createdAt":"2026-01-02T03:04:05Z","sizeBytes":10,"size":10,"note":"正常退出后保存","backupKind":"normalExit","format":"zip","deletedAt":null,"undoUntil":null})");
}

TEST(SaveTags, OnlyItemsOfTheGameViewAndAWellFormedIdAreListed) {
  // From the second item on, each differs in one way: pending deletion, unsupported archive,
  // capital letters in the identifier, 31 digits instead of 32, unknown state, another game. Only
  // the pending deletion and the other game turn up in a different listing.
  const std::vector<CatalogItem> items = {
      item(id('1'), std::nullopt, ArchiveKind::gta6_legacy),
      item(id('2'), std::nullopt, ArchiveKind::ludusavi_full_zip, CloudBackupState::delete_pending),
      item(id('3'), std::nullopt, ArchiveKind::unsupported),
      item("ABCDEF" + std::string(26, '0'), std::nullopt),
      item(std::string(31, '0'), std::nullopt),
      item(id('4'), std::nullopt, ArchiveKind::ludusavi_full_zip, CloudBackupState::unknown),
      item(id('5'), std::nullopt, ArchiveKind::ludusavi_full_zip, CloudBackupState::ready, "pbz"),
  };
  const auto ids = [](const std::vector<CloudCatalogRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.cloud_id.substr(0, 1));
    return out;
  };
  EXPECT_EQ(ids(build_cloud_catalog_rows(items, "gta6", ListView::active)), std::vector<std::string>{"1"});
  EXPECT_EQ(ids(build_cloud_catalog_rows(items, "gta6", ListView::trash)), std::vector<std::string>{"2"});
  EXPECT_EQ(ids(build_cloud_catalog_rows(items, "pbz", ListView::active)), std::vector<std::string>{"5"})
      << "a legacy archive only for gta6";
}

TEST(SaveTags, TheLatestNormalAutomaticSave) {
  auto a = item(id('a'), "ridod:automatic-save:normal");
  // As text this time sorts after the next item's, but both name the same instant, 03:00 UTC.
  // Times must be compared as instants, and the tie then goes to id b over id a.
  a.created_at = "2026-01-02T05:00:00+02:00";  // 03:00 UTC
  auto b = item(id('b'), "ridod:automatic-save:v1");
  b.created_at = "2026-01-02T03:00:00Z";
  auto later_manual = item(id('c'), "ridod:automatic-save:normal");
  later_manual.created_at = "2026-02-01T00:00:00Z";
  // This item is later than a and b and has the right tag; its origin alone keeps it from winning.
  later_manual.origin = UploadOrigin::manual;
  // A copy with no origin at all: a missing origin does not count as automatic.
  auto no_origin = later_manual;
  no_origin.origin.reset();
  auto bad_time = item(id('d'), "ridod:automatic-save:normal");
  // A time that cannot be parsed drops the item from the search for the latest save without making
  // the search fail.
  bad_time.created_at = "yesterday";
  auto crash = item(id('e'), "ridod:automatic-save:after-crash");
  crash.created_at = "2026-03-01T00:00:00Z";
  const std::vector<CatalogItem> items = {a, b, later_manual, no_origin, bad_time, crash};
  auto latest = latest_normal_automatic_save(items, "gta6");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->backup_id, id('b')) << "equal instants: the greater id";
  EXPECT_FALSE(latest_normal_automatic_save(items, "pbz"));
  EXPECT_FALSE(latest_normal_automatic_save(std::vector<CatalogItem>{later_manual, no_origin, bad_time, crash}, "gta6"));

  // The search takes the span by reference and moves its start past what it has looked at, so a
  // caller can call again to go on. With no match the span ends up empty.
  std::span<const CatalogItem> walk(items);
  walk = walk.subspan(5);  // the after-crash save, then nothing
  EXPECT_FALSE(find_normal_automatic_save(walk));
  EXPECT_TRUE(walk.empty());
  // The walk passes the crash save, stops at the second item and leaves one behind. Unlike the
  // search for the latest save, it does not need a readable time.
  const std::vector<CatalogItem> mixed = {crash, bad_time, a};
  std::span<const CatalogItem> w(mixed);
  auto found = find_normal_automatic_save(w);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->backup_id, id('d')) << "the first normal tag, whatever its time";
  EXPECT_EQ(w.size(), 1u);
}

}  // namespace
}  // namespace ridod::cloud_control
