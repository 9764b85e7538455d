/*
 * Checks how the per-user runtime folder is picked, first as a pure decision over check results,
 * then against real folders in a temporary tree. Scoped root overrides point the lookups into that
 * tree, so folder modes and links can be set freely without touching the machine's own folders.
 * The last test covers the separate lookup that recognises a folder left by an earlier release.
 */
#include "platform/runtime_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

TEST(RuntimeFolder, TheSessionsFolderWhenItIsTrustedElseTheHomes) {
  struct Case {
    FolderCheck session;
    bool has_home;
    RuntimePlace place;
  };
  const Case cases[] = {
      {FolderCheck::trusted, true, RuntimePlace::session_folder},
      {FolderCheck::trusted, false, RuntimePlace::session_folder},
      {FolderCheck::missing, true, RuntimePlace::home_folder},
      {FolderCheck::untrusted, true, RuntimePlace::home_folder},
      // Nowhere else to go: the session's place, which no one then trusts.
      {FolderCheck::missing, false, RuntimePlace::session_folder},
      {FolderCheck::untrusted, false, RuntimePlace::session_folder},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_runtime_place(c.session, c.has_home), c.place)
        << static_cast<int>(c.session) << " " << c.has_home;
  }
}

// The same uid is asked again after each change on disk, so the answer has to follow the folder's
// present state: absent gives the home, 0700 the session folder, 0755 the home again.
TEST(RuntimeFolder, TheFolderFollowsFromTheUserIdAlone) {
  testing::TempDir temp;
  const std::uint32_t uid = current_user_id();
  ScopedRuntimeFolderRoots roots{{temp / "user", temp / "home"}};
  EXPECT_EQ(user_runtime_folder(uid), temp / "home" / ".ridod-run") << "no session folder";
  // Only the uid's folder is made, not the "ridod" below it: the expected path does not depend on
  // that last part existing.
  std::filesystem::create_directories(temp / "user" / std::to_string(uid));
  ::chmod((temp / "user" / std::to_string(uid)).c_str(), 0700);
  EXPECT_EQ(user_runtime_folder(uid), temp / "user" / std::to_string(uid) / "ridod");
  ::chmod((temp / "user" / std::to_string(uid)).c_str(), 0755);
  EXPECT_EQ(user_runtime_folder(uid), temp / "home" / ".ridod-run") << "a session folder open to others";
  // The user database's home when no test names one.
  ScopedRuntimeFolderRoots database{{temp / "user", std::nullopt}};
  // The session folder is still 0755 from the step above, so the answer must come from a home.
  const auto home = home_of_user(uid);
  ASSERT_TRUE(home);
  EXPECT_EQ(user_runtime_folder(uid), *home / ".ridod-run");
}

// Only a folder of the user's own, closed to others, in a folder no other
// user can rename it in, is an earlier release's: anything else there is
// someone else's to make.
TEST(RuntimeFolder, AnEarlierReleasesFolderCountsOnlyWhenItIsTheUsersOwnAndClosed) {
  ridod::testing::TempDir dir;
  const std::uint32_t uid = current_user_id();
  const auto earlier = dir.path() / "tmp" / ("ridod-" + std::to_string(uid));
  const struct {
    // The sticky bit decides here: with 01777 others may add entries but not rename this one, with
    // 0777 they may, so the same 0700 folder is refused.
    unsigned base_mode;
    unsigned folder_mode;  // 0: no folder
    bool link = false;
    bool found;
  } rows[] = {
      {01777, 0700, false, true},  {0755, 0700, false, true},   {01777, 0755, false, false},
      {01777, 0, false, false},    {0777, 0700, false, false},  {01777, 0700, true, false},
  };
  for (const auto& row : rows) {
    // Each row starts afresh, or a folder or link from the row before would still hold the name.
    std::filesystem::remove_all(dir.path() / "tmp");
    std::filesystem::create_directories(dir.path() / "tmp" / "elsewhere");
    ::chmod((dir.path() / "tmp" / "elsewhere").c_str(), 0700);
    // The link's target is the user's own and 0700, so being a link is the only ground for
    // refusing it.
    if (row.link) {
      std::filesystem::create_directory_symlink(dir.path() / "tmp" / "elsewhere", earlier);
    } else if (row.folder_mode != 0) {
      // The umask can narrow the mode a new folder gets, so chmod sets the row's exact one.
      std::filesystem::create_directory(earlier);
      ::chmod(earlier.c_str(), row.folder_mode);
    }
    ::chmod((dir.path() / "tmp").c_str(), row.base_mode);
    ScopedRuntimeFolderRoots roots{{dir.path() / "user", dir.path() / "home", dir.path() / "tmp"}};
    const auto found = earlier_release_runtime_folder(uid);
    EXPECT_EQ(found.has_value(), row.found) << std::oct << row.base_mode << " " << row.folder_mode << " " << row.link;
    if (found) {
      EXPECT_EQ(*found, earlier);
    }
  }
  if (::geteuid() != 0) return;
  // A closed folder of another user at the name.
  ::chmod((dir.path() / "tmp").c_str(), 01777);
  ASSERT_EQ(::chown(earlier.c_str(), 65534, 65534), 0);
  ScopedRuntimeFolderRoots roots{{dir.path() / "user", dir.path() / "home", dir.path() / "tmp"}};
  EXPECT_FALSE(earlier_release_runtime_folder(uid));
}

}  // namespace
}  // namespace ridod::platform
