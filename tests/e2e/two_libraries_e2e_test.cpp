// The home page of a player with Path of Exile in Steam's main library and
// Path of Exile 2 in a second library, against the maker services'
// stand-in: the game library answers both installs, and the home page lists
// both under the games on this machine; a found region is never offered
// again among the other games, where only the regions not found are.
#include <gtest/gtest.h>

#include "stand_in_home.hpp"

namespace ridod::e2e {
namespace {

class TwoLibrariesRun : public StandInRun {
protected:
  void prepare_stand_in_home() override {
    const auto steam = home_.path() / ".local" / "share" / "Steam";
    const auto second = home_.path() / "Games" / "SteamLibrary";
    write_home_text(steam / "steamapps" / "libraryfolders.vdf",
                    "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() +
                        "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + second.string() + "\"\n\t}\n}\n");
    const auto manifest = [](const std::filesystem::path& library, const std::string& app_id, const std::string& folder) {
      write_home_text(library / "steamapps" / ("appmanifest_" + app_id + ".acf"),
                      "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app_id + "\"\n\t\"installdir\"\t\t\"" + folder + "\"\n}\n");
    };
    manifest(steam, "238960", "Path of Exile");
    write_home_text(steam / "steamapps" / "common" / "Path of Exile" / "Content.ggpk", "x");
    manifest(second, "2694490", "Path of Exile 2");
    write_home_text(second / "steamapps" / "common" / "Path of Exile 2" / "Bundles2" / "_.index.bin", "x");
  }

  std::string run_text(const std::string& script) {
    auto answer = session_->run(script);
    return answer && answer->is_string() ? answer->as_string() : json::to_text(answer.value_or(json::Value()));
  }
};

TEST_F(TwoLibrariesRun, TheHomePageListsEveryInstallTheLibraryFinds) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  for (const char* game : {"poe1", "poe2"}) {
    const json::Value found = ok_value(invoke("find_game_installs", std::string(R"({"gameKey":")") + game + "\"}"));
    ASSERT_TRUE(found.is_array()) << game;
    EXPECT_EQ(found.as_array().size(), 1u) << game << ": " << json::to_text(found);
  }
  std::string last;
  const bool listed = wait_until(
      [&] {
        last = run_text(
            "const home = document.querySelector('[data-page=library]');"
            "if (!home) return 'no home page';"
            "const scan = home.querySelector('.home__scan').textContent;"
            "if (!scan.startsWith('查找完成')) return 'scanning: ' + scan;"
            "const local = [...home.querySelectorAll('.game-card')].map(e => e.dataset.game).sort().join(',');"
            "const others = [...home.querySelectorAll('.other-game')].map(e => e.dataset.game + ':' +"
            "  [...e.querySelectorAll('button')].map(b => b.textContent).join('/')).sort().join(',');"
            "return scan + ' | ' + local + ' | ' + others;");
        return last.find("poe1") != std::string::npos && last.find(" | poe1,poe2 | ") != std::string::npos;
      },
      45s);
  EXPECT_TRUE(listed) << last << "\n" << program_log();
  EXPECT_NE(last.find("找到 2 个安装"), std::string::npos) << last;
  // The found regions (Path of Exile's Steam region, Path of Exile 2's
  // Steam version) are not offered again; the game's other regions stay
  // reachable beside them.
  const auto others = last.substr(last.rfind(" | ") + 3);
  EXPECT_NE(others.find(",poe1:国际服官服,"), std::string::npos) << "a found region is listed as not found: " << last;
  EXPECT_NE(others.find(",poe2:Epic 版/官方客户端,"), std::string::npos) << "a found region is listed as not found: " << last;
  keep_screenshot(*session_, std::filesystem::path(RIDOD_ARTEFACT_DIR) / "e2e-two-libraries-home.png");
}

}  // namespace
}  // namespace ridod::e2e
