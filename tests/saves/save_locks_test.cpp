// The save locks without waiting, and the running checks against real
// processes started from a game folder.
#include "saves/store/save_locks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

TEST(SaveLocks, SaveFilesLockByNormalizedFolder) {
  async::NamedLockTable table;
  // The guard holds the lock for as long as it lives, so it stays in a variable until the end of
  // the checks for busy.
  auto held = try_lock_gta6_save_files(&table, "/home/u/GTA6/Data");
  ASSERT_TRUE(held);
  // Letter case, a trailing slash and backslashes all lead to the same lock key.
  for (const char* same : {"/home/u/gta6/data", "/home/u/GTA6/Data/", "\\home\\u\\GTA6\\Data"}) {
    auto again = try_lock_gta6_save_files(&table, same);
    ASSERT_FALSE(again) << same;
    EXPECT_EQ(again.error(), SaveLockError::busy) << same;
  }
  // Another name or another folder is free.
  EXPECT_TRUE(try_lock_pbz_save_files(&table, "/home/u/GTA6/Data"));
  // The guard is a temporary here and lets go at the end of the statement, so it doesn't affect
  // later lines.
  EXPECT_TRUE(try_lock_gta6_save_files(&table, "/home/u/GTA6/Other"));
  EXPECT_EQ(try_lock_gta6_save_files(nullptr, "/x").error(), SaveLockError::unavailable);
  { auto release = std::move(*held); }
  // The block above moved the guard out and destroyed it, which freed the folder for this call.
  EXPECT_TRUE(try_lock_gta6_save_files(&table, "/home/u/gta6/data"));
}

TEST(SaveLocks, ScopeLockSharedAndExclusive) {
  async::NamedLockTable table;
  auto job = async::try_lock_named_exclusive(table, gta6_scope_lock, "install-1");
  ASSERT_TRUE(job);
  // An exclusive holder shuts out readers of the same key, while "install-2" has a lock of its
  // own.
  EXPECT_FALSE(async::try_lock_named_shared(table, gta6_scope_lock, "install-1"));
  EXPECT_TRUE(async::try_lock_named_shared(table, gta6_scope_lock, "install-2"));
  { auto release = std::move(*job); }
  auto read = async::try_lock_named_shared(table, gta6_scope_lock, "install-1");
  ASSERT_TRUE(read);
  // Readers share the key, but while the one in "read" lives an exclusive request is refused.
  EXPECT_TRUE(async::try_lock_named_shared(table, gta6_scope_lock, "install-1"));
  EXPECT_FALSE(async::try_lock_named_exclusive(table, gta6_scope_lock, "install-1"));
}

TEST(SaveLocks, PbzSaveRootBothOrNeither) {
  async::NamedLockTable table;
  auto first = try_lock_pbz_save_root(&table, "/games/pbz/saves", "install-a");
  ASSERT_TRUE(first);
  // "install-b" is free, so the refusal comes from the root, which matches despite its case and
  // trailing slash.
  auto same_root = try_lock_pbz_save_root(&table, "/games/PBZ/saves/", "install-b");
  ASSERT_FALSE(same_root);
  EXPECT_EQ(same_root.error(), SaveRootRefusal::root_unavailable);
  // The install lock is held elsewhere: the path lock is let go again.
  auto other = async::try_lock_named_exclusive(table, pbz_install_lock, "install-c");
  ASSERT_TRUE(other);
  auto refused = try_lock_pbz_save_root(&table, "/games/pbz2/saves", "install-c");
  ASSERT_FALSE(refused);
  // The same root with a free install succeeds only if the refused call above kept no hold on the
  // path.
  EXPECT_TRUE(try_lock_pbz_save_root(&table, "/games/pbz2/saves", "install-d"));
  // Two installs with different roots at once.
  EXPECT_TRUE(try_lock_pbz_save_root(&table, "/games/pbz3/saves", "install-e"));
  EXPECT_FALSE(try_lock_pbz_save_root(nullptr, "/games/pbz4/saves", "install-f"));
}

