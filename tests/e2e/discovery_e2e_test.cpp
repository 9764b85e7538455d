// The real program with a home holding a Steam library answers
// `find_game_installs` for two games through the page's bridge.
#include <gtest/gtest.h>

#include <fstream>

#include "program_run.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

// The temporary stream is flushed and closed at the end of its statement, so the file is complete
// when this returns.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class DiscoveryRun : public ProgramRun {
protected:
  void prepare_home() override {
    const auto steam = home_.path() / ".local" / "share" / "Steam";
    const auto library = home_.path() / "Games" / "SteamLibrary";
    // Entry "0" is Steam's own folder, entry "1" a second library elsewhere in the home. The poe1
    // manifest lies only in the second, so finding that game takes following entry "1".
    write_text(steam / "steamapps" / "libraryfolders.vdf",
               "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n\t\"1\"\n\t{\n"
               "\t\t\"path\"\t\t\"" + library.string() + "\"\n\t}\n}\n");
    // The installdir value must equal the folder name under steamapps/common, which the next write
    // creates.
    write_text(steam / "steamapps" / "appmanifest_1599340.acf",
               "\"AppState\"\n{\n\t\"appid\"\t\t\"1599340\"\n\t\"installdir\"\t\t\"LOST ARK\"\n}\n");
    // The EA in this file is what the test's regionHint expectation rests on.
    write_text(steam / "steamapps" / "common" / "LOST ARK" / "EFGame" / "Config" / "UserOption.xml",
               "<UserOption><RegionID>EA</RegionID></UserOption>");
    write_text(library / "steamapps" / "appmanifest_238960.acf",
               "\"AppState\"\n{\n\t\"appid\"\t\t\"238960\"\n\t\"installdir\"\t\t\"Path of Exile\"\n}\n");
    write_text(library / "steamapps" / "common" / "Path of Exile" / "Content.ggpk", "x");
    // canonical throws on a missing path, so it runs after the writes that create the folders. It
    // also resolves links, and the test compares these paths as exact text.
    lostark_ = std::filesystem::canonical(steam / "steamapps" / "common" / "LOST ARK").string();
    poe1_ = std::filesystem::canonical(library / "steamapps" / "common" / "Path of Exile").string();
  }

  std::string lostark_, poe1_;
};

TEST_F(DiscoveryRun, FindGameInstallsThroughThePage) {
  // The calls below go through the bridge object, so the page must have loaded and defined it
  // first.
  ASSERT_TRUE(wait_until(
      [&] {
        auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
        return state && *state == json::Value("complete object");
      },
      20s));
  const json::Value lostark = invoke("find_game_installs", R"({"gameKey":"lostark"})");
  ASSERT_TRUE(lostark.is_array()) << json::to_text(lostark);
  // A reply is a pair, status then payload; the assertion stops the test before an error's payload
  // is read as a list.
  ASSERT_EQ(lostark.as_array().at(0), json::Value("ok")) << json::to_text(lostark);
  const auto& installs = lostark.as_array().at(1).as_array();
  ASSERT_EQ(installs.size(), 1u) << json::to_text(lostark);
  const auto& install = installs[0].as_object();
  EXPECT_EQ(*install.find("path"), json::Value(lostark_));
  EXPECT_EQ(*install.find("source"), json::Value("steam"));
  EXPECT_EQ(*install.find("regionHint"), json::Value(json::Object{{"key", "us"}, {"basis", "游戏设置里的区服（EA）"}}));
  // The address ends in the appid of the manifest written above, 1599340.
  EXPECT_EQ(*install.find("launch"), json::Value(json::Object{{"kind", "url"}, {"url", "steam://rungameid/1599340"}}));

  const json::Value poe1 = invoke("find_game_installs", R"({"gameKey":"poe1"})");
  ASSERT_TRUE(poe1.is_array()) << json::to_text(poe1);
  ASSERT_EQ(poe1.as_array().at(0), json::Value("ok")) << json::to_text(poe1);
  ASSERT_EQ(poe1.as_array().at(1).as_array().size(), 1u) << json::to_text(poe1);
  EXPECT_EQ(*poe1.as_array().at(1).as_array()[0].as_object().find("path"), json::Value(poe1_));

  // The home holds nothing for this key, and the answer is still "ok", with an empty list.
  EXPECT_EQ(invoke("find_game_installs", R"({"gameKey":"gta6"})"),
            json::Value(json::Array{json::Value("ok"), json::Value(json::Array{})}));
}

}  // namespace
}  // namespace ridod::e2e
