// A snapshot's two records as the writer leaves them, on real folders with
// the stand-in save tool: its place in the store's order of making, which
// a store that cannot be followed or read refuses rather than misplace,
// and its receipt, whose write on a full disk says so.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/failure.hpp"
#include "core/base/io_error.hpp"
#include "core/fs/durable_write.hpp"
#include "platform/fault_injection.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_order.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/store/save_journal.hpp"
#include "snapshot_writer_fixture.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// An older snapshot of the store, made by the writer, then its place file
// as the row leaves it; the next snapshot is refused when the store's
// order cannot be followed or read, and is the newest whenever it is made.
TEST(SnapshotPlace, AStoreWhoseOrderCannotBeTrustedMakesNoSnapshot) {
  enum class Plant : std::uint8_t { text, folder, pipe, removed, open_refused, read_fails, store_unlisted };
  struct Row {
    const char* name;
    Plant plant;
    std::string_view text;
    std::optional<SaveErrorKind> refused;
    std::string_view place;  // the new snapshot's, when made
  };
  const Row rows[] = {
      {"the last place there is", Plant::text, "18446744073709551615\n", SaveErrorKind::integrity, ""},
      {"the place below it", Plant::text, "18446744073709551614\n", std::nullopt, "18446744073709551615\n"},
      {"a place file the system will not open", Plant::open_refused, "", SaveErrorKind::io, ""},
      {"a place file whose read fails", Plant::read_fails, "", SaveErrorKind::io, ""},
      {"a store that cannot be listed", Plant::store_unlisted, "", SaveErrorKind::io, ""},
      {"a place file that holds no number", Plant::text, "not a place", std::nullopt, "1\n"},
      {"a folder in the place file's stead", Plant::folder, "", std::nullopt, "1\n"},
      {"a pipe in the place file's stead", Plant::pipe, "", std::nullopt, "1\n"},
      {"no place file, as an earlier release left it", Plant::removed, "", std::nullopt, "1\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Saves saves;
    const auto tool = stand_in_tool();
    auto first = saves.request;
    first.snapshot_id = older_op;
    ASSERT_TRUE(write_save_snapshot(first, tool));
    const stdfs::path place = saves.snapshots / older_op / snapshot_order_file_name;
    ASSERT_EQ(read_bytes(place), "1\n");
    platform::ScopedFaults faults;
    switch (row.plant) {
      case Plant::text: write_bytes(place, row.text); break;
      case Plant::folder:
        stdfs::remove(place);
        stdfs::create_directory(place);
        break;
      case Plant::pipe:
        stdfs::remove(place);
        ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
        break;
      case Plant::removed: stdfs::remove(place); break;
      case Plant::open_refused: platform::arm_fault(platform::FsOp::open_read, place, win_error::access_denied, 100); break;
      case Plant::read_fails: platform::arm_fault(platform::FsOp::read, place, win_error::io_device, 100); break;
      case Plant::store_unlisted:
        platform::arm_fault(platform::FsOp::list_dir, saves.snapshots, win_error::access_denied, 100);
        break;
    }
    auto written = write_save_snapshot(saves.request, tool);
    if (row.refused) {
      EXPECT_FALSE(written) << "made with the place " << read_bytes(saves.folder() / snapshot_order_file_name);
      if (written) continue;
      EXPECT_EQ(written.error().kind, *row.refused) << written.error().detail;
      EXPECT_FALSE(stdfs::exists(saves.folder()));
      // Nor do the listing and the retention that goes by it take an
      // order they could not read for the store's.
      if (row.plant != Plant::text) {
        EXPECT_FALSE(list_snapshot_folder(saves.snapshots));
      }
      platform::clear_faults();
      EXPECT_EQ(listed_ids(saves.snapshots), std::vector<std::string>{older_op});
      continue;
    }
    EXPECT_TRUE(written) << written.error().detail;
    if (!written) continue;
    EXPECT_EQ(read_bytes(saves.folder() / snapshot_order_file_name), row.place);
    EXPECT_EQ(listed_ids(saves.snapshots), (std::vector<std::string>{snapshot_op, older_op}));
    if (row.place == "18446744073709551615\n") {
      // The new snapshot took the last place: none is left for the next.
      auto next = saves.request;
      next.snapshot_id = later_op;
      auto refused = write_save_snapshot(next, tool);
      EXPECT_FALSE(refused) << "made with the place " << read_bytes(saves.snapshots / later_op / snapshot_order_file_name);
      if (!refused) {
        EXPECT_EQ(refused.error().kind, SaveErrorKind::integrity);
      }
      EXPECT_FALSE(stdfs::exists(saves.snapshots / later_op));
    }
  }
}

// Every snapshot store an earlier release left (none has a place, some
// hold a snapshot cut before its receipt, a retired one or a work folder):
// its order reads, the next snapshot takes the first place and lists first.
TEST(SnapshotPlace, EveryStoreAnEarlierReleaseLeftTakesTheNextSnapshot) {
  std::vector<stdfs::path> stores;
  for (const auto& entry : stdfs::recursive_directory_iterator(testing::upgrade_corpus_dir())) {
    if (entry.path().filename() != receipt_name) continue;
    const stdfs::path store = entry.path().parent_path().parent_path();
    if (is_lower_hex_32(entry.path().parent_path().filename().string()) &&
        std::find(stores.begin(), stores.end(), store) == stores.end())
      stores.push_back(store);
  }
  ASSERT_GT(stores.size(), 20u);
  for (const auto& store : stores) {
    SCOPED_TRACE(store.string());
    TempDir dir;
    const stdfs::path copy = dir / "store";
    stdfs::copy(store, copy, stdfs::copy_options::recursive);
    const auto before = listed_ids(copy);
    ASSERT_FALSE(before.empty());
    stdfs::create_directory(copy / later_op);
    ASSERT_TRUE(note_snapshot_made(copy, later_op));
    EXPECT_EQ(read_bytes(copy / later_op / snapshot_order_file_name), "1\n");
    write_bytes(copy / later_op / receipt_name, read_bytes(copy / before.front() / receipt_name));
    const auto after = listed_ids(copy);
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.front(), later_op);
  }
}

