// The front end's own pages in the real program: the home page lists the
// supported games (and says so when the machine search is not available),
// a game page opens with its install-target card, the settings dialog
// changes a preference that survives a restart and shows the open-source
// notice, the sign-in dialog opens
// from the account chip, and the tray's quit request ends the program
// through the quit flow. Screenshots of home, game page and settings are
// kept as artefacts. In a home whose machine holds two games (a Steam
// library and a Wine prefix whose registry names an official client), the
// home page shows both as found, and the launch button of the page opened
// from the home card starts the game's program.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "platform/process_list.hpp"
#include "program_run.hpp"
#include "screenshot.hpp"
#include "support/temp_dir.hpp"
#include "webdriver.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

class FrontEndRun : public ProgramRun {
protected:
  // Runs `probe` until it answers "yes" or the limit passes; the last answer otherwise.
  std::string wait_for(const std::string& probe, std::chrono::milliseconds limit = 30s) {
    std::string last = "no answer";
    wait_until(
        [&] {
          auto answer = session_->run(probe);
          last = answer && answer->is_string() ? answer->as_string() : json::to_text(answer.value_or(json::Value()));
          return last == "yes";
        },
        limit);
    return last;
  }

  void keep_screenshot(const std::string& name) {
    e2e::keep_screenshot(*session_, std::filesystem::path(RIDOD_ARTEFACT_DIR) / name);
  }

  // Clicks the first button whose text contains `text` inside `scope`.
  std::string click(const std::string& scope, const std::string& text) {
    auto answer = session_->run("const b = [...document.querySelectorAll(" + json::to_text(json::Value(scope + " button")) +
                                ")].find(e => e.textContent.includes(" + json::to_text(json::Value(text)) +
                                ")); if (!b) return 'missing'; b.click(); return 'clicked';");
    return answer && answer->is_string() ? answer->as_string() : "no answer";
  }
};

