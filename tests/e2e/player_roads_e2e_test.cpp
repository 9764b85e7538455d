// The roads on which the page reads what the program answers, each taken
// in the real window against the maker services' stand-in, so that the
// page's reading and the program's writing meet as a player meets them:
//
// - GTA6's built-in page (the stand-in offers no block page for it): the
//   folder search the page starts by itself finds the game in the player's
//   downloads and takes that folder; then, where Wine is at hand, the
//   launch card starts the game through the launch tool (installed in the
//   home's prefix as its installer leaves it) and the card reads the start
//   as started, never as failed;
// - Throne and Liberty found only as a lead (its VK Play install record,
//   whose folder is gone): its page offers the launch, and the launch
//   reaches the store's address;
// - Lost Ark with a tool whose game mod needs the game's runtime, the game
//   running: the runtime waits for the game to close, and the small notice
//   window saying so shows, naming the tool.
//
// Every home holds the accepted agreement and a Wine prefix (a copy of the
// run's ready one where Wine is at hand, else the bare folders and
// registry file the program reads).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <utility>

#include "consent_files.hpp"
#include "core/crypto/sha256.hpp"
#include "platform/process.hpp"
#include "stand_in_home.hpp"
#include "support/maker_services/documents.hpp"
#include "support/ready_wine_prefix.hpp"
#include "wine_prefix.hpp"

namespace ridod::e2e {
namespace {

namespace stdfs = std::filesystem;

// A registry text as Wine writes it in the prefix's files: backslashes and
// quotes escaped.
std::string registry_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

class PlayerRoadRun : public StandInHomeRun {
protected:
  std::map<std::string, std::string> program_environment() override {
    auto env = StandInHomeRun::program_environment();
    for (auto& [name, value] : quiet_wine_environment()) env.insert_or_assign(name, std::move(value));
    return env;
  }

  // The road's own home after the agreement and the prefix; the homes of
  // the games come from each road, not from the shared Steam library.
  virtual void plant_road() {}
  void prepare_stand_in_home() final {
    write_accepted_consent(local());
#ifdef WINE_STUB_TOOL_INSTALLER
    const std::string failed = testing::copy_ready_wine_prefix(home_.path(), prefix());
    ASSERT_TRUE(failed.empty()) << failed;
#else
    stdfs::create_directories(prefix() / "drive_c");
    stdfs::create_directories(prefix() / "dosdevices");
    stdfs::create_directory_symlink("../drive_c", prefix() / "dosdevices" / "c:");
    write_home_text(prefix() / "user.reg", "WINE REGISTRY Version 2\n\n");
#endif
    plant_road();
  }

  void TearDown() override {
    StandInHomeRun::TearDown();
    // A tool the program started through Wine outlives it.
    end_wine_processes_in(prefix());
  }

  stdfs::path prefix() const { return home_.path() / ".wine"; }
  // A folder of the prefix's drive C: by its path there ("Tools\\X").
  stdfs::path drive_c(std::string_view windows_path) const {
    std::string relative(windows_path.substr(windows_path.starts_with("C:\\") ? 3 : 0));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return prefix() / "drive_c" / relative;
  }

  // An uninstall entry of the user's, as an installer leaves it in the
  // prefix's registry.
  void add_uninstall_entry(std::string_view key,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string section = "\n[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\" +
                          registry_text(key) + "] 1\n";
    for (const auto& [name, value] : values) section += "\"" + std::string(name) + "\"=\"" + registry_text(value) + "\"\n";
    std::ofstream(prefix() / "user.reg", std::ios::binary | std::ios::app) << section;
  }

  // Publishes the tools catalogue the stand-in's control word gives,
  // before the program's first read of it.
  void publish_tools(const std::string& query) {
    ASSERT_TRUE(post_stand_in_control("/__maker/tools-catalogue?" + query)) << query;
  }

