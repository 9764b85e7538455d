// The Path of Exile account link in the real window, against the maker
// services' stand-in and a real keyring (GNOME Keyring on the run's own
// session bus, which the program is given):
// - the tools catalogue lists a tool asking for the link, installed in the
//   home's Wine prefix (its uninstall entry and its program);
// - the player signs in and connects from the account-link page: the
//   authorization address reaches the desktop's opener for https
//   addresses (here a recording one, registered in the home's mimeapps);
// - the player agrees at the stand-in: the page shows the account, and the
//   program's and the tool's keyring items are there, as `secret-tool`
//   reads them;
// - the tool reports its token refused ("poe-rejected.json"): the link is
//   renewed to generation 2;
// - started again, the link is kept: the game page's card says
//   "已连接 · <name>";
// - a rate limit answers a reconnect: the page counts the wait down;
// - unlinking removes both items and the binding.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "program_run.hpp"
#include "support/maker_services/connect_proxy.hpp"
#include "support/maker_services/documents.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::e2e {
namespace {

using ridod::testing::maker::MakerServices;
using ridod::testing::maker::PlayerAnswer;

constexpr std::string_view link_account_name = "StandInExile";

bool link_trusts_stand_in_key() {
  return !std::string_view(RIDOD_MAKER_KEY_FILE).empty() && !std::string_view(RIDOD_BUILT_SIGNED_SOURCE_KEY).empty();
}

// The stand-in signs with the key the program trusts and lists the tool
// that asks for the link.
MakerServices::Options link_maker_options() {
  MakerServices::Options options;
  options.tools_catalogue = true;
  options.account_link_tool = true;
  if (!link_trusts_stand_in_key()) return options;
  std::ifstream in(RIDOD_MAKER_KEY_FILE, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  ridod::testing::TestSigningKey key;
  if (ridod::testing::TestSigningKey::from_secret_text(text.str(), key)) options.maker_key = std::move(key);
  return options;
}

void write_link_home_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_link_home_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The keyring item as another program reads it; none when there is none.
std::optional<std::string> keyring_item(const std::string& account) {
  const std::string command =
      "secret-tool lookup service com.ridod.lanternhall account '" + account + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

const std::string program_item = "RIDOD/_lanternhall/poe";
const std::string tool_item = "RIDOD/" + std::string(ridod::testing::account_link_tool_id) + "/poe";

class AccountLinkRun : public ProgramRun {
protected:
  MakerServices maker_{link_maker_options()};
  // The web view reaches the same services through a tunnelling proxy.
  ridod::testing::maker::ConnectProxy proxy_{maker_.host_names(), maker_.port()};
  ridod::testing::TempDir trust_dir_;

  void SetUp() override {
    if (!link_trusts_stand_in_key()) {
      GTEST_SKIP() << "the program does not trust the stand-in's key (RIDOD_SIGNED_SOURCE_KEY_FIRST and "
                      "RIDOD_MAKER_KEY_FILE, as scripts/test configures them): no catalogue switches the link on";
    }
    if (std::getenv("RIDOD_EXPECT_SECRET_SERVICE") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs a private session bus with its own keyring (with_secret_service.sh)";
    }
    ProgramRun::SetUp();
  }

  void TearDown() override {
    ProgramRun::TearDown();
    for (const auto& account : {program_item, tool_item}) {
      (void)std::system(("secret-tool clear service com.ridod.lanternhall account '" + account + "' 2>/dev/null").c_str());
    }
  }

  void prepare_home() override {
    // The tool in the Wine prefix: its uninstall entry and its program.
    const auto prefix = home_.path() / ".wine";
    std::filesystem::create_directories(prefix / "dosdevices");
    std::filesystem::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
    write_link_home_file(prefix / "drive_c" / "Tools" / "PoELinkHelper" /
                             std::string(ridod::testing::account_link_tool_exe),
                         "MZ stand-in tool");
    write_link_home_file(prefix / "user.reg",
                         "WINE REGISTRY Version 2\n\n"
                         "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\" +
                             std::string(ridod::testing::account_link_tool_uninstall_key) +
                             "] 1\n\"InstallLocation\"=\"C:\\\\Tools\\\\PoELinkHelper\"\n");
    // The desktop's handler of https addresses records what it is given.
    const auto recorder = home_.path() / "record-opened.sh";
    write_link_home_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n");
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    write_link_home_file(home_.path() / ".local/share/applications/ridod-e2e-opener.desktop",
                         "[Desktop Entry]\nType=Application\nName=Recording opener\nExec=" + recorder.string() +
                             " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n");
    const std::string defaults = "[Default Applications]\nx-scheme-handler/https=ridod-e2e-opener.desktop\n"
                                 "x-scheme-handler/http=ridod-e2e-opener.desktop\n";
    write_link_home_file(home_.path() / ".config/mimeapps.list", defaults);
    write_link_home_file(home_.path() / ".local/share/applications/mimeapps.list", defaults);
  }

  std::map<std::string, std::string> program_environment() override {
    const auto ca = trust_dir_.path() / "ca.pem";
    std::ofstream(ca, std::ios::binary) << maker_.ca_pem();
    const auto server_cert = trust_dir_.path() / "server.pem";
    std::ofstream(server_cert, std::ios::binary) << maker_.server_cert_pem();
    return {{"RIDOD_TEST_EXTRA_CA_FILE", ca.string()},
            {"RIDOD_TEST_CONNECT_TO", maker_.connect_to()},
            {"RIDOD_TEST_WEB_PROXY", proxy_.address()},
            {"RIDOD_TEST_SERVER_CERT_FILE", server_cert.string()},
            {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")}};
  }

  std::filesystem::path opened_file() const { return home_.path() / "opened.txt"; }
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::istringstream in(read_link_home_file(opened_file()));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

  std::string run_text(const std::string& script) {
    auto answer = session_->run(script);
    return answer && answer->is_string() ? answer->as_string() : json::to_text(answer.value_or(json::Value()));
  }
  // Runs `probe` until it answers "yes" or the limit passes; the last answer.
  std::string wait_for(const std::string& probe, std::chrono::milliseconds limit = 30s) {
    std::string last = "no answer";
    wait_until(
        [&] {
          last = run_text(probe);
          return last == "yes";
        },
        limit);
    return last;
  }
  // Clicks the first button under `scope` whose text holds `text`.
  std::string click(const std::string& scope, const std::string& text) {
    return run_text("const b = [...document.querySelectorAll(" + json::to_text(json::Value(scope + " button")) +
                    ")].find(e => e.textContent.includes(" + json::to_text(json::Value(text)) +
                    ")); if (!b) return 'missing'; if (b.disabled) return 'disabled'; b.click(); return 'clicked';");
  }
  std::optional<json::Value> element(const std::string& css) {
    auto found = session_->post("element", json::Value(json::Object{{"using", "css selector"}, {"value", css}}));
    if (!found || !found->is_object() || found->as_object().contains("error")) return std::nullopt;
    return found;
  }
  bool type_into(const std::string& css, const std::string& text) {
    auto ref = element(css);
    if (!ref) return false;
    std::string id;
    for (const auto& [key, value] : ref->as_object())
      if (value.is_string()) id = value.as_string();
    return session_->post("element/" + id + "/value", json::Value(json::Object{{"text", text}})).has_value();
  }

  bool signed_in() { return run_text("const t = document.querySelector('.titlebar');"
                                     "return t && t.textContent.includes('本地测试玩家') ? 'yes' : 'no';") == "yes"; }

  // Signs in through the dialog with the stand-in's account.
  void sign_in() {
    ASSERT_EQ(wait_for("if (document.querySelector('.signin-dialog')) return 'yes';"
                       "const b = [...document.querySelectorAll('.titlebar button')]"
                       ".find(e => e.textContent.includes('登录 / 注册'));"
                       "if (!b) return 'no sign-in button'; b.click(); return 'asked';",
                       60s),
              "yes");
    ASSERT_EQ(click(".signin-dialog .signin__tabs", "账号"), "clicked");
    ASSERT_EQ(wait_for("return document.querySelector('.signin-dialog input[name=username]') ? 'yes' : 'no form';"),
              "yes");
    ASSERT_TRUE(type_into(".signin-dialog input[name=username]", "local-player"));
    ASSERT_TRUE(type_into(".signin-dialog input[name=password]", "local-password"));
    // The agreement is ticked again on every try: on a loaded machine the
    // first tick can land before the form has drawn it.
    std::string state;
    for (int attempt = 0; attempt < 10 && state != "yes"; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(3s);
      state = run_text("const d = document.querySelector('.signin-dialog');"
                       "if (!d) return document.querySelector('.titlebar').textContent.includes('本地测试玩家') ? 'yes' :"
                       " 'title bar: ' + document.querySelector('.titlebar').textContent;"
                       "const tick = d.querySelector('[data-testid=consent-tick]');"
                       "if (tick && !tick.checked) tick.click();"
                       "const b = [...d.querySelectorAll('form button')].find(e => e.textContent === '登录');"
                       "if (b && !b.disabled) b.click();"
                       "return 'submitted; dialog ' + d.textContent + '; toasts ' +"
                       " [...document.querySelectorAll('[role=status], li[data-state], .toast')]"
                       ".map(e => e.textContent).join(' | ');");
    }
    ASSERT_EQ(state, "yes") << program_log();
  }

  // A start may restore the kept session by itself; else the player signs in.
  void ensure_signed_in() {
    if (wait_until([&] { return signed_in(); }, 20s)) return;
    sign_in();
  }

  void open_link_page() {
    ASSERT_EQ(wait_for("const b = [...document.querySelectorAll('button.nav-item')]"
                       ".find(e => e.textContent.includes('账号连接'));"
                       "if (!b) return 'no account-link entry'; b.click();"
                       "return document.querySelector('[data-page=accountLink] .link-card') ? 'yes' : 'opening';",
                       60s),
              "yes")
        << program_log();
  }

  std::string link_state() {
    return run_text("const c = document.querySelector('[data-page=accountLink] .link-card');"
                    "return c ? c.dataset.linkState : 'no card';");
  }
  std::string link_card_text() {
    return run_text("const c = document.querySelector('.link-card'); return c ? c.textContent : 'no card';");
  }

  std::string program_log() const {
    std::string text;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(roaming() / "logs", ec), end; !ec && it != end;
         it.increment(ec))
      if (it->is_regular_file()) text += read_link_home_file(it->path());
    return text;
  }

  // The program's start is over once its page's bridge answers.
  void wait_for_window() {
    ASSERT_TRUE(wait_until(
        [&] {
          auto state = session_->run("return document.readyState + ' ' + typeof window.__RIDOD_IPC__;");
          return state && *state == json::Value("complete object");
        },
        60s))
        << program_log();
  }
};

TEST_F(AccountLinkRun, ConnectAgreeRenewRestartRateLimitAndUnlink) {
  wait_for_window();
  sign_in();
  if (HasFatalFailure()) return;
  open_link_page();
  if (HasFatalFailure()) return;
  ASSERT_EQ(wait_for("const c = document.querySelector('[data-page=accountLink] .link-card');"
                     "return c && c.dataset.linkState === 'none' ? 'yes' : 'state ' + (c && c.dataset.linkState);"),
            "yes");

  // Connect: the authorization page goes to the desktop's browser.
  ASSERT_EQ(click("[data-page=accountLink] .link-card__actions", "连接账号"), "clicked");
  ASSERT_TRUE(wait_until([&] { return !opened().empty(); }, 30s)) << link_card_text() << "\n" << program_log();
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_TRUE(opened()[0].starts_with("https://www.pathofexile.com/oauth/authorize?request=req-")) << opened()[0];
  EXPECT_EQ(link_card_text().find(link_account_name), std::string::npos);

  // The player agrees: the page shows the account; both items are there.
  maker_.account_link().set_answer(PlayerAnswer::agree);
  ASSERT_EQ(wait_for("const c = document.querySelector('[data-page=accountLink] .link-card');"
                     "if (!c || c.dataset.linkState !== 'bound') return 'state ' + (c && c.dataset.linkState);"
                     "return c.querySelector('.link-card__facts').textContent.includes('StandInExile') ? 'yes' : "
                     "c.textContent;",
                     60s),
            "yes")
      << program_log();
  ASSERT_TRUE(wait_until([&] { return keyring_item(tool_item).has_value(); }, 20s)) << program_log();
  EXPECT_TRUE(keyring_item(program_item)) << program_log();
  EXPECT_NE(keyring_item(tool_item).value_or("").find("stand-in-link-1"), std::string::npos);
  EXPECT_EQ(maker_.account_link().tokens_issued(), 1u);
  EXPECT_TRUE(maker_.account_link().bound());

  // The tool reports its token refused: renewed to generation 2.
  const auto rejected = local() / "tools" / std::string(ridod::testing::account_link_tool_id) / "poe-rejected.json";
  write_link_home_file(rejected, R"({"ver":1,"gen":1,"status":401,"at":"2026-12-18T00:00:00Z"})");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto item = keyring_item(tool_item).value_or("");
        return item.find(R"("gen":2)") != std::string::npos && item.find("stand-in-link-2") != std::string::npos;
      },
      30s))
      << keyring_item(tool_item).value_or("(no item)") << "\n" << program_log();
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(rejected); }, 10s));
  EXPECT_EQ(maker_.account_link().tokens_issued(), 2u);
  EXPECT_EQ(link_state(), "bound");

  // Started again: the link is kept, and the game page's card names it.
  ASSERT_NO_FATAL_FAILURE(restart());
  wait_for_window();
  ensure_signed_in();
  if (HasFatalFailure()) return;
  ASSERT_EQ(wait_for("const b = [...document.querySelectorAll('[data-game=poe1] button')]"
                     ".find(e => e.textContent.includes('国际服Steam'));"
                     "if (!b) { const home = [...document.querySelectorAll('button.nav-item')][0];"
                     " if (home) home.click(); return 'no poe1 entry'; }"
                     "b.click(); return document.querySelector('[data-page=game][data-game=poe1]') ? 'yes' : 'opening';",
                     60s),
            "yes");
  EXPECT_EQ(wait_for("const c = document.querySelector('[data-page=game][data-game=poe1] .link-card--compact');"
                     "if (!c) return 'no card';"
                     "return c.textContent.includes('已连接 · StandInExile') ? 'yes' : c.textContent;",
                     30s),
            "yes")
      << program_log();
  EXPECT_NE(keyring_item(tool_item).value_or("").find(R"("gen":2)"), std::string::npos);
  EXPECT_EQ(maker_.account_link().tokens_issued(), 2u);

  // A rate limit: the reconnect is refused, the page counts the wait down
  // and nothing opens.
  open_link_page();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(maker_.account_link().set_fault(429));
  ASSERT_EQ(wait_for("const b = [...document.querySelectorAll('[data-page=accountLink] .link-card__actions button')]"
                     ".find(e => e.textContent.includes('重新连接'));"
                     "if (!b) return 'no reconnect'; if (b.disabled) return 'disabled'; b.click(); return 'yes';"),
            "yes");
  const auto wait_seconds = [&]() -> int {
    const std::string text = link_card_text();
    const auto at = text.find("操作太频繁，");
    if (at == std::string::npos) return -1;
    return std::atoi(text.c_str() + at + std::string("操作太频繁，").size());
  };
  ASSERT_TRUE(wait_until([&] { return wait_seconds() > 0; }, 20s)) << link_card_text() << "\n" << program_log();
  const int first = wait_seconds();
  // Retry-After 30: counted by the program from the next whole second,
  // and shown against the page's clock, which moves once a second.
  EXPECT_GE(first, 25);
  EXPECT_LE(first, 32);
  EXPECT_NE(link_card_text().find("秒后再试。"), std::string::npos) << link_card_text();
  std::this_thread::sleep_for(2500ms);
  const int later = wait_seconds();
  EXPECT_GT(later, 0);
  EXPECT_LT(later, first) << link_card_text();
  EXPECT_EQ(opened().size(), 1u);
  // The wait runs out.
  ASSERT_TRUE(wait_until([&] { return wait_seconds() < 0; }, 40s)) << link_card_text();

  // Unlink: the binding and both items go.
  ASSERT_EQ(wait_for("const b = [...document.querySelectorAll('[data-page=accountLink] .link-card__actions button')]"
                     ".find(e => e.textContent.includes('解除连接'));"
                     "if (!b) return 'no unlink'; if (b.disabled) return 'disabled'; b.click(); return 'yes';"),
            "yes");
  ASSERT_EQ(wait_for("const b = [...document.querySelectorAll('[role=dialog] button')]"
                     ".find(e => e.textContent.includes('解除连接'));"
                     "if (!b) return 'no dialog'; b.click(); return 'yes';"),
            "yes");
  EXPECT_EQ(wait_for("const c = document.querySelector('[data-page=accountLink] .link-card');"
                     "return c && c.dataset.linkState === 'none' ? 'yes' : 'state ' + (c && c.dataset.linkState);",
                     30s),
            "yes")
      << program_log();
  EXPECT_TRUE(wait_until([&] { return !keyring_item(tool_item) && !keyring_item(program_item); }, 20s))
      << program_log();
  EXPECT_FALSE(maker_.account_link().bound());
}

}  // namespace
}  // namespace ridod::e2e
