// A block page installs a Windows tool through Debian's Wine, and the
// program's quit waits for the installer. The home holds a private Wine
// prefix (a copy of the run's ready prefix) and the accepted agreement;
// the player signs in with the stand-in's account. The stand-in publishes
// a catalogue whose page tool has a package: a PE installer built with
// mingw-w64, which installs only once the test lets it go.
//
// In the real window: GTA6's page asks for the tool's state (not
// installed), then for its install; the program downloads the installer
// from the stand-in, checks it and runs it through Wine in the prefix the
// tools run in. While it runs the page sees the install stage, and the
// main window's quit is announced as waiting for that tool and does not
// end the program. Once the installer is let go it copies the tool and
// writes its uninstall entry, the install is confirmed from the prefix's
// registry, and only then does the program end. The next start reads the
// tool back as installed at the package's version.
//
// The main window's game page does the same through its tool card. The
// page prepares its game's tool by itself for a player who signed in and
// agreed: the card shows the download, and its pause stops it half-way.
// The program is quit and started again; nothing resumes by itself, the
// card's install resumes the download from the bytes it kept, the
// installer runs through Wine, and the tool the player asked for opens
// (the installer's copy, a PE program that stays until asked to quit).
// The program lists it as running; the tray lists it too and quits it
// while the program stays; opened again from its card, the program's quit
// asks it to end.
//
// A quit while the page's install downloads the installer: the exit pauses
// the download and completes, nothing is installed, and the next start
// goes on with the install from the bytes kept.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>

#include "consent_files.hpp"
#include "stand_in_home.hpp"
#include "support/ready_wine_prefix.hpp"
#include "wine_prefix.hpp"

namespace ridod::e2e {
namespace {

namespace stdfs = std::filesystem;
using testing::page_installer_tool_id;

// Runs a program to its end; its wait status.
std::optional<int> run_to_end(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                              std::chrono::milliseconds limit) {
  const pid_t pid = start_process(argv, env);
  if (pid <= 0) return std::nullopt;
  return wait_for_exit(pid, limit);
}

class PageToolWineRun : public StandInHomeRun {
protected:
  std::vector<std::string> stand_in_arguments() override {
    // A stalled package waits half-way, long enough for a pause to be
    // pressed and shorter than the download's idle limit.
    return {"--tools-catalogue", "--tool-installer", WINE_STUB_TOOL_INSTALLER, "--slow-ms", "8000"};
  }

  void TearDown() override {
    end_wine_processes_in(prefix());
    StandInHomeRun::TearDown();
  }

  // No Mono or Gecko prompt in the prefix; Wine's own diagnostics stay out
  // of the output. The program and the installer it starts get the same.
  std::map<std::string, std::string> wine_environment() const {
    auto env = quiet_wine_environment();
    env.insert({{"HOME", home_.path().string()}, {"WINEPREFIX", prefix().string()}, {"DISPLAY", display_}});
    return env;
  }
  std::map<std::string, std::string> program_environment() override {
    auto env = StandInHomeRun::program_environment();
    for (auto& [name, value] : quiet_wine_environment()) env.insert_or_assign(name, std::move(value));
    return env;
  }

  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    write_accepted_consent(local());
    const auto started = std::chrono::steady_clock::now();
    // A private copy of the run's ready prefix, its user folders in this
    // home.
    const std::string failed = testing::copy_ready_wine_prefix(home_.path(), prefix());
    ASSERT_TRUE(failed.empty()) << failed;
    std::cout << "wine: prefix ready in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s"
              << std::endl;
  }

  // The tools' prefix: Wine's default one of the home.
  stdfs::path prefix() const { return home_.path() / ".wine"; }
  stdfs::path tool_folder() const { return prefix() / "drive_c" / "Tools" / "TrellanDoctor"; }
  stdfs::path release_file() const { return prefix() / "drive_c" / "Tools" / "release-installer"; }

