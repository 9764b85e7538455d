/*
 * Checks that a save tree moves only while it still matches its record and its destination is
 * free, and that originals can be put back from a workspace. A tree is first recorded from disk,
 * then the disk is changed or a rename fault is armed, and then the move or restore is asked for.
 * Refusals come back as values with a reason, and the files are read afterwards to see what stayed
 * in place. The restore tests share a fixture whose live folder holds the replacement while its
 * workspace holds the original.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/fs/guarded_move.hpp"
#include "fs_test_support.hpp"
#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;
namespace stdfs = std::filesystem;

// Records the tree as it is on disk now. An absent or empty root gives nullopt without a failure;
// a failed walk gives nullopt too, but marks the test as failed. EXPECT is used because ASSERT
// cannot leave a function that returns a value.
std::optional<SaveTree> tree_of(const stdfs::path& root) {
  auto tree = collect_save_tree_entries(root, SaveTreeMode::plain);
  EXPECT_TRUE(tree);
  return tree ? *tree : std::nullopt;
}

// The record must be taken before the move, as the source is compared with it. The last check
// tells a move from a copy, which would leave live/saves behind.
TEST(SaveTreeMove, MovesAnUnchangedTreeWithoutReplacing) {
  TempDir dir;
  write_bytes(dir / "live/saves/slot/a.sav", "a");
  std::filesystem::create_directories(dir / "aside");
  const auto expected = tree_of(dir / "live/saves");
  ASSERT_TRUE(move_tree_if_unchanged(dir / "live/saves", dir / "aside/saves", SaveTreeMode::plain, expected, {}));
  EXPECT_EQ(read_bytes(dir / "aside/saves/slot/a.sav"), "a");
  EXPECT_FALSE(stdfs::exists(dir / "live/saves"));
}

// Each case starts from a fresh directory with a good source and a free destination, then breaks
// one condition after the record was taken. All of them must end in the same refusal, changed.
TEST(SaveTreeMove, RefusesWhatIsNotAsRecorded) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
    // When false, the move gets nullopt as its record, which says that no tree should be there.
    // The untouched source then contradicts the record.
    bool with_expected;
  };
  const std::vector<Case> cases = {
      {"destination exists", [](const TempDir& d) { write_bytes(d / "aside/saves/other", "keep"); }, true},
      {"source tree changed", [](const TempDir& d) { write_bytes(d / "live/saves/slot/a.sav", "edited"); }, true},
      {"source gone", [](const TempDir& d) { stdfs::remove_all(d / "live/saves"); }, true},
      {"tree where none expected", [](const TempDir&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir / "live/saves/slot/a.sav", "a");
    std::filesystem::create_directories(dir / "aside");
    const auto expected = tree_of(dir / "live/saves");
    // Must come after tree_of: a change made earlier would become part of the record, and the
    // edited tree would count as unchanged.
    c.change(dir);
    auto moved = move_tree_if_unchanged(dir / "live/saves", dir / "aside/saves", SaveTreeMode::plain,
                                        c.with_expected ? expected : std::nullopt, {});
    ASSERT_FALSE(moved);
    EXPECT_TRUE(is_refusal(moved.error(), MoveRefusal::changed));
    // Only the first case writes this file. Its content proves that an occupied destination is
    // neither replaced nor merged into.
    if (stdfs::exists(dir / "aside/saves/other")) {
      EXPECT_EQ(read_bytes(dir / "aside/saves/other"), "keep");
    }
  }
}

TEST(SaveTreeMove, ParentReplacedBetweenTriesIsAChange) {
  platform::ScopedFaults faults;
  TempDir dir;
  write_bytes(dir / "live/saves/a.sav", "a");
  std::filesystem::create_directories(dir / "aside");
  const auto expected = tree_of(dir / "live/saves");
  // The fault makes a rename of the source fail, so that a second try takes place and the swap
  // below falls between the two.
  platform::arm_fault(platform::FsOp::rename, dir / "live/saves", 32, 1);
  int checks = 0;
  auto moved = move_tree_if_unchanged(dir / "live/saves", dir / "aside/saves", SaveTreeMode::plain, expected, [&] {
    // The swap happens on the first call only; later calls leave the new folder alone. The new
    // aside has the same path and is just as empty as the old one, so neither path nor content
    // gives the change away.
    if (++checks == 1) {
      // Between the first and the second try the parent folder is swapped.
      stdfs::rename(dir / "aside", dir / "aside-old");
      stdfs::create_directories(dir / "aside");
    }
    return GuardedResult();
  });
  ASSERT_FALSE(moved);
  EXPECT_TRUE(is_refusal(moved.error(), MoveRefusal::changed));
  EXPECT_TRUE(stdfs::exists(dir / "live/saves/a.sav"));
}

TEST(SaveTreeMove, RetriesWhileInUseAndPassesOnTheCallersRefusal) {
  platform::ScopedFaults faults;
  TempDir dir;
  write_bytes(dir / "live/saves/a.sav", "a");
  std::filesystem::create_directories(dir / "aside");
  const auto expected = tree_of(dir / "live/saves");
  // The fault sits on the destination path here, and the move must still succeed by trying again.
  platform::arm_fault(platform::FsOp::rename, dir / "aside/saves", 33, 2);
  ASSERT_TRUE(move_tree_if_unchanged(dir / "live/saves", dir / "aside/saves", SaveTreeMode::plain, expected, {}));
  EXPECT_EQ(read_bytes(dir / "aside/saves/a.sav"), "a");

  // Moves the tree back the other way. Its content is the same after the first move, so the old
  // record still fits, and live/saves is free again. That leaves the callback as the one reason to
  // refuse, and its own reason must come through unaltered.
  auto stale = move_tree_if_unchanged(dir / "aside/saves", dir / "live/saves", SaveTreeMode::plain, expected,
                                      [] { return GuardedResult(fail(GuardedFailure(MoveRefusal::stale))); });
  ASSERT_FALSE(stale);
  EXPECT_TRUE(is_refusal(stale.error(), MoveRefusal::stale));

  // A file system root has no name of its own that could be moved, so the path itself is refused.
  auto rootless = move_tree_if_unchanged("/", dir / "x", SaveTreeMode::plain, expected, {});
  ASSERT_FALSE(rootless);
  EXPECT_TRUE(is_refusal(rootless.error(), MoveRefusal::invalid_path));
}

// A save replaced by a tool: the live folder holds the replacement, the
// workspace holds the original copy.
struct ReplacedSave {
  TempDir dir;
  stdfs::path live = dir / "game/saves";
  stdfs::path workspace = dir / "workspace";
  // Filled by the constructor, under the same key "saves" that names the entry and its folders
  // below original and unused in the workspace.
  ExpectedStateMaps expected;
  std::vector<RestoreEntry> entries{{"saves", dir / "game/saves"}};

  // Writes both trees before recording them, so each record describes what is on disk. Tests that
  // need a mismatch change the files or the maps afterwards.
  ReplacedSave() {
    write_bytes(workspace / "original/saves/slot.sav", "original");
    write_bytes(live / "slot.sav", "replacement");
    expected.originals["saves"] = {true, tree_of(workspace / "original/saves")};
    expected.replacements["saves"] = {true, tree_of(live)};
  }
};

// Both trees change places: the original leaves the workspace for the live path, and the
// replacement is kept under unused instead of being deleted.
TEST(SaveRestore, PutsTheOriginalBackAndTheReplacementAside) {
  ReplacedSave save;
  ASSERT_TRUE(restore_originals_from_workspace(save.entries, save.workspace, "pbz", save.expected, {}));
  EXPECT_EQ(read_bytes(save.live / "slot.sav"), "original");
  EXPECT_EQ(read_bytes(save.workspace / "unused/saves/slot.sav"), "replacement");
  EXPECT_FALSE(stdfs::exists(save.workspace / "original/saves"));
}

TEST(SaveRestore, AnOriginalThatDidNotExistLeavesNothingLive) {
  ReplacedSave save;
  stdfs::remove_all(save.workspace / "original/saves");
  // The false flag without a tree records that there was no original. Restoring then means taking
  // the replacement away and putting nothing in its place.
  save.expected.originals["saves"] = {false, std::nullopt};
  ASSERT_TRUE(restore_originals_from_workspace(save.entries, save.workspace, "gta6", save.expected, {}));
  EXPECT_FALSE(stdfs::exists(save.live));
  EXPECT_EQ(read_bytes(save.workspace / "unused/saves/slot.sav"), "replacement");
}

TEST(SaveRestore, ALiveSaveChangedByThePlayerMovesNothing) {
  ReplacedSave save;
  // Written after the replacement was recorded, so the live tree matches neither record. Progress
  // made since then must not be moved away, and not even an unused folder may appear.
  write_bytes(save.live / "slot.sav", "played on");
  auto restored = restore_originals_from_workspace(save.entries, save.workspace, "pbz", save.expected, {});
  ASSERT_FALSE(restored);
  EXPECT_TRUE(is_refusal(restored.error(), MoveRefusal::changed));
  EXPECT_EQ(read_bytes(save.live / "slot.sav"), "played on");
  EXPECT_EQ(read_bytes(save.workspace / "original/saves/slot.sav"), "original");
  EXPECT_FALSE(stdfs::exists(save.workspace / "unused"));
}

TEST(SaveRestore, PlanningRefusalsMoveNothing) {
  {
    ReplacedSave save;
    // Without a record of the replacement there is nothing to compare the live tree with, so the
    // entry counts as not restorable rather than as changed.
    save.expected.replacements.clear();
    auto restored = restore_originals_from_workspace(save.entries, save.workspace, "pbz", save.expected, {});
    ASSERT_FALSE(restored);
    EXPECT_TRUE(is_refusal(restored.error(), MoveRefusal::not_restorable));
  }
  {
    ReplacedSave save;  // the copy in the workspace differs from the record
    // "tampered" and "original" are both eight bytes long, so only the content hash can tell the
    // copy from its record.
    write_bytes(save.workspace / "original/saves/slot.sav", "tampered");
    auto restored = restore_originals_from_workspace(save.entries, save.workspace, "pbz", save.expected, {});
    ASSERT_FALSE(restored);
    EXPECT_TRUE(is_refusal(restored.error(), MoveRefusal::changed));
    EXPECT_EQ(read_bytes(save.live / "slot.sav"), "replacement");
  }
  {
    ReplacedSave save;
    // Records and files all agree here; the refusal comes from the caller's check alone, and the
    // live file must still be the replacement.
    auto restored = restore_originals_from_workspace(save.entries, save.workspace, "pbz", save.expected,
                                                     [] { return GuardedResult(fail(GuardedFailure(MoveRefusal::stale))); });
    ASSERT_FALSE(restored);
    EXPECT_TRUE(is_refusal(restored.error(), MoveRefusal::stale));
    EXPECT_EQ(read_bytes(save.live / "slot.sav"), "replacement");
  }
}

TEST(SaveRestore, AnEntryAlreadyAsRecordedNeedsNothing) {
  ReplacedSave save;
  stdfs::remove_all(save.workspace / "original/saves");
  // The live tree now equals the recorded original by content, though it was written separately.
  // The workspace copy is gone, so success shows that it is not needed when there is nothing to
  // move.
  write_bytes(save.live / "slot.sav", "original");
  ASSERT_TRUE(restore_originals_from_workspace(save.entries, save.workspace, "pbz", save.expected, {}));
  EXPECT_EQ(read_bytes(save.live / "slot.sav"), "original");
  EXPECT_FALSE(stdfs::exists(save.workspace / "unused"));
}

}  // namespace
}  // namespace ridod::fs
