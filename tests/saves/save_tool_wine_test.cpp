// The save tool as the published archive ships it, a Windows program: a
// tiny PE built with mingw-w64 stands in for "ludusavi.exe", is recognised
// as needing Wine, and runs through Debian's Wine in a fresh prefix made
// for the test, from the proved descriptor. It answers the command line
// Windows handed it, which must hold every path in its Windows form. The
// same stub, lingering as a game, is seen by the saves' running check.
// What runs is the proved copy, whatever is written into the installed
// file after the proof, and paths with Chinese characters reach the tool
// whatever the program's own locale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/crypto/sha256.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"
#include "saves/store/save_locks.hpp"
#include "saves/tool/save_tool_install.hpp"
#include "saves/tool/save_tool_run.hpp"
#include "support/ready_wine_prefix.hpp"
#include "support/temp_dir.hpp"
#include "support/windowed_wine_program.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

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

// The installed tool, proved against pins of its own bytes, and its host
// in the prefix.
struct ProvedTool {
  SaveToolHandle tool;
  SaveToolHost host;
};
std::optional<ProvedTool> prove_installed_tool(const stdfs::path& install, const stdfs::path& prefix) {
  stdfs::create_directories(install);
  stdfs::copy_file(SAVE_TOOL_WINE_ECHO, install / "ludusavi.exe", stdfs::copy_options::overwrite_existing);
  const std::string bytes = read_bytes(install / "ludusavi.exe");
  SaveToolPins pins;
  pins.exe_size = bytes.size();
  pins.exe_sha256 = crypto::sha256_hex(bytes);
  auto tool = open_verified_save_tool_exe(install, pins);
  if (!tool) {
    ADD_FAILURE() << tool.error().detail;
    return std::nullopt;
  }
  ScopedEnv prefix_env("WINEPREFIX", prefix.c_str());
  auto host = save_tool_host_of(*tool);
  if (!host || host->program != platform::ProgramHost::wine) {
    ADD_FAILURE() << "the proved tool is not hosted by Wine";
    return std::nullopt;
  }
  return ProvedTool{std::move(*tool), *host};
}

// A same-user writer (a game's own Windows code beside the save tool)
// writes into the installed file between the proof and the run: the bytes
// that run are still the proved ones, and the tool answers.
TEST_F(SaveToolUnderWine, RunsTheProvedBytesWhateverIsWrittenIntoTheFileAfterTheProof) {
  const stdfs::path install = dir_ / "save-tool" / "0.31.0";
  auto proved = prove_installed_tool(install, prefix_);
  ASSERT_TRUE(proved);
  {
    // In place, the size kept, over the whole header (the loader reads
    // past the first bytes): the write a share mode would have refused.
    auto writer = platform::File::open(install / "ludusavi.exe", {platform::OpenMode::read_write});
    ASSERT_TRUE(writer) << writer.error().display();
    ASSERT_TRUE(writer->write_all("MZ" + std::string(4094, 'E')));
  }
  const stdfs::path work = dir_ / "snapshot" / "cli-0125";
  const stdfs::path archive = dir_ / "snapshot" / "archive";
  stdfs::create_directories(work);
  stdfs::create_directories(archive);
  auto output = run_save_tool_process(proved->tool, gta6_run(SaveToolMode::backups, work, archive, proved->host));
  ASSERT_TRUE(output) << output.error().detail;
  EXPECT_NE(output->find(" --no-manifest-update backups --api --path "), std::string::npos) << *output;
  EXPECT_TRUE(output->ends_with(" ridod/gta6")) << *output;
}

// Under a locale that is not UTF-8 (a program started from cron, `su` or a
// bare service) the tool is still handed, and finds, folders named with
// Chinese characters: each run gets a UTF-8 character type.
TEST_F(SaveToolUnderWine, NamesChinesePathsUnderALocaleThatIsNotUtf8) {
  const stdfs::path player = dir_ / "玩家文件";
  auto proved = prove_installed_tool(player / "save-tool" / "0.31.0", prefix_);
  ASSERT_TRUE(proved);
  const stdfs::path work = player / "快照" / "cli-0126";
  const stdfs::path archive = player / "快照" / "存档";
  stdfs::create_directories(work);
  stdfs::create_directories(archive);
  const auto windows = [](const stdfs::path& p) { return "Z:" + p.lexically_normal().string(); };
  const struct {
    const char* name;
    const char* lang;
    const char* lc_all;
    const char* lc_ctype;
  } rows[] = {
      {"LANG=C", "C", nullptr, nullptr},
      {"LC_ALL=C over a UTF-8 LANG", "zh_CN.UTF-8", "C", nullptr},
      {"LC_ALL=POSIX over a UTF-8 character type", nullptr, "POSIX", "C.UTF-8"},
      {"no locale at all", nullptr, nullptr, nullptr},
  };
  for (const auto& row : rows) {
    ScopedEnv lang("LANG", row.lang);
    ScopedEnv all("LC_ALL", row.lc_all);
    ScopedEnv ctype("LC_CTYPE", row.lc_ctype);
    auto output = run_save_tool_process(proved->tool, gta6_run(SaveToolMode::backups, work, archive, proved->host));
    ASSERT_TRUE(output) << row.name << ": " << output.error().detail;
    EXPECT_NE(output->find(" --config " + windows(work) + " "), std::string::npos) << row.name << ": " << *output;
    EXPECT_TRUE(output->ends_with(" --path " + windows(archive) + " ridod/gta6")) << row.name << ": " << *output;
  }
}

// Every other start of Wine (a game, a tool) gets the same character type:
// a game in a folder named with Chinese characters starts under LANG=C and
// is handed its own name whole.
TEST_F(SaveToolUnderWine, AGameInAChineseFolderStartsUnderALocaleThatIsNotUtf8) {
  const stdfs::path folder = prefix_ / "drive_c" / "游戏" / "PBZ";
  stdfs::create_directories(folder);
  stdfs::copy_file(SAVE_TOOL_WINE_ECHO, folder / "Game.exe");
  ScopedEnv lang("LANG", "C");
  ScopedEnv all("LC_ALL", nullptr);
  ScopedEnv ctype("LC_CTYPE", nullptr);
  const stdfs::path said = dir_ / "said.txt";
  auto out = platform::File::open(said, {platform::OpenMode::write_new});
  ASSERT_TRUE(out) << out.error().display();
  platform::ChildCommand game{"wine", {"C:\\游戏\\PBZ\\Game.exe", "存档"}, folder,
                              {{"WINEPREFIX", prefix_.string()}, {"WINEDEBUG", "-all"}, {"HOME", dir_.path().string()}}};
  game.output_descriptor = out->native_handle();
  auto child = platform::start_child(game);
  ASSERT_TRUE(child) << child.error().display();
  auto ended = child->wait_for_exit(120s);
  ASSERT_TRUE(ended && *ended) << "the game did not end";
  EXPECT_EQ(child->exit_code(), 0);
  EXPECT_NE(read_bytes(said).find("\"C:\\游戏\\PBZ\\Game.exe\" 存档"), std::string::npos) << read_bytes(said);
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
