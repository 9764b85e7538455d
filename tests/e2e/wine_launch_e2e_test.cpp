// A Windows game started through real Wine from its block page, as Linux
// players run nearly every game this program serves. The home holds a
// private Wine prefix (a copy of the run's ready prefix, timed)
// with Steam for Windows installed in it: its registry names Steam's
// folder, whose library holds GTA6's page game, a real PE program built
// with mingw-w64. Discovery finds the game inside the prefix; the page's
// launch starts it through Wine with that prefix, in its folder as Windows
// sees it; the page shows it running by its Windows program (never by
// Wine's loader, its preloader or its server) from the first moment on;
// the page's stop closes its X11 window through WM_DELETE_WINDOW and the
// game ends, its Wine processes with it, by themselves: nothing is killed
// before that is seen. Path of Exile's own client, named by the prefix's
// registry, is found and started the same way by the `launch_game` command,
// beside a windowed Wine program left open in the prefix.
// Only then does the run end by process id whatever Wine still runs for the
// prefix (that client, Wine's server), so that none outlives the run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "stand_in_home.hpp"
#include "support/ready_wine_prefix.hpp"
#include "support/windowed_wine_program.hpp"

namespace ridod::e2e {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The text of a /proc entry of a process, "" when it cannot be read.
std::string proc_text(pid_t pid, const char* entry) {
  return read_file_text(std::filesystem::path("/proc") / std::to_string(pid) / entry);
}

class WineLaunchRun : public StandInHomeRun {
protected:
  void TearDown() override {
    end_wine_processes();
    StandInHomeRun::TearDown();
  }

  void prepare_stand_in_home() override {
    prefix_ = home_.path() / ".wine";
    const auto started = Clock::now();
    // A private copy of the run's ready prefix (its server ended, its
    // registry written), its user folders in this home.
    const std::string failed = testing::copy_ready_wine_prefix(home_.path(), prefix_);
    ASSERT_TRUE(failed.empty()) << failed;
    prefix_seconds_ = seconds_since(started);
    std::cout << "wine: prefix ready in " << prefix_seconds_ << " s" << std::endl;
    ASSERT_TRUE(std::filesystem::exists(prefix_ / "user.reg"));

    // Steam for Windows in the prefix, as its installer leaves it: the
    // user's registry names its folder, the way Steam itself writes it.
    {
      std::ofstream reg(prefix_ / "user.reg", std::ios::binary | std::ios::app);
      reg << "\n[Software\\\\Valve\\\\Steam] 1734480000\n"
          << "\"SteamPath\"=\"c:/program files (x86)/steam\"\n"
          << "\n[Software\\\\GrindingGearGames\\\\Path of Exile] 1734480000\n"
          << "\"InstallLocation\"=\"C:\\\\Games\\\\Path of Exile\"\n";
    }
    // Path of Exile's own client, named by its registry value: the library
    // launches it by its program.
    poe_folder_ = prefix_ / "drive_c" / "Games" / "Path of Exile";
    write_home_text(poe_folder_ / "Content.ggpk", "x");
    std::filesystem::copy_file(WINE_STUB_GAME, poe_folder_ / "PathOfExile.exe");
    poe_folder_ = std::filesystem::canonical(poe_folder_);
    const auto steam = prefix_ / "drive_c" / "Program Files (x86)" / "Steam";
    const auto apps = steam / "steamapps";
    write_home_text(apps / "libraryfolders.vdf",
                    "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\n\t}\n}\n");
    const std::string app_id = testing::page_game_steam_app_id("gta6");
    write_home_text(apps / ("appmanifest_" + app_id + ".acf"),
                    "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app_id + "\"\n\t\"installdir\"\t\t\"Page Game\"\n}\n");
    game_folder_ = apps / "common" / "Page Game";
    std::filesystem::create_directories(game_folder_);
    game_exe_ = game_folder_ / page_game_executable();
    std::filesystem::copy_file(WINE_STUB_GAME, game_exe_);
    game_folder_ = std::filesystem::canonical(game_folder_);
    game_exe_ = game_folder_ / page_game_executable();
  }

