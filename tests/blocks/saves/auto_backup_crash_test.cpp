// A run's automatic backup cut off at each named point in a child process:
// after a restart the start-up pass leaves the run's saves in exactly one
// automatic snapshot, and no record is lost or doubled.
#include <gtest/gtest.h>

#include "blocks/saves/auto_backup/auto_backup.hpp"
#include "core/fs/durable_write.hpp"
#include "platform/system.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::auto_backup {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

AutoBackupSetup setup_of(const stdfs::path& local) {
  AutoBackupSetup setup;
  setup.local_data_folder = local;
  setup.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
    auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
    if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable, "tool"));
    return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
  };
  setup.tool_time_limit = std::chrono::seconds(60);
  return setup;
}

TEST(AutoBackupCrash, AfterARestartTheRunsSavesEndInExactlyOneAutomaticSnapshot) {
  struct Row {
    std::string_view point;
    bool in_record;  // cut off while the record is written (before the start)
  };
  const Row rows[] = {
      {fs::crash_durable_after_temp_synced, true},
      {fs::crash_durable_after_replace, true},
      {saves::crash_receipt_pending, false},
      {crash_after_snapshot, false},
      {crash_after_retention, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.point));
    TempDir dir;
    const stdfs::path local = dir / "local";
    const stdfs::path runtime = dir / "runtime";
    write_bytes(runtime / "data" / "7952987A" / "saves" / "slot.sav", "run");
    write_bytes(runtime / "data" / "7952987A" / "storage" / "profile.bin", "profile");
    const auto setup = setup_of(local);
    auto pending = build_gta6_pending_backup("0a1b2c3d4e5f", runtime, std::chrono::system_clock::now());
    ASSERT_TRUE(pending);
    if (!row.in_record) {
      ASSERT_TRUE(record_pending_backup(local, *pending));
    }
    const auto child = testing::run_in_child(
        [&] {
          if (row.in_record) return record_pending_backup(local, *pending) ? 0 : 1;
          return settle_pending_backup(setup, *pending, saves::SaveExitKind::normal) ? 0 : 1;
        },
        {{"RIDOD_CRASH_AT", std::string(row.point)}});
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.code, platform::crash_exit_code);

    // The restart: whatever record is on disk is taken up once.
    (void)take_up_left_records(setup);
    (void)take_up_left_records(setup);
    const auto snapshots = local / "local-saves" / "snapshots" / pending->store_key;
    auto entries = saves::list_snapshot_folder(snapshots);
    std::size_t automatic = 0;
    if (entries) {
      for (const auto& entry : *entries) automatic += saves::is_automatic_reason(entry.reason) ? 1 : 0;
    }
    // A record cut off before it replaced the live name never reached
    // the disk: that launch did not start, and there is nothing to take.
    const bool recorded = !(row.in_record && row.point == fs::crash_durable_after_temp_synced);
    EXPECT_EQ(automatic, recorded ? 1u : 0u);
    EXPECT_FALSE(stdfs::exists(pending_backups_folder(local) / saves::live_pending_backup_name(*pending)));
    // Every snapshot folder left has its receipt.
    std::error_code error;
    for (stdfs::directory_iterator it(snapshots, error), end; !error && it != end; it.increment(error))
      EXPECT_TRUE(saves::read_snapshot_record(it->path())) << it->path();
  }
}

}  // namespace
}  // namespace ridod::blocks::auto_backup
