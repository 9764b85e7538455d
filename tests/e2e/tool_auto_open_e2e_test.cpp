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
//
// The same page's cards where a tool cannot go further: a listed tool with
// no package says it cannot be installed now, and promises no opening once
// installed; the installed tool, whose uninstall entry names no uninstall
// command, cannot be taken out, and its card's notice says so with the way
// to support, the failed step's own line only in the notice's details; the
// card's menu that holds the removal opens inside the card. The details'
// control and their 复制 are pressed as the player's mouse presses them:
// one press of 复制 puts the details on the clipboard, and the control
// pressed again closes them.
#include <gtest/gtest.h>

#include <signal.h>

#include "consent_files.hpp"
#include "core/crypto/sha256.hpp"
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

  // The program started again with the catalogue the stand-in publishes
  // for `query` (the page's tool list is the one the front end loaded at
  // its start), listing `tool_id`, and Lost Ark's page shown.
  void show_lost_ark_page_with(const std::string& query, std::string_view tool_id) {
    ASSERT_TRUE(wait_until(
        [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
        30s));
    ASSERT_TRUE(post_stand_in_control("/__maker/tools-catalogue?" + query));
    const json::Value refreshed = invoke("ext_tools_manifest", R"({"refresh":true})");
    ASSERT_NE(json::to_text(refreshed).find("\"id\":\"" + std::string(tool_id) + "\""), std::string::npos)
        << json::to_text(refreshed) << "\n" << program_log();
    ASSERT_EQ(ask_quit(), "asked");
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(wait_until(
        [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
        30s));
    ASSERT_EQ(open_lost_ark_page(), "yes") << program_log();
  }

  // A script's text over the card of `tool_id`, given as `card` ("no card"
  // while there is none).
  std::string on_card(std::string_view tool_id, const std::string& script) {
    return run_text("const card = document.querySelector('li.tool-card[data-tool=\"" + std::string(tool_id) +
                    "\"]'); if (!card) return 'no card'; " + script);
  }

  // Presses the first element `css` finds as the player's mouse does: the
  // driver moves the pointer onto it, presses and lets go, so the page gets
  // the down, the up and the click of a real press, as the player's own
  // gesture. "pressed", or what the driver answered.
  std::string press_element(const std::string& css) {
    const auto ref = find_element(css);
    if (!ref) return "no element " + css;
    std::string id;
    for (const auto& [key, value] : ref->as_object()) {
      if (value.is_string()) id = value.as_string();
    }
    const auto answer = session_->post("element/" + id + "/click", json::Value(json::Object{}));
    if (!answer) return "no answer";
    if (answer->is_object() && answer->as_object().contains("error")) return json::to_text(*answer);
    return "pressed";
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
  ASSERT_NO_FATAL_FAILURE(show_lost_ark_page_with("tools=with-page-installer&game=lostark", page_installer_tool_id));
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

TEST_F(ToolAutoOpenRun, AToolWithNoPackageSaysItCannotBeInstalledNowAndPromisesNoOpening) {
  // The map tool is listed with Lost Ark's runtime and no package.
  const std::string digest = crypto::sha256_hex(read_file_text(game_program_));
  ASSERT_NO_FATAL_FAILURE(
      show_lost_ark_page_with("tools=with-game-mod&exeSha256=" + digest, testing::game_mod_tool_id));
  const std::string map_tool(testing::game_mod_tool_id);
  ASSERT_TRUE(wait_until([&] { return on_card(map_tool, "return card.innerText;").find("暂时装不了这个工具。") != std::string::npos; },
                         60s))
      << on_card(map_tool, "return card.innerText;") << "\n" << program_log();
  const std::string text = on_card(map_tool, "return card.innerText;");
  EXPECT_EQ(text.find("装好后会自动打开。"), std::string::npos) << text;
  EXPECT_EQ(on_card(map_tool, "const b = [...card.querySelectorAll('button')].find(e => e.textContent === '安装');"
                              "return b ? String(b.disabled) : 'no install button';"),
            "true");
  keep("e2e-tool-card-no-package.png");
}

TEST_F(ToolAutoOpenRun, ARemovalWithNoUninstallCommandPointsToSupportWithItsStepOnlyInTheDetails) {
  ASSERT_NO_FATAL_FAILURE(show_lost_ark_page_with("tools=with-page-installer&game=lostark", page_installer_tool_id));
  const std::string doctor(page_installer_tool_id);
  ASSERT_TRUE(wait_until([&] { return tool_card("install") == "installed"; }, 60s))
      << tool_card("install") << "\n" << program_log();
  ASSERT_EQ(on_card(doctor, "const b = [...card.querySelectorAll('button')].find(e => e.textContent === '更多');"
                            "if (!b) return 'no menu'; b.click(); return 'opened';"),
            "opened");
  // The menu opens inside its card, its removal readable whole, even where
  // its button wrapped to the card's left edge.
  const std::string panel_script =
      "const p = card.querySelector('.tool-card__menu-panel'); if (!p) return 'no panel';"
      "const a = p.getBoundingClientRect(), c = card.getBoundingClientRect();"
      "return a.left >= c.left && a.right <= c.right ? 'inside' : 'outside: ' + a.left + '-' + a.right + ' of ' + c.left + '-' + c.right;";
  ASSERT_TRUE(wait_until([&] { return on_card(doctor, panel_script) != "no panel"; }, 10s));
  EXPECT_EQ(on_card(doctor, panel_script), "inside");
  ASSERT_TRUE(wait_until(
      [&] {
        return on_card(doctor, "const b = [...card.querySelectorAll('.tool-card__menu-panel button')]"
                               ".find(e => e.textContent === '卸载'); if (!b) return 'no removal'; b.click(); return 'pressed';") ==
               "pressed";
      },
      10s));
  // The notice as the player reads it: its own text, apart from the
  // folded details.
  const std::string notice_script =
      "const n = [...card.querySelectorAll('.notice')].find(e => e.textContent.includes('没能卸载干净'));"
      "if (!n) return 'no notice'; const c = n.cloneNode(true);"
      "c.querySelectorAll('.error-details').forEach(d => d.remove()); return c.textContent;";
  ASSERT_TRUE(wait_until([&] { return on_card(doctor, notice_script) != "no notice"; }, 60s))
      << on_card(doctor, "return card.innerText;") << "\n" << program_log();
  const std::string shown = on_card(doctor, notice_script);
  EXPECT_NE(shown.find("特朗医生没能卸载干净。"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("uninstall"), std::string::npos) << shown;
  EXPECT_EQ(on_card(doctor, "const n = [...card.querySelectorAll('.notice')].find(e => e.textContent.includes('没能卸载干净'));"
                            "return [...n.querySelectorAll('button')].some(b => b.textContent === '联系客服') ? 'support' : 'no support';"),
            "support");
  // Its details open from one control, pressed as the player presses it, in
  // a small pop-over kept inside the window, the step's line in it whole.
  const std::string card_css = "li.tool-card[data-tool=\"" + doctor + "\"]";
  const std::string details_control = card_css + " .notice .error-details > button";
  ASSERT_EQ(on_card(doctor, "const b = card.querySelector('.notice .error-details > button');"
                            "return b ? b.textContent : 'no details';"),
            "详细信息");
  ASSERT_EQ(press_element(details_control), "pressed");
  const std::string popover_script =
      "const p = card.querySelector('.error-popover'); if (!p || p.style.visibility === 'hidden') return 'no popover';"
      "const r = p.getBoundingClientRect();"
      "const inside = r.width <= 360 && r.height <= 220 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;"
      "return (inside ? 'inside' : 'outside ' + [r.left, r.top, r.width, r.height].join(',')) + '|' + p.querySelector('pre').textContent;";
  ASSERT_TRUE(wait_until([&] { return on_card(doctor, popover_script) != "no popover"; }, 10s));
  const std::string details = on_card(doctor, popover_script);
  EXPECT_TRUE(details.starts_with("inside|")) << details;
  EXPECT_NE(details.find("uninstall: "), std::string::npos) << details;
  // 复制 pressed once puts the details on the clipboard, and says so.
  const std::string copy_label =
      "const b = card.querySelector('.error-popover button'); return b ? b.textContent : 'no copy button';";
  ASSERT_EQ(on_card(doctor, copy_label), "复制");
  ASSERT_EQ(press_element(card_css + " .error-popover button"), "pressed");
  EXPECT_TRUE(wait_until([&] { return on_card(doctor, copy_label) == "已复制"; }, 10s))
      << on_card(doctor, copy_label) << "\n" << program_log();
  // The control pressed again closes the pop-over.
  const std::string popover_shown = "return card.querySelector('.error-popover') ? 'open' : 'closed';";
  ASSERT_EQ(press_element(details_control), "pressed");
  EXPECT_TRUE(wait_until([&] { return on_card(doctor, popover_shown) == "closed"; }, 10s)) << on_card(doctor, popover_shown);
  // What the clipboard holds, pasted (Control+V) into a field of the page:
  // the details whole, as the pop-over showed them.
  ASSERT_EQ(run_text("const t = document.createElement('textarea'); t.id = 'e2e-paste';"
                     "document.body.appendChild(t); return 'made';"),
            "made");
  // The driver's Control key (U+E009), then v, then its key that lets every
  // modifier go (U+E000).
  ASSERT_TRUE(type_text("#e2e-paste", "\xEE\x80\x89v\xEE\x80\x80"));
  const std::string pasted = "const t = document.getElementById('e2e-paste'); return t ? t.value : 'no field';";
  const std::string shown_details = details.substr(details.find('|') + 1);
  EXPECT_TRUE(wait_until([&] { return run_text(pasted) == shown_details; }, 10s)) << run_text(pasted) << "\n" << shown_details;
  (void)run_text("document.getElementById('e2e-paste').remove(); return 'gone';");
  // Nothing was taken out: the tool is still there and still installed.
  EXPECT_TRUE(stdfs::exists(tool_program()));
  EXPECT_EQ(tool_card("install"), "installed");
  keep("e2e-tool-card-removal-failed.png");
}

}  // namespace
}  // namespace ridod::e2e
