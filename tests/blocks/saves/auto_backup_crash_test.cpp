// A run's automatic backup cut off at each named point in a child process:
// after a restart the start-up pass leaves the run's saves in exactly one
// automatic snapshot, and no record is lost or doubled.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "blocks/logs/run_writer.hpp"
#include "blocks/saves/auto_backup/auto_backup.hpp"
#include "core/fs/durable_write.hpp"
#include "platform/fault_injection.hpp"
#include "platform/process_list.hpp"
#include "platform/system.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/steam/steam_players.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::auto_backup {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;
using namespace std::chrono_literals;

// A GTA6 runtime folder in `dir` whose run left one slot, written
// `slot_text`, and the profile.
stdfs::path plant_gta6_run_saves(const TempDir& dir, const std::string& slot_text) {
  const stdfs::path runtime = dir / "runtime";
  write_bytes(runtime / "data" / "7952987A" / "saves" / "slot.sav", slot_text);
  write_bytes(runtime / "data" / "7952987A" / "storage" / "profile.bin", "profile");
  return runtime;
}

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
      {crash_record_before_verify, true},
      {saves::crash_receipt_pending, false},
      {crash_after_snapshot, false},
      {crash_after_retention, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.point));
    TempDir dir;
    const stdfs::path local = dir / "local";
    const stdfs::path runtime = plant_gta6_run_saves(dir, "run");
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

// A freeze before a later launch cut off at each of its points: the
// earlier run's saves end in exactly one automatic snapshot holding that
// run's saves, whatever the later run wrote, and nothing is left.
TEST(AutoBackupCrash, AFreezeCutOffAtEachPointLeavesTheEarlierRunsSavesInOneSnapshot) {
  const std::string_view points[] = {crash_freeze_after_copy, crash_freeze_after_source, crash_freeze_after_pending,
                                     fs::crash_durable_after_temp_synced, crash_freeze_after_rename};
  for (const auto point : points) {
    SCOPED_TRACE(std::string(point));
    TempDir dir;
    const stdfs::path local = dir / "local";
    const stdfs::path runtime = plant_gta6_run_saves(dir, "earlier run");
    const stdfs::path slot = runtime / "data" / "7952987A";
    const auto setup = setup_of(local);
    auto pending = build_gta6_pending_backup("0a1b2c3d4e5f", runtime, std::chrono::system_clock::now());
    ASSERT_TRUE(pending);
    ASSERT_TRUE(record_pending_backup(local, *pending));
    const auto child = testing::run_in_child(
        [&] { return freeze_pending_backup(setup, *pending, std::nullopt) ? 0 : 1; },
        {{"RIDOD_CRASH_AT", std::string(point)}});
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.code, platform::crash_exit_code);
    const bool frozen = frozen_folder_of(local, *pending).has_value();
    EXPECT_EQ(frozen, point == crash_freeze_after_rename);
    // Only a whole frozen copy keeps the earlier run's saves from the
    // later run's writes; without it the live saves are still the earlier
    // run's here.
    if (frozen) write_bytes(slot / "saves" / "slot.sav", "later run");

    (void)take_up_left_records(setup);
    (void)take_up_left_records(setup);
    const auto snapshots = local / "local-saves" / "snapshots" / pending->store_key;
    auto entries = saves::list_snapshot_folder(snapshots);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].snapshot_id, pending->key);
    auto receipt = saves::read_snapshot_record(snapshots / pending->key);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->tree.at("saves")->files.at("slot.sav").bytes, std::string("earlier run").size());
    std::error_code error;
    EXPECT_TRUE(stdfs::is_empty(pending_backups_folder(local), error)) << "no record, copy or staging folder left";
  }
}

