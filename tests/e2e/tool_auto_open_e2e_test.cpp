// A runtime tool that opens with its game, and the player's switch that
// stops it. The stand-in lists Lost Ark's runtime tool, and the home's Wine
// prefix holds it installed (its uninstall entry naming its folder, where a
// native stand-in tool records each start in "<program>.args"); the player
// agreed to the tools' terms.
//
// In the real window: Lost Ark's page shows the installed tool with its
// switch on. The player switches it off, and Lost Ark starts (its program
// from the game's folder, as a store would start it): the page sees the
// game run, and the tool is not opened. Once the game ended, the switch is
// turned on again and the game starts again: now the tool opens with it.
#include <gtest/gtest.h>

#include <signal.h>

#include "consent_files.hpp"
#include "stand_in_home.hpp"

namespace ridod::e2e {
namespace {

namespace stdfs = std::filesystem;
using testing::page_installer_tool_id;

class ToolAutoOpenRun : public StandInHomeRun {
protected:
  // The tool is installed by the home, so its package is never fetched; the
  // stand-in lists it with one all the same.
  std::vector<std::string> stand_in_arguments() override { return {"--tools-catalogue", "--tool-installer", RIDOD_STUB_TOOL}; }

  void TearDown() override {
    end_game();
    for (const pid_t pid : processes_of(tool_program())) ::kill(pid, SIGKILL);
    StandInHomeRun::TearDown();
  }

  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    write_accepted_consent(local());
    // The tools' prefix: Wine's default one of the home, with its C: drive.
    const auto prefix = home_.path() / ".wine";
    stdfs::create_directories(prefix / "drive_c");
    stdfs::create_directories(prefix / "dosdevices");
    stdfs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
    stdfs::create_directories(tool_program().parent_path());
    stdfs::copy_file(RIDOD_STUB_TOOL, tool_program());
    stdfs::permissions(tool_program(), stdfs::perms::owner_all);
    std::string folder;
    for (const char c : std::string(testing::page_installer_folder)) folder += c == '\\' ? std::string("\\\\") : std::string(1, c);
    write_home_text(prefix / "user.reg", "WINE REGISTRY Version 2\n\n[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\" +
                                             std::string(testing::page_installer_uninstall_key) + "] 1\n\"DisplayVersion\"=\"" +
                                             std::string(testing::page_installer_version) + "\"\n\"InstallLocation\"=\"" +
                                             folder + "\"\n\n");
    // Lost Ark's own program in its folder, started by the test as a store would.
    game_program_ = home_.path() / ".local" / "share" / "Steam" / "steamapps" / "common" / "LOST ARK" / "Binaries" /
                    "Win64" / "LOSTARK.exe";
    stdfs::create_directories(game_program_.parent_path());
    stdfs::copy_file(LAUNCH_STUB_GAME, game_program_);
    stdfs::permissions(game_program_, stdfs::perms::owner_all);
  }

  stdfs::path tool_program() const {
    return home_.path() / ".wine" / "drive_c" / "Tools" / "TrellanDoctor" / std::string(testing::page_installer_exe);
  }
  stdfs::path tool_starts() const { return tool_program().string() + ".args"; }

  std::vector<pid_t> processes_of(const stdfs::path& program) const {
    std::vector<pid_t> pids;
    auto processes = platform::snapshot_running_processes();
    if (!processes) return pids;
    for (const auto& p : *processes) {
      if (p.image && *p.image == program) pids.push_back(static_cast<pid_t>(p.pid));
    }
    return pids;
  }

  void start_game() {
    game_ = start_process({game_program_.string(), "stay"}, {{"DISPLAY", display_}});
    ASSERT_GT(game_, 0);
  }
  void end_game() {
    if (game_ <= 0) return;
    ::kill(game_, SIGKILL);
    (void)wait_for_exit(game_, 10s);
    game_ = -1;
  }