TEST_F(FrontEndRun, HomeGamePageSettingsSignInAndTrayQuit) {
  // Home: every supported game is offered, and the unavailable machine search is said, not hidden.
  EXPECT_EQ(wait_for("const home = document.querySelector('[data-page=library]');"
                     "if (!home) return 'no home';"
                     "const names = [...home.querySelectorAll('.other-game__name')].map(e => e.textContent);"
                     "if (!names.includes('流放之路') || !names.includes('GTA6')) return 'games: ' + names.join(',');"
                     "if (!home.querySelector('.home__scan').textContent.startsWith('查找完成')) return 'scan still running';"
                     "return 'yes';"),
            "yes");
  keep_screenshot("e2e-home.png");

  // A game page with its install-target card.
  EXPECT_EQ(click("[data-game=poe1]", "国际服Steam"), "clicked");
  EXPECT_EQ(wait_for("const page = document.querySelector('[data-page=game][data-game=poe1]');"
                     "if (!page) return 'no game page';"
                     "if (page.dataset.region !== '5') return 'region ' + page.dataset.region;"
                     "const card = page.querySelector('.target-card');"
                     "return card && card.dataset.target === 'none' ? 'yes' : 'card ' + (card && card.dataset.target);"),
            "yes");
  // Its tools section: the back end lists no tools here, and the localization
  // catalogue of the unreachable API service shows its error card with a retry.
  EXPECT_EQ(wait_for("const page = document.querySelector('[data-page=game][data-game=poe1]');"
                     "const section = page.querySelector('.tools-section');"
                     "if (!section) return 'no tools section';"
                     "if (section.querySelector('.tool-card')) return 'tool cards without a tool list';"
                     "const panel = section.querySelector('.loc-panel');"
                     "if (!panel || panel.dataset.entry !== 'unknown') return 'panel ' + (panel && panel.dataset.entry);"
                     "if (!panel.textContent.includes('没能加载汉化信息')) return 'text ' + panel.textContent;"
                     "return [...panel.querySelectorAll('button')].some(b => b.textContent === '重新加载') ? 'yes' : 'no retry';"),
            "yes");
  // The account link is hidden while its flag cannot be read.
  EXPECT_EQ(wait_for("return document.querySelector('nav.sidebar').textContent.includes('账号连接') ? 'shown' : 'yes';"), "yes");
  keep_screenshot("e2e-game-page.png");

  // Settings: the light theme is chosen and applied.
  EXPECT_EQ(click("nav.sidebar", "设置"), "clicked");
  EXPECT_EQ(wait_for("return document.querySelector('.settings-dialog') ? 'yes' : 'no dialog';"), "yes");
  EXPECT_EQ(click(".settings-dialog", "亮色"), "clicked");
  EXPECT_EQ(wait_for("return document.documentElement.dataset.theme === 'light' && "
                     "!document.documentElement.classList.contains('dark') ? 'yes' : document.documentElement.dataset.theme;"),
            "yes");
  // The about section carries the open-source notice; without cloud saves
  // on this machine the automatic-upload row stays out.
  EXPECT_EQ(wait_for("const d = document.querySelector('.settings-dialog');"
                     "const notice = d.querySelector('details.settings-licenses');"
                     "if (!notice || notice.querySelector('summary').textContent !== '开源许可') return 'no notice';"
                     "if (!notice.querySelector('h4').textContent.includes('Ludusavi 0.31.0 · MIT')) return 'heading';"
                     "if (!notice.querySelector('pre').textContent.startsWith('MIT License')) return 'licence';"
                     "return d.textContent.includes('自动上传云存档') ? 'cloud row shown' : 'yes';"),
            "yes");
  keep_screenshot("e2e-settings.png");
  EXPECT_EQ(session_->run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));"
                          "document.querySelector('.dialog-overlay')?.click(); return 'closed';")
                .value_or(json::Value()),
            json::Value("closed"));

  // The account chip opens the sign-in dialog with its phone form.
  EXPECT_EQ(click(".titlebar", "登录 / 注册"), "clicked");
  EXPECT_EQ(wait_for("const d = document.querySelector('.signin-dialog');"
                     "return d && d.querySelector('input[name=phone]') ? 'yes' : 'no sign-in dialog';"),
            "yes");

  // The tray's quit request: nothing runs, so the quit flow quits at once.
  const pid_t program = running_program_pid();
  ASSERT_GT(program, 0);
  ASSERT_EQ(::kill(program, SIGUSR1), 0);
  EXPECT_TRUE(wait_until([&] { return !process_alive(program); }, 20s)) << "the program did not quit";

  // The preference survives the restart.
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(wait_for("return document.querySelector('[data-page=library]') && "
                     "document.documentElement.dataset.theme === 'light' ? 'yes' : 'theme ' + document.documentElement.dataset.theme;"),
            "yes");
}

void write_home_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Backslashes doubled, as a Wine hive writes a value.
std::string hive_text(std::string_view windows_path) {
  std::string out;
  for (char c : windows_path) {
    out += c;
    if (c == '\\') out += '\\';
  }
  return out;
}

class HomeLaunchRun : public FrontEndRun {
protected:
  void prepare_home() override {
    // Lost Ark in the Steam library, as the discovery run has it.
    const auto steam = home_.path() / ".local" / "share" / "Steam";
    write_home_file(steam / "steamapps" / "libraryfolders.vdf",
                    "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n}\n");
    write_home_file(steam / "steamapps" / "appmanifest_1599340.acf",
                    "\"AppState\"\n{\n\t\"appid\"\t\t\"1599340\"\n\t\"installdir\"\t\t\"LOST ARK\"\n}\n");
    write_home_file(steam / "steamapps" / "common" / "LOST ARK" / "EFGame" / "Config" / "UserOption.xml",
                    "<UserOption><RegionID>EA</RegionID></UserOption>");

    // The official Path of Exile 2 client in the Wine prefix: its program is the stub game.
    const auto prefix = home_.path() / ".wine";
    std::filesystem::create_directories(prefix / "dosdevices");
    std::filesystem::create_directories(prefix / "drive_c");
    std::filesystem::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
    poe2_ = prefix / "drive_c" / "Games" / "PoE2";
    std::filesystem::create_directories(poe2_);
    std::filesystem::copy_file(LAUNCH_STUB_GAME, poe2_ / "PathOfExile.exe");
    std::filesystem::permissions(poe2_ / "PathOfExile.exe", std::filesystem::perms::owner_all);
    write_home_file(prefix / "user.reg", "WINE REGISTRY Version 2\n\n"
                                         "[Software\\\\GrindingGearGames\\\\Path of Exile 2] 1\n\"InstallLocation\"=\"" +
                                             hive_text("C:\\Games\\PoE2\\") + "\"\n");
    poe2_ = std::filesystem::canonical(poe2_);
  }

