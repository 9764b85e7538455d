#include "core/fs/data_dirs.hpp"

#include <gtest/gtest.h>

#include "fs_test_support.hpp"
#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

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

TEST(DataDirs, RoamingFolderIsNotChecked) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real");
  make_link(dir / "config", dir / "real");
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  auto roaming = resolve_roaming_data_dir();
  ASSERT_TRUE(roaming);
  EXPECT_EQ(*roaming, dir / "config" / "com.ridod.tidewell");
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

TEST(DataDirs, AnExistingDataFolderIsMadePrivateAndAnyOtherIsLeftAsItIs) {
  TempDir dir;
  std::filesystem::create_directories(dir / "open");
  std::filesystem::permissions(dir / "open", std::filesystem::perms(0755));
  std::filesystem::create_directories(dir / "private");
  std::filesystem::permissions(dir / "private", std::filesystem::perms(0700));
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::permissions(dir / "elsewhere", std::filesystem::perms(0755));
  make_link(dir / "linked", dir / "elsewhere");
  struct Case {
    const char* name;
    std::optional<DataFolderState> state;  // none: refused
    std::filesystem::perms after;
  };
  const Case cases[] = {
      {"open", DataFolderState::private_to_user, std::filesystem::perms(0700)},
      {"private", DataFolderState::private_to_user, std::filesystem::perms(0700)},
      {"missing", DataFolderState::missing, std::filesystem::perms::unknown},
      {"linked", std::nullopt, std::filesystem::perms(0755)},
  };
  for (const auto& c : cases) {
    auto made = make_data_folder_private(dir / c.name);
    if (c.state) {
      ASSERT_TRUE(made) << c.name << ": " << made.error().display();
      EXPECT_EQ(*made, *c.state) << c.name;
    } else {
      EXPECT_FALSE(made) << c.name;
    }
    EXPECT_EQ(std::filesystem::status(dir / c.name).permissions(), c.after) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing")) << "a missing folder is left to its first writer";
}

}  // namespace
}  // namespace ridod::fs
