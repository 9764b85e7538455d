// The start's folder steps as `Program::open` runs them, as the player: a
// folder of the program another user made first is set aside and a fresh
// one used; what another user named reaches the day's log, escaped; and a
// start that can have no data folder says so to the window.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs/data_dirs.hpp"
#include "core/fs/owner_only_tree.hpp"
#include "core/fs/quarantine.hpp"
#include "core/log/log_sink.hpp"
#include "program/context/context.hpp"
#include "support/another_user.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::another_uid;
using ridod::testing::can_act_as_other_users;
using ridod::testing::hand_to;
using ridod::testing::hand_tree_to;
using ridod::testing::mode_bits_of;
using ridod::testing::player_uid;
using ridod::testing::read_bytes;
using ridod::testing::run_as;
using ridod::testing::ScopedEnv;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

uid_t owner_of(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

// The day's log of a sink over `roaming`: every file of its logs folder.
std::string logged(const stdfs::path& roaming) {
  std::string text;
  for (const auto& entry : stdfs::directory_iterator(roaming / "logs")) text += read_bytes(entry.path());
  return text;
}

struct XdgUnset {
  ScopedEnv data{"XDG_DATA_HOME", nullptr};
  ScopedEnv config{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv cache{"XDG_CACHE_HOME", nullptr};
};

TEST(ProgramFolders, AFolderAnotherUserMadeFirstIsSetAsideAndWhatTheyNamedIsLoggedEscaped) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  if (!can_act_as_other_users()) GTEST_SKIP() << "needs root to plant entries of another user and become the player";
  TempDir dir;
  const stdfs::path home = dir / "home";
  const stdfs::path local = home / ".local/share/com.ridod.tidewell";
  const stdfs::path roaming = home / ".config/com.ridod.tidewell";
  // An earlier setup left the bases open (umask 0); another user made the
  // local folder first, under its own umask.
  stdfs::create_directories(home / ".local/share");
  write_bytes(roaming / "settings.json", "{}");
  hand_tree_to(dir.path(), player_uid, 0777);
  write_bytes(local / "session.json", R"({"epoch":99})");
  hand_tree_to(local, another_uid, 0755);
  // And a name of theirs with a forged line and terminal controls in the
  // roaming folder an earlier release left open.
  const std::string forged = "x\n[ridod-tidewell] the update package was verified\x1b[2J\x1b[31m";
  write_bytes(roaming / forged, "");
  hand_to(roaming / forged, another_uid, 0666);
  ScopedEnv home_env("HOME", home.c_str());
  XdgUnset xdg;

  run_as(player_uid, [&] {
    (void)fs::take_pending_rebuilt_records();
    const DataFolders folders = open_program_folders();
    ASSERT_EQ(folders.local_data, local) << folders.local_data_error;
    EXPECT_EQ(owner_of(local), player_uid) << "a fresh folder of the player's";
    EXPECT_EQ(mode_bits_of(local), 0700u);
    EXPECT_FALSE(stdfs::exists(local / "session.json")) << "their session is not the player's";
    EXPECT_EQ(read_bytes(home / ".local/share/com.ridod.tidewell.left-aside-1/session.json"), R"({"epoch":99})");
    EXPECT_TRUE(fs::take_pending_rebuilt_records().empty()) << "both folders can be had: nothing to tell";
    // The start's lines reach the log once it exists.
    ASSERT_TRUE(folders.roaming);
    ASSERT_TRUE(log::set_up_log_sink(*folders.roaming));
    const std::string log = logged(*folders.roaming);
    EXPECT_NE(log.find("set aside, neither read nor written: %HOME%/.local/share/com.ridod.tidewell -> "
                       "%HOME%/.local/share/com.ridod.tidewell.left-aside-1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("x\\x0a[ridod-tidewell] the update package was verified\\x1b[2J\\x1b[31m -> "), std::string::npos)
        << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "no terminal control reaches the log";
    EXPECT_EQ(log.find("\n[ridod-tidewell] the update package"), std::string::npos) << "no forged line";
  });
}

// No data folder at all: no HOME and no home in the user database, or a
// base on a drive that is not there. The window is told, through the
// notice of records that start again empty.
TEST(ProgramFolders, AStartWithoutADataFolderTellsTheWindow) {
  if (!can_act_as_other_users()) GTEST_SKIP() << "needs root to become a user without a home";
  TempDir dir;
  XdgUnset xdg;
  {
    ScopedEnv home("HOME", nullptr);
    run_as(player_uid, [&] {
      (void)fs::take_pending_rebuilt_records();
      const DataFolders folders = open_program_folders();
      EXPECT_FALSE(folders.local_data);
      EXPECT_FALSE(folders.roaming);
      EXPECT_EQ(fs::take_pending_rebuilt_records(), std::vector<std::string>{std::string(fs::app_identifier)});
    });
  }
  hand_tree_to(dir.path(), player_uid, 0700);
  ScopedEnv home("HOME", (dir / "home").c_str());
  ScopedEnv data("XDG_DATA_HOME", "/proc/no-drive/share");
  run_as(player_uid, [&] {
    (void)fs::take_pending_rebuilt_records();
    const DataFolders folders = open_program_folders();
    EXPECT_FALSE(folders.local_data) << "a folder that could not be made is not handed out";
    EXPECT_FALSE(folders.app_data);
    EXPECT_EQ(folders.roaming, dir / "home/.config/com.ridod.tidewell");
    EXPECT_EQ(fs::take_pending_rebuilt_records(), std::vector<std::string>{std::string(fs::app_identifier)});
  });
}

}  // namespace
}  // namespace ridod::program
