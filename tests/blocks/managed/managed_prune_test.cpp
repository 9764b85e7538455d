// The prune of staging folders and unreferenced blobs, which removes the
// files of a large install several at once: every file it should remove
// goes, whatever else the folders hold stays, and one removal that fails
// leaves only that file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "blocks/managed/engine/file_swap.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/engine/transaction.hpp"
#include "managed_fixture.hpp"
#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::write_bytes;
using testing::FixtureInstall;
using testing::stamp_of_text;

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

// Many files, so the removals are shared among several threads.
constexpr int many = 300;

TEST(ManagedPrune, AnInstallOfManyNewFilesLeavesNoBlobOrStagedFile) {
  FixtureInstall game;
  std::vector<std::pair<std::string, std::string>> files;
  for (int n = 0; n < many; ++n) files.emplace_back("d" + std::to_string(n % 7) + "/f" + std::to_string(n) + ".pak",
                                                    "contents " + std::to_string(n));
  auto item = game.write_item("alpha", "1.0", files);
  auto installed = game.apply({item}, FixtureInstall::select({item}), "op-install");
  ASSERT_TRUE(installed) << describe(installed.error().error);
  EXPECT_EQ(installed->changed_count, static_cast<std::uint64_t>(many));
  EXPECT_TRUE(names_in(game.context().install_dir / "blobs").empty());
  EXPECT_TRUE(names_in(game.context().install_dir / "staging").empty());

  auto restored = game.apply({}, {}, "op-restore");
  ASSERT_TRUE(restored) << describe(restored.error().error);
  EXPECT_EQ(restored->restored_count, static_cast<std::uint64_t>(many));
  EXPECT_TRUE(names_in(game.context().install_dir / "blobs").empty());
  EXPECT_TRUE(names_in(game.context().install_dir / "staging").empty());
}

TEST(ManagedPrune, RemovesWhatNoOriginalNamesAndLeavesEverythingElse) {
  ridod::testing::TempDir home;
  const auto install_dir = home.path() / "install";
  const auto blobs = install_dir / "blobs";
  const auto staging = install_dir / "staging";

  // The blobs: many unreferenced, a few that originals name, and names the
  // prune does not own.
  Snapshot state = fresh_snapshot(InstallScope{"pbz", "install-1", (home.path() / "game").string()});
  std::set<std::string> kept_blobs;
  std::vector<std::filesystem::path> unreferenced;
  for (int n = 0; n < many; ++n) {
    const auto stamp = stamp_of_text("blob " + std::to_string(n));
    write_bytes(blobs / stamp.sha256, "blob " + std::to_string(n));
    if (n % 50 == 0) {
      FileReceipt record;
      record.path = "Mods/f" + std::to_string(n) + ".pak";
      record.owner = "alpha";
      record.version = "1.0";
      record.artifact = Artifact{"alpha", "1.0", stamp.sha256};
      record.original = stamp;
      record.written = stamp_of_text("written");
      state.files.emplace(path_key(record.path), std::move(record));
      kept_blobs.insert(stamp.sha256);
    } else {
      unreferenced.push_back(blobs / stamp.sha256);
    }
  }
  const std::string upper_case(64, 'A');
  for (const std::string& foreign : {upper_case, std::string("notes.txt"), std::string(63, 'a')}) {
    write_bytes(blobs / foreign, "foreign");
    kept_blobs.insert(foreign);
  }
  // One removal that fails: that blob alone stays, and the prune succeeds.
  const auto refused = unreferenced[unreferenced.size() / 2];
  kept_blobs.insert(refused.filename().string());
  platform::ScopedFaults faults;
  platform::arm_fault(platform::FsOp::remove, refused, 5);

  // The staging folders: one of staged files alone, one that also holds a
  // file of another name, and a folder the prune does not own.
  const auto only_staged = staging / std::string(64, '1');
  const auto with_other = staging / std::string(64, '2');
  const auto not_owned = staging / "scratch";
  for (int n = 0; n < many; ++n) write_bytes(only_staged / std::to_string(n), "staged");
  write_bytes(only_staged / ".ridod-left.tmp", "temp");
  write_bytes(with_other / "7", "staged");
  write_bytes(with_other / "keep.txt", "other");
  write_bytes(not_owned / "7", "staged");
  // Today's form, the staged files spread over the folder's parts: one
  // folder of staged files alone, one whose part also holds another name.
  const auto in_parts = staging / std::string(64, '3');
  for (int n = 0; n < 40; ++n) write_bytes(staged_entry_path(in_parts, n), "staged");
  write_bytes(staged_entry_path(in_parts, 5).parent_path() / ".ridod-left.tmp", "temp");
  const auto other_part = staged_entry_path(staging / std::string(64, '4'), 3).parent_path();
  write_bytes(other_part / "3", "staged");
  write_bytes(other_part / "keep.txt", "other");

  ASSERT_TRUE(prune_staging_and_blobs(install_dir, state));
  EXPECT_EQ(names_in(blobs), kept_blobs);
  EXPECT_FALSE(std::filesystem::exists(only_staged));
  EXPECT_EQ(names_in(with_other), std::set<std::string>{"keep.txt"});
  EXPECT_EQ(names_in(not_owned), std::set<std::string>{"7"});
  EXPECT_FALSE(std::filesystem::exists(in_parts));
  EXPECT_EQ(names_in(other_part), std::set<std::string>{"keep.txt"});
}

TEST(ManagedPrune, RemovingFilesTogetherRemovesEachAndSkipsTheMissing) {
  ridod::testing::TempDir home;
  // From none, through a handful on the calling thread alone, to many.
  for (const int count : {0, 3, many}) {
    std::vector<std::filesystem::path> paths;
    for (int n = 0; n < count; ++n) {
      paths.push_back(home.path() / ("f" + std::to_string(n)));
      if (n % 10 != 9) write_bytes(paths.back(), "x");
    }
    write_bytes(home.path() / "unlisted", "stays");
    remove_files_together(paths);
    EXPECT_EQ(names_in(home.path()), std::set<std::string>{"unlisted"}) << count;
  }
}

}  // namespace
}  // namespace ridod::managed
