// The front end's own pages in the real program: the home page lists the
// supported games (and says so when the machine search is not available),
// a game page opens with its install-target card, the settings dialog
// changes a preference that survives a restart, the sign-in dialog opens
// from the account chip, and the tray's quit request ends the program
// through the quit flow. Screenshots of home, game page and settings are
// kept as artefacts.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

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

  pid_t program_pid() {
    const auto marker = roaming() / "logs" / "running.json";
    if (!std::filesystem::exists(marker)) return -1;
    const std::string text = testing::read_bytes(marker);
    return std::atoi(text.substr(text.find(':') + 1).c_str());
  }

  // A new session: the program starts again in the same home.
  void restart() {
    (void)session_->remove("");
    session_.reset();
    const std::string caps = std::string(R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":")") +
                             RIDOD_PROGRAM + R"(","args":["--automation"]}}}})";
    auto created = http_request(port_, "POST", "/session", caps);
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body;
    auto parsed = json::from_text<json::Value>(created->body);
    ASSERT_TRUE(parsed);
    session_.emplace(port_, parsed->as_object().find("value")->as_object().find("sessionId")->as_string());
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
  keep_screenshot("e2e-game-page.png");

  // Settings: the light theme is chosen and applied.
  EXPECT_EQ(click("nav.sidebar", "设置"), "clicked");
  EXPECT_EQ(wait_for("return document.querySelector('.settings-dialog') ? 'yes' : 'no dialog';"), "yes");
  EXPECT_EQ(click(".settings-dialog", "亮色"), "clicked");
  EXPECT_EQ(wait_for("return document.documentElement.dataset.theme === 'light' && "
                     "!document.documentElement.classList.contains('dark') ? 'yes' : document.documentElement.dataset.theme;"),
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
  const pid_t program = program_pid();
  ASSERT_GT(program, 0);
  ASSERT_EQ(::kill(program, SIGUSR1), 0);
  EXPECT_TRUE(wait_until([&] { return !process_alive(program); }, 20s)) << "the program did not quit";

  // The preference survives the restart.
  restart();
  EXPECT_EQ(wait_for("return document.querySelector('[data-page=library]') && "
                     "document.documentElement.dataset.theme === 'light' ? 'yes' : 'theme ' + document.documentElement.dataset.theme;"),
            "yes");
}

}  // namespace
}  // namespace ridod::e2e