// A receipt large enough to need more than one page of a small volume.
Receipt a_receipt_of_many_files() {
  Receipt receipt;
  receipt.created_at = "2026-01-02T03:04:05+00:00";
  receipt.backup_id = "backup-20260102T030405Z.zip";
  receipt.archive_sha256 = std::string(64, 'a');
  Tree tree;
  for (int i = 0; i < 100; ++i)
    tree.files["存档 " + std::to_string(i) + "/slot with a long name.sav"] = FileDigest{7, std::string(64, 'b')};
  receipt.tree = {{"saves", tree}};
  receipt.content_sha256 = *content_digest_of(receipt.tree);
  return receipt;
}

// A receipt written on a full disk, for real: a small tmpfs out of file
// slots or out of bytes, in a child with mounts of its own. The error
// keeps the system's code for a full disk (112, which the page tells as
// "disk_full"), and no receipt is left.
TEST(SnapshotReceipt, AReceiptWrittenOnAFullVolumeKeepsTheDisksCode) {
  const Receipt receipt = a_receipt_of_many_files();
  ASSERT_GT(write_receipt_text(receipt)->size(), 4096u);
  struct Volume {
    const char* name;
    const char* options;
  };
  const Volume volumes[] = {{"no file slot left", "size=1m,nr_inodes=2"}, {"no byte left", "size=4k"}};
  for (const auto& volume : volumes) {
    SCOPED_TRACE(volume.name);
    enum Ending : int { disk_full = 0, other_error = 1, written = 2, no_mount = 3 };
    TempDir dir;
    const auto child = testing::run_in_child([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return static_cast<int>(no_mount);
      if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, volume.options) != 0) return static_cast<int>(no_mount);
      stdfs::create_directory(dir / "snapshot");
      auto outcome = write_local_save_snapshot_record(dir / "snapshot", receipt);
      const bool gone = !stdfs::exists(dir / "snapshot" / receipt_name);
      (void)::umount2(dir.path().c_str(), MNT_DETACH);
      if (outcome) return static_cast<int>(written);
      const auto code = outcome.error().io ? outcome.error().io->os_code() : std::nullopt;
      if (gone && code == win_error::disk_full) return static_cast<int>(disk_full);
      std::fprintf(stderr, "%s: %s\n", volume.name, debug_text(outcome.error()).c_str());
      return static_cast<int>(other_error);
    });
    ASSERT_TRUE(child.exited) << "signal " << child.signal;
    if (child.code == no_mount) GTEST_SKIP() << "no tmpfs can be mounted here";
    EXPECT_EQ(child.code, disk_full);
  }
}

// The same at each step of the write through the file layer's seam: the
// pending receipt and its move into place. Either code of a full disk (39
// or 112) stays itself; another refusal stays what it was.
TEST(SnapshotReceipt, EachStepOfTheReceiptsWriteKeepsTheSystemsCode) {
  const Receipt receipt = a_receipt_of_many_files();
  struct Step {
    const char* name;
    platform::FsOp op;
    std::string_view file;
    std::int32_t code;
  };
  const stdfs::path pending(pending_receipt_name);
  const std::string pending_temp = fs::with_extension(pending, "durable-tmp").string();
  const Step steps[] = {
      {"the pending receipt, disk full", platform::FsOp::open_write, pending_temp, win_error::disk_full},
      {"the pending receipt, handle disk full", platform::FsOp::write, pending_temp, win_error::handle_disk_full},
      {"the move into place, disk full", platform::FsOp::rename, receipt_name, win_error::disk_full},
      {"the pending receipt, access denied", platform::FsOp::open_write, pending_temp, win_error::access_denied},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    TempDir dir;
    stdfs::create_directory(dir / "snapshot");
    platform::ScopedFaults faults;
    platform::arm_fault(step.op, dir / "snapshot" / step.file, step.code, 1);
    auto outcome = write_local_save_snapshot_record(dir / "snapshot", receipt);
    ASSERT_FALSE(outcome);
    ASSERT_EQ(outcome.error().kind, SaveErrorKind::io) << outcome.error().detail;
    ASSERT_TRUE(outcome.error().io);
    EXPECT_EQ(outcome.error().io->os_code(), std::optional<std::int32_t>(step.code)) << debug_text(outcome.error());
    EXPECT_FALSE(stdfs::exists(dir / "snapshot" / receipt_name));
  }
  // Through the writer: the snapshot it was writing goes, and the code
  // stays the disk's.
  Saves saves;
  platform::ScopedFaults faults;
  platform::arm_fault(platform::FsOp::open_write, saves.folder() / pending_temp, win_error::disk_full, 1);
  const auto tool = stand_in_tool();
  auto written = write_save_snapshot(saves.request, tool);
  ASSERT_FALSE(written);
  ASSERT_TRUE(written.error().io) << written.error().detail;
  EXPECT_EQ(written.error().io->os_code(), std::optional<std::int32_t>(win_error::disk_full));
  EXPECT_FALSE(stdfs::exists(saves.folder()));
}

}  // namespace
}  // namespace ridod::saves
