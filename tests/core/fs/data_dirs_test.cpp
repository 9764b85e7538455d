#include "core/fs/data_dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/path_safety.hpp"

#include "core/fs/owner_only_tree.hpp"
#include "fs_test_support.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "support/another_user.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

using ridod::testing::another_uid;
using ridod::testing::can_act_as_other_users;
using ridod::testing::hand_to;
using ridod::testing::hand_tree_to;
using ridod::testing::mode_bits_of;
using ridod::testing::player_uid;
using ridod::testing::read_bytes;
using ridod::testing::run_as;

using ridod::fs::testing::is_text_failure;
using ridod::fs::testing::make_link;
using ridod::testing::ScopedEnv;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

TEST(DataDirs, LocalFolderThatDoesNotExistYetResolvesWithoutBeingCreated) {
  TempDir dir;
  std::filesystem::create_directories(dir / "local");
  ScopedEnv data("XDG_DATA_HOME", (dir / "local").c_str());
  auto local = resolve_local_data_dir();
  ASSERT_TRUE(local) << local.error().display();
  EXPECT_EQ(*local, dir / "local" / "com.ridod.tidewell");
  EXPECT_FALSE(std::filesystem::exists(*local));
  auto app = resolve_app_data_dir();
  ASSERT_TRUE(app);
  EXPECT_EQ(*app, *local);

  // Nothing is cached: a folder created later is found as it is.
  std::filesystem::create_directories(*local);
  EXPECT_EQ(*resolve_local_data_dir(), *local);
}

TEST(DataDirs, KnownFolderThroughALinkResolvesToItsCanonicalTarget) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real/share");
  make_link(dir / "linked", dir / "real");
  ScopedEnv data("XDG_DATA_HOME", (dir / "linked/share/more").c_str());
  auto local = resolve_local_data_dir();
  ASSERT_TRUE(local) << local.error().display();
  EXPECT_EQ(*local, dir / "real/share/more/com.ridod.tidewell");
}

TEST(DataDirs, CheckRefusesRelativeAndDotDotPaths) {
  for (const char* path : {"relative/com.ridod.tidewell", "/tmp/../tmp/com.ridod.tidewell"}) {
    auto checked = check_app_data_dir(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_TRUE(is_text_failure(checked.error(), "应用数据目录无效"));
  }
}

TEST(DataDirs, DeepestExistingAncestorMustBeAFolder) {
  TempDir dir;
  write_bytes(dir / "file", "x");
  auto checked = check_app_data_dir(dir / "file" / "com.ridod.tidewell");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().detail.reason, RuntimeBlockReason::other);
}

TEST(DataDirs, MetadataErrorsOtherThanNotFoundAreReturned) {
  platform::ScopedFaults faults;
  TempDir dir;
  platform::arm_fault(platform::FsOp::metadata, dir / "com.ridod.tidewell", 5);
  auto checked = check_app_data_dir(dir / "com.ridod.tidewell");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().detail.os_code, 5);
  EXPECT_EQ(checked.error().detail.reason, RuntimeBlockReason::access_denied);
}

TEST(DataDirs, FailureTextStartsWithThePrefixAndEndsWithTheStatus) {
  // No home anywhere: none in the environment, and a user the user database
  // does not know.
  if (!can_act_as_other_users()) GTEST_SKIP() << "needs root to become a user without a home";
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", "not-absolute");
  run_as(player_uid, [] {
    auto local = resolve_local_data_dir();
    ASSERT_FALSE(local);
    auto app = resolve_app_data_dir();
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error(), "获取应用数据目录失败: " + local.error().display());
    EXPECT_TRUE(app.error().starts_with("获取应用数据目录失败: RuntimeStatus { state: Failed, detail: Detail {"))
        << app.error();
  });
}

// A dotfiles manager makes ~/.config a link: the roaming and cache folders
// are found at the real place, as the local one is, so the checks below
// them (which refuse links) accept them.
TEST(DataDirs, RoamingAndCacheFoldersBelowALinkedBaseResolveToTheirRealPlace) {
  TempDir dir;
  std::filesystem::create_directories(dir / "dotfiles/config");
  std::filesystem::create_directories(dir / "dotfiles/cache");
  make_link(dir / "config", dir / "dotfiles/config");
  make_link(dir / "cache", dir / "dotfiles/cache");
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  ScopedEnv cache_home("XDG_CACHE_HOME", (dir / "cache").c_str());
  auto roaming = resolve_roaming_data_dir();
  ASSERT_TRUE(roaming) << roaming.error().display();
  EXPECT_EQ(*roaming, dir / "dotfiles/config/com.ridod.tidewell");
  auto cache = resolve_cache_data_dir();
  ASSERT_TRUE(cache) << cache.error().display();
  EXPECT_EQ(*cache, dir / "dotfiles/cache/com.ridod.tidewell");
  EXPECT_TRUE(refuse_link_or_reparse_path(*roaming));
  // Made, it is found at the same place again.
  ASSERT_TRUE(make_program_folder(*roaming));
  EXPECT_EQ(*resolve_roaming_data_dir(), *roaming);
  // The program's own folder itself a link (the dotfiles manager's other
  // way) is followed to its folder as well.
  std::filesystem::create_directories(dir / "dotfiles/tidewell");
  make_link(dir / "dotfiles/cache/com.ridod.tidewell", dir / "dotfiles/tidewell");
  EXPECT_EQ(*resolve_cache_data_dir(), dir / "dotfiles/tidewell");
  // A base missing altogether (a fresh home) is the path as given.
  ScopedEnv missing("XDG_CACHE_HOME", (dir / "fresh/.cache").c_str());
  EXPECT_EQ(*resolve_cache_data_dir(), dir / "fresh/.cache/com.ridod.tidewell");
}

