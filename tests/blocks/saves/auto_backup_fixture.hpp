// The automatic backups' test fixture: a temporary home with a GTA6
// runtime's two save folders, the backups' setup on its local data folder
// with the stand-in save tool, the records and snapshots a run leaves
// there and a frozen copy of its saves. The tests of the worker, the
// start-up pass and the cloud hand-off and those of the record rewrites
// and the store's leftovers share it.
#pragma once

#include "blocks/saves/auto_backup/auto_backup.hpp"

#include <gtest/gtest.h>

#include <future>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <thread>

#include "blocks/logs/run_writer.hpp"
#include "blocks/saves/auto_backup/record_claims.hpp"
#include "blocks/saves/auto_backup/run_exit.hpp"
#include "core/base/utc_time.hpp"
#include "platform/fault_injection.hpp"
#include "platform/process_list.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/store/save_locks.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::auto_backup {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;
using namespace std::chrono_literals;

struct GameRun {
  TempDir dir;
  stdfs::path local = dir / "local";
  stdfs::path runtime = dir / "runtime";
  AutoBackupSetup setup;

  GameRun() {
    stdfs::create_directories(local);
    write_bytes(saves() / "slot.sav", "first");
    write_bytes(storage() / "profile.bin", "profile");
    setup.local_data_folder = local;
    setup.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
      auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
      if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable, "tool"));
      return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
    };
    setup.tool_time_limit = 60s;
    setup.poll_interval = 50ms;
    setup.quiet_time = 500ms;
    setup.settle_limit = 20s;
  }
  stdfs::path saves() const { return runtime / "data" / "7952987A" / "saves"; }
  stdfs::path storage() const { return runtime / "data" / "7952987A" / "storage"; }
  stdfs::path snapshots() const {
    return local / "local-saves" / "snapshots" / saves_local::gta6_store_key(runtime);
  }
  saves::PendingBackup recorded() {
    auto pending = build_gta6_pending_backup("0a1b2c3d4e5f", runtime, std::chrono::system_clock::now());
    EXPECT_TRUE(pending) << (pending ? "" : pending.error());
    auto file = record_pending_backup(local, *pending);
    EXPECT_TRUE(file) << (file ? "" : file.error());
    return *pending;
  }
  stdfs::path live_record(const saves::PendingBackup& pending) const {
    return pending_backups_folder(local) / saves::live_pending_backup_name(pending);
  }
  std::vector<saves::SnapshotListEntry> listed() const {
    auto entries = saves::list_snapshot_folder(snapshots());
    EXPECT_TRUE(entries) << (entries ? "" : entries.error().detail);
    return entries ? *entries : std::vector<saves::SnapshotListEntry>{};
  }
};

[[maybe_unused]] std::string describe(const std::optional<saves::SaveResult<AttemptOutcome>>& result) {
  if (!result) return "no result";
  if (!*result) return "failed: " + result->error().detail;
  return "outcome " + std::to_string(static_cast<int>(**result));
}

// A backup whose saves were frozen before a later launch: "frozen-" + key
// with the record's "pending.json", the copied saves in "source" and
// "source.json". The frozen copy differs from the live saves, so a
// snapshot of the live folders would show.
[[maybe_unused]] stdfs::path freeze(GameRun& run, saves::PendingBackup pending) {
  const stdfs::path frozen = pending_backups_folder(run.local) / ("frozen-" + pending.key);
  write_bytes(frozen / "source" / "saves" / "slot.sav", "frozen slot");
  write_bytes(frozen / "source" / "storage" / "profile.bin", "frozen profile");
  pending.exit = saves::SaveExitKind::normal;
  write_bytes(frozen / "pending.json", *saves::write_pending_backup_text(pending));
  saves::FrozenSource source;
  for (const char* id : {"saves", "storage"})
    source.tree[id] = *saves::collect_save_tree_entries(frozen / "source" / id, saves::SaveWalkMode::all);
  source.live_automatic = true;
  EXPECT_TRUE(saves::write_backup_source_file(frozen, source));
  return frozen;
}

}  // namespace
}  // namespace ridod::blocks::auto_backup
