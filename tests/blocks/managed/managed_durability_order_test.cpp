// The managed swap publishes a game file durably: the flushed temporary
// file is moved over the target and the target's folder is flushed after
// the move, as the file layer's recording seam sees it on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "blocks/managed/engine/file_swap.hpp"
#include "managed_fixture.hpp"
#include "platform/fs.hpp"
#include "support/durability_order.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::write_bytes;
using testing::FixtureInstall;
using testing::stamp_of_text;

struct SwapCase {
  const char* name;
  std::optional<std::string> before;  // the game file's content, none: absent
  std::string after;
};

void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

class ManagedSwapDurabilityOrder : public ::testing::TestWithParam<SwapCase> {};

TEST_P(ManagedSwapDurabilityOrder, FlushesTheFileBeforeTheMoveAndTheFolderAfter) {
  const auto& c = GetParam();
  FixtureInstall game;
  const auto target = game.mod_path("a.pak");
  const auto file = game.game_file(target);
  std::optional<FileStamp> from;
  if (c.before) {
    std::filesystem::create_directories(file.parent_path());
    write_bytes(file, *c.before);
    from = stamp_of_text(*c.before);
  }
  const auto to = stamp_of_text(c.after);
  std::filesystem::create_directories(game.context().install_dir / "blobs");
  write_bytes(blob_path(game.context().install_dir, to.sha256), c.after);
  WriteGuards guards;
  const SwapContext swap{game.context().layout, game.context().install_dir, "op", guards};
  const Change change{target, "alpha", from, to, false, std::nullopt};

  std::vector<platform::FsEvent> events;
  {
    platform::ScopedFsRecorder recorder;
    auto swapped = swap_managed_file(swap, change, from, to, "");
    ASSERT_TRUE(swapped) << describe(swapped.error());
    events = recorder.events();
  }
  EXPECT_EQ(read_bytes(file), c.after);
  ridod::testing::expect_durable_order(events);
  bool moved_to_target = false;
  for (const auto& e : events) {
    moved_to_target |= e.kind == platform::FsEventKind::rename && e.to.lexically_normal() == file.lexically_normal();
  }
  EXPECT_TRUE(moved_to_target) << ridod::testing::describe_fs_events(events);
}

INSTANTIATE_TEST_SUITE_P(Swaps, ManagedSwapDurabilityOrder,
                         ::testing::Values(SwapCase{"new_file", std::nullopt, "alpha"},
                                           SwapCase{"replaced_file", std::string("old"), "beta"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A whole transaction writes its game files a batch at a time, the batch's
// files flushed together and then its folders together: every game file
// reached the disk before its move, and every folder a move changed is
// flushed after the last move into it, though the folders are many and
// flushed side by side. The blob store's moves are scratch copies this run
// alone reads again, so only the moves into the game folder are held to
// the order.
TEST(ManagedTransactionDurabilityOrder, EveryBatchFlushesItsFilesBeforeTheirMovesAndItsFoldersAfter) {
  FixtureInstall game;
  std::vector<std::pair<std::string, std::string>> first;
  std::vector<std::pair<std::string, std::string>> second;
  for (int n = 0; n < 24; ++n) {
    const auto name = "d" + std::to_string(n % 12) + "/f" + std::to_string(n) + ".pak";
    first.emplace_back(name, "one " + std::to_string(n));
    // Half the files change in the update, half are new in it.
    second.emplace_back(name, n % 2 == 0 ? "two " + std::to_string(n) : "one " + std::to_string(n));
    second.emplace_back("d" + std::to_string(n % 12) + "/g" + std::to_string(n) + ".pak", "new " + std::to_string(n));
  }
  const auto v1 = game.write_item("alpha", "1.0", first);
  ASSERT_TRUE(game.apply({v1}, FixtureInstall::select({v1}), "op-1"));
  const auto v2 = game.write_item("alpha", "2.0", second);

  std::vector<platform::FsEvent> events;
  {
    platform::ScopedFsRecorder recorder;
    auto done = game.apply({v2}, FixtureInstall::select({v2}), "op-2");
    ASSERT_TRUE(done) << describe(done.error().error);
    events = recorder.events();
  }
  const auto root = game.root().lexically_normal();
  const auto in_game = [&](const std::filesystem::path& path) {
    const auto normal = path.lexically_normal();
    return std::mismatch(root.begin(), root.end(), normal.begin(), normal.end()).first == root.end();
  };
  std::vector<platform::FsEvent> game_events;
  for (const auto& e : events) {
    if (e.kind != platform::FsEventKind::rename || in_game(e.to)) game_events.push_back(e);
  }
  ridod::testing::expect_durable_order(game_events);
  // Every changed file moved into place: 12 replaced and 24 new.
  EXPECT_EQ(ridod::testing::count_renames(game_events), 36u) << ridod::testing::describe_fs_events(game_events);
  for (const auto& [name, bytes] : second) EXPECT_EQ(read_bytes(game.game_file(game.mod_path(name))), bytes);
}

}  // namespace
}  // namespace ridod::managed
