// A tool's registered uninstaller run through Debian's Wine in a fresh
// prefix made for the test: a tiny PE built with mingw-w64 records the
// arguments Windows handed it and succeeds, fails or hangs as they say.
// The quiet command wins over the plain one, purge adds its argument, a
// hang is ended at the time limit with its processes, and a missing entry
// or a program on no drive of the prefix is refused before anything runs.
// An uninstaller that finds its folder and its log by its own path, as the
// common installer makers' do, removes the tool's files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/game_runtime/api/uninstaller.hpp"
#include "platform/process_list.hpp"
#include "support/ready_wine_prefix.hpp"
#include "support/temp_dir.hpp"
#include "support/windowed_wine_program.hpp"

namespace ridod::runtime_api {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::TempDir;

int run_wine_command(const stdfs::path& home, const stdfs::path& prefix, const std::string& command) {
  const std::string line = "HOME='" + home.string() + "' WINEPREFIX='" + prefix.string() +
                           "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' " + command + " </dev/null >/dev/null 2>&1";
  return std::system(line.c_str());
}

// One uninstall entry of the prefix's user hive, its values already in the
// hive's escaped form.
std::string hive_key(const std::string& key, const std::string& values) {
  return "\n[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\" + key + "] 1\n" + values;
}

class UninstallerUnderWine : public ::testing::Test {
protected:
  void SetUp() override {
    // A private copy of the run's ready prefix, its user folders in this
    // test's home.
    const std::string failed = testing::copy_ready_wine_prefix(dir_.path(), prefix_);
    ASSERT_TRUE(failed.empty()) << failed;
    stdfs::create_directories(tool_folder());
    stdfs::copy_file(STUB_UNINSTALLER, tool_folder() / "uninstall.exe");
    const std::string program = R"(\"C:\\Tools\\Trellan\\uninstall.exe\")";
    std::ofstream hive(prefix_ / "user.reg", std::ios::binary | std::ios::app);
    hive << hive_key("Trellan Quiet", "\"QuietUninstallString\"=\"" + program + " /ok\"\n\"UninstallString\"=\"" +
                                          program + " /fail\"\n")
         << hive_key("Trellan Failing", "\"UninstallString\"=\"" + program + " /fail\"\n")
         << hive_key("Trellan Hanging", "\"UninstallString\"=\"" + program + " /hang\"\n")
         << hive_key("Trellan Elsewhere", "\"UninstallString\"=\"Q:\\\\nowhere\\\\uninstall.exe /ok\"\n")
         << hive_key("Trellan Empty", "\"DisplayName\"=\"Trellan\"\n")
         << hive_key("Trellan Lodge", "\"UninstallString\"=\"\\\"C:\\\\Tools\\\\Lodge\\\\unins000.exe\\\" /SILENT\"\n");
  }
  void TearDown() override {
    (void)run_wine_command(dir_.path(), prefix_, "wineserver -k");
    (void)run_wine_command(dir_.path(), prefix_, "wineserver -w");
  }

  stdfs::path tool_folder() const { return prefix_ / "drive_c" / "Tools" / "Trellan"; }
  stdfs::path lodge_folder() const { return prefix_ / "drive_c" / "Tools" / "Lodge"; }
  stdfs::path args_file() const { return tool_folder() / "uninstall-args.txt"; }

  std::shared_ptr<const discovery::DiscoveryMachine> machine() const {
    const std::string home = dir_.path().string();
    const std::string prefix = prefix_.string();
    return discovery::read_discovery_machine([home, prefix](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      if (name == "WINEPREFIX") return prefix;
      return std::nullopt;
    });
  }
  Result<void, std::string> uninstall(const std::string& key, bool purge, std::chrono::seconds limit = 60s) {
    // Where the stub records its arguments, as Windows names it.
    testing::ScopedEnv record("RIDOD_STUB_RECORD", "C:\\Tools\\Trellan\\uninstall-args.txt");
    content_rules::ToolEntry entry;
    entry.id = "trellan-map";
    entry.game = "lostark";
    entry.install.uninstall_key = key;
    return run_tool_uninstaller(*machine(), entry, purge, limit);
  }
  bool stub_running() const {
    auto processes = platform::snapshot_running_processes();
    if (!processes) return true;
    for (const auto& p : *processes) {
      if (p.image && p.image->filename() == "uninstall.exe") return true;
    }
    return false;
  }

  TempDir dir_;
  stdfs::path prefix_ = dir_ / "prefix";
};

