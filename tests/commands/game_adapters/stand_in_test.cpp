// The three games' packages fetched from the maker's stand-in download
// service, installed and reset through the registered commands.
#include <gtest/gtest.h>

#include "adapter_fixture.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::game_adapters::test {
namespace {

class FromTheStandIn : public AdapterFixture {
protected:
  std::string address(std::string_view game, std::string_view name) const {
    const auto* package = services_.localization_packages().find(game, name);
    EXPECT_NE(package, nullptr) << game << " " << name;
    return package ? "https://" + services_.hosts().download + package->path : std::string();
  }
  testing::maker::MakerServices services_;
  http::ScopedNetworkOverrides stand_in_{services_.overrides()};
};

TEST_F(FromTheStandIn, EachGamesPackageInstallsAndResets) {
  const auto games = home_ / "games";
  write_bytes(games / "LA" / "EFGame" / "font.lpk", "original font");
  write_bytes(games / "TL" / "TL" / "Content" / "Paks" / "pakchunk0.pak", "pak");
  write_bytes(games / "A2" / "Aion2" / "Binaries" / "Win64" / "AION2.exe", "game");
  write_bytes(games / "A2" / "Aion2" / "Content" / "Paks" / "L10N" / "Text" / "zh-TW" / "pakchunk3-Windows_0_P.pak",
              "locale pak v1");

  EXPECT_EQ(call("lostark_execute_localization", json::Object{{"installPath", (games / "LA").string()},
                                                              {"downloadUrl", address("lostark", "font")}}),
            std::make_pair(true, json::Value(true)));
  EXPECT_EQ(read_bytes(games / "LA" / "EFGame" / "font.lpk"), "stand-in localized font");
  EXPECT_EQ(call("tl_execute_localization", json::Object{{"installPath", (games / "TL" / "TL").string()},
                                                         {"downloadUrl", address("throneAndLiberty", "zip")}}),
            std::make_pair(true, json::Value(true)));
  EXPECT_EQ(read_bytes(games / "TL" / "TL" / "Content" / "Localization" / "Game" / "zh" / "Game.locres"),
            "stand-in chinese text");
  auto aion2 = call("aion2_execute_localization", json::Object{{"installPath", (games / "A2").string()},
                                                               {"downloadUrl", address("aion2", "overwrite")},
                                                               {"platform", "steam"}});
  ASSERT_TRUE(aion2.first) << json::to_text(aion2.second);
  EXPECT_EQ(aion2.second.as_object().find("status")->as_string(), "installed");
  EXPECT_EQ(read_bytes(games / "A2" / "Aion2" / "Content" / "Paks" / "L10N" / "Text" / "zh-TW" /
                       "pakchunk3-Windows_0_P.pak"),
            "stand-in chinese locale pak");

  EXPECT_TRUE(call("lostark_reset_localization", json::Object{{"installPath", (games / "LA").string()}}).first);
  EXPECT_TRUE(call("tl_reset_localization", json::Object{{"installPath", (games / "TL").string()}}).first);
  EXPECT_TRUE(call("aion2_reset_localization", json::Object{{"installPath", (games / "A2").string()}}).first);
  EXPECT_EQ(read_bytes(games / "LA" / "EFGame" / "font.lpk"), "original font");
  EXPECT_FALSE(stdfs::exists(games / "TL" / "TL" / "Content" / "Localization"));
  EXPECT_EQ(read_bytes(games / "A2" / "Aion2" / "Content" / "Paks" / "L10N" / "Text" / "zh-TW" /
                       "pakchunk3-Windows_0_P.pak"),
            "locale pak v1");
  EXPECT_TRUE(package_folder_files().empty());
}

TEST_F(FromTheStandIn, ACutDownloadInstallsNothing) {
  const auto games = home_ / "games";
  write_bytes(games / "TL" / "TL" / "Content" / "Paks" / "pakchunk0.pak", "pak");
  ASSERT_TRUE(services_.set_fault(testing::maker::Endpoint::localization_package, testing::maker::Fault::cut));
  auto answer = call("tl_execute_localization", json::Object{{"installPath", (games / "TL").string()},
                                                             {"downloadUrl", address("throneAndLiberty", "zip")}});
  EXPECT_FALSE(answer.first);
  EXPECT_FALSE(stdfs::exists(games / "TL" / "TL" / "Content" / "Localization"));
  EXPECT_FALSE(stdfs::exists(ledger_path()));
  EXPECT_TRUE(package_folder_files().empty());
}

}  // namespace
}  // namespace ridod::game_adapters::test
