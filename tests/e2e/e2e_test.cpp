#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "program_run.hpp"
#include "screenshot.hpp"
#include "webdriver.hpp"

// Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace ridod::e2e {
namespace {

using namespace std::chrono_literals;

// A panel's system tray as the program sees it: the tray selection of the
// screen has an owner, as an XEmbed tray's has. Nothing is docked; the
// program only asks whether a tray manages the screen.
class SystemTrayStandIn {
 public:
  explicit SystemTrayStandIn(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (x_ == nullptr) return;
    const int screen = DefaultScreen(x_);
    window_ = XCreateSimpleWindow(x_, RootWindow(x_, screen), 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(x_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    XSetSelectionOwner(x_, selection, window_, CurrentTime);
    XSync(x_, False);
    owned_ = XGetSelectionOwner(x_, selection) == window_;
  }
  SystemTrayStandIn(const SystemTrayStandIn&) = delete;
  SystemTrayStandIn& operator=(const SystemTrayStandIn&) = delete;
  ~SystemTrayStandIn() {
    if (x_ == nullptr) return;
    XDestroyWindow(x_, window_);
    XCloseDisplay(x_);
  }
  bool owned() const { return owned_; }

 private:
  Display* x_;
  Window window_ = 0;
  bool owned_ = false;
};

// The front end has rendered its title bar, with its text and style.
bool front_end_rendered(WebDriverSession& session, std::chrono::milliseconds limit, std::optional<json::Value>& seen) {
  const std::string probe =
      "const bar = document.querySelector('#root header.titlebar');"
      "if (!bar) return 'no title bar';"
      "const tagline = bar.querySelector('.titlebar__tagline');"
      "if (!tagline || tagline.textContent !== 'Lanternhall') return 'no tagline';"
      "if (getComputedStyle(bar).display !== 'flex' || bar.getBoundingClientRect().height <= 0) return 'unstyled';"
      "return 'rendered';";
  return wait_until(
      [&] {
        seen = session.run(probe);
        return seen && *seen == json::Value("rendered");
      },
      limit);
}

TEST_F(ProgramRun, PageCommandsWindowAndTrayQuit) {
  // The page is ours, at the app origin, with its policy in force.
  ASSERT_TRUE(wait_until(
      [&] {
        auto state = session_->run("return document.readyState + ' ' + location.origin + ' ' + typeof window.__RIDOD_IPC__;");
        return state && *state == json::Value("complete ridod://localhost object");
      },
      10s));
  auto root = session_->run("return document.getElementById('root') !== null;");
  EXPECT_EQ(root.value_or(json::Value()), json::Value(true));

  // The front end has really rendered: a loaded document alone proves nothing,
  // since the view arrives in a chunk loaded after it. The title bar must be
  // in the tree with its text (from the text chunk), laid out by the style
  // sheet, and its wordmark image decoded.
  const std::string rendered_probe =
      "const bar = document.querySelector('#root header.titlebar');"
      "if (!bar) return 'no title bar';"
      "const tagline = bar.querySelector('.titlebar__tagline');"
      "if (!tagline || tagline.textContent !== 'Lanternhall') return 'no tagline';"
      "if (getComputedStyle(bar).display !== 'flex' || bar.getBoundingClientRect().height <= 0) return 'unstyled';"
      "const mark = bar.querySelector('img.wordmark');"
      "if (!mark || !mark.complete || mark.naturalWidth === 0) return 'wordmark not decoded';"
      "return 'rendered';";
  std::optional<json::Value> rendered;
  EXPECT_TRUE(wait_until(
      [&] {
        rendered = session_->run(rendered_probe);
        return rendered && *rendered == json::Value("rendered");
      },
      // Generous: on a two-core machine the instrumented program and the
      // web process share the cores with other tests.
      30s))
      << "the front end did not render: " << json::to_text(rendered.value_or(json::Value("no answer")));

  auto csp = session_->run_async(
      "const done = arguments[arguments.length - 1];"
      "document.addEventListener('securitypolicyviolation', e => done(e.violatedDirective), {once: true});"
      "const d = document.createElement('div'); d.setAttribute('style', 'color: red'); document.body.appendChild(d);"
      "setTimeout(() => done('none'), 2000);");
  EXPECT_EQ(csp.value_or(json::Value()), json::Value("style-src-attr")) << "an inline style attribute must be refused";

  // A screenshot of the main window, kept as an artefact. The tree above may
  // not be painted yet: two animation frames later it has been.
  keep_screenshot(*session_, std::filesystem::path(RIDOD_ARTEFACT_DIR) / "e2e-main-window.png");

  // Round trips, and calls the window's grants or the dispatcher refuse.
  EXPECT_EQ(invoke("shell:app_version"), json::Value(json::Array{json::Value("ok"), json::Value("2.10.4")}));
  EXPECT_EQ(invoke("autostart_get"), json::Value(json::Array{json::Value("ok"), json::Value(false)}));
  EXPECT_EQ(invoke("runtime_notice_read"),
            json::Value(json::Array{json::Value("err"), json::Value("Command runtime_notice_read not allowed by ACL")}));
  EXPECT_EQ(invoke("shell:event_emit", R"({"event":"x","payload":1})").as_array()[0], json::Value("ok"));
  EXPECT_EQ(json::to_text(invoke("quit_status")),
            R"(["ok",{"busy":false,"runningTools":[],"runtimeWorkBusy":false}])");
  EXPECT_EQ(invoke("take_open_request"), json::Value(json::Array{json::Value("ok"), json::Value()}));
  EXPECT_EQ(invoke("lifecycle_cancel_update"), json::Value(json::Array{json::Value("ok"), json::Value()}));
  // The mods commands are the running program's: a fresh data folder holds
  // no legacy mod, and a game other than VevidovORO is refused by the
  // operation layer (its failure record form), not as "not built".
  EXPECT_EQ(json::to_text(invoke("mods_legacy_pbz_count")), R"(["ok",0])");
  const auto refused = invoke("mods_status", R"({"game":"gta6","root":"/tmp"})");
  EXPECT_EQ(refused.as_array()[0], json::Value("err"));
  EXPECT_NE(json::to_text(refused).find("Mod 游戏或目录无效"), std::string::npos) << json::to_text(refused);
  // Page admission answers with a reply, never an error: this build has no
  // block list, so nothing is offered.
  EXPECT_EQ(json::to_text(invoke("block_preview_permit", R"({"game":"gta6","generation":0,"mode":"peek"})")),
            R"(["ok",{"kind":"unavailable"}])");
  // The runtime notice: refused for a game without known processes, shown
  // (its window created) for one with them.
  EXPECT_EQ(invoke("runtime_notice_show", R"({"game":"torchlightInfinite","name":"Tool"})"),
            json::Value(json::Array{json::Value("err"), json::Value("无效的提示内容")}));
  EXPECT_EQ(invoke("runtime_notice_show", R"({"game":"poe1","name":"Trellan Map"})"),
            json::Value(json::Array{json::Value("ok"), json::Value()}));
  // Its page reads the notice and confirms it; the window is then shown at
  // the top right of the work area (1920 wide here: 1920 - 404).
  EXPECT_TRUE(wait_window_shown("Ridod", 20s));
  const std::string notice_window = window_info("Ridod");
  EXPECT_NE(notice_window.find("Absolute upper-left X:  1516"), std::string::npos) << notice_window;
  EXPECT_NE(notice_window.find("Absolute upper-left Y:  24"), std::string::npos) << notice_window;
  EXPECT_EQ(invoke("lifecycle_watch"),
            json::Value(json::Array{json::Value("err"),
                                    json::Value("invalid args `installs` for command `lifecycle_watch`: command "
                                                "lifecycle_watch missing required key installs")}));

  // The page answers the tray's quit request the way the front end does.
  auto listened = session_->run_async(
      "const done = arguments[arguments.length - 1]; const ipc = window.__RIDOD_IPC__;"
      "const handler = ipc.transformCallback(() => ipc.invoke('quit_app'));"
      "ipc.invoke('shell:event_listen', {event: 'tray://quit-requested', target: {kind: 'Any'}, handler})"
      ".then(id => done(typeof id), e => done(e));");
  EXPECT_EQ(listened.value_or(json::Value()), json::Value("number"));

  // The running marker names the program's process.
  const auto marker = roaming() / "logs" / "running.json";
  ASSERT_TRUE(std::filesystem::exists(marker));
  const std::string marker_text = testing::read_bytes(marker);
  const pid_t program = std::atoi(marker_text.substr(marker_text.find(':') + 1).c_str());
  ASSERT_GT(program, 0);

  // Where a tray manages the screen, closing the main window hides it: the
  // program stays, the one-time hint is claimed.
  SystemTrayStandIn tray(display_);
  ASSERT_TRUE(tray.owned());
  (void)session_->remove("window");
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(roaming() / ".tray-hint-shown"); }, 5s));
  EXPECT_TRUE(process_alive(program));

