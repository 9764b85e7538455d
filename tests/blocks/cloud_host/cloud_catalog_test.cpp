// The catalogue summary in the host's state file: the numbers a page
// gives, the capacity pause lifted only when less is used, and the real
// write into a temporary home's "progress.json".
#include "blocks/cloud_saves/host/cloud_catalog.hpp"

#include <gtest/gtest.h>

#include "commands/sessions/sessions.hpp"
#include "core/json/json.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::cloud_host {
namespace {

// The summary's usedBytes is used plus reserved, for example 100 + 20 = 120. Its usedCount adds
// the last two numbers of the full-zip row, so a count of 3 gives 3 + 1 = 4. The 7 in the legacy
// row is there to show that this kind is left out. Without a count the page has no game quota at
// all.
cloud_control::CatalogPage catalog_page(std::uint64_t used, std::uint64_t reserved, std::optional<std::uint32_t> count,
                                        std::string game = "gta6") {
  cloud_control::CatalogPage page;
  page.quota.used_bytes = used;
  page.quota.reserved_bytes = reserved;
  if (count) {
    cloud_control::GameQuota quota;
    quota.game_key = std::move(game);
    quota.by_archive_kind = {{cloud_control::ArchiveKind::gta6_legacy, 9, 7, 0},
                             {cloud_control::ArchiveKind::ludusavi_full_zip, 10, *count, 1}};
    page.game_quota = quota;
  }
  return page;
}

// The pause word is pasted into the JSON text without escaping, so it must be a plain word. An
// absent pause leaves retry unset, and an empty catalog text leaves the catalog unset.
Progress catalog_paused(std::optional<std::string> pause, std::string catalog) {
  Progress progress;
  if (pause) progress.retry = json::from_text<json::Value>(R"({"failures":3,"paused":")" + *pause + R"("})").value();
  if (!catalog.empty()) progress.catalog = json::from_text<json::Value>(catalog).value();
  return progress;
}

// Covers the pure step from an earlier Progress and a page to a new Progress, without files. The
// 77 passed in comes back as observedAt.
TEST(CloudCatalog, SummariesAndTheCapacityPause) {
  struct Row {
    const char* case_name;
    Progress before;
    cloud_control::CatalogPage page;
    std::string summary;
    bool lifted;
  };
  // The earlier reading to compare with is 500 bytes and 4 backups. One smaller number is enough
  // to lift the pause: 300 bytes with 6 backups does it, and so does 900 bytes with 2. Equal
  // numbers do not, and a pause for another reason stays however little is used.
  const std::string recorded = R"({"observedAt":1,"usedBytes":500,"usedCount":4})";
  const Row rows[] = {
      {"a first reading", {}, catalog_page(100, 20, 3), R"({"observedAt":77,"usedBytes":120,"usedCount":4})", false},
      {"another game's quota is not counted", {}, catalog_page(100, 0, 3, "pbz"), R"({"observedAt":77,"usedBytes":100})",
       false},
      {"fewer bytes lift a capacity pause", catalog_paused("capacity", recorded), catalog_page(300, 0, 5),
       R"({"observedAt":77,"usedBytes":300,"usedCount":6})", true},
      {"fewer backups lift it too", catalog_paused("capacity", recorded), catalog_page(900, 0, 1),
       R"({"observedAt":77,"usedBytes":900,"usedCount":2})", true},
      {"as much used keeps it", catalog_paused("capacity", recorded), catalog_page(500, 0, 3),
       R"({"observedAt":77,"usedBytes":500,"usedCount":4})", false},
      {"another pause stays", catalog_paused("other", recorded), catalog_page(1, 0, 0),
       R"({"observedAt":77,"usedBytes":1,"usedCount":1})", false},
      {"bytes saturate", {}, catalog_page(UINT64_MAX, 5, std::nullopt),
       R"({"observedAt":77,"usedBytes":18446744073709551615})", false},
  };
  for (const auto& row : rows) {
    const Progress after = with_cloud_catalog(row.before, row.page, "gta6", 77);
    ASSERT_TRUE(after.catalog) << row.case_name;
    EXPECT_EQ(json::to_text(*after.catalog), row.summary) << row.case_name;
    if (row.lifted) {
      // Lifting also sets the failure count back, from 3 to 0.
      EXPECT_EQ(json::to_text(*after.retry), R"({"failures":0,"paused":null})") << row.case_name;
    } else {
      // Without a lift retry must be equal to what it was, which includes staying unset in the
      // rows that start from an empty Progress.
      EXPECT_EQ(after.retry, row.before.retry) << row.case_name;
    }
  }
}

TEST(CloudCatalog, ARecordedPageIsWrittenToTheStateFile) {
  testing::TempDir dir;
  auto sessions = std::make_shared<sessions::Sessions>();
  ASSERT_TRUE(sessions->set_session(sessions::Session{7, "token-7"}, sessions::SessionStamp{"login-7", 1}));
  // The state file's folder follows from the target: the root, then "cloud-saves", the account and
  // the game. The last member is asked whether the request is still wanted.
  const CloudStateTarget target{dir.path(), cloud_sign_in_of(sessions), 7, "gta6", [] { return true; }};
  const auto game_dir = dir / "cloud-saves" / "7" / "gta6";
  testing::write_bytes(game_dir / "progress.json",
                       R"({"retry":{"failures":2,"paused":"capacity"},"catalog":{"observedAt":1,"usedBytes":900}})");
  // The page has no count, so only the bytes can lift the pause: 100 is less than the recorded
  // 900.
  record_cloud_catalog(target, catalog_page(100, 0, std::nullopt));
  auto progress = read_cloud_progress(game_dir);
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_EQ(json::to_text(*progress->retry), R"({"failures":0,"paused":null})");
  ASSERT_TRUE(progress->catalog);
  EXPECT_EQ(progress->catalog->as_object().find("usedBytes")->as_unsigned(), 100u);
  // A state that cannot be read stays as it was.
  testing::write_bytes(game_dir / "progress.json", "not json");
  // Overwriting the unreadable file with a fresh summary would lose whatever it held, so the text
  // must be the same afterwards.
  record_cloud_catalog(target, catalog_page(5, 0, std::nullopt));
  EXPECT_EQ(testing::read_bytes(game_dir / "progress.json"), "not json");
}

// A page is the asked-for sign-in's only: read for another account, after
// a sign-out, for a request no longer wanted or with no sign-in source at
// all, it changes nothing; a trash's pause lift is refused the same way.
TEST(CloudCatalog, OnlyTheAskedForSignInRecordsAPage) {
  struct Row {
    const char* case_name;
    // The account the target asks for. The session is set up for account 7 in each row, so 8
    // stands for a page read for someone else.
    std::uint64_t account;
    bool signed_in;
    bool wanted;
    bool with_sign_in;
    bool recorded;
  };
  const Row rows[] = {
      {"the signed-in account, still wanted", 7, true, true, true, true},
      {"another account", 8, true, true, true, false},
      {"signed out", 7, false, true, true, false},
      {"no longer wanted", 7, true, false, true, false},
      {"no sign-in source", 7, true, true, false, false},
  };
  const std::string paused = R"({"retry":{"failures":2,"paused":"capacity"},"catalog":{"observedAt":1,"usedBytes":900}})";
  for (const auto& row : rows) {
    testing::TempDir dir;
    auto sessions = std::make_shared<sessions::Sessions>();
    ASSERT_TRUE(sessions->set_session(sessions::Session{7, "token-7"}, sessions::SessionStamp{"login-7", 1}));
    if (!row.signed_in) {
      ASSERT_TRUE(sessions->set_session(std::nullopt, sessions::SessionStamp{"login-7", 2}));
    }
    const CloudStateTarget target{dir.path(), row.with_sign_in ? cloud_sign_in_of(sessions) : CloudSignIn{},
                                  row.account, "gta6", [&row] { return row.wanted; }};
    const auto game_dir = dir / "cloud-saves" / std::to_string(row.account) / "gta6";
    // The paused state lies in the folder of the account asked for, so in the refused rows there
    // is a file that a wrong write would change.
    testing::write_bytes(game_dir / "progress.json", paused);
    record_cloud_catalog(target, catalog_page(100, 0, std::nullopt));
    const auto after_page = testing::read_bytes(game_dir / "progress.json");
    // The raw text is compared, so a refusal has to leave the file byte for byte as it was;
    // writing the same values in another layout would fail.
    EXPECT_EQ(after_page != paused, row.recorded) << row.case_name << ": " << after_page;
    // The page may have lifted the pause already. Putting the old text back lets the trash call be
    // judged on its own.
    testing::write_bytes(game_dir / "progress.json", paused);
    lift_capacity_pause_after_trash(target);
    const auto after_trash = testing::read_bytes(game_dir / "progress.json");
    EXPECT_EQ(after_trash != paused, row.recorded) << row.case_name << ": " << after_trash;
    if (row.recorded) {
      auto progress = read_cloud_progress(game_dir);
      ASSERT_TRUE(progress) << progress.error();
      EXPECT_EQ(json::to_text(*progress->retry), R"({"failures":0,"paused":null})") << row.case_name;
      // A trash brings no new reading, so only retry changes and the 900 bytes recorded earlier
      // stay.
      EXPECT_EQ(json::to_text(*progress->catalog), R"({"observedAt":1,"usedBytes":900})")
          << row.case_name << ": the trash keeps the summary";
    }
  }
}

}  // namespace
}  // namespace ridod::blocks::cloud_host