TEST(RunningChecks, PolicyTable) {
  const auto process = [](std::string name, std::optional<stdfs::path> image) {
    platform::RunningProcess p;
    p.name = std::move(name);
    p.image = std::move(image);
    return p;
  };
  // The entry without an image has the right name but can't be placed in a folder, so it must not
  // count. Otherwise the "/games/pb" check below would come out true.
  const std::vector<platform::RunningProcess> processes{
      process("Game.exe", stdfs::path("/games/PBZ/bin/Game.exe")),
      process("other.exe", stdfs::path("/games/pbz/other.exe")),
      process("Game.exe", std::nullopt),
      process("Game.exe", stdfs::path("/games/pbz2/Game.exe")),
  };
  EXPECT_TRUE(is_process_running_in_folder_of(processes, "/games/pbz", {"game.exe"}));
  EXPECT_TRUE(is_process_running_in_folder_of(processes, "/games/pbz/", {"Game.exe"}));
  // The image lies above this folder, not under it.
  EXPECT_FALSE(is_process_running_in_folder_of(processes, "/games/pbz/bin/x", {"Game.exe"}));
  // A folder whose name only begins the same is another folder.
  EXPECT_TRUE(is_process_running_in_folder_of(processes, "/games/pbz2", {"Game.exe"}));
  // "/games/pb" is a text prefix of each known image path, so whole path segments have to be
  // compared.
  EXPECT_FALSE(is_process_running_in_folder_of(processes, "/games/pb", {"Game.exe"}));
  EXPECT_FALSE(is_process_running_in_folder_of(processes, "/games/pbz", {"missing.exe"}));
}

// A real process started from a copy of a system program under a game
// folder, named like the game's executable.
class RunningGame : public ::testing::Test {
protected:
  // The program is copied so that its image path really lies under the game folder. It sleeps for
  // 60 seconds, which keeps it alive during the checks. The copy throws if the executable already
  // exists.
  void start(const stdfs::path& exe) {
    stdfs::create_directories(exe.parent_path());
    stdfs::copy_file("/bin/sleep", exe);
    auto child = platform::start_child(platform::ChildCommand{exe, {"60"}, exe.parent_path(), {}});
    ASSERT_TRUE(child);
    child_ = std::move(*child);
  }
  void TearDown() override {
    // Tests that start nothing leave the handle closed. The wait is bounded so that a stuck child
    // can't hang the run.
    if (child_.is_open()) {
      (void)child_.terminate();
      (void)child_.wait_for_exit(5s);
    }
  }
  // Declared before the handle, so the folder is destroyed after it.
  TempDir dir_;
  platform::ProcessHandle child_;
};

TEST_F(RunningGame, NativeProcessUnderTheFolderIsRunning) {
  start(dir_ / "pbz" / "bin" / "Game.exe");
  auto running = is_process_running_in_folder(dir_ / "pbz", {"Game.exe"});
  ASSERT_TRUE(running);
  EXPECT_TRUE(*running);
  // This folder was not created: the answer is a plain no, not an error.
  auto elsewhere = is_process_running_in_folder(dir_ / "other", {"Game.exe"});
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);
  (void)child_.terminate();
  // Terminating only asks for the end. Without this wait the process could still be listed in the
  // next check.
  ASSERT_TRUE(child_.wait_for_exit(5s));
  auto ended = is_process_running_in_folder(dir_ / "pbz", {"Game.exe"});
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
}

TEST_F(RunningGame, Gta6RuntimeUnderTheDataFolderOrTheRules) {
  const stdfs::path data = dir_ / "GTA6";
  // Without a game root there is nothing to ask the rules about, so an empty callback will do.
  auto idle = is_gta6_game_running(std::nullopt, data, {});
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  // The rules for the game root answer first.
  auto by_rules = is_gta6_game_running(dir_ / "root", data, [](const stdfs::path&) -> Result<bool, IoError> { return true; });
  ASSERT_TRUE(by_rules);
  EXPECT_TRUE(*by_rules);
  // From here on a runtime process exists under the data folder. It makes the answer true although
  // the rules say no.
  start(data / "bin" / "vantle.exe");
  auto runtime = is_gta6_game_running(dir_ / "root", data,
                                      [](const stdfs::path&) -> Result<bool, IoError> { return false; });
  ASSERT_TRUE(runtime);
  EXPECT_TRUE(*runtime);
  // The runtime is still up, yet the call fails: an error from the rules is passed on and not
  // covered by the process check.
  auto failing = is_gta6_game_running(dir_ / "root", data, [](const stdfs::path&) -> Result<bool, IoError> {
    return fail(IoError::custom(IoErrorKind::other, "rules unavailable"));
  });
  EXPECT_FALSE(failing);
}

}  // namespace
}  // namespace ridod::saves