  // A data field of the tool's card ("no card" while there is none).
  std::string tool_card(const std::string& field) {
    return run_text("const card = document.querySelector('li.tool-card[data-tool=\"" + std::string(page_installer_tool_id) +
                    "\"]'); return card ? String(card.dataset." + field + ") : 'no card';");
  }
  // The card's automatic-open switch: "true", "false" or "no switch".
  std::string auto_open_switch() {
    return run_text("const card = document.querySelector('li.tool-card[data-tool=\"" + std::string(page_installer_tool_id) +
                    "\"]'); const s = card && card.querySelector('[role=switch]');"
                    "return s ? s.getAttribute('aria-checked') : 'no switch';");
  }
  std::string press_auto_open_switch() {
    return run_text("const card = document.querySelector('li.tool-card[data-tool=\"" + std::string(page_installer_tool_id) +
                    "\"]'); const s = card && card.querySelector('[role=switch]');"
                    "if (!s) return 'no switch'; s.click(); return 'pressed';");
  }
  // The page's launch area says the game runs ("游戏运行中") or not.
  std::string page_sees_game() {
    return run_text("const l = document.querySelector('[data-page=game][data-game=lostark] .game-hero__launch');"
                    "return l ? (l.textContent.includes('游戏运行中') ? 'running' : 'idle') : 'no page';");
  }

  stdfs::path game_program_;
  pid_t game_ = -1;
};

TEST_F(ToolAutoOpenRun, ASwitchedOffToolStaysClosedWhenItsGameStartsAndOpensOnceSwitchedOn) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  // Listed for Lost Ark; the page's tool list is the one the front end
  // loaded at its start, so the program starts again with the new list.
  ASSERT_TRUE(
      post_stand_in_control("/__maker/tools-catalogue?tools=with-page-installer&game=lostark"));
  const json::Value refreshed = invoke("ext_tools_manifest", R"({"refresh":true})");
  ASSERT_NE(json::to_text(refreshed).find(R"("id":"trellan-doctor")"), std::string::npos)
      << json::to_text(refreshed) << "\n" << program_log();
  ASSERT_EQ(ask_quit(), "asked");
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  ASSERT_EQ(open_lost_ark_page(), "yes") << program_log();
  ASSERT_TRUE(wait_until([&] { return tool_card("install") == "installed"; }, 60s))
      << tool_card("install") << "\n" << program_log();
  ASSERT_TRUE(wait_until([&] { return auto_open_switch() == "true"; }, 30s)) << auto_open_switch();

  // Switched off, then the game starts: the page sees it run, the tool
  // stays closed.
  ASSERT_EQ(press_auto_open_switch(), "pressed");
  ASSERT_TRUE(wait_until([&] { return auto_open_switch() == "false"; }, 10s));
  EXPECT_NE(run_text("const card = document.querySelector('li.tool-card[data-tool=\"trellan-doctor\"]');"
                     "return card ? card.innerText : 'no card';")
                .find("不随游戏自动打开"),
            std::string::npos);
  ASSERT_NO_FATAL_FAILURE(start_game());
  ASSERT_TRUE(wait_until([&] { return page_sees_game() == "running"; }, 60s)) << page_sees_game() << "\n" << program_log();
  // The automation opens a tool as soon as it hears of the game's start;
  // a few seconds more leave it every chance to.
  std::this_thread::sleep_for(8s);
  EXPECT_FALSE(stdfs::exists(tool_starts())) << read_file_text(tool_starts());
  EXPECT_TRUE(processes_of(tool_program()).empty());
  EXPECT_EQ(json::to_text(invoke("ext_tools_running", R"({"ids":["trellan-doctor"]})")).find("trellan-doctor"),
            std::string::npos);
  EXPECT_EQ(auto_open_switch(), "false");
  keep("e2e-tool-auto-open-off.png");

  // The game ends, the switch goes on, the game starts again: the tool
  // opens with it.
  end_game();
  ASSERT_TRUE(wait_until([&] { return page_sees_game() == "idle"; }, 60s)) << page_sees_game();
  ASSERT_EQ(press_auto_open_switch(), "pressed");
  ASSERT_TRUE(wait_until([&] { return auto_open_switch() == "true"; }, 10s));
  ASSERT_NO_FATAL_FAILURE(start_game());
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(tool_starts()); }, 60s)) << program_log();
  const std::string arguments = read_file_text(tool_starts());
  EXPECT_NE(arguments.find("--ridod-launch"), std::string::npos) << arguments;
  EXPECT_TRUE(wait_until([&] { return !processes_of(tool_program()).empty(); }, 30s)) << arguments;
}

}  // namespace
}  // namespace ridod::e2e
