// A game launched from its block page, in the real window under the X
// server the end-to-end runs use. GTA6's signed page comes from the
// stand-in and is mounted by the front end's frame host; the home holds
// the page game in a Steam library. The page's launch starts the stub game
// (an X11 client with a window and _NET_WM_PID) in its folder; the main
// page hears the game was used; the program's watch of the game's
// processes shows it running to the page; the page's stop asks the player (the main window's dialog),
// closes the window through the window system (WM_DELETE_WINDOW, which the
// stub records), and the page sees the game end.
#include <gtest/gtest.h>

#include <memory>

#include "stand_in_home.hpp"
#include "support/running_stub_game.hpp"

namespace ridod::e2e {
namespace {

class PageLaunchRun : public StandInHomeRun {};

TEST_F(PageLaunchRun, ThePageLaunchesTheGameAndItsStopClosesTheWindow) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  // The main page hears of a game the page started.
  EXPECT_EQ(run_text("const ipc = window.__RIDOD_IPC__; window.__gameUsed = [];"
                     "const handler = ipc.transformCallback(e => window.__gameUsed.push(e && e.payload ? e.payload : e));"
                     "ipc.invoke('shell:event_listen', {event: 'block-game-used', target: {kind: 'Any'}, handler});"
                     "return 'listening';"),
            "listening");
  const std::string opened = open_gta6_page();
  ASSERT_EQ(opened, "yes") << program_log();

  ASSERT_TRUE(enter_block_frame());
  // Bound, it read its state: the version found in the Steam library is
  // ready, nothing runs, and the launch options of that installation.
  EXPECT_EQ(wait_frame_text("game-state", "ok ready"), "ok ready running 0") << program_log();
  EXPECT_EQ(frame_text("versions"), "ok pc:电脑版");
  EXPECT_TRUE(wait_frame_text("launch-options", "ok ").starts_with("ok ")) << frame_text("launch-options");

