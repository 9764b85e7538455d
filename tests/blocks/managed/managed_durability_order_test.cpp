// The managed swap publishes a game file durably: the flushed temporary
// file is moved over the target and the target's folder is flushed after
// the move, as the file layer's recording seam sees it on real files.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ridod::managed