  // The processes of this run's prefix that run Wine's own programs (its
  // loader, preloader and server), by process id.
  std::vector<pid_t> wine_processes() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      std::error_code link_error;
      const auto image = std::filesystem::read_symlink(it->path() / "exe", link_error);
      if (link_error || !image.string().starts_with("/usr/lib/wine/")) continue;
      std::string environment = proc_text(pid, "environ");
      if (environment.find(std::string("WINEPREFIX=") + prefix_.string() + '\0') == std::string::npos) continue;
      pids.push_back(pid);
    }
    return pids;
  }

  // The prefix's Wine processes other than its server: the game's loader
  // and the programs Wine starts beside it, all of which end by themselves
  // once the game has ended. The server may stay a while for the next
  // program, so it is not counted.
  std::vector<pid_t> game_wine_processes() const {
    std::vector<pid_t> pids;
    for (const pid_t pid : wine_processes()) {
      std::error_code ec;
      const auto image = std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(pid) / "exe", ec);
      if (ec) continue;  // ended since
      if (image.filename().string().starts_with("wineserver")) continue;
      pids.push_back(pid);
    }
    return pids;
  }

  // Each process by id, program and command line, for a failure's message.
  std::string describe(const std::vector<pid_t>& pids) const {
    std::string out;
    for (const pid_t pid : pids) {
      std::error_code ec;
      const auto image = std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(pid) / "exe", ec);
      std::string command = proc_text(pid, "cmdline");
      std::replace(command.begin(), command.end(), '\0', ' ');
      // Wine pads its programs' command lines with empty arguments.
      while (!command.empty() && command.back() == ' ') command.pop_back();
      out += std::to_string(pid) + " " + (ec ? std::string("(ended)") : image.string()) + ": " + command + "\n";
    }
    return out;
  }

  void end_wine_processes() {
    if (prefix_.empty()) return;
    for (int round = 0; round < 20; ++round) {
      const auto pids = wine_processes();
      if (pids.empty()) return;
      for (const pid_t pid : pids) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
  }

  std::filesystem::path prefix_;
  std::filesystem::path poe_folder_;
  double prefix_seconds_ = 0;
};

