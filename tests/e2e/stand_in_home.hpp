// The fixture of the end-to-end runs against the maker services' stand-in
// in a home that holds a game: the stand-in program (its own state folder
// in the home, its key the build's block list key), the program's
// environment from the stand-in's services.env, and a Steam library whose
// entry for GTA6's page game holds the X11 stub game under the program
// name the page's game description launches (started without arguments,
// it opens a window: "<name>.mode" says so). Lost Ark is in the same
// library, so the home page has a found game whose art the stand-in
// serves.
//
// Helpers drive the real front end: open a game's page, enter the block
// page's frame, read and click its elements, and accept the dialogs the
// main window shows for the page.
#pragma once

#include <signal.h>

#include <fstream>
#include <sstream>

#include "platform/process_list.hpp"
#include "stand_in_run.hpp"
#include "screenshot.hpp"
#include "support/maker_services/documents.hpp"
#include "support/temp_dir.hpp"

namespace ridod::e2e {

inline void write_home_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class StandInHomeRun : public StandInRun {
protected:
  void TearDown() override {
    end_stub_games();
    StandInRun::TearDown();
  }

  void prepare_stand_in_home() override {
    const auto steam = home_.path() / ".local" / "share" / "Steam";
    const auto apps = steam / "steamapps";
    write_home_text(apps / "libraryfolders.vdf",
                    "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n}\n");
    const auto manifest = [&](const std::string& app_id, const std::string& folder) {
      write_home_text(apps / ("appmanifest_" + app_id + ".acf"), "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app_id +
                                                                      "\"\n\t\"installdir\"\t\t\"" + folder + "\"\n}\n");
    };
    manifest("1599340", "LOST ARK");
    write_home_text(apps / "common" / "LOST ARK" / "EFGame" / "Config" / "UserOption.xml",
                    "<UserOption><RegionID>EA</RegionID></UserOption>");
    manifest(testing::page_game_steam_app_id("gta6"), "Page Game");
    game_folder_ = apps / "common" / "Page Game";
    std::filesystem::create_directories(game_folder_);
    game_exe_ = game_folder_ / page_game_executable();
    std::filesystem::copy_file(LAUNCH_STUB_GAME, game_exe_);
    std::filesystem::permissions(game_exe_, std::filesystem::perms::owner_all);
    write_home_text(game_folder_ / (page_game_executable() + ".mode"), "window\n");
    game_folder_ = std::filesystem::canonical(game_folder_);
    game_exe_ = game_folder_ / page_game_executable();
  }

  // The stub games this home started, by their program's path.
  std::vector<pid_t> stub_games() const {
    std::vector<pid_t> pids;
    auto processes = platform::snapshot_running_processes();
    if (!processes) return pids;
    for (const auto& p : *processes) {
      if (p.image && *p.image == game_exe_) pids.push_back(static_cast<pid_t>(p.pid));
    }
    return pids;
  }

  void end_stub_games() {
    for (const pid_t pid : stub_games()) ::kill(pid, SIGKILL);
  }

  // Runs `probe` (a script answering "yes" or what it saw) until it says
  // "yes" or the limit passes; the last answer.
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

  // Opens Lost Ark's page from its card on the home page.
  std::string open_lost_ark_page() {
    return wait_for("if (document.querySelector('[data-page=game][data-game=lostark]')) return 'yes';"
                    "const open = document.querySelector('.game-card[data-game=lostark] .game-card__open');"
                    "if (open) { open.click(); return 'opening'; }"
                    "const home = [...document.querySelectorAll('button.nav-item')][0];"
                    "if (home) home.click(); return 'no lostark card';",
                    90s);
  }

  std::string run_text(const std::string& script) {
    auto answer = session_->run(script);
    return answer && answer->is_string() ? answer->as_string() : json::to_text(answer.value_or(json::Value()));
  }

  void keep(const std::string& name) {
    keep_screenshot(*session_, std::filesystem::path(RIDOD_ARTEFACT_DIR) / name);
  }

  // Asks the program to quit as the page's quit does, once the script has
  // answered: a quit asked from within the script can end the program
  // before the driver has the answer, which the driver then reports as an
  // "unknown error" of the script. On a loaded machine the quit can still
  // win that race; an answer lost so is taken as asked once the program
  // has ended.
  std::string ask_quit() {
    const int program = program_pid();
    const std::string answer =
        run_text("setTimeout(() => window.__RIDOD_IPC__.invoke('quit_app'), 0); return 'asked';");
    if (answer == "asked" || program <= 0) return answer;
    if (wait_until([&] { return !process_alive(program); }, std::chrono::seconds(120))) return "asked";
    return answer;
  }

  // Opens GTA6's page from the home page's list of the other games.
  std::string open_gta6_page() {
    const std::string opened = wait_for(
        "const b = document.querySelector('.other-game[data-game=gta6] button');"
        "if (!b) return 'no gta6 entry'; b.click(); return 'yes';");
    if (opened != "yes") return opened;
    return wait_for("const host = document.querySelector('.game-region-block');"
                    "return host && host.dataset.blockState === 'attached' && host.querySelector('iframe') ? 'yes' :"
                    " 'block ' + (host ? host.dataset.blockState : 'none');",
                    60s);
  }

  // VevidovORO's page shown from the home page, its frame entered and its
  // game ready.
  void open_pbz_page() {
    ASSERT_TRUE(wait_until(
        [&] { return run_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;") == "complete object"; },
        30s));
    ASSERT_EQ(wait_for("const b = document.querySelector('.other-game[data-game=pbz] button') ||"
                       " document.querySelector('.game-card[data-game=pbz] .game-card__open');"
                       "if (!b) return 'no pbz entry'; b.click(); return 'yes';"),
              "yes")
        << program_log();
    ASSERT_EQ(wait_for("const host = document.querySelector('.game-region-block');"
                       "return host && host.dataset.blockState === 'attached' && host.querySelector('iframe') ? 'yes' :"
                       " 'block ' + (host ? host.dataset.blockState : 'none');",
                       60s),
              "yes")
        << program_log();
    ASSERT_TRUE(enter_block_frame());
    ASSERT_TRUE(wait_frame_text("game-state", "ok ready").starts_with("ok ready")) << program_log();
  }

  // The live pending-backup records of the local data folder (not the
  // markers set aside beside them).
  std::size_t live_records() const {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(local() / "local-saves" / "pending-backups", error), end;
         !error && it != end; it.increment(error)) {
      const auto name = it->path().filename().string();
      if (name.ends_with(".json") && !name.starts_with("unprotected-") && !name.starts_with("resolved-") &&
          !name.starts_with("corrupt-"))
        ++count;
    }
    return count;
  }

  // Inside the frame: the text of the element, and a click on a button.
  std::string frame_text(const std::string& id) {
    return run_text("const e = document.getElementById(" + json::to_text(json::Value(id)) +
                    "); return e ? e.textContent : 'no element';");
  }
  std::string wait_frame_text(const std::string& id, const std::string& prefix, std::chrono::milliseconds limit = 30s) {
    std::string last;
    wait_until(
        [&] {
          last = frame_text(id);
          return last.starts_with(prefix);
        },
        limit);
    return last;
  }
  // Clears the element that shows the answer, then clicks: the answer read
  // next is this click's, never an earlier one.
  // Inside the frame: waits until the element's text holds every piece.
  std::string wait_frame_holding(const std::string& id, std::initializer_list<std::string_view> pieces,
                                 std::chrono::milliseconds limit = 30s) {
    std::string last;
    wait_until(
        [&] {
          last = frame_text(id);
          for (const auto piece : pieces) {
            if (last.find(piece) == std::string::npos) return false;
          }
          return true;
        },
        limit);
    return last;
  }
  std::string click_for(const std::string& id, const std::string& result) {
    (void)run_text("const e = document.getElementById(" + json::to_text(json::Value(result)) +
                   "); if (e) e.textContent = ''; return 'cleared';");
    return click_in_frame(id);
  }
  std::string click_in_frame(const std::string& id) {
    return run_text("const e = document.getElementById(" + json::to_text(json::Value(id)) +
                    "); if (!e) return 'no button'; e.click(); return 'clicked';");
  }

  // Answers the close question of a running game once the main window
  // shows it, the program's own dialog over the page, with its close button;
  // its title and text. The session is then at the top of the window.
  std::optional<std::string> accept_dialog(std::chrono::milliseconds limit = 15s) {
    (void)session_->post("frame", json::Value(json::Object{{"id", json::Value()}}));
    std::optional<std::string> text;
    wait_until(
        [&] {
          auto shown = session_->run(
              "const d = document.querySelector('.game-close-prompt');"
              "if (!d) return null;"
              "const close = [...d.querySelectorAll('button')].find(b => b.textContent === '关闭游戏' ||"
              "  b.textContent === '强制关闭');"
              "if (!close) return null;"
              "const said = d.querySelector('h2').textContent + '\\n' + d.querySelector('.dialog__description').textContent;"
              "close.click();"
              "return said;");
          if (shown && shown->is_string()) text = shown->as_string();
          return text.has_value();
        },
        limit);
    return text;
  }

  // The main window's form fields and buttons, and the sign-in with the
  // stand-in's account.
  std::optional<json::Value> find_element(const std::string& css) {
    auto found = session_->post("element", json::Value(json::Object{{"using", "css selector"}, {"value", css}}));
    if (!found || !found->is_object() || found->as_object().contains("error")) return std::nullopt;
    return found;
  }
  bool type_text(const std::string& css, const std::string& text) {
    auto ref = find_element(css);
    if (!ref) return false;
    std::string id;
    for (const auto& [key, value] : ref->as_object()) {
      if (value.is_string()) id = value.as_string();
    }
    return session_->post("element/" + id + "/value", json::Value(json::Object{{"text", text}})).has_value();
  }
  // Clicks the button once it shows; "yes" or what was missing.
  std::string press(const std::string& scope, const std::string& label) {
    return wait_for("const b = [...document.querySelectorAll(" + json::to_text(json::Value(scope + " button")) +
                    ")].find(e => e.textContent.includes(" + json::to_text(json::Value(label)) +
                    ")); if (!b) return 'no button " + label + "'; b.click(); return 'yes';");
  }

  // The stand-in's account, through the sign-in dialog of the title bar.
  // Sends the sign-in dialog's form (the consent ticked first; a consent
  // step after the sign-in is agreed to) until the dialog closes and the
  // title bar names the player; a send is repeated only after 5 s without
  // an answer. "yes" once signed in.
  std::string send_sign_in_until_signed_in() {
    return wait_for("const dialog = document.querySelector('.signin-dialog');"
                    "if (!dialog) return document.querySelector('.titlebar').textContent.includes('本地测试玩家') ?"
                    " 'yes' : 'closed, not signed in';"
                    "const tick = dialog.querySelector('[data-testid=consent-tick]');"
                    "if (tick && !tick.checked) { tick.click(); return 'ticked'; }"
                    "const send = dialog.querySelector('form .signin__submit') ||"
                    " [...dialog.querySelectorAll('button')].find(e => e.textContent.trim() === '同意');"
                    "if (!send || send.disabled) return 'sending';"
                    "if (Date.now() - (window.__e2eSentAt || 0) < 5000) return 'sent';"
                    "window.__e2eSentAt = Date.now(); send.click(); return 'sent';",
                    60s);
  }

  void sign_in_through_dialog() {
    ASSERT_EQ(wait_for("return document.querySelector('.titlebar') ? 'yes' : 'no title bar';"), "yes");
    // The title bar's button may show before it answers a click: pressed
    // until the dialog is there.
    ASSERT_EQ(wait_for("if (document.querySelector('.signin-dialog')) return 'yes';"
                       "const b = [...document.querySelectorAll('.titlebar button')]"
                       ".find(e => e.textContent.includes('登录 / 注册'));"
                       "if (!b) return 'no sign-in button'; b.click(); return 'pressed';"),
              "yes");
    ASSERT_EQ(press(".signin-dialog .signin__tabs", "账号"), "yes");
    ASSERT_EQ(wait_for("return document.querySelector('.signin-dialog input[name=username]') ? 'yes' : 'no form';"),
              "yes");
    ASSERT_TRUE(type_text(".signin-dialog input[name=username]", "local-player"));
    ASSERT_TRUE(type_text(".signin-dialog input[name=password]", "local-password"));
    ASSERT_EQ(send_sign_in_until_signed_in(), "yes")
        << run_text("return [...document.querySelectorAll('.signin-dialog input')].map(e => e.name + '=' + e.value + "
                    "':' + e.checked).join(' ') + ' | ' + [...document.querySelectorAll('li, [role=status]')].map(e => "
                    "e.textContent).join(' / ');")
        << program_log();
  }

  std::filesystem::path game_folder_;
  std::filesystem::path game_exe_;
};

}  // namespace ridod::e2e
