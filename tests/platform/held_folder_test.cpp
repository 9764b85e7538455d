#include "platform/held_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

TEST(HeldFolderChain, RefusesLinksOnTheWayAndPathsItCannotWalk) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real" / "inner");
  write_bytes(dir / "file.txt", "x");
  std::filesystem::create_directory_symlink(dir / "real", dir / "folder_link");
  std::filesystem::create_symlink(dir / "file.txt", dir / "file_link");

  struct Case {
    std::filesystem::path path;
    std::int32_t code;  // 0: opens
  };
  const std::vector<Case> cases{
      {dir / "real" / "inner", 0},
      {dir / "folder_link" / "inner", win_error::path_not_found},  // refused, never "missing"
      {dir / "file_link", win_error::path_not_found},
      {dir / "file.txt", win_error::path_not_found},
      {dir / "missing" / "inner", win_error::file_not_found},
      {dir / "real" / ".." / "real", win_error::invalid_parameter},
      {std::filesystem::path("relative/folder"), win_error::invalid_parameter},
  };
  for (const auto& c : cases) {
    auto chain = HeldFolderChain::open(c.path);
    if (c.code == 0) {
      EXPECT_TRUE(chain) << c.path;
      continue;
    }
    ASSERT_FALSE(chain) << c.path;
    EXPECT_EQ(chain.error().os_code(), c.code) << c.path;
  }
}

TEST(HeldFolderChain, ListsNamesAndReadsFactsWithoutFollowing) {
  TempDir dir;
  write_bytes(dir / "a.asi", "abcd");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "a.asi", dir / "link.dll");
  auto chain = HeldFolderChain::open(dir.path());
  ASSERT_TRUE(chain);

  auto names = chain->names();
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.asi", "link.dll", "sub"}));

  auto file = chain->facts_of("a.asi");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->type, FileType::regular);
  EXPECT_EQ(file->size, 4u);
  EXPECT_EQ(file->link_count, 1u);
  auto seen = metadata_no_follow(dir / "a.asi");
  ASSERT_TRUE(seen);
  EXPECT_EQ(file->inode, seen->identity.inode);
  EXPECT_EQ(file->device, seen->identity.device);
  EXPECT_EQ(file->modified_ns,
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(seen->modified.time_since_epoch()).count()));

  auto link = chain->facts_of("link.dll");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->type, FileType::symlink);
  EXPECT_EQ(chain->facts_of("sub")->type, FileType::directory);
  auto missing = chain->facts_of("gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), win_error::file_not_found);
}

TEST(HeldFolderChain, RenamesWithoutReplacingAndKeepsTheHeldFile) {
  TempDir dir;
  write_bytes(dir / "mod.asi", "mine");
  write_bytes(dir / "taken", "other");
  auto chain = HeldFolderChain::open(dir.path());
  ASSERT_TRUE(chain);
  auto held = chain->hold("mod.asi");
  ASSERT_TRUE(held);
  auto before = held->facts();
  ASSERT_TRUE(before);

  auto refused = chain->rename_no_replace("mod.asi", "taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), win_error::already_exists);
  EXPECT_EQ(read_bytes(dir / "taken"), "other");
  EXPECT_EQ(read_bytes(dir / "mod.asi"), "mine");

  ASSERT_TRUE(chain->rename_no_replace("mod.asi", "mod.asi.disabled"));
  auto after = held->facts();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->inode, before->inode);
  EXPECT_EQ(chain->facts_of("mod.asi.disabled")->inode, before->inode);
  EXPECT_TRUE(chain->flush());

  auto gone = chain->hold("mod.asi");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_code(), win_error::file_not_found);
}

}  // namespace
}  // namespace ridod::platform