// A worker whose first attempt met a full disk, cut off while it rewrites
// the record with its retry: the record is whole (old or new), and the
// restart still makes exactly one snapshot of the run.
TEST(AutoBackupCrash, ARetryRewriteCutOffLeavesAWholeRecordAndOneSnapshotAfterTheRestart) {
  for (const auto point : {fs::crash_durable_after_temp_synced, fs::crash_durable_after_replace}) {
    SCOPED_TRACE(std::string(point));
    TempDir dir;
    const stdfs::path local = dir / "local";
    const stdfs::path runtime = plant_gta6_run_saves(dir, "run");
    auto setup = setup_of(local);
    setup.poll_interval = std::chrono::milliseconds(20);
    setup.quiet_time = std::chrono::milliseconds(100);
    auto pending = build_gta6_pending_backup("0a1b2c3d4e5f", runtime, std::chrono::system_clock::now());
    ASSERT_TRUE(pending);
    ASSERT_TRUE(record_pending_backup(local, *pending));
    const auto snapshots = local / "local-saves" / "snapshots" / pending->store_key;
    const auto child = testing::run_in_child(
        [&] {
          platform::arm_fault(platform::FsOp::create_dir, snapshots, win_error::disk_full, 1);
          AutoBackupWorker worker(setup, *pending, platform::ProcessHandle{});
          (void)worker.wait_attempts(1, std::chrono::seconds(30));
          std::this_thread::sleep_for(std::chrono::seconds(2));
          return 1;
        },
        {{"RIDOD_CRASH_AT", std::string(point)}});
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.code, platform::crash_exit_code);
    auto left = saves::load_pending_backup(pending_backups_folder(local),
                                           pending_backups_folder(local) / saves::live_pending_backup_name(*pending));
    ASSERT_TRUE(left) << "the record is whole";
    EXPECT_EQ(left->key, pending->key);
    EXPECT_EQ(left->retry.has_value(), point == fs::crash_durable_after_replace);

    (void)take_up_left_records(setup);
    auto entries = saves::list_snapshot_folder(snapshots);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u);
    EXPECT_FALSE(stdfs::exists(pending_backups_folder(local) / saves::live_pending_backup_name(*pending)));
  }
}

// A worker cut off while it writes the run's observed end into the record:
// the record is whole (old or new), and after the restart the run has one
// snapshot whose reason is the end the record kept (a normal end once it
// was written, an unobserved one before: nobody else saw the end).
TEST(AutoBackupCrash, AnExitRewriteCutOffLeavesAWholeRecordAndOneSnapshotOfItsEnd) {
  for (const auto point : {fs::crash_durable_after_temp_synced, fs::crash_durable_after_replace}) {
    SCOPED_TRACE(std::string(point));
    TempDir dir;
    const stdfs::path local = dir / "local";
    const stdfs::path runtime = plant_gta6_run_saves(dir, "run");
    auto setup = setup_of(local);
    setup.poll_interval = 20ms;
    setup.quiet_time = 100ms;
    auto pending = build_gta6_pending_backup("0a1b2c3d4e5f", runtime, std::chrono::system_clock::now());
    ASSERT_TRUE(pending && record_pending_backup(local, *pending));
    const auto child = testing::run_in_child(
        [&] {
          platform::ChildCommand game;
          game.program = "/bin/sh";
          game.arguments = {std::string("-c"), std::string("exit 0")};
          game.working_folder = dir.path();
          auto started = platform::start_child(game);
          if (!started) return 1;
          AutoBackupWorker worker(setup, *pending, std::move(*started));
          (void)worker.wait_finished(30s);
          return 1;
        },
        {{"RIDOD_CRASH_AT", std::string(point)}});
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.code, platform::crash_exit_code);
    auto left = saves::load_pending_backup(pending_backups_folder(local),
                                           pending_backups_folder(local) / saves::live_pending_backup_name(*pending));
    ASSERT_TRUE(left) << "the record is whole";
    EXPECT_EQ(left->key, pending->key);
    const bool written = point == fs::crash_durable_after_replace;
    EXPECT_EQ(left->exit.has_value(), written);

    (void)take_up_left_records(setup);
    const auto snapshots = local / "local-saves" / "snapshots" / pending->store_key;
    auto entries = saves::list_snapshot_folder(snapshots);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].reason, written ? saves::Reason::post_exit : saves::Reason::automatic);
    EXPECT_FALSE(stdfs::exists(pending_backups_folder(local) / saves::live_pending_backup_name(*pending)));
  }
}