  // The program quits as the player quits it, and starts again.
  void quit_and_restart() {
    const pid_t program = program_pid();
    ASSERT_GT(program, 0);
    ASSERT_EQ(ask_quit(), "asked");
    ASSERT_TRUE(wait_until([&] { return !process_alive(program); }, 60s)) << program_log();
    restart();
    // Without a keyring the sign-in lasts one run: the install asks for it.
    sign_in_through_dialog();
  }
  // The script that reads one of the doctor's card's data fields.
  std::string doctor_card(const std::string& field) {
    return run_text("const card = document.querySelector('li.tool-card[data-tool=\"trellan-doctor\"]');"
                    "return card ? String(card.dataset." + field + ") : 'no card';");
  }
  // A click on the card's main button (install, pause, resume, open); the
  // answer names the button as it was pressed (the click re-renders it).
  std::string press_doctor_card() {
    return run_text("const card = document.querySelector('li.tool-card[data-tool=\"trellan-doctor\"]');"
                    "const b = card && card.querySelector('.tool-card__actions button');"
                    "if (!b) return 'no button'; const label = b.textContent;"
                    "if (b.disabled) return 'disabled: ' + label; b.click(); return 'pressed ' + label;");
  }
  // For a start of the tool that never came: the card as the player sees
  // it (a failed start's note), and the program's own record of the last
  // start's answer (a refusal with its reason, or how the tool ended),
  // which is empty when no start reached the program.
  std::string doctor_start_report() {
    return "card: " +
           run_text("const card = document.querySelector('li.tool-card[data-tool=\"trellan-doctor\"]');"
                    "return card ? card.innerText : 'no card';") +
           "\nlast start: " + read_file_text(roaming() / "feedback" / "last-launch.json");
  }
  stdfs::path download_folder() const { return local() / "tools" / "trellan-doctor" / "dl"; }
  std::uint64_t partial_bytes() const {
    std::uint64_t most = 0;
    std::error_code ec;
    for (stdfs::directory_iterator it(download_folder(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".part") most = std::max<std::uint64_t>(most, stdfs::file_size(it->path(), ec));
    }
    return most;
  }
  std::vector<std::uint64_t> package_request_starts() const {
    std::vector<std::uint64_t> starts;
    std::istringstream lines(read_file_text(state_ / "tool-package-requests.txt"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) starts.push_back(std::stoull(line));
    }
    return starts;
  }
  // Processes of this run's prefix that run the installed tool.
  std::vector<pid_t> doctor_processes() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = read_file_text(it->path() / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find("trellan-doctor.exe") == std::string::npos) continue;
      if (read_file_text(it->path() / "environ").find("HOME=" + home_.path().string() + '\0') == std::string::npos)
        continue;
      if (process_alive(static_cast<pid_t>(std::stol(name)))) pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
  }

  json::Value doctor_state() {
    return page_call("tool.state", json::Value(json::Object{{"toolId", std::string(page_installer_tool_id)}}));
  }

