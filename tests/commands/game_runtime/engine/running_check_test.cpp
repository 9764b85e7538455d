// The running check against real processes: a stand-in game copied under
// the game's executable name into the root, a sibling folder and a
// subfolder, and one hosted by a stand-in Wine loader whose command line
// names the game's Windows path inside a prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "commands/game_runtime/engine/placement.hpp"
#include "commands/game_runtime/engine/running_check.hpp"
#include "core/crypto/sha256.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"
#include "support/temp_dir.hpp"

namespace ridod::runtime_engine {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

class RunningCheck : public ::testing::Test {
protected:
  // This body runs before the members are destroyed, so the children are asked to end before dir_
  // goes.
  ~RunningCheck() override {
    for (auto& child : children_) {
      (void)child.terminate();
      (void)child.wait_for_exit(5s);
    }
  }

  // Starts the stand-in game as `program` (copied there) with `arguments`.
  void start(const stdfs::path& program, std::vector<std::string> arguments,
             std::vector<std::pair<std::string, std::string>> environment = {}) {
    stdfs::create_directories(program.parent_path());
    stdfs::copy_file(LAUNCH_STUB_GAME, program, stdfs::copy_options::overwrite_existing);
    auto child = platform::start_child({program, std::move(arguments), program.parent_path(), std::move(environment)});
    // A fatal assertion in a helper leaves only the helper: after a failed start the test body
    // still runs on.
    ASSERT_TRUE(child) << child.error().display();
    children_.push_back(std::move(*child));
    // The process is in the snapshot once it has written its start note.
    const auto note = program.parent_path() / (program.filename().string() + ".started");
    // 200 rounds of 25 ms wait up to about five seconds. Without a note the loop just ends, and
    // the test's own expectation has to show the failure.
    for (int i = 0; i < 200 && !stdfs::exists(note); ++i) std::this_thread::sleep_for(25ms);
  }

  // The empty message matters: an unknown game also fails the check, but with a text, and must not
  // pass for a running one.
  static bool running(const Result<void, RuntimeStatus>& answer) {
    return !answer && answer.error().state == RuntimeState::waiting &&
           answer.error().detail.reason == RuntimeBlockReason::game_running && !answer.error().detail.message;
  }

  TempDir dir_;
  std::vector<platform::ProcessHandle> children_;
};

TEST_F(RunningCheck, KnowsTheGameByItsFolderNotBySiblings) {
  const auto root = dir_ / "Lost Ark";
  EXPECT_TRUE(check_game_running_at_install("lostark", root));

  start(dir_ / "Lost Ark2" / "LOSTARK.exe", {"sleep"});
  EXPECT_TRUE(check_game_running_at_install("lostark", root));  // a sibling that only begins alike
  EXPECT_TRUE(running(check_game_processes_stopped("lostark")));  // the loose check counts it

  start(root / "Binaries" / "Win64" / "LOSTARK.exe", {"sleep"});
  EXPECT_TRUE(running(check_game_running_at_install("lostark", root)));
  // The process runs in Binaries/Win64, outside EFGame, yet counts, so comparing its path with the
  // given folder alone would not do.
  EXPECT_TRUE(running(check_game_running_at_install("lostark", root / "EFGame")));
  // Two game processes run by now, but neither below this folder.
  EXPECT_TRUE(check_game_running_at_install("lostark", dir_ / "Other"));
}

TEST_F(RunningCheck, TheGamesOwnFolderAndItsNameInAnyCase) {
  const auto root = dir_ / "PoE2";
  // The program lies straight in the root, with no Binaries folder, and its name mixes upper and
  // lower case.
  start(root / "pathofexile_x64steam.EXE", {"sleep"});
  EXPECT_TRUE(running(check_game_running_at_install("poe2", root)));
}

TEST_F(RunningCheck, AGameUnderWineCountsByTheProgramItsCommandLineNames) {
  const auto prefix = dir_ / "pfx";
  stdfs::create_directories(prefix / "dosdevices");
  stdfs::create_directories(prefix / "drive_c" / "Games" / "Lost Ark");
  // Wine finds drive C: through this link. Its target is relative to dosdevices, so C:\Games\Lost
  // Ark leads to drive_c/Games/Lost Ark in the prefix.
  stdfs::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
  const auto root = prefix / "drive_c" / "Games" / "Lost Ark";
  // The process's own program lies in dir_/wine, outside the root, and no LOSTARK.exe exists on
  // disk. Only the first argument, read with WINEPREFIX, ties it to the root.
  start(dir_ / "wine" / "wine64-preloader", {"C:\\Games\\Lost Ark\\Binaries\\LOSTARK.exe", "sleep"},
        {{"WINEPREFIX", prefix.string()}});
  EXPECT_TRUE(running(check_game_running_at_install("lostark", root)));
  EXPECT_TRUE(check_game_running_at_install("lostark", dir_ / "elsewhere"));
}

TEST_F(RunningCheck, APlacementWaitsForTheGameAndWritesNothing) {
  const auto root = dir_ / "Lost Ark";
  start(root / "Binaries" / "Win64" / "LOSTARK.exe", {"sleep"});
  const std::string gate = "{}";
  content_rules::RuntimeProfile profile;
  profile.id = "ue4ss-la";
  profile.game = "lostark";
  profile.version = "1";
  profile.base = "Binaries/Win64";
  profile.gate = content_rules::RuntimeGate{
      "ue4ss/allowlist.json", "https://" + std::string(content_rules::download_host()) + "/runtimes/ue4ss-la/a.json",
      crypto::sha256_hex(gate), gate.size(), "ue4ss-la@1", 1};
  const auto cache = dir_ / "cache";
  stdfs::create_directories(cache);
  {
    // The cached gate holds the two bytes whose digest and size the profile lists.
    std::ofstream out(cache / content_rules::gate_cache_file_name(*profile.gate), std::ios::binary);
    out << gate;
  }
  const auto ledger_path = dir_ / "roaming" / "install_ledger.json";
  // No runtime.zip was written to the cache, and the answer is still game_running, not a missing
  // package.
  auto placed = place_game_runtime({root, profile, {}, cache / "runtime.zip", ledger_path, "lostark", root, {}});
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().state, RuntimeState::waiting);
  EXPECT_EQ(placed.error().detail.reason, RuntimeBlockReason::game_running);
  std::vector<std::string> names;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Folders are listed too, so even an empty one made by the placement would show up here.
  EXPECT_EQ(names, (std::vector<std::string>{"Binaries", "LOSTARK.exe", "LOSTARK.exe.started", "Win64"}));
  // The ledger was to go into this folder, so its absence shows that no ledger was written either.
  EXPECT_FALSE(stdfs::exists(dir_ / "roaming"));
}

TEST_F(RunningCheck, AGameWithoutProcessNamesIsNeverReportedAsStopped) {
  // With no names to look for, finding no process proves nothing, so both checks must fail instead
  // of reporting success.
  auto answer = check_game_running_at_install("torchlightInfinite", dir_.path());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().detail.message, "未知游戏进程规则");
  EXPECT_FALSE(check_game_processes_stopped("torchlightInfinite"));
}

}  // namespace
}  // namespace ridod::runtime_engine
