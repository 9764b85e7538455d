#include "core/fs/data_dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/path_safety.hpp"

#include "fs_test_support.hpp"
#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

using ridod::testing::mode_bits_of;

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
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", "not-absolute");
  auto local = resolve_local_data_dir();
  ASSERT_FALSE(local);
  auto app = resolve_app_data_dir();
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "获取应用数据目录失败: " + local.error().display());
  EXPECT_TRUE(app.error().starts_with("获取应用数据目录失败: RuntimeStatus { state: Failed, detail: Detail {"))
      << app.error();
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
  ScopedEnv no_data("XDG_DATA_HOME", nullptr);
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_FALSE(resolve_program_roots().local);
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
      {"linked", std::nullopt, 0777},  // the link itself
      {"file", std::nullopt, 0644},
  };
  for (const auto& c : cases) {
    auto made = make_program_folder(dir / c.name);
    if (c.state) {
      ASSERT_TRUE(made) << c.name << ": " << made.error().display();
      EXPECT_EQ(*made, *c.state) << c.name;
    } else {
      EXPECT_FALSE(made) << c.name;
    }
    EXPECT_EQ(mode_bits_of(dir / c.name), c.after) << c.name;
  }
  EXPECT_EQ(mode_bits_of(dir / "elsewhere"), 0755u) << "a link is not followed";
  // Another user's folder (one planted where an earlier release left the
  // base open) is refused and left to its owner.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  std::filesystem::create_directories(dir / "theirs");
  std::filesystem::permissions(dir / "theirs", std::filesystem::perms(0777));
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(make_program_folder(dir / "theirs"));
  EXPECT_EQ(mode_bits_of(dir / "theirs"), 0777u);
}

}  // namespace
}  // namespace ridod::fs
