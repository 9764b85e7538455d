// A signed block page asks the player to sign in, in the real window: the
// program, built with the stand-in's key, mounts the stand-in's "gta6"
// page in the game page's sandboxed frame; the page (driven from inside
// its frame through its block SDK) sees nobody signed in and calls
// "account.login"; the main window opens its sign-in dialog, the player
// signs in against the stand-in's web API, and the page's call answers
// with the block account context the front end fetched from the API
// service and handed to the back end: the stand-in's player key for this
// account and game. The page was told of the change by "account.changed".
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "stand_in_run.hpp"
#include "screenshot.hpp"

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

// The stand-in's player key of its signed-in account for a game: "gpk1_"
// and the first 43 hexadecimal digits of SHA-256("local-services-account/<game>").
std::string stand_in_player_key(const std::string& game) {
  const std::string input = "local-services-account/" + game;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += hex[byte >> 4];
    text += hex[byte & 0x0f];
  }
  return "gpk1_" + text.substr(0, 43);
}

class BlockAccountRun : public StandInRun {
protected:
  // The script's answer as text ("" when there is none).
  std::string text_of(const std::string& script) {
    auto value = session_->run(script);
    return value && value->is_string() ? value->as_string() : std::string();
  }

  bool wait_for_text(const std::string& script, const std::string& expected, std::chrono::milliseconds limit,
                     std::string& last) {
    return wait_until(
        [&] {
          last = text_of(script);
          return last == expected;
        },
        limit);
  }

};

TEST_F(BlockAccountRun, APageAsksForSignInAndGetsItsBlockAccount) {
  std::string last;
  ASSERT_TRUE(wait_for_text("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;", "complete object", 30s,
                            last))
      << last;

  // The game page of "gta6": the block page mounts in its frame and binds.
  ASSERT_TRUE(wait_for_text(
      "if (document.querySelector('.game-region-block')) return 'open';"
      "const item = document.querySelector('li.game-card[data-game=\"gta6\"] button, "
      "li.other-game[data-game=\"gta6\"] button');"
      "if (item) item.click();"
      "return item ? 'opening' : 'no gta6 entry';",
      "open", 60s, last))
      << last;
  ASSERT_TRUE(wait_for_text("const f = document.querySelector('iframe[title=\"游戏页面\"]');"
                            "return !f ? 'no frame' : f.classList.contains('invisible') ? 'hidden' : 'bound';",
                            "bound", 60s, last))
      << last << "\n"
      << program_log();

  // Inside the page: nobody is signed in; it listens for account changes
  // and asks for sign-in.
  ASSERT_TRUE(enter_block_frame());
  auto before = session_->run_async(
      "const done = arguments[arguments.length - 1];"
      "window.__accountEvents = [];"
      "window.ridod.on('account.changed', (value) => window.__accountEvents.push(value));"
      "window.ridod.call('account.status', {}).then((v) => done(JSON.stringify(v)), (e) => done('refused ' + JSON.stringify(e)));");
  ASSERT_TRUE(before && before->is_string());
  EXPECT_EQ(before->as_string(), R"({"state":"signedout","playerKey":null,"accountRevision":0})");
  ASSERT_EQ(text_of("window.__login = null;"
                    "window.ridod.call('account.login', {}).then("
                    "  (v) => (window.__login = JSON.stringify(v)),"
                    "  (e) => (window.__login = 'refused ' + JSON.stringify(e)));"
                    "return 'asked';"),
            "asked");
  ASSERT_TRUE(leave_block_frame());

  // The main window's sign-in dialog opens; the player signs in with an
  // account and password against the stand-in.
  ASSERT_TRUE(wait_for_text("return document.querySelector('.signin-dialog input[name=phone]') ? 'open' : 'closed';",
                            "open", 20s, last))
      << last;
  EXPECT_EQ(text_of("const dialog = document.querySelector('.signin-dialog');"
                    "[...dialog.querySelectorAll('[role=tab]')].find((b) => b.textContent.includes('账号')).click();"
                    "return 'account tab';"),
            "account tab");
  ASSERT_TRUE(wait_for_text(
      "const dialog = document.querySelector('.signin-dialog');"
      "const user = dialog.querySelector('input[name=username]');"
      "const password = dialog.querySelector('input[name=password]');"
      "if (!user || !password) return 'no form';"
      "const set = (input, value) => {"
      "  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);"
      "  input.dispatchEvent(new Event('input', {bubbles: true}));"
      "};"
      "set(user, 'local-player'); set(password, 'local-password');"
      "return 'filled';",
      "filled", 10s, last))
      << last;
  // The agreement is ticked (the dialog asks for it before a first sign-in).
  ASSERT_TRUE(wait_for_text("const tick = document.querySelector('.signin-dialog [data-testid=consent-tick]');"
                            "if (!tick) return 'no tick';"
                            "if (!tick.checked) tick.click();"
                            "return tick.checked ? 'ticked' : 'not yet';",
                            "ticked", 10s, last))
      << last;
  EXPECT_EQ(text_of("document.querySelector('.signin-dialog .signin__submit').click(); return 'submitted';"),
            "submitted");
  std::this_thread::sleep_for(1500ms);
  const std::string toasts = text_of("return document.querySelector('.toast-viewport')?.innerText ?? '';");
  ASSERT_TRUE(wait_for_text("return document.querySelector('.signin-dialog') ? 'open' : 'closed';", "closed", 20s,
                            last))
      << "toasts: " << toasts;

  // The page's call answers with the block account: the stand-in's player
  // key for this account and game, and the page was told.
  const std::string key = stand_in_player_key("gta6");
  ASSERT_TRUE(enter_block_frame());
  ASSERT_TRUE(wait_until(
      [&] {
        last = text_of("return window.__login;");
        return !last.empty();
      },
      30s))
      << program_log();
  EXPECT_EQ(last, R"({"state":"signedin","playerKey":")" + key + R"(","accountRevision":1})");
  auto status = session_->run_async(
      "const done = arguments[arguments.length - 1];"
      "window.ridod.call('account.status', {}).then((v) => done(JSON.stringify(v)), (e) => done('refused'));");
  ASSERT_TRUE(status && status->is_string());
  EXPECT_EQ(status->as_string(), R"({"state":"signedin","playerKey":")" + key + R"(","accountRevision":1})");
  EXPECT_EQ(text_of("return JSON.stringify(window.__accountEvents);"),
            R"([{"state":"signedin","playerKey":")" + key + R"(","accountRevision":1,"reason":"signedin"}])");
  ASSERT_TRUE(leave_block_frame());
  keep_screenshot(*session_, std::filesystem::path(RIDOD_ARTEFACT_DIR) / "e2e-block-account.png");
}

}  // namespace
}  // namespace ridod::e2e
