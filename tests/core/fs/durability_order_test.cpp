// Every durable writer of the file helpers flushes its temporary file
// before it moves it over the target and flushes the target's folder after
// the move, seen through the file layer's recording seam on real files. The
// check itself is shown to catch each missing flush.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/fs/durable_write.hpp"
#include "platform/fs.hpp"
#include "support/durability_order.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

using platform::FsEvent;
using platform::FsEventKind;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

struct DurableWriter {
  const char* name;
  bool target_exists;  // an old content to replace
  // Writes `bytes` to `target`; true on success.
  std::function<bool(const std::filesystem::path& target, const std::string& bytes)> write;
};

void PrintTo(const DurableWriter& writer, std::ostream* out) { *out << writer.name; }

class DurabilityOrder : public ::testing::TestWithParam<DurableWriter> {};

TEST_P(DurabilityOrder, FlushesTheFileBeforeTheMoveAndTheFolderAfter) {
  const auto& writer = GetParam();
  TempDir dir;
  const auto target = dir / "records" / "state.json";
  std::filesystem::create_directories(target.parent_path());
  if (writer.target_exists) write_bytes(target, "old");
  const std::string bytes = "{\"new\": true}";

  std::vector<FsEvent> events;
  {
    platform::ScopedFsRecorder recorder;
    ASSERT_TRUE(writer.write(target, bytes));
    events = recorder.events();
  }
  EXPECT_EQ(read_bytes(target), bytes);
  ridod::testing::expect_durable_order(events);
  // The move that published the content ends at the target itself.
  bool moved_to_target = false;
  for (const auto& e : events) moved_to_target |= e.kind == FsEventKind::rename && e.to == target;
  EXPECT_TRUE(moved_to_target) << ridod::testing::describe_fs_events(events);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, DurabilityOrder,
    ::testing::Values(
        DurableWriter{"write_file_atomically_new", false,
                      [](const auto& target, const auto& bytes) {
                        return static_cast<bool>(write_file_atomically(target, bytes));
                      }},
        DurableWriter{"write_file_atomically_replacing", true,
                      [](const auto& target, const auto& bytes) {
                        return static_cast<bool>(write_file_atomically(target, bytes));
                      }},
        DurableWriter{"json_record_durable", true,
                      [](const auto& target, const auto& bytes) {
                        return static_cast<bool>(write_json_record_text(bytes, target, RecordDurability::durable));
                      }},
        DurableWriter{"via_temp_to_disk", true,
                      [](const auto& target, const auto& bytes) {
                        return static_cast<bool>(write_file_via_temp(target, bytes, TempFlush::to_disk));
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// The check on hand-made records: each missing flush is named, and a
// volume flush stands for every file and folder on it.
TEST(DurabilityOrderCheck, NamesEachMissingFlush) {
  const std::filesystem::path from = "/d/a.tmp";
  const std::filesystem::path to = "/d/a";
  const FsEvent file{FsEventKind::flush_file, from, {}};
  const FsEvent move{FsEventKind::rename, from, to};
  const FsEvent folder{FsEventKind::flush_folder, "/d", {}};
  const FsEvent other_folder{FsEventKind::flush_folder, "/e", {}};
  const FsEvent volume{FsEventKind::flush_volume, "/d", {}};

  EXPECT_TRUE(ridod::testing::durability_order_faults({file, move, folder}).empty());
  EXPECT_TRUE(ridod::testing::durability_order_faults({volume, move, volume}).empty());

  const auto no_file = ridod::testing::durability_order_faults({move, folder});
  ASSERT_EQ(no_file.size(), 1u);
  EXPECT_NE(no_file[0].find("not flushed before"), std::string::npos) << no_file[0];

  const auto file_after = ridod::testing::durability_order_faults({move, file, folder});
  ASSERT_EQ(file_after.size(), 1u);
  EXPECT_NE(file_after[0].find("not flushed before"), std::string::npos) << file_after[0];

  const auto folder_before = ridod::testing::durability_order_faults({file, folder, move});
  ASSERT_EQ(folder_before.size(), 1u);
  EXPECT_NE(folder_before[0].find("/d was not flushed after"), std::string::npos) << folder_before[0];

  EXPECT_EQ(ridod::testing::durability_order_faults({file, move, other_folder}).size(), 1u);
  EXPECT_EQ(ridod::testing::durability_order_faults({move}).size(), 2u);

  // A file flushed under its temporary name keeps that flush when it is
  // moved on again (a journal retired); one never flushed does not.
  const FsEvent retire{FsEventKind::rename, to, "/d/a.retired"};
  EXPECT_TRUE(ridod::testing::durability_order_faults({file, move, folder, retire, folder}).empty());
  const auto never_flushed = ridod::testing::durability_order_faults({move, folder, retire, folder});
  ASSERT_EQ(never_flushed.size(), 2u);
  EXPECT_NE(never_flushed[1].find("/d/a -> /d/a.retired: the moved file was not flushed before"), std::string::npos)
      << never_flushed[1];
}

// Only what happens while a recorder is installed is noted, in order.
TEST(DurabilityOrderCheck, RecordsOnlyWhileInstalled) {
  TempDir dir;
  const auto target = dir / "t.json";
  ASSERT_TRUE(write_file_atomically(target, "before"));
  platform::ScopedFsRecorder recorder;
  EXPECT_TRUE(recorder.events().empty());
  ASSERT_TRUE(platform::sync_directory(dir.path()));
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (FsEvent{FsEventKind::flush_folder, dir.path(), {}}));
  recorder.clear();
  EXPECT_TRUE(recorder.events().empty());
}

}  // namespace
}  // namespace ridod::fs