  // Launch from the page: the stub game starts in its folder with its window.
  EXPECT_EQ(click_in_frame("launch"), "clicked");
  const auto started = game_folder_ / (page_game_executable() + ".started");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, 20s))
      << frame_text("launch-result") << "\n" << program_log();
  EXPECT_TRUE(wait_until([&] { return read_file_text(started).find("cwd=" + game_folder_.string() + "\n") == 0; }, 5s))
      << read_file_text(started);
  EXPECT_TRUE(wait_until([&] { return !window_info("Stub game").empty(); }, 15s))
      << "the stub game has no window; the windows:\n" << window_list();
  ASSERT_EQ(stub_games().size(), 1u);
  EXPECT_TRUE(wait_frame_text("launch-result", "ok").starts_with("ok")) << frame_text("launch-result");
  // Settled: the program saw the started game alive (until then a stop is
  // refused as busy).
  const std::string launched = wait_frame_holding("last-operation", {R"("kind":"launch")", R"("state":"succeeded")"});
  EXPECT_NE(launched.find(R"("state":"succeeded")"), std::string::npos) << launched;
  // The program's watch of the game's processes finds it: the page shows it running.
  EXPECT_EQ(wait_frame_text("game-state", "ok ready running 1"), "ok ready running 1");
  (void)leave_block_frame();
  keep("e2e-page-launch-running.png");
  EXPECT_EQ(wait_for("return JSON.stringify(window.__gameUsed) === '[\"gta6\"]' ? 'yes' : JSON.stringify(window.__gameUsed);",
                     20s),
            "yes");

  // Stop from the page: the player is asked in the main window, then the
  // window gets its close request and the game ends.
  ASSERT_TRUE(enter_block_frame());
  EXPECT_EQ(click_in_frame("stop"), "clicked");
  const auto asked = accept_dialog();
  ASSERT_TRUE(asked.has_value()) << "no close prompt; stop-result \"" << frame_text("stop-result")
                                 << "\", game-state \"" << frame_text("game-state") << "\", last-operation "
                                 << frame_text("last-operation") << "; the windows:\n"
                                 << window_list() << program_log();
  // The program's own question, named by the game's name.
  EXPECT_EQ(*asked, "关闭 GTA6\n没存的进度会丢，先在游戏里存好。");
  const auto closed = game_folder_ / (page_game_executable() + ".closed");
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(closed); }, 20s))
      << "the window got no close request\n" << program_log();
  EXPECT_TRUE(wait_until([&] { return stub_games().empty(); }, 20s)) << "the game did not end";
  // The page sees the stop answered and the game gone.
  ASSERT_TRUE(enter_block_frame());
  EXPECT_TRUE(wait_frame_text("stop-result", "ok").starts_with("ok")) << frame_text("stop-result");
  EXPECT_EQ(wait_frame_text("game-state", "ok ready running 0"), "ok ready running 0");
  // The stop is the game's last operation, and it succeeded.
  const std::string last = wait_frame_holding("last-operation", {R"("kind":"stop")", R"("state":"succeeded")"});
  EXPECT_NE(last.find(R"("kind":"stop")"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("state":"succeeded")"), std::string::npos) << last;
  (void)leave_block_frame();
  keep("e2e-page-launch-stopped.png");
}

// The stand-in's page as a player meets it: the game's state in words and
// a card per action, the console of raw answers folded away. The play
// card's buttons reach the program as the console's do: its launch starts
// the game in its folder, its stop asks in the main window and closes the
// game; an action the program refuses (the settings before sign-in) is told
// in words. VevidovORO, installed beside it, has a mods card that opens the
// built-in community mods area over the page.
class PagePlayerCardsRun : public PageLaunchRun {
protected:
  void prepare_stand_in_home() override {
    PageLaunchRun::prepare_stand_in_home();
    const auto apps = home_.path() / ".local" / "share" / "Steam" / "steamapps";
    const std::string app_id = testing::page_game_steam_app_id("pbz");
    write_home_text(apps / ("appmanifest_" + app_id + ".acf"),
                    "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app_id + "\"\n\t\"installdir\"\t\t\"Vevidov Game\"\n}\n");
    write_home_text(apps / "common" / "Vevidov Game" / page_game_executable(), "VevidovORO stand-in\n");
  }

  // The text the player reads on the page, outside the folded console.
  std::string player_text() {
    return run_text("const cards = document.querySelector('.cards'); const hero = document.querySelector('.hero');"
                    "return (hero ? hero.innerText : 'no hero') + '\\n' + (cards ? cards.innerText : 'no cards');");
  }
};

TEST_F(PagePlayerCardsRun, TheCardsSayTheStateInWordsAndTheirButtonsReachTheProgram) {
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  EXPECT_EQ(wait_frame_text("summary", "已装好"), "已装好 · 电脑版 · 没在运行") << program_log();
  EXPECT_EQ(frame_text("title"), "GTA6");
  EXPECT_EQ(frame_text("play-where"), "装在 " + game_folder_.string());
  EXPECT_EQ(wait_frame_text("account-line", "还没登录"), "还没登录：登录后才能改设置、用云存档和下载。");
  // The saves card tells what the saves read found, in a sentence.
  EXPECT_TRUE(wait_frame_holding("saves-line", {"已有 0 个备份。"}).ends_with("已有 0 个备份。")) << frame_text("saves-line");
  // The console is there for the tests, folded; the player reads words.
  EXPECT_EQ(run_text("return document.getElementById('console').open ? 'open' : 'folded';"), "folded");
  const std::string shown = player_text();
  EXPECT_EQ(shown.find("ok "), std::string::npos) << shown;
  EXPECT_EQ(shown.find('{'), std::string::npos) << shown;
  EXPECT_EQ(shown.find("error"), std::string::npos) << shown;
  (void)leave_block_frame();
  keep("e2e-page-player-cards.png");

  // The card's launch button starts the game in its folder, with its window.
  ASSERT_TRUE(enter_block_frame());
  EXPECT_EQ(run_text("return document.getElementById('play').disabled ? 'disabled' : 'enabled';"), "enabled");
  EXPECT_EQ(click_in_frame("play"), "clicked");
  const auto started = game_folder_ / (page_game_executable() + ".started");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, 20s))
      << frame_text("play-line") << "\n" << program_log();
  EXPECT_TRUE(wait_until([&] { return !window_info("Stub game").empty(); }, 15s))
      << "the stub game has no window; the windows:\n" << window_list();
  EXPECT_EQ(wait_frame_text("play-line", "游戏已启动"), "游戏已启动，玩得开心。");
  EXPECT_EQ(wait_frame_text("summary", "已装好 · 电脑版 · 正在运行"), "已装好 · 电脑版 · 正在运行");
  EXPECT_EQ(run_text("return document.getElementById('play').disabled ? 'disabled' : 'enabled';"), "disabled");
  // Settled (until then a stop is refused as busy).
  EXPECT_NE(wait_frame_holding("last-operation", {R"("kind":"launch")", R"("state":"succeeded")"}).find("succeeded"),
            std::string::npos);

  // Its stop button asks in the main window, then the game ends.
  EXPECT_EQ(click_in_frame("quit"), "clicked");
  const auto asked = accept_dialog();
  ASSERT_TRUE(asked.has_value()) << "no close prompt; play-line \"" << frame_text("play-line") << "\"\n"
                                 << window_list() << program_log();
  EXPECT_EQ(*asked, "关闭 GTA6\n没存的进度会丢，先在游戏里存好。");
  EXPECT_TRUE(wait_until([&] { return stub_games().empty(); }, 20s)) << "the game did not end";
  ASSERT_TRUE(enter_block_frame());
  EXPECT_EQ(wait_frame_text("play-line", "游戏已关闭"), "游戏已关闭。");
  EXPECT_EQ(wait_frame_text("summary", "已装好 · 电脑版 · 没在运行"), "已装好 · 电脑版 · 没在运行");

  // Settings need a signed-in player: the refusal is told in words.
  EXPECT_EQ(click_in_frame("settings-show"), "clicked");
  EXPECT_EQ(wait_frame_text("settings-line", "没能读到设置"), "没能读到设置：要先登录：点窗口右上角的“登录 / 注册”。");

  // VevidovORO's page, from the home page: its mods card opens the
  // community mods area over it.
  (void)leave_block_frame();
  ASSERT_EQ(press(".sidebar", "首页"), "yes");
  open_pbz_page();
  EXPECT_EQ(wait_frame_text("title", "影之刃零"), "影之刃零");
  EXPECT_EQ(wait_frame_text("summary", "已装好"), "已装好 · 电脑版 · 没在运行") << program_log();
  EXPECT_EQ(wait_frame_text("mods-line", "几十款"), "几十款社区模组，一键安装，随时还原。");
  EXPECT_EQ(click_in_frame("mods-open"), "clicked");
  (void)leave_block_frame();
  EXPECT_EQ(wait_for("return document.querySelector('[data-legacy-mods]') ? 'yes' : 'no mods area';"), "yes")
      << program_log();
  keep("e2e-page-player-mods.png");
}