  // The desktop's handler of `scheme` addresses: it appends each address
  // it is given to the returned file.
  stdfs::path record_addresses_of(const std::string& scheme) {
    const auto recorded = home_.path() / (scheme + "-opened.txt");
    const auto recorder = home_.path() / ("record-" + scheme + ".sh");
    write_home_text(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + recorded.string() + "'\n");
    stdfs::permissions(recorder, stdfs::perms::owner_all);
    const std::string entry = "ridod-e2e-" + scheme + ".desktop";
    write_home_text(home_.path() / ".local/share/applications" / entry,
                    "[Desktop Entry]\nType=Application\nName=Recording " + scheme + "\nExec=" + recorder.string() +
                        " %u\nMimeType=x-scheme-handler/" + scheme + ";\nNoDisplay=true\n");
    const std::string defaults = "[Default Applications]\nx-scheme-handler/" + scheme + "=" + entry + "\n";
    write_home_text(home_.path() / ".config/mimeapps.list", defaults);
    write_home_text(home_.path() / ".local/share/applications/mimeapps.list", defaults);
    return recorded;
  }

  // Opens a built-in game page from the home page: the game's card, else
  // its first entry among the other games.
  std::string open_built_in_page(const std::string& game) {
    return wait_for("if (document.querySelector('[data-page=game][data-game=" + game + "]')) return 'yes';"
                    "const b = document.querySelector('.game-card[data-game=" + game + "] .game-card__open') ||"
                    " document.querySelector('.other-game[data-game=" + game + "] button');"
                    "if (b) { b.click(); return 'opening'; }"
                    "const home = [...document.querySelectorAll('button.nav-item')][0];"
                    "if (home) home.click(); return 'no " + game + " entry';",
                    90s);
  }
};

// ---- GTA6's built-in page: the folder search and the launch tool

class Gta6PageRun : public PlayerRoadRun {
protected:
  std::vector<std::string> stand_in_arguments() override {
    std::vector<std::string> args{"--tools-catalogue", "--no-block-page", "gta6"};
#ifdef WINE_STUB_TOOL_INSTALLER
    args.insert(args.end(), {"--tool-installer", WINE_STUB_TOOL_INSTALLER});
#endif
    return args;
  }

  void plant_road() override {
    // Below the player's downloads, deeper than the walk of the drives
    // reaches: only the search of the player's own folders finds it.
    write_home_text(game_folder() / "game_scarlett_master.exe", "MZ");
    write_home_text(game_folder() / "shaders.rpf", "RPF");
#ifdef WINE_STUB_TOOL_INSTALLER
    // The launch tool as its installer leaves it: its own copy under the
    // tool's program name, and its uninstall entry.
    const auto tool = drive_c(testing::page_installer_folder);
    stdfs::create_directories(tool);
    stdfs::copy_file(WINE_STUB_TOOL_INSTALLER, tool / std::string(testing::page_installer_exe));
    add_uninstall_entry(testing::page_installer_uninstall_key,
                        {{"DisplayName", testing::page_installer_uninstall_key},
                         {"DisplayVersion", testing::page_installer_version},
                         {"InstallLocation", testing::page_installer_folder}});
    publish_tools("tools=with-page-installer");
#endif
  }

  stdfs::path game_folder() const { return home_.path() / "Downloads" / "Games" / "GTA6"; }

