/*
 * Checks how a save folder is walked into a record of folders and files, how two such records
 * compare, and how links are treated. The walk returns a result holding an optional: an error,
 * nothing found, or a tree. Links inside a walked tree are skipped, while a link on the way to the
 * root is refused, and a separate check refuses trees that contain links anywhere below their
 * root.
 */
#include "core/fs/save_tree.hpp"

#include <gtest/gtest.h>

#include "core/crypto/sha256.hpp"
#include "fs_test_support.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

using ridod::fs::testing::is_link_refusal;
using ridod::fs::testing::make_link;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Keys are paths relative to the root with forward slashes, which lets trees under different roots
// compare equal. The empty subfolder is recorded as well, and the link must show up neither as a
// folder nor as a third file.
TEST(SaveTree, WalkRecordsFoldersAndFilesByContent) {
  TempDir dir;
  write_bytes(dir / "saves/slot1/data.sav", "one");
  write_bytes(dir / "saves/profile.json", "{}");
  std::filesystem::create_directories(dir / "saves/empty");
  write_bytes(dir / "outside", "x");
  make_link(dir / "saves/link", dir / "outside");  // skipped, never followed

  auto tree = collect_save_tree_entries(dir / "saves", SaveTreeMode::plain);
  ASSERT_TRUE(tree);
  ASSERT_TRUE(tree->has_value());
  const auto& t = **tree;
  EXPECT_EQ(t.folders, (std::set<std::string>{"empty", "slot1"}));
  ASSERT_EQ(t.files.size(), 2u);
  EXPECT_EQ(t.files.at("slot1/data.sav"), (SaveFileEntry{3, crypto::sha256_hex(std::string_view("one"))}));
  EXPECT_EQ(t.files.at("profile.json").size, 2u);

  // A copy made elsewhere compares equal; a changed byte does not.
  write_bytes(dir / "copy/slot1/data.sav", "one");
  write_bytes(dir / "copy/profile.json", "{}");
  std::filesystem::create_directories(dir / "copy/empty");
  // Walked in the other mode on purpose: for this layout both modes must give equal trees.
  auto copy = collect_save_tree_entries(dir / "copy", SaveTreeMode::gta6_saves);
  ASSERT_TRUE(copy && copy->has_value());
  EXPECT_TRUE(save_trees_equal(t, **copy));
  // Same length, different letter case: the size stays 3, so only the hash reveals the change. The
  // tree has to be collected again because a record does not follow the disk.
  write_bytes(dir / "copy/slot1/data.sav", "One");
  EXPECT_FALSE(save_trees_equal(t, **collect_save_tree_entries(dir / "copy", SaveTreeMode::plain)));
}

// A root that is missing or has nothing in it is a success without a tree, not an error. A root
// that is itself a file is accepted too and gives a tree with that file's size.
TEST(SaveTree, NothingFoundForMissingOrEmptyRoots) {
  TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  for (const auto& root : {dir / "missing", dir / "empty"}) {
    auto tree = collect_save_tree_entries(root, SaveTreeMode::plain);
    ASSERT_TRUE(tree);
    EXPECT_FALSE(tree->has_value());
  }
  write_bytes(dir / "single.sav", "abc");
  auto single = collect_save_tree_entries(dir / "single.sav", SaveTreeMode::plain);
  ASSERT_TRUE(single && single->has_value());
  EXPECT_EQ((*single)->files.at("").size, 3u);
}

// The link is a parent of the root, not the root itself, so looking only at the last path
// component would miss it.
TEST(SaveTree, LinkOnTheRootsChainIsRefused) {
  TempDir dir;
  write_bytes(dir / "real/saves/a", "x");
  make_link(dir / "linked", dir / "real");
  auto tree = collect_save_tree_entries(dir / "linked/saves", SaveTreeMode::plain);
  ASSERT_FALSE(tree);
  EXPECT_TRUE(is_link_refusal(tree.error()));
}

TEST(SaveTree, TreesFreeOfLinks) {
  TempDir dir;
  write_bytes(dir / "a/deep/er/file", "x");
  write_bytes(dir / "b/file", "x");
  EXPECT_TRUE(check_trees_free_of_reparse_points(dir / "a", dir / "b"));
  // Missing trees hold no links, so they pass.
  EXPECT_TRUE(check_trees_free_of_reparse_points(dir / "missing", dir / "also-missing"));
  // Tree a is still without links here, so the refusal can only come from the second argument.
  make_link(dir / "b/deep-link", dir / "a");
  auto second = check_trees_free_of_reparse_points(dir / "a", dir / "b");
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_link_refusal(second.error()));
  // This link lies three levels down and points to a file, so the check has to descend and must
  // not look for folder links alone. Passing a by itself keeps the link already in b out of the
  // result.
  make_link(dir / "a/deep/er/link", dir / "b/file");
  auto first = check_trees_free_of_reparse_points(dir / "a");
  ASSERT_FALSE(first);
  EXPECT_TRUE(is_link_refusal(first.error()));
}

}  // namespace
}  // namespace ridod::fs
