// The Aion 2 voice pack through its page, by the real program in the real
// window, with no service beyond the maker services' stand-in: the home
// holds Aion 2 in a Steam library with the game's own voice pak; the player
// signs in through the title bar's dialog, opens Aion 2's page from its
// card, and presses the voice panel's install button. The page asks the
// stand-in's API for the pack's address and takes it only when it is on
// the build's own web domain and names the signed manifest's size and
// digest; the program downloads the stand-in's pack, checks it and puts it
// into the game. The panel's restore button then puts the game's own pak
// back, leaving every game file as it was before.
#include <gtest/gtest.h>

#include <map>

#include "consent_files.hpp"
#include "stand_in_home.hpp"
#include "support/maker_services/voice_pack.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testing::maker::sample_voice_pack;

class VoicePageRun : public StandInHomeRun {
protected:
  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    const auto apps = home_.path() / ".local" / "share" / "Steam" / "steamapps";
    // The game's own Steam entry, which its finder rules name.
    write_home_text(apps / "appmanifest_3393110.acf",
                    "\"AppState\"\n{\n\t\"appid\"\t\t\"3393110\"\n\t\"installdir\"\t\t\"AION2\"\n}\n");
    root_ = apps / "common" / "AION2";
    const auto& pack = sample_voice_pack();
    write_home_text(root_ / "Aion2" / "Binaries" / "Win64" / "AION2.exe", "MZ stand-in game");
    write_home_text(root_ / pack.pak_relative, pack.stock_pak);
    for (const char* extension : {"sig", "ucas", "utoc"}) {
      write_home_text(stdfs::path(root_ / pack.pak_relative).replace_extension(extension),
                      std::string("stock companion ") + extension);
    }
    root_ = stdfs::canonical(root_);
    write_accepted_consent(local());
  }

  static inline const std::string panel = "document.querySelector('[data-page=game][data-game=aion2] .voice-panel')";

  // The voice panel's text and buttons, for a wait that failed.
  std::string panel_report() {
    return run_text("const p = " + panel + "; if (!p) return 'no voice panel: ' + document.body.innerText.slice(0, 400);"
                    "return p.innerText + ' | buttons: ' + [...p.querySelectorAll('button')]"
                    ".map(b => b.textContent + (b.disabled ? ' (disabled)' : '')).join(', ');") +
           "\n" + program_log();
  }

  // Presses the panel's button once it is there and enabled; "yes" or what the panel shows.
  std::string press_in_panel(const std::string& label, std::chrono::milliseconds limit = 60s) {
    return wait_for("const p = " + panel + "; if (!p) return 'no voice panel';"
                    "const b = [...p.querySelectorAll('button')].find(e => e.textContent.includes(" +
                        json::to_text(json::Value(label)) + "));"
                    "if (!b) return 'no button: ' + p.innerText; if (b.disabled) return 'disabled: ' + p.innerText;"
                    "b.click(); return 'yes';",
                    limit);
  }

  stdfs::path root_;
};

TEST_F(VoicePageRun, ThePanelsButtonsInstallThePackFromTheStandInAndRestoreTheGamesOwnPak) {
  const auto& pack = sample_voice_pack();
  const auto stock = files_below(root_);
  ASSERT_NO_FATAL_FAILURE(sign_in_through_dialog());

  // Aion 2's page from its card on the home page; the card may show before
  // it answers a click, so it is pressed until the page is there.
  ASSERT_EQ(wait_for("if (" + panel + ") return 'yes';"
                     "const open = document.querySelector('.game-card[data-game=aion2] .game-card__open');"
                     "if (open && !document.querySelector('[data-page=game][data-game=aion2]')) open.click();"
                     "return open ? 'opening' : 'no Aion 2 card';",
                     90s),
            "yes")
      << panel_report();

  ASSERT_EQ(press_in_panel("安装中文语音"), "yes") << panel_report();
  // Installed: the panel offers the restore, and the game's voice pak is the pack's.
  ASSERT_EQ(wait_for("const p = " + panel + "; if (!p) return 'no voice panel';"
                     "return [...p.querySelectorAll('button')].some(b => b.textContent.includes('还原英文语音')) ?"
                     " 'yes' : p.innerText;",
                     120s),
            "yes")
      << panel_report();
  const auto installed = files_below(root_);
  ASSERT_TRUE(installed.contains(pack.pak_relative)) << panel_report();
  EXPECT_NE(installed.at(pack.pak_relative), pack.stock_pak);
  EXPECT_NE(installed, stock);

  ASSERT_EQ(press_in_panel("还原英文语音"), "yes") << panel_report();
  ASSERT_EQ(wait_for("const p = " + panel + "; if (!p) return 'no voice panel';"
                     "return [...p.querySelectorAll('button')].some(b => b.textContent.includes('安装中文语音') &&"
                     " !b.disabled) ? 'yes' : p.innerText;",
                     120s),
            "yes")
      << panel_report();
  EXPECT_EQ(files_below(root_), stock) << panel_report();
}

}  // namespace
}  // namespace ridod::e2e