  // Ends every process running the stub copied into the game folder.
  void end_stub_games() {
    auto processes = platform::snapshot_running_processes();
    if (!processes) return;
    for (const auto& p : *processes) {
      if (p.image && *p.image == poe2_ / "PathOfExile.exe") ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    }
  }

  void TearDown() override {
    end_stub_games();
    FrontEndRun::TearDown();
  }

  std::filesystem::path poe2_;
};

TEST_F(HomeLaunchRun, FoundGamesShowOnHomeAndTheLaunchButtonStartsTheGame) {
  // Both games found on this machine have a card on the home page.
  EXPECT_EQ(wait_for("const home = document.querySelector('[data-page=library]');"
                     "if (!home) return 'no home';"
                     "const cards = [...home.querySelectorAll('.game-card[data-game]')]"
                     ".map(c => c.dataset.game + ':' + c.dataset.region + ':' + c.textContent);"
                     "const poe2 = cards.find(c => c.startsWith('poe2:9013:'));"
                     "const lostark = cards.find(c => c.startsWith('lostark:1:'));"
                     "if (!poe2 || !lostark) return 'cards: ' + cards.join(' | ');"
                     "if (!poe2.includes('流放之路 2 · 官方客户端') || !lostark.includes('命运方舟 · 美服')) return 'cards: ' + cards.join(' | ');"
                     "return 'yes';"),
            "yes");
  keep_screenshot("e2e-home-found.png");

  // The card opens the region's page, whose folder is the one found, with
  // its facts measured on disk: the folder's bytes in whole MiB, at least 1
  // (the stub program's size depends on the build).
  std::uintmax_t folder_bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(poe2_)) {
    if (entry.is_regular_file()) folder_bytes += entry.file_size();
  }
  const long folder_mib = std::max(1L, std::lround(static_cast<double>(folder_bytes) / (1024.0 * 1024.0)));
  const std::string facts_text = "官方客户端 · " + std::to_string(folder_mib) + " MB";
  EXPECT_EQ(session_->run("const b = document.querySelector('.game-card[data-game=poe2][data-region=\"9013\"] .game-card__open');"
                          "if (!b) return 'missing'; b.click(); return 'clicked';")
                .value_or(json::Value()),
            json::Value("clicked"));
  EXPECT_EQ(wait_for("const page = document.querySelector('[data-page=game][data-game=poe2]');"
                     "if (!page) return 'no game page';"
                     "const card = page.querySelector('.target-card');"
                     "if (!card || card.dataset.target !== 'one' || card.dataset.tier !== 'confident') return 'card ' + (card && card.dataset.target + '/' + card.dataset.tier);"
                     "const launch = page.querySelector('.game-hero__launch');"
                     "if (launch.dataset.launch !== 'launch') return 'launch ' + launch.dataset.launch;"
                     "const facts = page.querySelector('.game-hero__facts');"
                     "return facts && facts.textContent === '" + facts_text +
                         "' ? 'yes' : 'facts ' + (facts && facts.textContent);"),
            "yes");

  // The launch button starts the game's program in its folder.
  EXPECT_EQ(click(".game-hero__launch", "启动游戏"), "clicked");
  const auto started = poe2_ / "PathOfExile.exe.started";
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, 20s)) << "the game did not start";
  EXPECT_TRUE(wait_until([&] { return testing::read_bytes(started).find("cwd=" + poe2_.string() + "\n") != std::string::npos; }, 5s))
      << testing::read_bytes(started);
  // The page sees the game running, and sees it end.
  EXPECT_EQ(wait_for("return document.querySelector('.game-hero__launch').dataset.launch === 'running' ? 'yes' : "
                     "document.querySelector('.game-hero__launch').dataset.launch;"),
            "yes");
  keep_screenshot("e2e-game-running.png");
  end_stub_games();
  EXPECT_EQ(wait_for("return document.querySelector('.game-hero__launch').dataset.launch === 'launch' ? 'yes' : "
                     "document.querySelector('.game-hero__launch').dataset.launch;"),
            "yes");
}

}  // namespace
}  // namespace ridod::e2e