// A settle cut off while retention retires the oldest automatic snapshot
// of a full store: after the restart the run has exactly one snapshot, no
// half-removed snapshot is listed, and the store keeps thirty.
TEST(AutoBackupCrash, ARetentionCutOffLeavesWholeSnapshotsAndThirtyAfterTheRestart) {
  TempDir dir;
  const stdfs::path local = dir / "local";
  const stdfs::path runtime = plant_gta6_run_saves(dir, "run 0");
  const auto setup = setup_of(local);
  // Thirty earlier runs: one made, twenty-nine copies of it dated earlier.
  auto earlier = build_gta6_pending_backup("0a1b2c3d4e5f", runtime, std::chrono::system_clock::now());
  ASSERT_TRUE(earlier && record_pending_backup(local, *earlier));
  ASSERT_TRUE(settle_pending_backup(setup, *earlier, saves::SaveExitKind::normal));
  const auto store = local / "local-saves" / "snapshots" / earlier->store_key;
  auto receipt = saves::read_snapshot_record(store / earlier->key);
  ASSERT_TRUE(receipt);
  for (int run = 1; run <= 29; ++run) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", run);
    stdfs::copy(store / earlier->key, store / id, stdfs::copy_options::recursive);
    auto copy = *receipt;
    char when[32];
    std::snprintf(when, sizeof when, "2020-01-01T00:%02d:00Z", run);
    copy.created_at = when;
    ASSERT_TRUE(saves::write_local_save_snapshot_record(store / id, copy));
  }
  write_bytes(runtime / "data" / "7952987A" / "saves" / "slot.sav", "the last run");
  auto pending = build_gta6_pending_backup("0a1b2c3d4e5f", runtime, std::chrono::system_clock::now());
  ASSERT_TRUE(pending && record_pending_backup(local, *pending));
  const auto child = testing::run_in_child(
      [&] { return settle_pending_backup(setup, *pending, saves::SaveExitKind::normal) ? 0 : 1; },
      {{"RIDOD_CRASH_AT", std::string(crash_retention_after_retire)}});
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.code, platform::crash_exit_code);
  const auto snapshots = local / "local-saves" / "snapshots" / pending->store_key;
  auto cut = saves::list_snapshot_folder(snapshots);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 30u) << "the retired snapshot is out of the listing at once";

  (void)take_up_left_records(setup);
  auto entries = saves::list_snapshot_folder(snapshots);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 30u);
  std::size_t runs = 0;
  std::error_code error;
  for (stdfs::directory_iterator it(snapshots, error), end; !error && it != end; it.increment(error)) {
    EXPECT_FALSE(it->path().filename().string().ends_with(".retired")) << it->path();
    EXPECT_TRUE(saves::read_snapshot_record(it->path())) << it->path();
    runs += it->path().filename().string() == pending->key ? 1 : 0;
  }
  EXPECT_EQ(runs, 1u);
  EXPECT_FALSE(stdfs::exists(pending_backups_folder(local) / saves::live_pending_backup_name(*pending)));
}