TEST_F(UninstallerUnderWine, SucceedsFailsAndHangsAsTheToolsUninstallerDoes) {
  struct Row {
    const char* name;
    std::string key;
    bool purge;
    std::string error;  // empty: success
    std::string args;   // what the stub recorded
  };
  const std::vector<Row> rows = {
      {"the quiet command wins", "Trellan Quiet", false, "", "/ok\n"},
      {"purge adds its argument", "Trellan Quiet", true, "", "/ok\n/RIDOD_PURGE=1\n"},
      {"an uninstaller that fails", "Trellan Failing", false, "卸载工具失败: exit 3", "/fail\n"},
      {"no such entry", "Trellan Missing", false, std::string(no_uninstaller_text), ""},
      {"an entry without a command", "Trellan Empty", false, std::string(no_uninstaller_text), ""},
      {"a key that names a sub-key", "Trellan\\Quiet", false, std::string(no_uninstaller_text), ""},
      {"a program on no drive", "Trellan Elsewhere", false, "卸载工具失败: 卸载程序路径无效", ""},
  };
  for (const auto& row : rows) {
    stdfs::remove(args_file());
    const auto done = uninstall(row.key, row.purge);
    if (row.error.empty()) {
      EXPECT_TRUE(done) << row.name << ": " << done.error();
    } else {
      ASSERT_FALSE(done) << row.name;
      EXPECT_EQ(done.error(), row.error) << row.name;
    }
    EXPECT_EQ(stdfs::exists(args_file()) ? read_bytes(args_file()) : std::string(), row.args) << row.name;
  }

  // A hang is ended at the limit, its processes with it. The limit leaves
  // Wine time to start the stub on a loaded machine (a 5 s limit ended a
  // run in CI before the stub had written a line), so the check below
  // sees a started uninstaller that hung, not one that never began.
  stdfs::remove(args_file());
  constexpr auto hang_limit = 15s;
  const auto started = std::chrono::steady_clock::now();
  const auto hung = uninstall("Trellan Hanging", false, hang_limit);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), uninstall_timeout_text);
  EXPECT_GE(took, hang_limit);
  EXPECT_LT(took, hang_limit + 25s);
  EXPECT_TRUE(std::filesystem::exists(args_file())) << "the uninstaller never started";
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !stub_running();
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "the hung uninstaller still runs";
}

// The tools page's removal while another tool (or the game) is open in
// the prefix: the uninstaller starts and succeeds at the first press.
TEST_F(UninstallerUnderWine, RemovesBesideAWindowedWineProgram) {
  testing::WindowedWineProgram windowed(dir_.path(), prefix_);
  ASSERT_TRUE(windowed.failure().empty()) << windowed.failure();
  const auto done = uninstall("Trellan Quiet", true);
  EXPECT_TRUE(done) << done.error();
  EXPECT_EQ(stdfs::exists(args_file()) ? read_bytes(args_file()) : std::string(), "/ok\n/RIDOD_PURGE=1\n");
  EXPECT_TRUE(windowed.is_running()) << "the windowed program ended during the removal";
}

// An uninstaller that finds its folder and its log by its own path
// (`GetModuleFileNameW`), beside a windowed program as the tools page's
// removal meets it: started from its own place it removes the tool's files
// and entry; without its log it fails and the card says so.
TEST_F(UninstallerUnderWine, AnUninstallerFindsItsFolderAndLogByItsOwnPlace) {
  testing::WindowedWineProgram windowed(dir_.path(), prefix_);
  ASSERT_TRUE(windowed.failure().empty()) << windowed.failure();
  struct Row {
    const char* name;
    bool log;
    std::string error;  // empty: success
  };
  // The failing row first: it leaves the entry for the next.
  const std::vector<Row> rows = {
      {"no log beside it", false, "卸载工具失败: exit 5"},
      {"its log beside it", true, ""},
  };
  const auto record = lodge_folder() / "uninstall-record.txt";
  for (const auto& row : rows) {
    stdfs::create_directories(lodge_folder());
    stdfs::copy_file(SELF_LOCATING_UNINSTALLER, lodge_folder() / "unins000.exe", stdfs::copy_options::overwrite_existing);
    testing::write_bytes(lodge_folder() / "lodge.exe", "MZ the tool");
    testing::write_bytes(lodge_folder() / "lodge.dll", "MZ its library");
    if (row.log) testing::write_bytes(lodge_folder() / "unins000.dat", "key=Trellan Lodge\nfile=lodge.exe\nfile=lodge.dll\n");
    stdfs::remove(record);
    const auto done = uninstall("Trellan Lodge", false);
    if (row.error.empty()) {
      EXPECT_TRUE(done) << row.name << ": " << done.error();
    } else {
      ASSERT_FALSE(done) << row.name;
      EXPECT_EQ(done.error(), row.error) << row.name;
    }
    // It saw itself where the entry names it, in its own folder.
    EXPECT_EQ(stdfs::exists(record) ? read_bytes(record) : std::string(),
              "module=C:\\Tools\\Lodge\\unins000.exe\ncwd=C:\\Tools\\Lodge\n/SILENT\n")
        << row.name;
    EXPECT_EQ(stdfs::exists(lodge_folder() / "lodge.exe"), !row.log) << row.name;
    EXPECT_EQ(stdfs::exists(lodge_folder() / "lodge.dll"), !row.log) << row.name;
    EXPECT_FALSE(stdfs::exists(lodge_folder() / "unins000.dat")) << row.name;
  }
  EXPECT_TRUE(windowed.is_running()) << "the windowed program ended during the removals";
}

}  // namespace
}  // namespace ridod::runtime_api
