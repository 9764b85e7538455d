// A Windows installer run the way the program runs a checked tool
// installer, through the real Wine: it installs into the prefix the tools
// run in, where the uninstall entry it wrote is then found, and nothing
// reaches Wine's default prefix (the home's ".wine").
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "blocks/runtimes/vc_runtime.hpp"
#include "commands/ext_tools/tool_install.hpp"
#include "commands/ext_tools/tool_launch.hpp"
#include "discovery/installed_apps.hpp"
#include "discovery/path_helpers.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"
#include "platform/wine_live_registry.hpp"
#include "support/ready_wine_prefix.hpp"
#include "support/temp_dir.hpp"
#include "support/windowed_wine_program.hpp"

namespace ridod::ext_tools {
namespace {

namespace stdfs = std::filesystem;

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A native path as a Windows program of a fresh prefix names it: through
// the drive Z:, which Wine links to the root.
std::string through_drive_z(const stdfs::path& native) {
  std::string out = "Z:" + native.string();
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Runs a Wine program of the prefix's to its end (the server's "-w" waits
// for the prefix's programs and server to end).
void run_wine_program(const stdfs::path& prefix, const std::string& program, std::vector<std::string> arguments) {
  platform::ChildCommand command;
  command.program = program;
  command.arguments = std::move(arguments);
  command.environment = {{"WINEPREFIX", prefix.string()}};
  command.streams = platform::StandardStreams::null_device;
  auto child = platform::start_child(command);
  ASSERT_TRUE(child) << child.error().display();
  auto ended = child->wait_for_exit(std::chrono::minutes(2));
  ASSERT_TRUE(ended && *ended) << program << " did not end";
}

// A home of its own for each run, with Wine pointed at no prefix: Wine's
// default prefix would be this home's ".wine", which must stay empty.
class WineToolRun : public ::testing::Test {
protected:
  void SetUp() override {
    stdfs::create_directories(home);
    ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
    ASSERT_EQ(::unsetenv("WINEPREFIX"), 0);
    ASSERT_EQ(::setenv("WINEDEBUG", "-all", 1), 0);
  }

  ridod::testing::TempDir dir;
  const stdfs::path home = dir / "home";
  const stdfs::path prefix = dir / "tools-prefix";
};

TEST_F(WineToolRun, APeInstallerInstallsIntoTheToolsPrefixNotWinesDefault) {

  auto installer = platform::File::open(RIDOD_STUB_WINE_INSTALLER, {.mode = platform::OpenMode::read});
  ASSERT_TRUE(installer) << installer.error().display();
  // A fresh prefix is made by the first Wine start: allow for a loaded
  // machine.
  auto code = run_installer_program(*installer, {"Ridod Wined", "1.1.0", "C:\\Tools\\Wined"},
                                    std::chrono::minutes(4), prefix);
  ASSERT_TRUE(code) << code.error().raw;
  EXPECT_EQ(*code, 0);
  // The registry reaches its file when the prefix's server ends.
  const std::string wait = "WINEPREFIX='" + prefix.string() + "' timeout 120 wineserver -w";
  EXPECT_EQ(std::system(wait.c_str()), 0);

  EXPECT_TRUE(stdfs::is_regular_file(prefix / "drive_c" / "Tools" / "Wined" / "wined.exe"));
  const std::string hive = read_text(prefix / "user.reg");
  const auto section = hive.find("[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Ridod Wined]");
  ASSERT_NE(section, std::string::npos) << "no uninstall entry in the tools' prefix";
  const auto rest = hive.substr(section, hive.find("\n\n", section) - section);
  EXPECT_NE(rest.find("\"DisplayVersion\"=\"1.1.0\""), std::string::npos) << rest;
  EXPECT_NE(rest.find("\"InstallLocation\"=\"C:\\\\Tools\\\\Wined\""), std::string::npos) << rest;
  EXPECT_FALSE(stdfs::exists(home / ".wine")) << "the installer ran in Wine's default prefix";
}

// The Visual C++ installer's answers come through Wine whole: a success that
// asks for a restart, a cancel in either form, and "a newer one is there",
// each judged as the installer meant it; through Wine alone they would read
// 194, 66 and 102, three failures.
TEST_F(WineToolRun, AWindowedInstallersWholeExitCodeIsJudged) {
  auto installer = platform::File::open(RIDOD_STUB_WINE_EXIT_CODE, {.mode = platform::OpenMode::read});
  ASSERT_TRUE(installer) << installer.error().display();

  const blocks::VcRuntimeDetection current{true, true, blocks::vc_pinned_installer_version};
  const auto detect_again = [&]() -> Result<blocks::VcRuntimeDetection, std::string> { return current; };
  struct Case {
    std::string code;
    std::uint32_t whole;
    std::optional<blocks::VcOutcome> outcome;  // none: refused
    blocks::VcRuntimeError error = blocks::VcRuntimeError::installer_failed;
  };
  const std::vector<Case> cases{
      {"3010", 3010, blocks::VcOutcome::restart_required},
      {"1602", 1602, std::nullopt, blocks::VcRuntimeError::cancelled_by_user},
      {"0x80070642", 0x80070642u, std::nullopt, blocks::VcRuntimeError::cancelled_by_user},
      {"1638", 1638, blocks::VcOutcome::already},
      {"0", 0, blocks::VcOutcome::done},
  };
  const std::vector<std::string> args{"/install", "/passive", "/norestart"};
  for (const Case& c : cases) {
    ASSERT_EQ(::setenv("RIDOD_STUB_EXIT_CODE", c.code.c_str(), 1), 0);
    // The first start makes the prefix: allow for a loaded machine.
    auto code = run_installer_program(*installer, args, std::chrono::minutes(4), prefix);
    ASSERT_TRUE(code) << c.code << ": " << code.error().raw;
    EXPECT_EQ(static_cast<std::uint32_t>(*code), c.whole) << c.code;
    auto judged = blocks::decide_installer_outcome(static_cast<std::uint32_t>(*code), detect_again);
    if (c.outcome) {
      ASSERT_TRUE(judged) << c.code;
      EXPECT_EQ(*judged, *c.outcome) << c.code;
    } else {
      ASSERT_FALSE(judged) << c.code;
      EXPECT_EQ(judged.error().error, c.error) << c.code;
    }
  }
  EXPECT_FALSE(stdfs::exists(home / ".wine")) << "the installer ran in Wine's default prefix";
}

// Another Windows tool kept running in a prefix, so that the prefix's Wine
// server stays alive and saves registry writes to the hive files only
// later. It stops (and the server with it) when the value ends.
class StayingTool {
public:
  StayingTool(const stdfs::path& folder, const stdfs::path& prefix)
      : started_(folder / "stays.started"), stop_(folder / "stays.stop"), prefix_(prefix) {
    platform::ChildCommand stays;
    stays.program = "wine";
    stays.arguments = {RIDOD_STUB_WINE_STAYS, through_drive_z(started_), through_drive_z(stop_)};
    stays.working_folder = folder;
    stays.environment = {{"WINEPREFIX", prefix.string()}};
    stays.streams = platform::StandardStreams::null_device;
    if (auto child = platform::start_child(stays)) child_.emplace(std::move(*child));
    // The first start makes the prefix: allow for a loaded machine.
    for (int i = 0; child_ && i < 2400 && !stdfs::exists(started_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  StayingTool(const StayingTool&) = delete;
  StayingTool& operator=(const StayingTool&) = delete;
  ~StayingTool() { stop(); }

  bool started() const { return child_ && stdfs::exists(started_); }
  bool running() const {
    if (!child_) return false;
    auto ended = child_->wait_for_exit(std::chrono::milliseconds(0));
    return ended && !*ended;
  }
  // Stops the tool and waits for the prefix's server to end.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    std::ofstream(stop_) << "stop\n";
    run_wine_program(prefix_, "wineserver", {"-w"});
  }

private:
  stdfs::path started_;
  stdfs::path stop_;
  stdfs::path prefix_;
  std::optional<platform::ProcessHandle> child_;
  bool stopped_ = false;
};

// The tool the stub installer installs, and the lookup the program gives
// the install's confirmation, the cards' states and the starts: the
// uninstall entry as a fresh read of the machine holds it.
class WineToolWhileAnotherRuns : public WineToolRun {
protected:
  WineToolWhileAnotherRuns() {
    entry.id = "wined";
    entry.install.uninstall_key = "Ridod Wined";
    entry.install.exe = "wined.exe";
    entry.install.package = content_rules::PackageInfo{"1.1.0", "https://example.invalid/wined.exe", "", 1, {}};
  }

  std::shared_ptr<const discovery::DiscoveryMachine> machine() const {
    return discovery::read_discovery_machine([this](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home.string();
      if (name == "WINEPREFIX") return prefix.string();
      return std::nullopt;
    });
  }
  discovery::InstallLookup locate(const content_rules::InstallInfo& install) const {
    return discovery::locate_installed_app(*machine(), install.uninstall_key, install.exe);
  }
  // The install's hooks as the program gives them: the installer run
  // through Wine in the tools' prefix, the confirmation's lookup above.
  InstallHooks install_hooks(std::chrono::minutes installer_limit) const {
    InstallHooks hooks;
    hooks.run_installer = [this, installer_limit](platform::File& file, const std::vector<std::string>& args) {
      return run_installer_program(file, args, installer_limit, prefix);
    };
    hooks.locate = [this](const content_rules::InstallInfo& install) { return locate(install); };
    return hooks;
  }

  content_rules::ToolEntry entry;
  const std::vector<std::string> installer_args{"Ridod Wined", "1.1.0", "C:\\Tools\\Wined"};
};

// The installer's entry is in the running server long before the server
// saves it: the confirmation sees it at once, and so do the tool's state
// and its start right after, all while the other tool keeps running.
TEST_F(WineToolWhileAnotherRuns, AnInstallIsConfirmedReadAndStartedWhileTheServerStaysUp) {
  StayingTool staying(dir.path(), prefix);
  ASSERT_TRUE(staying.started()) << "the staying tool did not start";
  const auto server = platform::find_wine_server(prefix);
  ASSERT_TRUE(server);
  EXPECT_FALSE(platform::find_wine_server(dir / "another-prefix"));
  // Before the install the tool reads as not installed; the view this
  // takes is made stale by the installer's run.
  EXPECT_EQ(locate(entry.install).state, discovery::AppInstallState::not_installed);

  InstallHooks hooks = install_hooks(std::chrono::minutes(2));
  // Shorter than the program's window: the server's own periodic save must
  // not be what confirms the install.
  hooks.confirm_window = std::chrono::seconds(4);
  auto installer = platform::File::open(RIDOD_STUB_WINE_INSTALLER, {.mode = platform::OpenMode::read});
  ASSERT_TRUE(installer) << installer.error().display();
  auto code = run_installer_and_confirm(hooks, *installer, installer_args, entry);
  ASSERT_TRUE(code) << install_error_kind_word(code.error().kind);
  EXPECT_EQ(*code, 0);

  // The card's state right after.
  const auto state = locate(entry.install);
  ASSERT_EQ(state.state, discovery::AppInstallState::installed);
  EXPECT_EQ(state.version, "1.1.0");
  auto read = discovery::read_uninstall_entry(*machine(), entry.install.uninstall_key);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->display_version, "1.1.0");
  EXPECT_EQ(read->install_location, "C:\\Tools\\Wined");

  // Its start right after: the installed copy runs through Wine (given no
  // arguments, the stub ends with 2).
  const auto target = tool_start_target(state);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->executable, prefix / "drive_c" / "Tools" / "Wined" / "wined.exe");
  auto command = tool_start_command(*target, {}, is_windows_image(target->executable), prefix);
  command.streams = platform::StandardStreams::null_device;
  auto started = platform::start_child(command);
  ASSERT_TRUE(started) << started.error().display();
  auto ended = started->wait_for_exit(std::chrono::minutes(2));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(started->exit_code(), 2);

  // All of it while the other tool and the same server kept running.
  EXPECT_TRUE(staying.running());
  EXPECT_EQ(platform::find_wine_server(prefix), server);
}

// Every lookup while the server runs shares one export until the view is
// stale; the program's own installer run makes it stale; with the server
// gone no export starts and the saved hive is read.
TEST_F(WineToolWhileAnotherRuns, LookupsWhileTheServerRunsShareOneExport) {
  StayingTool staying(dir.path(), prefix);
  ASSERT_TRUE(staying.started()) << "the staying tool did not start";
  auto installer = platform::File::open(RIDOD_STUB_WINE_INSTALLER, {.mode = platform::OpenMode::read});
  ASSERT_TRUE(installer) << installer.error().display();
  auto code = run_installer_program(*installer, installer_args, std::chrono::minutes(2), prefix);
  ASSERT_TRUE(code) << code.error().raw;

  const std::uint64_t before = platform::live_registry_exports_started();
  const auto first = std::chrono::steady_clock::now();
  constexpr int lookups = 40;
  for (int i = 0; i < lookups; ++i) {
    const auto found = locate(entry.install);
    ASSERT_EQ(found.state, discovery::AppInstallState::installed) << i;
    EXPECT_EQ(found.version, "1.1.0") << i;
  }
  const auto spent = std::chrono::steady_clock::now() - first;
  const std::uint64_t exports = platform::live_registry_exports_started() - before;
  EXPECT_GE(exports, 1u);
  // One per age of the view at most (one in all on any but a stalled
  // machine).
  EXPECT_LE(exports, 1u + static_cast<std::uint64_t>(spent / platform::live_view_max_age)) << "over " << lookups;

  // An installer run by the program makes the next lookup take a new view.
  platform::note_prefix_registry_written(prefix);
  const std::uint64_t noted = platform::live_registry_exports_started();
  EXPECT_EQ(locate(entry.install).state, discovery::AppInstallState::installed);
  EXPECT_EQ(platform::live_registry_exports_started(), noted + 1);

  // Once the server has ended the hive files are the whole state again.
  staying.stop();
  EXPECT_FALSE(platform::find_wine_server(prefix));
  const std::uint64_t stopped = platform::live_registry_exports_started();
  const auto after = locate(entry.install);
  EXPECT_EQ(after.state, discovery::AppInstallState::installed);
  EXPECT_EQ(after.version, "1.1.0");
  EXPECT_EQ(platform::live_registry_exports_started(), stopped);
  EXPECT_NE(read_text(prefix / "user.reg").find("Ridod Wined"), std::string::npos);
}

// With nothing else running, the prefix's server saves its hives and ends
// about two seconds after the installer. A lookup in that time reads the
// hive files and asks the server; were the server asked second, one that
// ended while the files were read would leave the fresh entry in neither
// (a card's open right after an install would then find no tool). Each
// lookup from the confirmation until the server has ended finds the tool,
// over two installs, each with an entry of its own.
TEST_F(WineToolWhileAnotherRuns, EveryLookupUntilTheServerEndsFindsTheFreshInstall) {
  // The first Wine start makes the prefix: allow for a loaded machine.
  const InstallHooks hooks = install_hooks(std::chrono::minutes(4));
  for (const std::string key : {"Ridod Wined", "Ridod Wined Again"}) {
    SCOPED_TRACE(key);
    entry.install.uninstall_key = key;
    auto installer = platform::File::open(RIDOD_STUB_WINE_INSTALLER, {.mode = platform::OpenMode::read});
    ASSERT_TRUE(installer) << installer.error().display();
    auto code = run_installer_and_confirm(hooks, *installer, {key, "1.1.0", "C:\\Tools\\Wined"}, entry);
    ASSERT_TRUE(code) << install_error_kind_word(code.error().kind);
    int lookups = 0;
    bool ended = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < limit) {
      // Asked before the lookup: the last lookup ran after the end.
      ended = !platform::find_wine_server(prefix);
      const auto found = locate(entry.install);
      ++lookups;
      ASSERT_EQ(found.state, discovery::AppInstallState::installed)
          << "lookup " << lookups << (ended ? ", after the server ended" : "");
    }
    EXPECT_TRUE(ended) << "the server still runs a minute after the install";
    EXPECT_NE(read_text(prefix / "user.reg").find(key), std::string::npos);
  }
}

// A tool installed, and then started, while a game or another tool is open
// in the tools' prefix: the installer runs, its whole code comes back, and
// the installed tool starts, beside the running windowed program.
TEST_F(WineToolWhileAnotherRuns, InstallsAndStartsBesideAWindowedWineProgram) {
  const std::string failed = ridod::testing::copy_ready_wine_prefix(home, prefix);
  ASSERT_TRUE(failed.empty()) << failed;
  ridod::testing::WindowedWineProgram windowed(home, prefix);
  ASSERT_TRUE(windowed.failure().empty()) << windowed.failure();

  auto installer = platform::File::open(RIDOD_STUB_WINE_INSTALLER, {.mode = platform::OpenMode::read});
  ASSERT_TRUE(installer) << installer.error().display();
  auto code = run_installer_and_confirm(install_hooks(std::chrono::minutes(2)), *installer, installer_args, entry);
  ASSERT_TRUE(code) << install_error_kind_word(code.error().kind);
  EXPECT_EQ(*code, 0);
  const auto state = locate(entry.install);
  ASSERT_EQ(state.state, discovery::AppInstallState::installed);
  EXPECT_EQ(state.version, "1.1.0");

  const auto target = tool_start_target(state);
  ASSERT_TRUE(target);
  auto command = tool_start_command(*target, {}, is_windows_image(target->executable), prefix);
  command.streams = platform::StandardStreams::null_device;
  auto started = platform::start_child(command);
  ASSERT_TRUE(started) << started.error().display();
  auto ended = started->wait_for_exit(std::chrono::minutes(2));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(started->exit_code(), 2);  // the stub's answer to no arguments
  EXPECT_TRUE(windowed.is_running()) << "the windowed program ended during the install";
}

// The run's link to the checked installer is made in a folder whose path
// the interpreter passes, whatever the temporary folder is: a TMPDIR with
// a blank, Chinese characters or a character the interpreter acts on still
// installs, and no run leaves its link folder behind in it.
TEST_F(WineToolRun, AnInstallerStartsWhateverTheTemporaryFolderIs) {
  const std::string failed = ridod::testing::copy_ready_wine_prefix(home, prefix);
  ASSERT_TRUE(failed.empty()) << failed;
  auto installer = platform::File::open(RIDOD_STUB_WINE_EXIT_CODE, {.mode = platform::OpenMode::read});
  ASSERT_TRUE(installer) << installer.error().display();
  ridod::testing::ScopedEnv code("RIDOD_STUB_EXIT_CODE", "3010");
  const std::vector<std::optional<stdfs::path>> folders{
      dir / "玩家 的 文件", dir / "tmp&(1)", dir / "100%", dir / "plain-tmp", std::nullopt};
  for (const auto& folder : folders) {
    const std::string name = folder ? folder->string() : "unset";
    if (folder) stdfs::create_directories(*folder);
    ridod::testing::ScopedEnv tmpdir("TMPDIR", folder ? folder->c_str() : nullptr);
    auto ran = run_installer_program(*installer, {"/install", "/passive"}, std::chrono::minutes(2), prefix);
    ASSERT_TRUE(ran) << name << ": " << ran.error().raw;
    EXPECT_EQ(*ran, 3010) << name;
    if (!folder) continue;
    // Wine keeps its own "wine-…" folder there; the run's is gone.
    for (const auto& entry : stdfs::directory_iterator(*folder)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("ridod-run-")) << name << ": the run left " << entry.path();
    }
  }
}

// An argument the interpreter would act on never reaches it.
TEST_F(WineToolRun, AnArgumentTheInterpreterWouldReadIsRefused) {
  auto installer = platform::File::open(RIDOD_STUB_WINE_EXIT_CODE, {.mode = platform::OpenMode::read});
  ASSERT_TRUE(installer) << installer.error().display();
  for (const std::string bad : {"/S & calc", "a|b", "%PATH%", "!x!", "\"quoted\"", "(x)", "a^b", "line\nbreak"}) {
    auto code = run_installer_program(*installer, {bad}, std::chrono::seconds(30), dir / "prefix");
    ASSERT_FALSE(code) << bad;
    EXPECT_EQ(code.error().kind, InstallErrorKind::install_failed) << bad;
  }
  EXPECT_FALSE(stdfs::exists(dir / "prefix")) << "Wine was started";
}

}  // namespace
}  // namespace ridod::ext_tools