  // The page asks for the tool's install and leaves the answer to come.
  void ask_install_in_the_page() {
    ASSERT_EQ(run_text("window.__e2eInstall = null;"
                       "window.ridod.call('tool.install', {toolId: 'trellan-doctor'}).then("
                       " v => (window.__e2eInstall = JSON.stringify(['ok', v])),"
                       " e => (window.__e2eInstall = JSON.stringify(['err', e])));"
                       "return 'asked';"),
              "asked");
  }
  // The stand-in's catalogue with the page's installer tool, as `query`
  // names it, read again by the program.
  void offer_doctor(const std::string& query) {
    ASSERT_TRUE(post_stand_in_control("/__maker/tools-catalogue?" + query));
    const json::Value refreshed = invoke("ext_tools_manifest", R"({"refresh":true})");
    ASSERT_NE(json::to_text(refreshed).find(R"("id":"trellan-doctor")"), std::string::npos)
        << json::to_text(refreshed) << "\n" << program_log();
  }
};

TEST_F(PageToolWineRun, ABlockPageInstallsAWindowsToolThroughWineAndTheQuitWaitsForItsInstaller) {
  sign_in_through_dialog();
  ASSERT_NO_FATAL_FAILURE(offer_doctor("tools=with-page-installer"));

  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  const json::Value before = doctor_state();
  ASSERT_EQ(ok_value(before).is_object() ? string_member(ok_value(before), "install") : "", "notInstalled")
      << json::to_text(before);

  // The install, left running: its answer comes once the installer ends.
  ASSERT_NO_FATAL_FAILURE(ask_install_in_the_page());
  // The installer runs through Wine and waits to be let go.
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(tool_folder() / "installing.txt"); }, 240s))
      << run_text("return String(window.__e2eInstall);") << "\n" << program_log();
  std::string stage;
  EXPECT_TRUE(wait_until(
      [&] {
        const json::Value state = doctor_state();
        const json::Value* progress =
            state.is_array() && state.as_array().size() == 2 && state.as_array()[1].is_object()
                ? state.as_array()[1].as_object().find("progress")
                : nullptr;
        stage = progress ? string_member(*progress, "stage") : json::to_text(state);
        return stage == "install";
      },
      20s))
      << stage;
  keep("e2e-page-tool-installing.png");
  ASSERT_TRUE(leave_block_frame());

  // The quit, while the installer runs: announced as waiting for the tool
  // (by its name), and the program stays.
  EXPECT_EQ(json::to_text(invoke("quit_status")).find(R"("busy":true)") != std::string::npos, true)
      << json::to_text(invoke("quit_status"));
  auto listened = session_->run_async(
      "const done = arguments[arguments.length - 1]; const ipc = window.__RIDOD_IPC__;"
      "window.__e2eWaiting = [];"
      "const handler = ipc.transformCallback(e => window.__e2eWaiting.push(JSON.stringify(e.payload)));"
      "ipc.invoke('shell:event_listen', {event: 'lifecycle-installers-waiting', target: {kind: 'Any'}, handler})"
      ".then(id => done(typeof id), e => done(String(e)));");
  ASSERT_EQ(listened.value_or(json::Value()), json::Value("number"));
  const pid_t program = program_pid();
  ASSERT_GT(program, 0) << "no program of " << RIDOD_PROGRAM << " with HOME=" << home_.path().string();
  ASSERT_EQ(run_text("window.__RIDOD_IPC__.invoke('quit_app').then(() => (window.__e2eQuit = 'ok'),"
                     " e => (window.__e2eQuit = String(e))); return 'asked';"),
            "asked");
  std::string waiting;
  EXPECT_TRUE(wait_until(
      [&] {
        waiting = run_text("return (window.__e2eWaiting || []).join(' ');");
        return waiting.find(R"({"tools":["特朗医生"],"update":false})") != std::string::npos;
      },
      10s))
      << waiting;
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(process_alive(program)) << "the program ended while its installer ran\n" << program_log();
  EXPECT_FALSE(stdfs::exists(tool_folder() / "trellan-doctor.exe"));

  // Let go, the installer installs the tool; the install is confirmed from
  // the prefix's registry before the program ends.
  write_file_text(release_file(), "go\n");
  ASSERT_TRUE(wait_until([&] { return !process_alive(program); }, 180s)) << program_log();
  const std::string log = program_log();
  EXPECT_NE(log.find("tool install id=trellan-doctor version=1.0.0 exit_code=0"), std::string::npos) << log;
  EXPECT_TRUE(stdfs::is_regular_file(tool_folder() / "trellan-doctor.exe"));
  EXPECT_FALSE(stdfs::exists(local() / "tools" / "trellan-doctor" / "dl")) << "the installer download stayed";
  ASSERT_TRUE(run_to_end({"wineserver", "-w"}, wine_environment(), 60s));
  const std::string hive = read_file_text(prefix() / "user.reg");
  const auto section =
      hive.find("[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Ridod Trellan Doctor]");
  ASSERT_NE(section, std::string::npos) << "no uninstall entry in the tools' prefix";
  const std::string entry = hive.substr(section, hive.find("\n\n", section) - section);
  EXPECT_NE(entry.find("\"DisplayVersion\"=\"1.0.0\""), std::string::npos) << entry;
  EXPECT_NE(entry.find("\"InstallLocation\"=\"C:\\\\Tools\\\\TrellanDoctor\""), std::string::npos) << entry;

  // The next start finds the tool installed at the package's version.
  ASSERT_NO_FATAL_FAILURE(restart());
  json::Value probe;
  EXPECT_TRUE(wait_until(
      [&] {
        (void)invoke("ext_tools_manifest", R"({"refresh":false})");
        probe = invoke("ext_tools_probe", R"({"ids":["trellan-doctor"]})");
        return json::to_text(probe).find(R"("install":"installed")") != std::string::npos;
      },
      60s))
      << json::to_text(probe) << "\n" << program_log();
  EXPECT_NE(json::to_text(probe).find(R"("version":"1.0.0")"), std::string::npos) << json::to_text(probe);
}