  // Quit through the tray request: the page calls quit_app, the program ends cleanly.
  ASSERT_EQ(::kill(program, SIGUSR1), 0);
  EXPECT_TRUE(wait_until([&] { return !process_alive(program) || !std::filesystem::exists(marker); }, 10s));
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(marker); }, 5s)) << "no clean-exit mark";
  // Every window's state is recorded at exit, the notice window's too.
  EXPECT_TRUE(wait_until([&] { return !process_alive(program); }, 10s));
  auto states = json::from_text<json::Value>(testing::read_bytes(roaming() / ".window-state.json"));
  ASSERT_TRUE(states && states->is_object());
  EXPECT_NE(states->as_object().find("main"), nullptr);
  EXPECT_NE(states->as_object().find("runtime-notice"), nullptr);
  const std::string log = testing::read_bytes(*std::filesystem::directory_iterator(roaming() / "logs"));
  EXPECT_NE(log.find("[ridod-tidewell] app setup, app id = com.ridod.tidewell"), std::string::npos) << log;
  session_.reset();
}

TEST_F(ProgramRun, ClosingWhereNoTrayHostAnswersQuitsInsteadOfHiding) {
  std::optional<json::Value> seen;
  ASSERT_TRUE(front_end_rendered(*session_, 30s, seen)) << json::to_text(seen.value_or(json::Value("no answer")));
  const auto marker = roaming() / "logs" / "running.json";
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }, 10s));
  const std::string marker_text = testing::read_bytes(marker);
  const pid_t program = std::atoi(marker_text.substr(marker_text.find(':') + 1).c_str());
  ASSERT_GT(program, 0);
  // The player closes the window once the home page has found what is on
  // the machine.
  std::string home;
  ASSERT_TRUE(wait_until(
      [&] {
        auto answer = session_->run(
            "const scan = document.querySelector('[data-page=library] .home__scan');"
            "return scan ? scan.textContent : 'no home';");
        home = answer && answer->is_string() ? answer->as_string() : "no answer";
        return home.starts_with("查找完成");
      },
      30s))
      << home;

  // No session bus and no tray on this screen: a hidden window could never
  // be brought back. The close takes the tray's quit road instead: the
  // front end finds nothing busy and quits, and the program ends cleanly.
  (void)session_->remove("window");
  const auto program_log = [&] {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(roaming() / "logs")) {
      if (entry.path().extension() == ".log") text += testing::read_bytes(entry.path());
    }
    return text;
  };
  const bool ended = wait_until([&] { return !process_alive(program); }, 20s);
  EXPECT_TRUE(ended) << "the program still runs\n" << program_log() << "\npage: "
                     << (ended ? std::string()
                               : json::to_text(session_->run("return document.body.innerText.slice(0, 2000);")
                                                   .value_or(json::Value("no answer"))));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "no clean-exit mark";
  EXPECT_FALSE(std::filesystem::exists(roaming() / ".tray-hint-shown"));
  EXPECT_NE(program_log().find("no tray host answers: closing the window quits"), std::string::npos) << program_log();
  session_.reset();
}