// The attach of a store launch cut off once it took the record's place,
// after the earlier record was moved aside, while the new one is written
// and before it is read back: the earlier record stays live or is kept
// as the unprotected marker the saves page shows (never lost), the new
// record is whole or absent, and the restart settles what is live.
TEST(AutoBackupCrash, AnAttachCutOffKeepsTheEarlierRecordAndWritesTheNewOneWholeOrNot) {
  const std::string_view points[] = {crash_attach_claimed, crash_attach_after_detach,
                                     fs::crash_durable_after_temp_synced, fs::crash_durable_after_replace,
                                     crash_record_before_verify};
  for (const auto point : points) {
    SCOPED_TRACE(std::string(point));
    TempDir dir;
    const stdfs::path local = dir / "local";
    const stdfs::path install = dir / "games" / "VevidovORO";
    write_bytes(saves::pbz_player_folder(install, 5) / "SaveGame0.sav", "five");
    write_bytes(install / "PBZ.exe", "MZ");
    ASSERT_TRUE(saves_local::refresh_pbz_installation(local, "0a1b2c3d4e5f6a7b", install, {}));
    auto setup = setup_of(local);
    setup.pbz_steam_account = [](const stdfs::path&) { return 5u; };
    setup.launch_window = 5s;
    auto earlier = build_pbz_pending_backup("0a1b2c3d4e5f6a7b", install, 5, 0, std::nullopt,
                                            std::chrono::system_clock::now());
    ASSERT_TRUE(earlier && record_pending_backup(local, *earlier));
    const auto child = testing::run_in_child(
        [&] {
          PbzAttach attach;
          attach.install_id = "0a1b2c3d4e5f6a7b";
          attach.installation = install;
          attach.poll = 20ms;
          attach.game_running = [] { return true; };
          std::atomic<bool> stop{false};
          return attach_pbz_launch_backup(setup, attach, stop) ? 0 : 1;
        },
        {{"RIDOD_CRASH_AT", std::string(point)}});
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.code, platform::crash_exit_code);
    const auto live = pending_backups_folder(local) / saves::live_pending_backup_name(*earlier);
    auto now_live = saves::load_pending_backup(pending_backups_folder(local), live);
    const auto folder = pending_backups_folder(local);
    auto aside = saves::load_pending_backup(folder, folder / ("unprotected-other-" + earlier->key + ".json"));
    if (point == crash_attach_claimed) {
      ASSERT_TRUE(now_live) << "nothing moved yet";
      EXPECT_EQ(now_live->key, earlier->key);
      EXPECT_FALSE(aside);
    } else {
      if (point == crash_attach_after_detach || point == fs::crash_durable_after_temp_synced) {
        EXPECT_FALSE(now_live) << "the new record never replaced the live name";
      } else {
        ASSERT_TRUE(now_live) << "the new record is whole";
        EXPECT_NE(now_live->key, earlier->key);
      }
      // The earlier record is kept aside, not lost.
      ASSERT_TRUE(aside);
      EXPECT_EQ(aside->key, earlier->key);
    }
    (void)take_up_left_records(setup);
    EXPECT_FALSE(stdfs::exists(live)) << "the restart settles the record left";
  }
}

// A GTA6 launch's record taking its place, cut off after the earlier
// record was moved aside, while the launch's own is written and before it
// is read back: the earlier record is kept as the unprotected marker the
// saves page shows (never lost), the launch's record is whole or absent,
// and the restart settles what is live.
TEST(AutoBackupCrash, ALaunchRecordCutOffKeepsTheEarlierRecordAndWritesItsOwnWholeOrNot) {
  const std::string_view points[] = {crash_launch_record_after_detach, fs::crash_durable_after_temp_synced,
                                     fs::crash_durable_after_replace, crash_record_before_verify};
  for (const auto point : points) {
    SCOPED_TRACE(std::string(point));
    TempDir dir;
    const stdfs::path local = dir / "local";
    const stdfs::path runtime = plant_gta6_run_saves(dir, "run");
    const auto setup = setup_of(local);
    auto earlier = build_gta6_pending_backup("0a1b2c3d4e5f", runtime, std::chrono::system_clock::now());
    auto launch = build_gta6_pending_backup("0a1b2c3d4e5f", runtime, std::chrono::system_clock::now());
    ASSERT_TRUE(earlier && launch && record_pending_backup(local, *earlier));
    const auto child = testing::run_in_child(
        [&] { return attach_launch_record(local, *launch, std::nullopt, std::nullopt, 0) ? 0 : 1; },
        {{"RIDOD_CRASH_AT", std::string(point)}});
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.code, platform::crash_exit_code);
    const auto live = pending_backups_folder(local) / saves::live_pending_backup_name(*earlier);
    const auto now_live = saves::load_pending_backup(pending_backups_folder(local), live);
    if (point == crash_launch_record_after_detach || point == fs::crash_durable_after_temp_synced) {
      EXPECT_FALSE(now_live) << "the launch's record never replaced the live name";
    } else {
      ASSERT_TRUE(now_live) << "the launch's record is whole";
      EXPECT_EQ(now_live->key, launch->key);
    }
    const auto aside =
        saves::load_pending_backup(pending_backups_folder(local),
                                   pending_backups_folder(local) / ("unprotected-other-" + earlier->key + ".json"));
    ASSERT_TRUE(aside) << "the earlier record is kept aside, not lost";
    EXPECT_EQ(aside->key, earlier->key);
    (void)take_up_left_records(setup);
    EXPECT_FALSE(stdfs::exists(live)) << "the restart settles the record left";
  }
}

