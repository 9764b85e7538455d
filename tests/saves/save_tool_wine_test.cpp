// The save tool as the published archive ships it, a Windows program: a
// tiny PE built with mingw-w64 stands in for "ludusavi.exe", is recognised
// as needing Wine, and runs through Debian's Wine in a fresh prefix made
// for the test, from the proved descriptor. It answers the command line
// Windows handed it, which must hold every path in its Windows form. The
// same stub, lingering as a game, is seen by the saves' running check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/fs.hpp"
#include "platform/process_list.hpp"
#include "saves/store/save_locks.hpp"
#include "saves/tool/save_tool_run.hpp"
#include "support/ready_wine_prefix.hpp"
#include "support/temp_dir.hpp"
#include "support/windowed_wine_program.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// The prefix's Wine commands, with the test's home and prefix and no
// Mono or Gecko prompt; their exit status.
int run_wine_command(const stdfs::path& home, const stdfs::path& prefix, const std::string& command) {
  const std::string line = "HOME='" + home.string() + "' WINEPREFIX='" + prefix.string() +
                           "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' " + command + " </dev/null >/dev/null 2>&1";
  return std::system(line.c_str());
}

// A run of the tool for GTA6's saves in `mode`, with its configuration in
// `work`, its archive in `archive` and one backup named, on `host`.
SaveToolRun gta6_run(SaveToolMode mode, const stdfs::path& work, const stdfs::path& archive, const SaveToolHost& host) {
  SaveToolRun run;
  run.mode = mode;
  run.config_folder = work;
  run.path = archive;
  run.game_name = save_tool_game_name("gta6");
  run.backup_id = "backup-20261218T052400Z.zip";
  run.host = host;
  run.time_limit = 120s;
  return run;
}

class SaveToolUnderWine : public ::testing::Test {
protected:
  void SetUp() override {
    // A private copy of the run's ready prefix, its user folders in this
    // test's home.
    const std::string failed = testing::copy_ready_wine_prefix(dir_.path(), prefix_);
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_TRUE(stdfs::exists(prefix_ / "dosdevices" / "z:"));
  }
  void TearDown() override {
    // The prefix's server outlives the runs for a few seconds; it goes
    // before the folder does.
    (void)run_wine_command(dir_.path(), prefix_, "wineserver -k");
    (void)run_wine_command(dir_.path(), prefix_, "wineserver -w");
  }

  TempDir dir_;
  stdfs::path prefix_ = dir_ / "prefix";
};

TEST_F(SaveToolUnderWine, RunsTheProvedPeWithWindowsPaths) {
  const stdfs::path install = dir_ / "save-tool" / "0.31.0";
  stdfs::create_directories(install);
  stdfs::copy_file(SAVE_TOOL_WINE_ECHO, install / "ludusavi.exe");
  auto file = platform::File::open(install / "ludusavi.exe", {});
  ASSERT_TRUE(file);
  SaveToolHandle tool{install / "ludusavi.exe", std::move(*file)};

  // A PE is hosted by Wine in the configured prefix.
  ScopedEnv prefix_env("WINEPREFIX", prefix_.c_str());
  auto host = save_tool_host_of(tool);
  ASSERT_TRUE(host) << host.error().detail;
  EXPECT_EQ(host->program, platform::ProgramHost::wine);
  EXPECT_EQ(host->wine_prefix, prefix_);

  const stdfs::path work = dir_ / "snapshot" / "cli-0123";
  const stdfs::path archive = dir_ / "snapshot" / "archive";
  stdfs::create_directories(work);
  stdfs::create_directories(archive);
  auto output = run_save_tool_process(tool, gta6_run(SaveToolMode::restore_preview, work, archive, *host));
  ASSERT_TRUE(output) << output.error().detail;

  // Drive Z: is the whole file system in a fresh prefix. The program is
  // the run's own link to the proved file, gone with the run.
  const auto windows = [](const stdfs::path& p) { return "Z:" + p.lexically_normal().string(); };
  const std::string link_end = "\\program.exe\"";
  const auto program_end = output->find(link_end);
  ASSERT_NE(program_end, std::string::npos) << *output;
  const std::string program = output->substr(0, program_end + link_end.size());
  EXPECT_TRUE(program.starts_with("\"Z:")) << program;
  EXPECT_NE(program.find("\\ridod-run-"), std::string::npos) << program;
  EXPECT_EQ(*output, program + " --config " + windows(work) +
                         " --no-manifest-update restore --force --no-cloud-sync --preview --backup "
                         "backup-20261218T052400Z.zip --api --path " +
                         windows(archive) + " ridod/gta6");
  // The proved file is still open and at its start for the next run.
  std::array<std::byte, 2> head{};
  ASSERT_TRUE(tool.exe_file.read_full(head));
  EXPECT_EQ(head[0], std::byte{'M'});
}

