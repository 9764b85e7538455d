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

TEST(RuntimeFolder, TheFolderFollowsFromTheUserIdAlone) {
  testing::TempDir temp;
  const std::uint32_t uid = current_user_id();
  ScopedRuntimeFolderRoots roots{{temp / "user", temp / "home"}};
  EXPECT_EQ(user_runtime_folder(uid), temp / "home" / ".ridod-run") << "no session folder";
  std::filesystem::create_directories(temp / "user" / std::to_string(uid));
  ::chmod((temp / "user" / std::to_string(uid)).c_str(), 0700);
  EXPECT_EQ(user_runtime_folder(uid), temp / "user" / std::to_string(uid) / "ridod");
  ::chmod((temp / "user" / std::to_string(uid)).c_str(), 0755);
  EXPECT_EQ(user_runtime_folder(uid), temp / "home" / ".ridod-run") << "a session folder open to others";
  // The user database's home when no test names one.
  ScopedRuntimeFolderRoots database{{temp / "user", std::nullopt}};
  const auto home = home_of_user(uid);
  ASSERT_TRUE(home);
  EXPECT_EQ(user_runtime_folder(uid), *home / ".ridod-run");
}

}  // namespace
}  // namespace ridod::platform