// A launch cut off after its game started, before its launch time was
// stored (or while it was written): the record is whole and still the
// run's, and after the restart the run's saves end in exactly one
// snapshot. Only a stored stamp lies inside the run the start opened, so
// only then does the run record's clean end make it a "post-exit" one; a
// record that kept its earlier time finds no run of its own, so its end
// is unobserved.
TEST(AutoBackupCrash, ALaunchCutOffBeforeItsStampLeavesOneSnapshotOfTheRun) {
  struct Row {
    std::string_view point;
    bool stamped;
  };
  const Row rows[] = {
      {crash_launch_before_stamp, false},
      {fs::crash_durable_after_temp_synced, false},
      {fs::crash_durable_after_replace, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.point));
    TempDir dir;
    const stdfs::path local = dir / "local";
    const stdfs::path runtime = plant_gta6_run_saves(dir, "run");
    auto setup = setup_of(local);
    setup.run_evidence_folder = dir / "evidence";
    auto pending = build_gta6_pending_backup("0a1b2c3d4e5f", runtime, std::chrono::system_clock::now());
    ASSERT_TRUE(pending);
    ASSERT_TRUE(record_launch_backup(local, *pending, 0));
    std::this_thread::sleep_for(5ms);

    // The start: the game runs and its run record is open.
    platform::ChildCommand game;
    game.program = "/bin/sh";
    game.arguments = {std::string("-c"), std::string("echo saved > \"$0\""),
                      (runtime / "data" / "7952987A" / "saves" / "slot.sav").string()};
    game.working_folder = dir.path();
    auto started = platform::start_child(game);
    ASSERT_TRUE(started);
    logs::ManagedRunFacts facts;
    facts.data_folder = *setup.run_evidence_folder;
    facts.install_id = "0a1b2c3d4e5f";
    facts.runtime_root = runtime;
    facts.game_sha256 = std::string(64, 'c');
    facts.operation = std::string(32, 'd');
    auto run = logs::ManagedRun::open(facts);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->record_started(started->pid()));
    std::this_thread::sleep_for(5ms);

    const auto child = testing::run_in_child(
        [&] { return stamp_launch_time(local, *pending, std::chrono::system_clock::now()) ? 0 : 1; },
        {{"RIDOD_CRASH_AT", std::string(row.point)}});
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.code, platform::crash_exit_code);
    auto ended = started->wait_for_exit(10s);
    ASSERT_TRUE(ended && *ended);
    ASSERT_TRUE(run->record_ended(started->exit_code()));

    const auto live = pending_backups_folder(local) / saves::live_pending_backup_name(*pending);
    auto left = saves::load_pending_backup(pending_backups_folder(local), live);
    ASSERT_TRUE(left) << "the record is whole";
    EXPECT_EQ(left->key, pending->key);
    EXPECT_EQ(left->launched_at != pending->launched_at, row.stamped);

    (void)take_up_left_records(setup);
    (void)take_up_left_records(setup);
    const auto snapshots = local / "local-saves" / "snapshots" / pending->store_key;
    auto entries = saves::list_snapshot_folder(snapshots);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].snapshot_id, pending->key);
    EXPECT_EQ((*entries)[0].reason, row.stamped ? saves::Reason::post_exit : saves::Reason::automatic);
    auto receipt = saves::read_snapshot_record(snapshots / pending->key);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->tree.at("saves")->files.at("slot.sav").bytes, std::string("saved\n").size());
    // No record, copy or marker is left (a temporary the cut writer left
    // is its next write's to remove).
    std::error_code error;
    for (stdfs::directory_iterator it(pending_backups_folder(local), error), end; !error && it != end;
         it.increment(error)) {
      const auto name = it->path().filename().string();
      EXPECT_FALSE(saves::load_pending_backup(pending_backups_folder(local), it->path())) << name;
      EXPECT_FALSE(name.ends_with(".json") || name.starts_with("frozen-") || name.starts_with("staging-")) << name;
    }
  }
}

}  // namespace
}  // namespace ridod::blocks::auto_backup