// A game's own Wine programs may still run in the prefix when the save
// tool runs at the game's launch or exit: the automatic backup and a
// restore run beside a windowed Wine program, and the tool still answers.
class SaveToolBesideAWindowedProgram : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string failed = testing::copy_ready_wine_prefix(dir_->path(), prefix());
    ASSERT_TRUE(failed.empty()) << failed;
    windowed_ = new testing::WindowedWineProgram(dir_->path(), prefix());
  }
  static void TearDownTestSuite() {
    delete windowed_;
    windowed_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(windowed_, nullptr);
    ASSERT_TRUE(windowed_->failure().empty()) << windowed_->failure();
  }
  static stdfs::path prefix() { return *dir_ / "prefix"; }

  static TempDir* dir_;
  static testing::WindowedWineProgram* windowed_;
};
TempDir* SaveToolBesideAWindowedProgram::dir_ = nullptr;
testing::WindowedWineProgram* SaveToolBesideAWindowedProgram::windowed_ = nullptr;

TEST_F(SaveToolBesideAWindowedProgram, BacksUpAndRestores) {
  const stdfs::path install = *dir_ / "save-tool" / "0.31.0";
  stdfs::create_directories(install);
  stdfs::copy_file(SAVE_TOOL_WINE_ECHO, install / "ludusavi.exe", stdfs::copy_options::overwrite_existing);
  auto file = platform::File::open(install / "ludusavi.exe", {});
  ASSERT_TRUE(file);
  SaveToolHandle tool{install / "ludusavi.exe", std::move(*file)};
  ScopedEnv prefix_env("WINEPREFIX", prefix().c_str());
  auto host = save_tool_host_of(tool);
  ASSERT_TRUE(host) << host.error().detail;
  ASSERT_EQ(host->program, platform::ProgramHost::wine);

  const stdfs::path work = *dir_ / "snapshot" / "cli-0124";
  const stdfs::path archive = *dir_ / "snapshot" / "archive";
  stdfs::create_directories(work);
  stdfs::create_directories(archive);
  struct Case {
    SaveToolMode mode;
    std::string asked;  // the command the tool was handed
  };
  const std::vector<Case> cases{
      {SaveToolMode::backup, " backup --force --no-cloud-sync --format zip --api "},
      {SaveToolMode::restore, " restore --force --no-cloud-sync --backup backup-20261218T052400Z.zip --api "},
  };
  for (const Case& c : cases) {
    auto output = run_save_tool_process(tool, gta6_run(c.mode, work, archive, *host));
    ASSERT_TRUE(output) << c.asked << ": " << output.error().detail;
    EXPECT_NE(output->find(c.asked), std::string::npos) << *output;
    EXPECT_TRUE(output->ends_with(" ridod/gta6")) << *output;
  }
  EXPECT_TRUE(windowed_->is_running()) << "the windowed program ended during the runs";
}

// The running check sees a game that Wine hosts: the loader's process is
// known by the Windows program it runs, mapped through the prefix's drive
// table into the game's folder.
TEST_F(SaveToolUnderWine, RunningCheckSeesAWineHostedGame) {
  const stdfs::path folder = prefix_ / "drive_c" / "Games" / "PBZ";
  stdfs::create_directories(folder / "bin");
  stdfs::copy_file(SAVE_TOOL_WINE_ECHO, folder / "bin" / "Game.exe");
  auto child = platform::start_child(platform::ChildCommand{
      "wine", {"C:\\Games\\PBZ\\bin\\Game.exe", "--linger"}, folder / "bin",
      {{"WINEPREFIX", prefix_.string()}, {"WINEDEBUG", "-all"}, {"HOME", dir_.path().string()}}});
  ASSERT_TRUE(child);
  bool seen = false;
  for (int i = 0; i < 300 && !seen; ++i) {
    auto running = is_process_running_in_folder(stdfs::canonical(folder), {"Game.exe"});
    ASSERT_TRUE(running);
    seen = *running;
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen);
  auto elsewhere = is_process_running_in_folder(prefix_ / "drive_c" / "Games" / "Other", {"Game.exe"});
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);
  auto other_name = is_process_running_in_folder(stdfs::canonical(folder), {"Launcher.exe"});
  ASSERT_TRUE(other_name);
  EXPECT_FALSE(*other_name);
  (void)child->terminate();
  (void)child->wait_for_exit(10s);
  (void)run_wine_command(dir_.path(), prefix_, "wineserver -k");
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    auto running = is_process_running_in_folder(stdfs::canonical(folder), {"Game.exe"});
    ASSERT_TRUE(running);
    ended = !*running;
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ridod::saves
