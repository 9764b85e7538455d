// A configuration write publishes a game file durably, as the file layer's
// recording seam sees it on real files: what a move puts in place (the
// staged new content, and the old file kept aside for a rollback) reached
// the disk before the move, and the folder that holds the new name is
// flushed after it. One row per kind of change a page makes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "blocks/configuration/config_journal.hpp"
#include "platform/fs.hpp"
#include "support/durability_order.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::config {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

struct WriteCase {
  const char* name;
  std::optional<std::string> before;   // the game file's content, none: absent
  std::optional<std::string> content;  // none: the change deletes the file
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class ConfigWriteDurabilityOrder : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ConfigWriteDurabilityOrder, FlushesWhatMovesBeforeTheMoveAndTheFolderAfter) {
  const auto& c = GetParam();
  TempDir temp;
  const RootContext context{temp / "data" / "managed-config" / "root", temp / "game"};
  const std::string relative = "data/7952987A/settings.ini";
  const stdfs::path file = context.game_root / relative;
  stdfs::create_directories(file.parent_path());
  if (c.before) write_bytes(file, *c.before);
  const std::string operation = "mods-1-60-1";

  std::vector<platform::FsEvent> events;
  {
    platform::ScopedFsRecorder recorder;
    auto written = write_config_changes(context, operation, {ChangeItem{relative, c.before, c.content}}, Ledger{},
                                        nullptr);
    ASSERT_TRUE(written) << payload::task_error_word(written.error());
    events = recorder.events();
  }
  if (c.content) {
    EXPECT_EQ(read_bytes(file), *c.content);
  } else {
    EXPECT_FALSE(stdfs::exists(file));
  }
  ridod::testing::expect_durable_order(events);
  // The game file's own name took part in a move, so the rows prove the
  // order where it matters.
  bool moved_game_file = false;
  for (const auto& e : events) {
    moved_game_file |= e.kind == platform::FsEventKind::rename &&
                       (e.to.lexically_normal() == file.lexically_normal() ||
                        e.path.lexically_normal() == file.lexically_normal());
  }
  EXPECT_TRUE(moved_game_file) << ridod::testing::describe_fs_events(events);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ConfigWriteDurabilityOrder,
    ::testing::Values(WriteCase{"replaced_file", std::string("[Graphics]\nfps=30\n"), std::string("[Graphics]\nfps=60\n")},
                      WriteCase{"new_file", std::nullopt, std::string("[Graphics]\nfps=60\n")},
                      WriteCase{"deleted_file", std::string("[Graphics]\nfps=30\n"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ridod::blocks::config