TEST(DataDirs, TheProgramsRootsAreItsThreeFolders) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", (dir / "share").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
  const ProgramRoots roots = resolve_program_roots();
  EXPECT_EQ(roots.local, dir / "share/com.ridod.tidewell");
  EXPECT_EQ(roots.roaming, dir / "config/com.ridod.tidewell");
  EXPECT_EQ(roots.cache, dir / "cache/com.ridod.tidewell");
  // Without HOME (a bare service, a sandbox) the user database's home.
  ScopedEnv no_data("XDG_DATA_HOME", nullptr);
  ScopedEnv no_home("HOME", nullptr);
  const auto home = platform::home_of_user(::geteuid());
  ASSERT_TRUE(home) << "the test's user has a home in the user database";
  const auto database_local = resolve_program_roots().local;
  ASSERT_TRUE(database_local);
  EXPECT_EQ(*database_local, std::filesystem::weakly_canonical(*home / ".local/share") / "com.ridod.tidewell");
  // A user the database does not know has none.
  if (!can_act_as_other_users()) return;
  run_as(player_uid, [] { EXPECT_FALSE(resolve_program_roots().local); });
}

TEST(DataDirs, CanonicalizeRealDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real");
  write_bytes(dir / "file", "x");
  make_link(dir / "link", dir / "real");
  auto through_link = canonicalize_real_directory(dir / "link");
  ASSERT_TRUE(through_link);
  EXPECT_EQ(*through_link, dir / "real");
  auto of_file = canonicalize_real_directory(dir / "file");
  ASSERT_FALSE(of_file);
  EXPECT_EQ(of_file.error().kind(), IoErrorKind::not_a_directory);
  auto missing = canonicalize_real_directory(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), 2);
}

// No umask to lean on: a folder made with the umask would be 0777.
struct NoUmask {
  mode_t earlier = ::umask(0);
  ~NoUmask() { ::umask(earlier); }
};

TEST(DataDirs, AProgramFolderIsMade0700OrMadeSoAgainAndAnyOtherIsRefusedAsItIs) {
  NoUmask no_umask;
  TempDir dir;
  std::filesystem::create_directories(dir / "open");
  std::filesystem::permissions(dir / "open", std::filesystem::perms(0777));
  std::filesystem::create_directories(dir / "private");
  std::filesystem::permissions(dir / "private", std::filesystem::perms(0700));
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::permissions(dir / "elsewhere", std::filesystem::perms(0755));
  make_link(dir / "linked", dir / "elsewhere");
  write_bytes(dir / "file", "x");
  std::filesystem::permissions(dir / "file", std::filesystem::perms(0644));
  struct Case {
    const char* name;
    std::optional<ProgramFolderState> state;  // none: refused
    unsigned after;
  };
  const Case cases[] = {
      {"missing", ProgramFolderState::made, 0700},
      {"fresh/base/missing", ProgramFolderState::made, 0700},
      {"open", ProgramFolderState::made_private_again, 0700},
      {"private", ProgramFolderState::made_private_again, 0700},
      // The player's own link to a folder of the player's elsewhere (a data
      // folder moved to another disk) is the folder, as the resolvers find it.
      {"linked", ProgramFolderState::made_private_again, 0777},  // the link itself
      {"file", std::nullopt, 0644},
  };
  for (const auto& c : cases) {
    auto made = make_program_folder(dir / c.name);
    if (c.state) {
      ASSERT_TRUE(made) << c.name << ": " << made.error().display();
      EXPECT_EQ(made->state, *c.state) << c.name;
    } else {
      EXPECT_FALSE(made) << c.name;
    }
    EXPECT_EQ(mode_bits_of(dir / c.name), c.after) << c.name;
  }
  EXPECT_EQ(mode_bits_of(dir / "elsewhere"), 0700u) << "the linked folder is made private";
  // Another user's folder (one planted where an earlier release left the
  // base open) is refused by the superuser, who sets nothing aside, and left
  // to its owner.
  if (!can_act_as_other_users()) GTEST_SKIP() << "needs root to make a folder of another user";
  std::filesystem::create_directories(dir / "theirs");
  hand_to(dir / "theirs", another_uid, 0777);
  EXPECT_FALSE(make_program_folder(dir / "theirs"));
  EXPECT_EQ(mode_bits_of(dir / "theirs"), 0777u);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "theirs"));
}

