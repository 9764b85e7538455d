// A snapshot cut off in a child at each point of its last steps, where it
// writes its place in the order of making and then its receipt, in a
// store whose older snapshot already has a place: whatever the cut left,
// the listing never ranks the cut snapshot below the older one, and the
// next snapshot made is the newest.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/fs/durable_write.hpp"
#include "platform/system.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_order.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "snapshot_writer_fixture.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;

TEST(SnapshotCut, ASnapshotCutBetweenItsPlaceAndItsReceiptNeverRanksBelowAnOlderOne) {
  // Every durable write of the snapshot, the place's and the receipt's
  // among them, passes the first two points (its temporary file written,
  // then in place), and the receipt's move into place the third: each of
  // their passes is cut in turn, until the snapshot runs through.
  const std::string_view points[] = {fs::crash_durable_after_temp_synced, fs::crash_durable_after_replace,
                                     crash_receipt_pending};
  Saves saves;
  const auto tool = stand_in_tool();
  auto first = saves.request;
  first.snapshot_id = older_op;
  ASSERT_TRUE(write_save_snapshot(first, tool));
  int cut_with_place_only = 0;
  for (const auto point : points) {
    for (int hit = 1;; ++hit) {
      SCOPED_TRACE(std::string(point) + " #" + std::to_string(hit));
      ASSERT_LT(hit, 30) << "the snapshot never ran through";
      stdfs::remove_all(saves.folder());
      stdfs::remove_all(saves.snapshots / later_op);
      const auto child = testing::run_in_child(
          [&] {
            const auto cut_tool = stand_in_tool();
            return write_save_snapshot(saves.request, cut_tool) ? 0 : 1;
          },
          {{"RIDOD_CRASH_AT", std::string(point)}, {"RIDOD_CRASH_AT_HIT", std::to_string(hit)}});
      ASSERT_TRUE(child.exited) << "signal " << child.signal;
      if (child.code == 0) break;
      ASSERT_EQ(child.code, platform::crash_exit_code);
      const bool placed = stdfs::exists(saves.folder() / snapshot_order_file_name);
      const bool received = stdfs::exists(saves.folder() / receipt_name);
      // The cut snapshot is either not there yet or the newest.
      const auto ids = listed_ids(saves.snapshots);
      if (received) {
        EXPECT_EQ(ids, (std::vector<std::string>{snapshot_op, older_op})) << "placed: " << placed;
      } else {
        EXPECT_EQ(ids, std::vector<std::string>{older_op});
      }
      if (!placed && !received) continue;
      cut_with_place_only += placed && !received ? 1 : 0;
      // The next snapshot comes after everything the cut left.
      auto next = saves.request;
      next.snapshot_id = later_op;
      ASSERT_TRUE(write_save_snapshot(next, tool));
      EXPECT_EQ(listed_ids(saves.snapshots).front(), later_op);
      EXPECT_EQ(read_bytes(saves.snapshots / older_op / snapshot_order_file_name), "1\n");
    }
  }
  // Some cut fell between the two records.
  EXPECT_GT(cut_with_place_only, 0);
}

}  // namespace
}  // namespace ridod::saves
