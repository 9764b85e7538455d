// The Throne and Liberty localization on generated game trees: its three
// package layouts, the refusals, the ledger it keeps and the reset that
// leaves every game file as it was.
#include <gtest/gtest.h>

#include "adapter_fixture.hpp"
#include "commands/game_adapters/throne_and_liberty.hpp"
#include "support/lying_zip.hpp"

namespace ridod::game_adapters::test {
namespace {

class ThroneAndLiberty : public AdapterFixture {
protected:
  ThroneAndLiberty() {
    write_bytes(game() / "TL" / "Content" / "Paks" / "pakchunk0.pak", "base pak");
    write_bytes(game() / "TL" / "Content" / "Paks" / "pakchunk-Localization-ru.pak", "russian pak");
    write_bytes(game() / "TL" / "Content" / "Localization" / "Game" / "en" / "Game.locres", "english text");
  }
  stdfs::path game() const { return home_ / "games" / "TL Game"; }
  std::pair<bool, json::Value> install(const std::string& zip_bytes, std::string install_path = {}) {
    const auto url = serve("/tl/pack" + std::to_string(++served_) + ".zip", zip_bytes);
    return call("tl_execute_localization",
                json::Object{{"installPath", install_path.empty() ? game().string() : install_path},
                             {"downloadUrl", url}});
  }
  std::pair<bool, json::Value> reset() { return call("tl_reset_localization", json::Object{{"installPath", game().string()}}); }
  // Every regular file under the game folder with its content.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(game())) {
      const auto relative = stdfs::relative(entry.path(), game()).string();
      files[relative] = entry.is_regular_file() ? read_bytes(entry.path()) : std::string("<folder>");
    }
    return files;
  }
  int served_ = 0;
};

TEST_F(ThroneAndLiberty, TheGameFolderIsTheChosenOneOrTheParentOfItsTLFolder) {
  EXPECT_EQ(find_tl_game_root(game().string()), game());
  EXPECT_EQ(find_tl_game_root((game() / "tl").string()), game()) << "the name decides, in any case";
  EXPECT_EQ(find_tl_game_root((game() / "TL").string()), game());
  EXPECT_EQ(find_tl_game_root(home_.path().string()), std::nullopt);
  EXPECT_EQ(call("tl_validate_game_path", json::Object{{"installPath", game().string()}}),
            std::make_pair(true, json::Value(true)));
  EXPECT_EQ(call("tl_validate_game_path", json::Object{{"installPath", (game() / "TL").string()}}),
            std::make_pair(true, json::Value(false)));
  EXPECT_EQ(call("tl_execute_localization",
                 json::Object{{"installPath", home_.path().string()}, {"downloadUrl", "https://dl.example.test/x"}}),
            std::make_pair(false, json::Value(std::string(tl_paks_missing_text))));
}

TEST_F(ThroneAndLiberty, BothTreeLayoutsInstallIntoTheGamesOwnFoldersAndResetBackToTheOriginals) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {"rooted at Content, names in another case",
       {{"Content/Paks/pakchunk0.pak", "localized base"},
        {"CONTENT/Localization/Game/zh/Game.locres", "chinese text"},
        {"content/", ""}},
       ""},
      {"rooted at TL/Content, chosen at the TL folder",
       {{"TL/Content/Paks/pakchunk0.pak", "localized base"}, {"tl/content/Movies/new/intro.bk2", "movie"}},
       "TL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    const auto before = tree();
    auto answer = install(make_zip(c.files), c.chosen.empty() ? std::string() : (game() / c.chosen).string());
    ASSERT_EQ(answer, std::make_pair(true, json::Value(true))) << json::to_text(answer.second);
    EXPECT_EQ(read_bytes(game() / "TL" / "Content" / "Paks" / "pakchunk0.pak"), "localized base");
    EXPECT_FALSE(stdfs::exists(game() / "TL" / "CONTENT"));
    EXPECT_FALSE(stdfs::exists(game() / "tl"));
    EXPECT_EQ(stages("tl://progress"),
              (std::vector<std::string>{"preparing", "downloading", "installing", "complete"}));
    EXPECT_TRUE(package_folder_files().empty());
    auto restored = reset();
    ASSERT_TRUE(restored.first) << json::to_text(restored.second);
    EXPECT_EQ(tree(), before) << "every game file as it was, created folders gone";
    EXPECT_TRUE(saved_ledger().entries.empty());
  }
}

TEST_F(ThroneAndLiberty, ASingleLocresEmptiesTheRussianPakAndReplacesTheRussianText) {
  const auto before = tree();
  ASSERT_EQ(install(make_zip({{"sub/Game.locres", "chinese in the russian slot"}})),
            std::make_pair(true, json::Value(true)));
  const auto pak = game() / "TL" / "Content" / "Paks" / "pakchunk-Localization-ru.pak";
  EXPECT_EQ(read_bytes(pak), "");
  EXPECT_EQ(read_bytes(game() / "TL" / "Content" / "Localization" / "Game" / "ru" / "Game.locres"),
            "chinese in the russian slot");
  bool pak_recorded = false;
  for (const auto& e : saved_ledger().entries) {
    if (e.path != pak.string()) continue;
    pak_recorded = true;
    ASSERT_TRUE(e.written);
    EXPECT_EQ(e.written->sum, "cbf29ce484222325");
    EXPECT_EQ(e.written->size, 0u);
  }
  EXPECT_TRUE(pak_recorded);
  ASSERT_TRUE(reset().first);
  EXPECT_EQ(tree(), before);
}