  std::string launch_card(const std::string& field) {
    return run_text("const c = document.querySelector('.tool-launch'); return c ? String(c.dataset." + field +
                    ") : 'no card';");
  }
};

TEST_F(Gta6PageRun, TheFolderSearchTakesTheFolderItFindsAndTheLaunchToolStartsTheGame) {
  // The launch asks for a signed-in player.
  sign_in_through_dialog();
  ASSERT_EQ(open_built_in_page("gta6"), "yes") << program_log();

  // The page's own search, started as the page opens, ends with the folder
  // taken. A folder of another run's home the walk of the drives meets is
  // offered too: it is passed over. Another run's GTA6 counts as the
  // player's game while it runs, and a search then looks only where that
  // game runs: the player's "find again" once it is gone, which offers
  // every folder it finds.
  const std::string folder = game_folder().string();
  ASSERT_EQ(wait_for("const path = " + json::to_text(json::Value(folder)) + ";"
                     "const asked = document.querySelector('.dialog .target-card__path');"
                     "if (asked) {"
                     "  const label = asked.textContent === path ? '用这个文件夹' : '下一个';"
                     "  [...document.querySelectorAll('.dialog button')].find(b => b.textContent === label).click();"
                     "  return 'answered ' + asked.textContent; }"
                     "const bar = document.querySelector('.folder-search');"
                     "const card = document.querySelector('.tool-launch__folder');"
                     "const state = 'search ' + (bar ? bar.dataset.search : 'none') + ', ' +"
                     " (card ? card.textContent : 'no card');"
                     "if (bar && ['missing', 'incomplete', 'failed'].includes(bar.dataset.search)) {"
                     "  const again = [...bar.querySelectorAll('button')].find(b => b.textContent === '重新查找游戏文件夹');"
                     "  if (again && !again.disabled) again.click();"
                     "  return state; }"
                     "return bar && bar.dataset.search === 'idle' && card && card.textContent.includes(path) ?"
                     " 'yes' : state;",
                     120s),
            "yes")
      << program_log();
  EXPECT_EQ(launch_card("folder"), "set");
  keep("e2e-gta6-folder-found.png");

#ifndef WINE_STUB_TOOL_INSTALLER
  GTEST_SKIP() << "no Wine or mingw-w64 here: the launch tool is a Windows program";
#else
  ASSERT_EQ(wait_for("const b = document.querySelector('.tool-launch__row button');"
                     "if (!b) return 'no launch button';"
                     "if (b.disabled || b.textContent !== '启动游戏') return 'button ' + b.textContent +"
                     " (b.disabled ? ' (disabled)' : '');"
                     "b.click(); return 'yes';"),
            "yes")
      << program_log();
  // The tool is asked to play the game in the folder found. While another
  // run's GTA6 runs the program refuses the start before any tool runs:
  // the card's retry, as the player's, once it is gone.
  const auto running = drive_c(testing::page_installer_folder) / "running.txt";
  ASSERT_TRUE(wait_until(
      [&] {
        if (stdfs::exists(running)) return true;
        if (launch_card("stage") == "failed") {
          (void)run_text("const b = [...document.querySelectorAll('.tool-launch button')]"
                         ".find(e => e.textContent === '再试一次'); if (b && !b.disabled) b.click(); return 'retried';");
        }
        return false;
      },
      120s))
      << launch_card("stage") << "\n" << program_log();
  const std::string arguments = read_file_text(running);
  EXPECT_NE(arguments.find(" --ridod-action=play"), std::string::npos) << arguments;
  const auto game_dir = arguments.find(" --ridod-game-dir=");
  EXPECT_NE(game_dir, std::string::npos) << arguments;
  EXPECT_NE(arguments.find(R"(\Downloads\Games\GTA6)", game_dir), std::string::npos) << arguments;
  // The program answers once the tool has stayed up for its watch; the card
  // then holds the start as done, and the tool as running.
  const auto last_launch = roaming() / "feedback" / "last-launch.json";
  ASSERT_TRUE(wait_until([&] { return read_file_text(last_launch).find(R"("kind":"running")") != std::string::npos; },
                         60s))
      << read_file_text(last_launch) << "\n" << program_log();
  EXPECT_FALSE(wait_until([&] { return launch_card("stage") == "failed"; }, 3s))
      << run_text("return document.querySelector('.tool-launch').innerText;");
  EXPECT_EQ(launch_card("stage"), "idle");
  EXPECT_EQ(wait_for("return document.querySelector('.tool-launch li.tool-card[data-tool=\"" +
                     std::string(testing::page_installer_tool_id) + "\"] .tool-card__running') ? 'yes' : 'not running';"),
            "yes");
  keep("e2e-gta6-launched-through-tool.png");
#endif
}

// ---- A game found only as a lead

class LeadRun : public PlayerRoadRun {
protected:
  void plant_road() override {
    // Throne and Liberty's VK Play install record, its folder no longer there.
    add_uninstall_entry("GCGAME_0.3000012", {{"DisplayName", "Throne and Liberty"},
                                             {"InstallLocation", "C:\\Games\\VK Play\\Throne and Liberty"}});
    opened_ = record_addresses_of("vkplay");
  }

  stdfs::path opened_;
};

TEST_F(LeadRun, AGameFoundOnlyAsALeadIsLaunchedFromItsPage) {
  ASSERT_EQ(open_built_in_page("throneAndLiberty"), "yes") << program_log();
  ASSERT_EQ(wait_for("const b = document.querySelector('.game-hero__launch button');"
                     "if (!b) return 'no launch: ' + document.querySelector('.game-page').innerText.slice(0, 400);"
                     "if (b.disabled) return 'disabled'; b.click(); return 'yes';"),
            "yes")
      << program_log();
  EXPECT_TRUE(wait_until([&] { return read_file_text(opened_) == "vkplay://play/0.3000012\n"; }, 30s))
      << read_file_text(opened_) << "\n" << program_log();
}

// ---- The runtime notice of a game-mod tool

class GameModToolRun : public PlayerRoadRun {
protected:
  std::vector<std::string> stand_in_arguments() override { return {"--tools-catalogue"}; }