// A base folder an earlier setup left open (umask 0), where another user
// made the program's folder first, as the player meets it: each of their
// entries at the program's name is set aside within the base and a fresh
// folder of the player's made; the player's own link to a folder of the
// player's stays.
TEST(DataDirs, AProgramFolderAnotherUserHoldsIsSetAsideAndAFreshOneMadeAsThePlayer) {
  if (!can_act_as_other_users()) GTEST_SKIP() << "needs root to plant entries of another user and become the player";
  TempDir dir;
  for (const char* base : {"their folder", "their open folder", "their link", "my link to theirs", "my link", "我的"}) {
    std::filesystem::create_directories(dir / base);
  }
  std::filesystem::create_directories(dir / "theirs elsewhere");
  std::filesystem::create_directories(dir / "mine elsewhere");
  write_bytes(dir / "their folder/com.ridod.tidewell/session.json", "THEIRS");
  write_bytes(dir / "their open folder/com.ridod.tidewell/localstorage/x", "THEIRS");
  make_link(dir / "their link/com.ridod.tidewell", dir / "theirs elsewhere");
  make_link(dir / "my link to theirs/com.ridod.tidewell", dir / "theirs elsewhere");
  make_link(dir / "my link/com.ridod.tidewell", dir / "mine elsewhere");
  hand_tree_to(dir.path(), player_uid, 0777);
  hand_tree_to(dir / "their folder/com.ridod.tidewell", another_uid, 0755);
  hand_tree_to(dir / "their open folder/com.ridod.tidewell", another_uid, 0777);
  hand_to(dir / "their link/com.ridod.tidewell", another_uid);
  hand_tree_to(dir / "theirs elsewhere", another_uid, 0777);
  // And a base of theirs: the player can set nothing aside there.
  write_bytes(dir / "their base/com.ridod.tidewell/session.json", "THEIRS");
  hand_tree_to(dir / "their base", another_uid, 0755);
  hand_to(dir / "their base/com.ridod.tidewell", another_uid, 0777);

  run_as(player_uid, [&] {
    for (const char* base : {"their folder", "their open folder", "their link", "my link to theirs"}) {
      const std::filesystem::path folder = dir / base / "com.ridod.tidewell";
      auto made = make_program_folder(folder);
      ASSERT_TRUE(made) << base << ": " << made.error().display();
      EXPECT_EQ(made->state, ProgramFolderState::set_aside_and_made) << base;
      ASSERT_TRUE(made->set_aside_to) << base;
      EXPECT_EQ(made->set_aside_to->parent_path(), dir / base) << base;
      EXPECT_TRUE(is_set_aside_in_place(made->set_aside_to->filename().string())) << *made->set_aside_to;
      EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(folder))) << base << ": a real folder";
      EXPECT_EQ(mode_bits_of(folder), 0700u) << base;
      EXPECT_TRUE(std::filesystem::is_empty(folder)) << base;
    }
    EXPECT_EQ(read_bytes(dir / "their folder/com.ridod.tidewell.left-aside-1/session.json"), "THEIRS");
    EXPECT_EQ(mode_bits_of(dir / "theirs elsewhere"), 0777u) << "their folder left as it was";
    // The player's own link to the player's own folder stays in use.
    auto linked = make_program_folder(dir / "my link/com.ridod.tidewell");
    ASSERT_TRUE(linked) << linked.error().display();
    EXPECT_EQ(linked->state, ProgramFolderState::made_private_again);
    EXPECT_EQ(mode_bits_of(dir / "mine elsewhere"), 0700u);
    // Where the base is theirs too the folder is refused and left.
    auto refused = make_program_folder(dir / "their base/com.ridod.tidewell");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find(app_data_dir_of_another_user_text), std::string::npos)
        << refused.error().display();
    EXPECT_EQ(read_bytes(dir / "their base/com.ridod.tidewell/session.json"), "THEIRS");
    // And no feature uses such a folder: every resolver refuses it.
    ScopedEnv data("XDG_DATA_HOME", (dir / "their base").c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "their base").c_str());
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "their base").c_str());
    EXPECT_FALSE(resolve_local_data_dir());
    EXPECT_FALSE(resolve_roaming_data_dir());
    EXPECT_FALSE(resolve_cache_data_dir());
    // The fresh folders are the player's and are used.
    ScopedEnv fresh("XDG_DATA_HOME", (dir / "their folder").c_str());
    EXPECT_EQ(resolve_local_data_dir().value_or(""), dir / "their folder/com.ridod.tidewell");
  });
}

}  // namespace
}  // namespace ridod::fs