TEST_F(PageToolWineRun, AGamePageCardInstallsPausesResumesAfterARestartOpensTheToolAndTheQuitEndsIt) {
  sign_in_through_dialog();
  // Listed for Lost Ark, whose game page is the main window's own.
  ASSERT_NO_FATAL_FAILURE(offer_doctor("tools=with-page-installer&package=stall-middle&game=lostark"));
  // The page's tool list is the one the front end loaded at its start.
  quit_and_restart();
  ASSERT_EQ(open_lost_ark_page(), "yes") << program_log();

  // The page prepares its game's runtime tool by itself for a player who
  // signed in and agreed: the download starts at the first byte and stops
  // half-way, the card showing it, with nothing pressed.
  ASSERT_TRUE(wait_until(
      [&] {
        return doctor_card("task") == "download" &&
               run_text("const card = document.querySelector('li.tool-card[data-tool=\"trellan-doctor\"]');"
                        "return card && /正在下载 [1-9]/.test(card.innerText) ? 'yes' : 'no';") == "yes";
      },
      90s))
      << doctor_card("install") << " " << doctor_card("task") << " "
      << run_text("const card = document.querySelector('li.tool-card[data-tool=\"trellan-doctor\"]');"
                  "return (card ? card.innerText : 'no card') + ' | ' + document.body.innerText.slice(0, 600);")
      << "\n" << program_log();
  EXPECT_EQ(package_request_starts(), std::vector<std::uint64_t>{0});
  keep("e2e-main-tool-downloading.png");
  // The card's pause keeps what came.
  ASSERT_EQ(press_doctor_card(), "pressed 暂停");
  ASSERT_TRUE(wait_until([&] { return doctor_card("task") == "paused"; }, 30s)) << doctor_card("task");
  std::uint64_t kept = 0;
  EXPECT_TRUE(wait_until([&] { return (kept = partial_bytes()) > 0; }, 10s));
  ASSERT_GT(kept, 0u) << "the paused download kept nothing";
  EXPECT_FALSE(stdfs::exists(local() / "tools" / "trellan-doctor" / "resume-on-open"));

  // Quit with the download unfinished, start again. The tool was prepared
  // once and the player paused it: nothing starts by itself. The card's
  // install resumes from the kept bytes, and the installer runs through
  // Wine.
  quit_and_restart();
  (void)invoke("ext_tools_manifest", R"({"refresh":false})");
  ASSERT_EQ(open_lost_ark_page(), "yes") << program_log();
  ASSERT_TRUE(wait_until([&] { return doctor_card("install") == "notInstalled"; }, 30s)) << doctor_card("install");
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(doctor_card("task"), "") << "an install started by itself after the player paused it";
  EXPECT_EQ(partial_bytes(), kept);
  ASSERT_EQ(press_doctor_card(), "pressed 安装");
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(tool_folder() / "installing.txt"); }, 240s))
      << doctor_card("task") << "\n" << program_log();
  const auto starts = package_request_starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1], kept) << "the download did not resume from the bytes it kept";
  EXPECT_EQ(doctor_card("task"), "install");
  keep("e2e-main-tool-installing.png");
  write_file_text(release_file(), "go\n");
  ASSERT_TRUE(wait_until([&] { return doctor_card("install") == "installed" && doctor_card("task") == ""; }, 180s))
      << doctor_card("install") << " " << doctor_card("task") << "\n" << program_log();
  EXPECT_FALSE(stdfs::exists(download_folder())) << "the installer download stayed";

  // The player asked for the tool: once installed it opens, the installed
  // Windows program running through Wine with the launch arguments, and
  // the program counts it as running.
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(tool_folder() / "running.txt"); }, 120s))
      << doctor_start_report() << "\n" << program_log();
  const std::string arguments = read_file_text(tool_folder() / "running.txt");
  EXPECT_EQ(arguments.rfind("--ridod-launch --ridod-contract=1 ", 0), 0u) << arguments;
  EXPECT_NE(arguments.find(" --ridod-action=open"), std::string::npos) << arguments;
  json::Value running;
  EXPECT_TRUE(wait_until(
      [&] {
        running = invoke("ext_tools_running", R"({"ids":["trellan-doctor"]})");
        return json::to_text(running).find("trellan-doctor") != std::string::npos;
      },
      30s))
      << json::to_text(running);
  EXPECT_TRUE(wait_until([&] { return run_text("return document.querySelector("
                                               "'li.tool-card[data-tool=\"trellan-doctor\"] .tool-card__running')"
                                               " ? 'yes' : 'no';") == "yes"; },
                         30s));
  ASSERT_FALSE(doctor_processes().empty());

  // The tray lists the running tool and quits it, the program staying. No
  // tray host runs under the test's X server: the test build writes the
  // indicator's menu to "tray/menu.txt" and takes the item named in
  // "tray/choose.txt" on SIGUSR2, as a click would.
  const auto menu = local() / "tray" / "menu.txt";
  std::string listed;
  ASSERT_TRUE(wait_until(
      [&] {
        listed = read_file_text(menu);
        return listed.find("tool-quit:trellan-doctor\t退出 ") != std::string::npos;
      },
      30s))
      << listed;
  EXPECT_NE(listed.find("tool-title:trellan-doctor\t"), std::string::npos) << listed;
  EXPECT_NE(listed.find("tool-open:trellan-doctor\t打开主窗口\t1"), std::string::npos) << listed;
  const pid_t shown = program_pid();
  ASSERT_GT(shown, 0);
  write_file_text(local() / "tray" / "choose.txt", "tool-quit:trellan-doctor\n");
  ASSERT_EQ(::kill(shown, SIGUSR2), 0);
  ASSERT_TRUE(wait_until([&] { return doctor_processes().empty(); }, 60s)) << program_log();
  EXPECT_TRUE(process_alive(shown)) << "quitting the tool from the tray ended the program";
  EXPECT_TRUE(wait_until([&] { return read_file_text(menu).find("tool-quit:trellan-doctor") == std::string::npos; },
                         30s))
      << read_file_text(menu);
  // Opened again from its card, for the program's own quit below.
  stdfs::remove(tool_folder() / "running.txt");
  ASSERT_EQ(press_doctor_card(), "pressed 打开");
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(tool_folder() / "running.txt"); }, 120s))
      << doctor_start_report() << "\n" << program_log();
  EXPECT_TRUE(wait_until(
      [&] {
        return json::to_text(invoke("ext_tools_running", R"({"ids":["trellan-doctor"]})")).find("trellan-doctor") !=
               std::string::npos;
      },
      30s));
  ASSERT_FALSE(doctor_processes().empty());

  // The quit asks the tool to end (a start with the action "quit"), the
  // tool takes the request, and it is gone with the program.
  const pid_t program = program_pid();
  ASSERT_GT(program, 0);
  ASSERT_EQ(ask_quit(), "asked");
  ASSERT_TRUE(wait_until([&] { return !process_alive(program); }, 60s)) << program_log();
  EXPECT_TRUE(wait_until([&] { return doctor_processes().empty(); }, 30s));
  EXPECT_FALSE(stdfs::exists(tool_folder() / "quit-requested.txt")) << "the running tool never took the quit";
  const std::string log = program_log();
  EXPECT_NE(log.find("tool exit observed=1 forced=0 failed=0 quit_tools=1"), std::string::npos) << log;
}

