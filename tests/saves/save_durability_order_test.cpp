// The all-or-nothing replacement of save folders reaches the disk in the
// order that survives a power cut: what each move moves (a journal's
// flushed temporary file, a filled replacement folder, a live save folder)
// is on disk before the move, and the folder that receives it is flushed
// after, as the file layer's recording seam sees it on real folders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_replacement.hpp"
#include "support/durability_order.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using platform::FsEventKind;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const std::string order_op = "0123456789abcdef0123456789abcdef";

std::optional<Tree> measured_tree(const stdfs::path& folder) {
  auto tree = collect_save_tree_entries(folder, SaveWalkMode::all);
  EXPECT_TRUE(tree);
  return tree ? *tree : std::nullopt;
}

struct SaveCase {
  const char* name;
  bool target_two_exists;  // the second target is replaced, or created
};

void PrintTo(const SaveCase& c, std::ostream* out) { *out << c.name; }

class SaveStoreDurabilityOrder : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveStoreDurabilityOrder, FlushesWhatMovesBeforeTheMoveAndTheFolderAfter) {
  TempDir dir;
  const auto game = dir / "game";
  const auto journal = dir / "journal" / "restore.json";
  write_bytes(game / "one" / "s1", "old 1");
  if (GetParam().target_two_exists) write_bytes(game / "two" / "sub" / "s2", "old 2");
  stdfs::create_directories(game);
  write_bytes(dir / "new" / "one" / "s1", "new 1");
  write_bytes(dir / "new" / "two" / "n2", "new 2");
  stdfs::create_directories(journal.parent_path());
  const SaveSet set{"pbz", {{"one", game / "one"}, {"two", game / "two"}}, false};

  ReplacementRequest request;
  request.operation_id = order_op;
  request.expected_now = {{"one", measured_tree(game / "one")}, {"two", measured_tree(game / "two")}};
  request.after = {{"one", measured_tree(dir / "new" / "one")}, {"two", measured_tree(dir / "new" / "two")}};
  // Filled as a caller that leaves the writing to the system would.
  request.fill = [&](const stdfs::path& replacement) -> SaveResult<void> {
    for (const char* key : {"one", "two"}) stdfs::copy(dir / "new" / key, replacement / key, stdfs::copy_options::recursive);
    return ok;
  };

  std::vector<platform::FsEvent> events;
  {
    platform::ScopedFsRecorder recorder;
    auto outcome = replace_save_set(set, journal, request);
    ASSERT_TRUE(outcome) << outcome.error().detail;
    ASSERT_EQ(*outcome, SaveOutcome::committed);
    events = recorder.events();
  }
  EXPECT_EQ(read_bytes(game / "one" / "s1"), "new 1");
  EXPECT_EQ(read_bytes(game / "two" / "n2"), "new 2");
  testing::expect_durable_order(events);
  // Both journal writes (pending, then committed) and each target's move
  // into place were among the checked moves.
  std::size_t journal_moves = 0;
  std::size_t into_place = 0;
  for (const auto& e : events) {
    if (e.kind != FsEventKind::rename) continue;
    journal_moves += e.to == journal ? 1 : 0;
    into_place += (e.to == set.targets[0].folder || e.to == set.targets[1].folder) ? 1 : 0;
  }
  EXPECT_EQ(journal_moves, 2u) << testing::describe_fs_events(events);
  EXPECT_EQ(into_place, 2u) << testing::describe_fs_events(events);
}

INSTANTIATE_TEST_SUITE_P(Replacements, SaveStoreDurabilityOrder,
                         ::testing::Values(SaveCase{"both_replaced", true}, SaveCase{"one_created", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ridod::saves