TEST_F(WineLaunchRun, AWindowsGameStartsThroughWineRunsAndItsStopClosesTheWindow) {
  ASSERT_TRUE(wait_until(
      [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
      30s));
  const std::string opened = open_gta6_page();
  ASSERT_EQ(opened, "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  // Discovery found the game inside the prefix.
  EXPECT_EQ(wait_frame_text("game-state", "ok ready"), "ok ready running 0") << program_log();

  // Launch from the page: Wine starts the PE game in its folder.
  const auto launch_clicked = Clock::now();
  EXPECT_EQ(click_in_frame("launch"), "clicked");
  const auto started = game_folder_ / (page_game_executable() + ".started");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, 60s))
      << frame_text("launch-result") << "\n" << program_log();
  const double to_started = seconds_since(launch_clicked);
  EXPECT_TRUE(wait_until([&] { return read_file_text(started).find("\nargs=") != std::string::npos; }, 5s));
  EXPECT_EQ(read_file_text(started), "cwd=C:\\Program Files (x86)\\Steam\\steamapps\\common\\Page Game\nargs=\n");
  EXPECT_TRUE(wait_until([&] { return !window_info("Wine stub game").empty(); }, 30s))
      << "the game has no window; the windows:\n" << window_list();
  EXPECT_TRUE(wait_frame_text("launch-result", "ok").starts_with("ok")) << frame_text("launch-result");
  // The page shows it running: known by its Windows program, through
  // Wine's loader and server.
  EXPECT_EQ(wait_frame_text("game-state", "ok ready running 1", 60s), "ok ready running 1") << program_log();
  const double to_running = seconds_since(launch_clicked);
  std::cout << "wine: launch to the game's own start " << to_started << " s, to running on the page " << to_running
            << " s" << std::endl;
  ASSERT_EQ(stub_games().size(), 1u) << "the game is known by its Windows program";
  // Its Wine processes are seen while it runs, so that their end after the
  // close below is an end and not a search that finds nothing.
  EXPECT_FALSE(game_wine_processes().empty()) << "no Wine process of the prefix runs the game";
  // The launch's operation has settled (a stop before that is refused as
  // busy).
  const std::string launched =
      wait_frame_holding("last-operation", {R"("kind":"launch")", R"("state":"succeeded")"}, 60s);
  EXPECT_NE(launched.find(R"("state":"succeeded")"), std::string::npos) << launched;
  (void)leave_block_frame();
  keep("e2e-wine-launch-running.png");

  // Stop from the page: the player agrees, the window gets its close
  // request and the game ends.
  ASSERT_TRUE(enter_block_frame());
  EXPECT_EQ(click_in_frame("stop"), "clicked");
  const auto asked = accept_dialog();
  ASSERT_TRUE(asked.has_value()) << "no close prompt: " << frame_text("stop-result") << "\n" << program_log();
  const auto closed = game_folder_ / (page_game_executable() + ".closed");
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(closed); }, 30s))
      << "the window got no close request\n" << program_log();
  EXPECT_TRUE(wait_until([&] { return stub_games().empty(); }, 30s)) << "the game did not end";
  ASSERT_TRUE(enter_block_frame());
  EXPECT_TRUE(wait_frame_text("stop-result", "ok").starts_with("ok")) << frame_text("stop-result");
  EXPECT_EQ(wait_frame_text("game-state", "ok ready running 0"), "ok ready running 0");
  (void)leave_block_frame();
  // The close alone ends the game's Wine processes: none has been killed
  // yet, so one still running here is a game that did not quit.
  std::vector<pid_t> lingering;
  const bool ended_by_themselves = wait_until(
      [&] {
        lingering = game_wine_processes();
        return lingering.empty();
      },
      30s);
  EXPECT_TRUE(ended_by_themselves) << "Wine processes still running after the close:\n" << describe(lingering);

  // The library's own launch: Path of Exile, found through the prefix's
  // registry, starts through Wine by its program in its folder, while
  // another windowed Windows program (a tool the player left open) runs in
  // the prefix.
  testing::WindowedWineProgram other_program(home_.path(), prefix_, display_);
  ASSERT_TRUE(other_program.failure().empty()) << other_program.failure();
  const json::Value poe = ok_value(invoke("find_game_installs", R"({"gameKey":"poe1"})"));
  ASSERT_TRUE(poe.is_array()) << json::to_text(poe);
  ASSERT_EQ(poe.as_array().size(), 1u) << json::to_text(poe);
  EXPECT_EQ(string_member(poe.as_array()[0], "path"), poe_folder_.string()) << json::to_text(poe);
  const std::string poe_args = R"({"gameKey":"poe1","installPath":)" + json::to_text(json::Value(poe_folder_.string())) + "}";
  EXPECT_EQ(invoke("launch_game", poe_args), json::Value(json::Array{json::Value("ok"), json::Value()}));
  const auto poe_started = poe_folder_ / "PathOfExile.exe.started";
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(poe_started); }, 60s)) << program_log();
  EXPECT_TRUE(wait_until([&] { return read_file_text(poe_started).find("\nargs=") != std::string::npos; }, 5s));
  EXPECT_EQ(read_file_text(poe_started), "cwd=C:\\Games\\Path of Exile\nargs=\n");
  EXPECT_TRUE(wait_until(
      [&] { return invoke("game_running", poe_args) == json::Value(json::Array{json::Value("ok"), json::Value(true)}); },
      30s));
  EXPECT_TRUE(other_program.is_running()) << "the other program ended during the launch";

  // No Wine process of the prefix outlives the run, its server included:
  // the client started above and what Wine leaves are ended here.
  end_wine_processes();
  EXPECT_TRUE(wine_processes().empty());
}

}  // namespace
}  // namespace ridod::e2e