// Other runs on the same machine start stub games of their own while this
// one runs: under the game's own program name ("GTA6.exe", as the save
// tests start it), under the stand-in's shared name, under another run's
// name. The program counts a game's processes by their names, so none of
// these names is this run's page game's, and none of them is the page's
// game: the page sees nothing running, and its own launch and stop go as
// they do alone, the close asked in the main window. Had the page counted
// them, it would list a session it may not stop and never ask.
class PageLaunchBesideOtherRuns : public PageLaunchRun {
protected:
  void prepare_stand_in_home() override {
    PageLaunchRun::prepare_stand_in_home();
    if (HasFatalFailure()) return;
    others_ = std::make_unique<testing::OtherRunsStubGames>(
        LAUNCH_STUB_GAME, other_run_.path(),
        std::vector<std::string>{"games/GTA6.exe", "games/" + std::string(testing::page_game_executable),
                                 "games/ridod-page-game-other-run.exe"});
  }

  testing::TempDir other_run_;
  std::unique_ptr<testing::OtherRunsStubGames> others_;
};

TEST_F(PageLaunchBesideOtherRuns, StubGamesOfOtherRunsAreNotThePagesGame) {
  ASSERT_TRUE(others_);
  ASSERT_EQ(others_->still_running(), others_->size());
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  EXPECT_EQ(wait_frame_text("game-state", "ok ready"), "ok ready running 0") << program_log();

  EXPECT_EQ(click_in_frame("launch"), "clicked");
  EXPECT_EQ(wait_frame_text("game-state", "ok ready running 1"), "ok ready running 1")
      << frame_text("launch-result") << "\n" << program_log();
  EXPECT_TRUE(wait_until([&] { return !window_info("Stub game").empty(); }, 15s))
      << "the stub game has no window; the windows:\n" << window_list();
  EXPECT_TRUE(wait_frame_text("launch-result", "ok").starts_with("ok")) << frame_text("launch-result");
  const std::string launched = wait_frame_holding("last-operation", {R"("kind":"launch")", R"("state":"succeeded")"});
  EXPECT_NE(launched.find(R"("state":"succeeded")"), std::string::npos) << launched;

  EXPECT_EQ(click_for("stop", "stop-result"), "clicked");
  ASSERT_TRUE(accept_dialog().has_value())
      << "no close prompt; stop-result \"" << frame_text("stop-result") << "\", game-state \""
      << frame_text("game-state") << "\", last-operation " << frame_text("last-operation") << "; the windows:\n"
      << window_list() << program_log();
  const auto closed = game_folder_ / (page_game_executable() + ".closed");
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(closed); }, 20s))
      << "the window got no close request\n" << program_log();
  EXPECT_TRUE(wait_until([&] { return stub_games().empty(); }, 20s)) << "the game did not end";
  ASSERT_TRUE(enter_block_frame());
  EXPECT_EQ(wait_frame_text("game-state", "ok ready running 0"), "ok ready running 0");
  // The other runs' games were left alone.
  EXPECT_EQ(others_->still_running(), others_->size());
}

}  // namespace
}  // namespace ridod::e2e