  void plant_road() override {
    const auto apps = home_.path() / ".local" / "share" / "Steam" / "steamapps";
    write_home_text(apps / "libraryfolders.vdf", "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" +
                                                     apps.parent_path().string() + "\"\n\t}\n}\n");
    write_home_text(apps / "appmanifest_1599340.acf",
                    "\"AppState\"\n{\n\t\"appid\"\t\t\"1599340\"\n\t\"installdir\"\t\t\"LOST ARK\"\n\t\"buildid\"\t\t\"" +
                        std::string(testing::game_mod_build_id) + "\"\n}\n");
    const auto root = apps / "common" / "LOST ARK";
    write_home_text(root / "EFGame" / "Config" / "UserOption.xml", "<UserOption><RegionID>EA</RegionID></UserOption>");
    const auto base = root / std::string(testing::game_mod_runtime_base);
    stdfs::create_directories(base);
    stdfs::copy_file(LAUNCH_STUB_GAME, base / "LOSTARK.exe");
    stdfs::permissions(base / "LOSTARK.exe", stdfs::perms::owner_all);
    // The tool with its game mod, in the prefix.
    const auto tool = drive_c("C:\\Tools\\TrellanMap");
    write_home_text(tool / "trellan-map.exe", "MZ stand-in tool");
    write_home_text(tool / "Mod" / "Scripts" / "main.lua", "print('trellan')\n");
    add_uninstall_entry(testing::game_mod_tool_uninstall_key,
                        {{"InstallLocation", "C:\\Tools\\TrellanMap"}, {"DisplayVersion", "1.0.0"}});
    publish_tools("tools=with-game-mod&exeSha256=" + crypto::sha256_hex(read_file_text(base / "LOSTARK.exe")));
    // The game already runs when the program starts.
    auto started = platform::start_child({base / "LOSTARK.exe", {"sleep"}, base, {}});
    ASSERT_TRUE(started.has_value());
    game_.emplace(std::move(*started));
  }

  void TearDown() override {
    if (game_) (void)game_->terminate();
    PlayerRoadRun::TearDown();
  }

  std::optional<platform::ProcessHandle> game_;
};

TEST_F(GameModToolRun, WhileTheGameKeepsTheRuntimeWaitingItsNoticeShows) {
  ASSERT_EQ(open_lost_ark_page(), "yes") << program_log();
  EXPECT_EQ(wait_for("const r = document.querySelector('[data-page=game][data-game=lostark] .runtime-status');"
                     "return r && r.dataset.runtime === 'waiting' ? 'yes' : 'record ' + (r ? r.dataset.runtime : 'none');",
                     60s),
            "yes")
      << program_log();
  // The notice window: its page read the notice and the window is shown.
  ASSERT_TRUE(wait_window_shown("Ridod", 60s)) << program_log();
  // It names the tool whose files wait for the game to close, and says
  // they go in once the game has exited.
  const auto main_window = session_->get("window");
  ASSERT_TRUE(main_window && main_window->is_string());
  std::string notice;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto handles = session_->get("window/handles");
        if (!handles || !handles->is_array()) return false;
        for (const auto& handle : handles->as_array()) {
          if (!handle.is_string() || handle == *main_window) continue;
          if (!session_->post("window", json::Value(json::Object{{"handle", handle}}))) continue;
          notice = run_text("const t = document.querySelector('.runtime-notice__title');"
                            "const b = document.querySelector('.runtime-notice__body');"
                            "return t && b ? t.textContent + '|' + b.textContent : 'no notice';");
          (void)session_->post("window", json::Value(json::Object{{"handle", *main_window}}));
          if (notice != "no notice") return true;
        }
        return false;
      },
      30s))
      << "the session holds no notice window";
  EXPECT_EQ(notice, std::string(testing::game_mod_tool_name) + "这次没装好|游戏开着时放不进去，退出游戏后会自动装好。")
      << program_log();
}

}  // namespace
}  // namespace ridod::e2e