// The start of the autostart entry: "--minimized", which asks to start in
// the tray.
class MinimizedStartRun : public ProgramRun {
 protected:
  std::vector<std::string> program_arguments() const override { return {"--automation", "--minimized"}; }
  // The main window as the X server holds it once the page has rendered.
  std::string main_window_once_rendered() {
    std::optional<json::Value> seen;
    EXPECT_TRUE(front_end_rendered(*session_, 30s, seen)) << json::to_text(seen.value_or(json::Value("no answer")));
    return window_info("Ridod Lanternhall");
  }
  std::string program_log() const {
    std::string text;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(roaming() / "logs", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".log") text += testing::read_bytes(it->path());
    }
    return text;
  }
};

TEST_F(MinimizedStartRun, WhereNoTrayHostAnswersTheWindowIsShownAnyway) {
  // No session bus and no tray on this screen: a window kept hidden could
  // never be reached. The start shows it, and says why.
  std::string window;
  EXPECT_TRUE(wait_until(
      [&] {
        window = main_window_once_rendered();
        return window.find("IsViewable") != std::string::npos;
      },
      20s))
      << window << "\nthe windows:\n" << window_list();
  EXPECT_EQ(session_->run("return document.visibilityState;").value_or(json::Value()), json::Value("visible"));
  EXPECT_NE(program_log().find("no tray host answers: the window is shown although --minimized was given"),
            std::string::npos)
      << program_log();
}

// The same start where a tray manages the screen before the program starts.
class MinimizedStartWithTrayRun : public MinimizedStartRun {
 protected:
  void prepare_home() override {
    tray_.emplace(display_);
    ASSERT_TRUE(tray_->owned());
  }
  // The tray goes before the X server does.
  void TearDown() override {
    tray_.reset();
    MinimizedStartRun::TearDown();
  }
  std::optional<SystemTrayStandIn> tray_;
};

TEST_F(MinimizedStartWithTrayRun, WhereATrayManagesTheScreenTheWindowStaysInTheTray) {
  const std::string window = main_window_once_rendered();
  EXPECT_EQ(window.find("IsViewable"), std::string::npos) << window;
  EXPECT_EQ(session_->run("return document.visibilityState;").value_or(json::Value()), json::Value("hidden"));
  EXPECT_EQ(program_log().find("the window is shown although --minimized"), std::string::npos) << program_log();
}

}  // namespace
}  // namespace ridod::e2e
