// Running game processes as the folder scan sees them: real child
// processes whose programs are named as games, native and hosted by a Wine
// loader that names its Windows program on its command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "commands/game_folder/folder_scan.hpp"
#include "discovery/environment.hpp"
#include "scan_fixture.hpp"

namespace ridod::game_folder {
namespace {

using testing::NamedChild;
using testing::ScanMachineFixture;

// A Wine prefix whose C: drive holds a GTA6 folder, and a loader named
// "wine64" running that folder's game program.
struct HostedGame {
  explicit HostedGame(const std::filesystem::path& root)
      : prefix(root / "pfx"), game(prefix / "drive_c" / "Games" / "GTA6"), script_folder(root / "scripts") {
    testing::plant_legacy_game(game);
    std::filesystem::create_directories(prefix / "dosdevices");
    std::filesystem::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
    // The loader is a shell; the Windows path it is given names, in its
    // working folder, a script that keeps it running.
    ridod::testing::write_bytes(script_folder / windows_program, "while :; do sleep 1; done\n");
  }
  static constexpr const char* windows_program = "C:\\Games\\GTA6\\game_scarlett_master.exe";
  std::filesystem::path prefix;
  std::filesystem::path game;
  std::filesystem::path script_folder;
};

TEST(RunningProcessesByName, NativeProgramsByFileNameAnyCase) {
  ridod::testing::TempDir dir;
  NamedChild first(dir / "one", "Game_Master.EXE");
  NamedChild second(dir / "two", "Game_Master.EXE");
  NamedChild other(dir / "three", "Other.exe");
  struct Case {
    std::vector<std::string> names;
    std::vector<std::uint32_t> pids;
  };
  const Case cases[] = {
      {{"game_master.exe"}, {first.pid(), second.pid()}},
      {{"GAME_MASTER.EXE", "game_master.exe"}, {first.pid(), second.pid()}},
      {{"other.exe", "missing.exe"}, {other.pid()}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto listed = discovery::list_running_processes_by_name(c.names);
    ASSERT_TRUE(listed) << listed.error().display();
    std::vector<std::uint32_t> pids;
    for (const auto& p : *listed) {
      pids.push_back(p.process_id);
      EXPECT_TRUE(p.name == "Game_Master.EXE" || p.name == "Other.exe") << p.name;
      ASSERT_TRUE(p.image_path.has_value());
      EXPECT_EQ(std::filesystem::path(*p.image_path).filename(), p.name);
      EXPECT_TRUE(p.session_id.has_value());
    }
    std::vector<std::uint32_t> expected = c.pids;
    // Snapshot order is the order the system lists its processes.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pids, expected);
  }
}

TEST(RunningProcessesByName, WineHostedProgramIsKnownByItsWindowsProgram) {
  ridod::testing::TempDir dir;
  HostedGame hosted(dir.path());
  NamedChild loader(dir / "bin", "wine64", {HostedGame::windows_program}, {{"WINEPREFIX", hosted.prefix.string()}},
                    hosted.script_folder);
  auto listed = discovery::list_running_processes_by_name({"GAME_SCARLETT_MASTER.EXE"});
  ASSERT_TRUE(listed) << listed.error().display();
  auto mine = std::find_if(listed->begin(), listed->end(),
                           [&](const discovery::RunningProcess& p) { return p.process_id == loader.pid(); });
  ASSERT_NE(mine, listed->end());
  EXPECT_EQ(mine->name, "game_scarlett_master.exe");
  ASSERT_TRUE(mine->image_path.has_value());
  EXPECT_EQ(*mine->image_path, (std::filesystem::canonical(hosted.game) / "game_scarlett_master.exe").string());
  // The loader itself is not a game.
  auto loaders = discovery::list_running_processes_by_name({"wine64"});
  ASSERT_TRUE(loaders);
  EXPECT_TRUE(std::none_of(loaders->begin(), loaders->end(),
                           [&](const discovery::RunningProcess& p) { return p.process_id == loader.pid(); }));
}

TEST(FolderScanRunningGames, HostedGameFolderFoundThroughItsProcess) {
  ScanMachineFixture machine;
  HostedGame hosted(machine.root() / "wine");
  NamedChild loader(machine.root() / "bin", "wine64", {HostedGame::windows_program},
                    {{"WINEPREFIX", hosted.prefix.string()}}, hosted.script_folder);
  const auto canonical_game = std::filesystem::canonical(hosted.game).string();
  struct Case {
    bool with_options;
    std::size_t found;
  };
  // The running game's folder is found before any walk; without options
  // the worker then ends, with options the walk goes on.
  const Case cases[] = {{true, 3}, {false, 1}};
  for (const auto& c : cases) {
    auto env = machine.environment(false, discovery::list_running_processes_by_name);
    std::optional<ScanOptions> options;
    if (c.with_options) options = ScanOptions{};
    auto answer = run_folder_scan(build_legacy_scan_target(std::nullopt), "hosted", options, env);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->folders.size(), c.found);
    EXPECT_EQ(answer->folders.front().directory, canonical_game);
    for (int i = 0; i < 400 && machine.registry.has_active_scan(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(machine.registry.has_active_scan());
  }
}

}  // namespace
}  // namespace ridod::game_folder