TEST_F(ThroneAndLiberty, PackagesItCannotPlaceAreRefusedBeforeAnythingIsWritten) {
  stdfs::create_directories(home_ / "outside");
  stdfs::create_directory_symlink(home_ / "outside", game() / "TL" / "Content" / "Linked");
  struct Case {
    const char* what;
    std::string zip;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"mixed roots", make_zip({{"Content/a.pak", "a"}, {"TL/Content/b.pak", "b"}}), std::string(unknown_package_text)},
      {"two loose files", make_zip({{"Game.locres", "a"}, {"other.txt", "b"}}), std::string(unknown_package_text)},
      {"an empty archive", make_zip({}), std::string(unknown_package_text)},
      {"a parent reference", make_zip({{"Content/../x.pak", "x"}}), std::string(invalid_zip_entry_path_text)},
      {"a folder behind a link", make_zip({{"Content/Paks/ok.pak", "ok"}, {"Content/Linked/evil.pak", "evil"}}),
       std::string(invalid_zip_entry_path_text)},
      {"not an archive", std::string("plain bytes, no archive"), ""},
  };
  const auto before = tree();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = install(c.zip);
    EXPECT_FALSE(answer.first);
    ASSERT_TRUE(answer.second.is_string());
    if (c.text.empty()) {
      EXPECT_EQ(answer.second.as_string().rfind(std::string(zip_read_failed_prefix), 0), 0u) << answer.second.as_string();
    } else {
      EXPECT_EQ(answer.second.as_string(), c.text);
    }
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(stdfs::is_empty(home_ / "outside"));
    EXPECT_TRUE(package_folder_files().empty());
  }
}

TEST_F(ThroneAndLiberty, APackageWhoseEntryLiesIsRefusedAndNothingIsRecordedOrChanged) {
  const std::string zeros(std::size_t{8} << 20, '\0');
  const std::string text = "chinese text " + std::string(987, 'z');
  struct Case {
    const char* what;
    std::string zip;
  };
  const std::vector<Case> cases = {
      {"a pak declared at 100 bytes that unpacks to 8 MiB",
       testing::make_lying_zip("Content/Paks/pakchunk0.pak", zeros,
                               {.size_delta = 100 - static_cast<std::int64_t>(zeros.size())})},
      {"a pak one byte longer than declared",
       testing::make_lying_zip("Content/Paks/pakchunk0.pak", text, {.size_delta = -1})},
      {"a pak with a wrong CRC-32", testing::make_lying_zip("Content/Paks/pakchunk0.pak", text, {.crc_xor = 1})},
      {"a single locres one byte longer than declared",
       testing::make_lying_zip("Game.locres", text, {.size_delta = -1})},
      {"a single locres with a wrong CRC-32", testing::make_lying_zip("Game.locres", text, {.crc_xor = 1})},
  };
  const auto before = tree();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = install(c.zip);
    EXPECT_FALSE(answer.first);
    ASSERT_TRUE(answer.second.is_string());
    const std::string& refusal = answer.second.as_string();
    EXPECT_EQ(refusal.rfind(std::string(zip_entry_failed_prefix), 0), 0u) << refusal;
    EXPECT_EQ(tree(), before) << "the pak is neither cut short nor emptied";
    for (const auto& e : saved_ledger().entries) EXPECT_FALSE(e.committed) << e.path;
    EXPECT_TRUE(package_folder_files().empty());
  }
}

TEST_F(ThroneAndLiberty, ASingleLocresNeedsTheRussianPak) {
  stdfs::remove(game() / "TL" / "Content" / "Paks" / "pakchunk-Localization-ru.pak");
  EXPECT_EQ(install(make_zip({{"Game.locres", "text"}})),
            std::make_pair(false, json::Value(std::string(russian_pak_missing_text))));
  EXPECT_FALSE(stdfs::exists(game() / "TL" / "Content" / "Localization" / "Game" / "ru"));
}

TEST_F(ThroneAndLiberty, AGameStartedDuringTheDownloadStopsTheInstallAndTheFileIsGone) {
  const std::string zip = make_zip({{"Content/Paks/pakchunk0.pak", "localized base"}});
  auto shared = std::make_shared<const std::string>(zip);
  server_.handle("/tl/slow.zip", [this, shared](const testing::ServedRequest& r) {
    if (r.method == "GET") run_game("TL.exe", game() / "TL" / "Binaries" / "Win64" / "TL.exe");
    testing::Reply reply{200, {}, r.method == "HEAD" ? std::string() : *shared};
    return reply;
  });
  auto answer = call("tl_execute_localization",
                     json::Object{{"installPath", game().string()}, {"downloadUrl", "https://dl.example.test/tl/slow.zip"},
                                  {"version", "1.0"}});
  EXPECT_EQ(answer, std::make_pair(false, json::Value(std::string(game_running_text))));
  EXPECT_EQ(read_bytes(game() / "TL" / "Content" / "Paks" / "pakchunk0.pak"), "base pak");
  EXPECT_TRUE(package_folder_files().empty());
}

TEST_F(ThroneAndLiberty, AResetWithNothingRecordedUsesTheEnglishPaksCopyOrSaysThereIsNone) {
  EXPECT_EQ(reset(), std::make_pair(false, json::Value(std::string("未找到备份文件，无法还原"))));
  const auto en = game() / "TL" / "Content" / "Paks" / "pakchunk-Localization-en.pak";
  write_bytes(en, "changed");
  write_bytes(en.string() + ".bak", "english pak");
  ASSERT_TRUE(reset().first);
  EXPECT_EQ(read_bytes(en), "english pak");
}

}  // namespace
}  // namespace ridod::game_adapters::test
