// A block page installs a Windows tool through Debian's Wine, and the
// program's quit waits for the installer. The home holds a fresh Wine
// prefix (made once with `wineboot --init`) and the accepted agreement;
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
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>

#include "consent_files.hpp"
#include "stand_in_home.hpp"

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
    return {"--tools-catalogue", "--tool-installer", WINE_STUB_TOOL_INSTALLER};
  }

  void TearDown() override {
    end_wine_processes();
    StandInHomeRun::TearDown();
  }

  // No Mono or Gecko prompt in the prefix; Wine's own diagnostics stay out
  // of the output. The program and the installer it starts get the same.
  std::map<std::string, std::string> wine_environment() const {
    return {{"HOME", home_.path().string()},
            {"WINEPREFIX", prefix().string()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"DISPLAY", display_}};
  }
  std::map<std::string, std::string> program_environment() override {
    auto env = StandInHomeRun::program_environment();
    env.insert_or_assign("WINEDEBUG", "-all");
    env.insert_or_assign("WINEDLLOVERRIDES", "mscoree,mshtml=");
    return env;
  }

  void prepare_stand_in_home() override {
    StandInHomeRun::prepare_stand_in_home();
    write_accepted_consent(local());
    const auto started = std::chrono::steady_clock::now();
    const auto booted = run_to_end({"wineboot", "--init"}, wine_environment(), 180s);
    ASSERT_TRUE(booted && WIFEXITED(*booted) && WEXITSTATUS(*booted) == 0) << "wineboot --init failed";
    ASSERT_TRUE(run_to_end({"wineserver", "-w"}, wine_environment(), 60s)) << "the prefix's server did not end";
    std::cout << "wine: prefix created in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s"
              << std::endl;
  }

  // The tools' prefix: Wine's default one of the home.
  stdfs::path prefix() const { return home_.path() / ".wine"; }
  stdfs::path tool_folder() const { return prefix() / "drive_c" / "Tools" / "TrellanDoctor"; }
  stdfs::path release_file() const { return prefix() / "drive_c" / "Tools" / "release-installer"; }

  json::Value doctor_state() {
    return page_call("tool.state", json::Value(json::Object{{"toolId", std::string(page_installer_tool_id)}}));
  }

  // The processes of this run's prefix that run Wine's own programs.
  std::vector<pid_t> wine_processes() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_error;
      const auto image = stdfs::read_symlink(it->path() / "exe", link_error);
      if (link_error || !image.string().starts_with("/usr/lib/wine/")) continue;
      const std::string environment = read_file_text(it->path() / "environ");
      if (environment.find("WINEPREFIX=" + prefix().string() + '\0') == std::string::npos) continue;
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
  }
  // The program of this run, found by its image and home.
  pid_t program_pid() const {
    std::error_code ec;
    const auto program = stdfs::canonical(RIDOD_PROGRAM, ec);
    for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_error;
      if (stdfs::read_symlink(it->path() / "exe", link_error) != program || link_error) continue;
      const std::string environment = read_file_text(it->path() / "environ");
      if (environment.find("HOME=" + home_.path().string() + '\0') == std::string::npos) continue;
      return static_cast<pid_t>(std::stol(name));
    }
    return -1;
  }
  void end_wine_processes() {
    for (int round = 0; round < 20; ++round) {
      const auto pids = wine_processes();
      if (pids.empty()) return;
      for (const pid_t pid : pids) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
  }
};

TEST_F(PageToolWineRun, ABlockPageInstallsAWindowsToolThroughWineAndTheQuitWaitsForItsInstaller) {
  sign_in_through_dialog();
  ASSERT_TRUE(post_stand_in_control("/__maker/tools-catalogue?tools=with-page-installer"));
  const json::Value refreshed = invoke("ext_tools_manifest", R"({"refresh":true})");
  ASSERT_NE(json::to_text(refreshed).find(R"("id":"trellan-doctor")"), std::string::npos)
      << json::to_text(refreshed) << "\n" << program_log();

  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  const json::Value before = doctor_state();
  ASSERT_EQ(ok_value(before).is_object() ? string_member(ok_value(before), "install") : "", "notInstalled")
      << json::to_text(before);

  // The install, left running: its answer comes once the installer ends.
  ASSERT_EQ(run_text("window.__e2eInstall = null;"
                     "window.ridod.call('tool.install', {toolId: 'trellan-doctor'}).then("
                     " v => (window.__e2eInstall = JSON.stringify(['ok', v])),"
                     " e => (window.__e2eInstall = JSON.stringify(['err', e])));"
                     "return 'asked';"),
            "asked");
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

}  // namespace
}  // namespace ridod::e2e
