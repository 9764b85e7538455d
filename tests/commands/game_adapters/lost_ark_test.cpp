// The Lost Ark font localization: where the font is found, the install
// through the dispatcher with the package served over HTTPS, the guards
// that keep it from writing, and the resets with their fallbacks.
#include <gtest/gtest.h>

#include "adapter_fixture.hpp"
#include "commands/game_adapters/lost_ark.hpp"

namespace ridod::game_adapters::test {
namespace {

class LostArk : public AdapterFixture {
protected:
  stdfs::path game() const { return home_ / "games" / "Lost Ark"; }
  json::Object execute_args(std::string url, std::string install) {
    return json::Object{{"installPath", std::move(install)}, {"downloadUrl", std::move(url)}, {"version", nullptr}};
  }
};

TEST_F(LostArk, TheRootAndTheFontAreFoundWhereTheGameKeepsThem) {
  const auto root = game();
  EXPECT_EQ(lost_ark_root_from_path((root / "EFGame").string()), root);
  EXPECT_EQ(lost_ark_root_from_path((root / "efgame").string() + "/"), root);
  EXPECT_EQ(lost_ark_root_from_path(root.string()), root);

  EXPECT_FALSE(find_lost_ark_font(root));
  write_bytes(root / "Binaries" / "deep" / "er" / "font.lpk", "deep");
  write_bytes(root / "Other" / "FONT.LPK", "wrong case");
  EXPECT_EQ(find_lost_ark_font(root), root / "Binaries" / "deep" / "er" / "font.lpk");
  write_bytes(root / "font.lpk", "root");
  EXPECT_EQ(find_lost_ark_font(root), root / "font.lpk");
  // The game's folder in another case, as the game finds it under Wine.
  write_bytes(root / "efgame" / "Font.lpk", "efgame");
  EXPECT_EQ(find_lost_ark_font(root), root / "efgame" / "Font.lpk");
}

TEST_F(LostArk, AWalkNeverEntersALinkedFolder) {
  const auto root = game();
  write_bytes(home_ / "elsewhere" / "font.lpk", "not the game's");
  stdfs::create_directories(root);
  stdfs::create_directory_symlink(home_ / "elsewhere", root / "linked");
  EXPECT_FALSE(find_lost_ark_font(root));
}

TEST_F(LostArk, AnInstallRecordsTheOriginalFirstAndTheResetPutsItBack) {
  const auto font = game() / "EFGame" / "font.lpk";
  write_bytes(font, "the game's own font");
  const auto url = serve("/lostark/font.lpk", "the localized font");

  auto answer = call("lostark_execute_localization", execute_args(url + "?sig=1", (game() / "EFGame").string()));
  ASSERT_TRUE(answer.first) << json::to_text(answer.second);
  EXPECT_EQ(answer.second, json::Value(true));
  EXPECT_EQ(read_bytes(font), "the localized font");
  EXPECT_EQ(read_bytes(font.string() + ".bak"), "the game's own font");
  const auto recorded = saved_ledger();
  ASSERT_EQ(recorded.entries.size(), 1u);
  EXPECT_EQ(recorded.entries[0].game, "lostark");
  EXPECT_EQ(recorded.entries[0].root, game().string());
  EXPECT_TRUE(recorded.entries[0].committed);
  EXPECT_EQ(stages("lostark://progress"),
            (std::vector<std::string>{"preparing", "downloading", "backup", "installing", "complete"}));
  EXPECT_TRUE(package_folder_files().empty()) << "the call's own package file is gone";

  auto reset = call("lostark_reset_localization", json::Object{{"installPath", game().string()}});
  ASSERT_TRUE(reset.first) << json::to_text(reset.second);
  EXPECT_EQ(reset.second, json::Value(json::Object{{"restored", 1},
                                                  {"removed", 0},
                                                  {"kept", 0},
                                                  {"stale", 0},
                                                  {"needsRepair", 0},
                                                  {"needsRepairFiles", json::Array{}}}));
  EXPECT_EQ(read_bytes(font), "the game's own font");
  EXPECT_FALSE(stdfs::exists(font.string() + ".bak"));
  EXPECT_TRUE(saved_ledger().entries.empty());
}

TEST_F(LostArk, NothingIsFetchedOrWrittenWhileTheGameMayRun) {
  const auto font = game() / "EFGame" / "font.lpk";
  write_bytes(font, "the game's own font");
  const auto url = serve("/lostark/font.lpk", "the localized font");
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"the game runs from this folder", [&] { run_game("LOSTARK.EXE", game() / "Binaries" / "Win64" / "LOSTARK.exe"); }},
      {"the process list cannot be taken", [&] { make_process_list_unreadable(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    for (const char* command : {"lostark_execute_localization", "lostark_reset_localization"}) {
      auto answer = call(command, execute_args(url, game().string()));
      EXPECT_EQ(answer, std::make_pair(false, json::Value(std::string(game_running_text))));
    }
  }
  EXPECT_EQ(package_gets(), 0u);
  EXPECT_EQ(read_bytes(font), "the game's own font");
  EXPECT_FALSE(stdfs::exists(ledger_path()));
}

TEST_F(LostArk, AGameOfAnotherFolderDoesNotBlock) {
  write_bytes(game() / "EFGame" / "font.lpk", "the game's own font");
  run_game("LOSTARK.exe", home_ / "games" / "Lost Ark 2" / "Binaries" / "LOSTARK.exe");
  const auto url = serve("/lostark/font.lpk", "the localized font");
  EXPECT_EQ(call("lostark_execute_localization", execute_args(url, game().string())),
            std::make_pair(true, json::Value(true)));
}

TEST_F(LostArk, OnlyPlainHttpsAddressesAreFetched) {
  write_bytes(game() / "EFGame" / "font.lpk", "the game's own font");
  serve("/lostark/font.lpk", "the localized font");
  for (const char* address : {"http://dl.example.test/lostark/font.lpk",
                              "https://user:secret@dl.example.test/lostark/font.lpk",
                              "https://dl.example.test/lostark/font.lpk#part", "file:///etc/passwd", "not an address"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(call("lostark_execute_localization", execute_args(address, game().string())),
              std::make_pair(false, json::Value(std::string(invalid_download_address_text))));
  }
  EXPECT_EQ(package_gets(), 0u);
  EXPECT_TRUE(package_folder_files().empty());
}

TEST_F(LostArk, AFailedDownloadLeavesTheGameAndTheFolderClean) {
  write_bytes(game() / "EFGame" / "font.lpk", "the game's own font");
  server_.handle("/lostark/missing.lpk", [](const testing::ServedRequest&) { return testing::Reply{404, {}, "no"}; });
  auto answer = call("lostark_execute_localization",
                     execute_args("https://dl.example.test/lostark/missing.lpk", game().string()));
  EXPECT_FALSE(answer.first);
  EXPECT_EQ(read_bytes(game() / "EFGame" / "font.lpk"), "the game's own font");
  EXPECT_TRUE(package_folder_files().empty());
}

TEST_F(LostArk, WithoutAFontTheCommandsSaySoAndValidateAnswersFalse) {
  stdfs::create_directories(game() / "Binaries");
  const std::string install = game().string();
  EXPECT_EQ(call("lostark_execute_localization", execute_args("https://dl.example.test/x", install)),
            std::make_pair(false, json::Value(font_not_found_text(install))));
  EXPECT_EQ(call("lostark_reset_localization", json::Object{{"installPath", install}}),
            std::make_pair(false, json::Value(font_not_found_text(install))));
  EXPECT_EQ(call("lostark_validate_game_path", json::Object{{"installPath", install}}),
            std::make_pair(true, json::Value(false)));
  write_bytes(game() / "EFGame" / "font.lpk", "font");
  EXPECT_EQ(call("lostark_validate_game_path", json::Object{{"installPath", (game() / "EFGame").string()}}),
            std::make_pair(true, json::Value(true)));
}

TEST_F(LostArk, AResetFallsBackToTheBakCopyOrToTheGameDataFolder) {
  const auto font = game() / "EFGame" / "font.lpk";
  // The user deleted the font; its copy is still beside where it was.
  write_bytes(font.string() + ".bak", "original");
  auto answer = call("lostark_reset_localization", json::Object{{"installPath", game().string()}});
  ASSERT_TRUE(answer.first) << json::to_text(answer.second);
  EXPECT_EQ(read_bytes(font), "original");
  EXPECT_FALSE(stdfs::exists(font.string() + ".bak"));

  // No copy anywhere and nothing recorded.
  stdfs::remove(font);
  EXPECT_EQ(call("lostark_reset_localization", json::Object{{"installPath", game().string()}}),
            std::make_pair(false, json::Value(std::string("未找到备份文件，无法还原"))));
}

TEST_F(LostArk, AFontAlreadyLocalizedWithoutARecordIsNotTakenForTheOriginal) {
  const auto font = game() / "EFGame" / "font.lpk";
  write_bytes(font, "the localized font");
  const auto url = serve("/lostark/font.lpk", "the localized font");
  auto answer = call("lostark_execute_localization", execute_args(url, game().string()));
  EXPECT_FALSE(answer.first);
  ASSERT_TRUE(answer.second.is_string());
  EXPECT_NE(answer.second.as_string().find("（装之前就停了，游戏文件没动）"), std::string::npos)
      << answer.second.as_string();
  EXPECT_FALSE(stdfs::exists(font.string() + ".bak"));
  EXPECT_TRUE(package_folder_files().empty());
}

}  // namespace
}  // namespace ridod::game_adapters::test