// The same home with the program's sanitizer reports (in a build that has
// them) written to files of the private home.
class PageToolQuitRun : public PageToolWineRun {
protected:
  std::map<std::string, std::string> program_environment() override {
    auto env = PageToolWineRun::program_environment();
    add_sanitizer_report_files(env, home_.path() / "sanitizer");
    return env;
  }
  stdfs::path resume_marker() const { return local() / "tools" / "trellan-doctor" / "resume-on-open"; }
  std::string install_stage() {
    const json::Value state = doctor_state();
    const json::Value* progress = state.is_array() && state.as_array().size() == 2 && state.as_array()[1].is_object()
                                      ? state.as_array()[1].as_object().find("progress")
                                      : nullptr;
    return progress ? string_member(*progress, "stage") : json::to_text(state);
  }
};

// The player quits while GTA6's page downloads its tool's installer, the
// package held half-way. The exit pauses the download, waits for the
// install to take that stop, and completes, with no sanitizer report and
// no unclean-exit marker. Nothing was installed and
// no installer ran: the kept bytes and the resume marker wait. The next
// start goes on with the install from the kept bytes to the installed
// tool.
TEST_F(PageToolQuitRun, AQuitWhileThePageToolDownloadsEndsCleanlyAndTheNextInstallGoesOnFromTheKeptBytes) {
  sign_in_through_dialog();
  ASSERT_NO_FATAL_FAILURE(offer_doctor("tools=with-page-installer&package=stall-middle"));
  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  ASSERT_NO_FATAL_FAILURE(ask_install_in_the_page());
  // The package's answer is under way (the stand-in noted its first byte)
  // and the install is at its download.
  std::string stage;
  ASSERT_TRUE(wait_until(
      [&] {
        stage = install_stage();
        return package_request_starts() == std::vector<std::uint64_t>{0} && stage == "download";
      },
      60s))
      << stage << " " << run_text("return String(window.__e2eInstall);") << "\n" << program_log();
  ASSERT_TRUE(leave_block_frame());

  const int program = program_pid();
  ASSERT_GT(program, 0);
  ASSERT_TRUE(end_from_outside(program)) << "the exit did not complete; its log:\n" << program_log();
  EXPECT_FALSE(stdfs::exists(roaming() / "logs" / "running.json")) << "an unclean-exit marker was left";
  EXPECT_EQ(sanitizer_errors(home_.path() / "sanitizer"), "");
  EXPECT_FALSE(stdfs::exists(tool_folder() / "installing.txt")) << "the installer ran";
  EXPECT_FALSE(stdfs::exists(tool_folder() / "trellan-doctor.exe"));
  EXPECT_TRUE(stdfs::exists(resume_marker())) << "the paused install left no resume marker\n" << program_log();
  const std::uint64_t kept = partial_bytes();
  EXPECT_GT(kept, 0u) << "the paused download kept nothing";

  // Started again, the program goes on with the install the exit paused,
  // by itself, from the kept bytes; the installer, let go from the start,
  // installs the tool.
  ASSERT_NO_FATAL_FAILURE(restart([&] { write_file_text(release_file(), "go\n"); }));
  sign_in_through_dialog();
  json::Value probe;
  EXPECT_TRUE(wait_until(
      [&] {
        probe = invoke("ext_tools_probe", R"({"ids":["trellan-doctor"]})");
        return json::to_text(probe).find(R"("install":"installed")") != std::string::npos;
      },
      300s))
      << json::to_text(probe) << "\n" << program_log();
  const auto starts = package_request_starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1], kept) << "the install did not go on from the bytes the quit kept";
  EXPECT_TRUE(stdfs::is_regular_file(tool_folder() / "trellan-doctor.exe"));
  EXPECT_TRUE(wait_until([&] { return !stdfs::exists(download_folder()) && !stdfs::exists(resume_marker()); }, 30s))
      << "the installer download or the resume marker stayed";
  EXPECT_EQ(sanitizer_errors(home_.path() / "sanitizer"), "");
}

}  // namespace
}  // namespace ridod::e2e
