// Automatic backups on real folders with a real stub game process and the
// stand-in save tool: the pending record before the start, one post-exit
// snapshot after the game's exit, unchanged saves, a snapshot already
// taken under the key, retention of thirty, and the start-up pass over
// records a stopped program left.
#include "blocks/saves/auto_backup/auto_backup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "platform/process_list.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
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

std::string describe(const std::optional<saves::SaveResult<AttemptOutcome>>& result) {
  if (!result) return "no result";
  if (!*result) return "failed: " + result->error().detail;
  return "outcome " + std::to_string(static_cast<int>(**result));
}

TEST(AutoBackupRecord, TheRecordReadsBackAndAnInvalidOneIsRefusedBeforeTheStart) {
  GameRun run;
  auto pending = run.recorded();
  auto back = saves::load_pending_backup(run.live_record(pending));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pending);
  EXPECT_EQ(pending.key.size(), 32u);

  auto bad = pending;
  bad.scope.install = "no";  // not an installation id
  auto refused = record_pending_backup(run.local, bad);
  ASSERT_FALSE(refused);
  // The refused record replaced nothing: the live one is still the first.
  back = saves::load_pending_backup(run.live_record(pending));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pending);
}

TEST(AutoBackupWorker, ARunEndsInOnePostExitSnapshotAndTheRecordGoes) {
  GameRun run;
  auto pending = run.recorded();
  // The stub game writes its saves for a while, then exits.
  platform::ChildCommand game;
  game.program = "/bin/sh";
  game.arguments = {std::string("-c"), std::string("for i in 1 2 3; do echo run$i > \"$0/slot.sav\"; sleep 0.3; done; exit 0"),
                    run.saves().string()};
  game.working_folder = run.dir.path();
  auto child = platform::start_child(game);
  ASSERT_TRUE(child);
  AutoBackupWorker worker(run.setup, pending, std::move(*child));
  ASSERT_TRUE(worker.wait_finished(60s)) << "the worker did not end within 60 s after the stub game";
  auto result = worker.result();
  ASSERT_TRUE(result && *result) << describe(result);
  EXPECT_EQ(**result, AttemptOutcome::snapshot_written);
  auto entries = run.listed();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].reason, saves::Reason::post_exit);
  EXPECT_EQ(entries[0].snapshot_id, pending.key);
  EXPECT_FALSE(stdfs::exists(run.live_record(pending)));
  auto receipt = saves::read_snapshot_record(run.snapshots() / pending.key);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->tree.size(), 2u);
}

TEST(AutoBackupWorker, UnchangedSavesMakeNoSecondSnapshot) {
  GameRun run;
  auto first = run.recorded();
  auto settled = settle_pending_backup(run.setup, first, saves::SaveExitKind::normal);
  ASSERT_TRUE(settled) << settled.error().detail;
  EXPECT_EQ(*settled, AttemptOutcome::snapshot_written);
  auto second = run.recorded();
  settled = settle_pending_backup(run.setup, second, saves::SaveExitKind::normal);
  ASSERT_TRUE(settled) << settled.error().detail;
  EXPECT_EQ(*settled, AttemptOutcome::unchanged);
  EXPECT_EQ(run.listed().size(), 1u);
  EXPECT_FALSE(stdfs::exists(run.live_record(second)));
}

TEST(AutoBackupWorker, ASnapshotAlreadyTakenUnderTheKeySettlesTheRecord) {
  GameRun run;
  auto pending = run.recorded();
  ASSERT_TRUE(settle_pending_backup(run.setup, pending, saves::SaveExitKind::normal));
  // As if the program stopped after the commit, before the record went.
  ASSERT_TRUE(record_pending_backup(run.local, pending));
  write_bytes(run.saves() / "slot.sav", "changed later");
  auto settled = settle_pending_backup(run.setup, pending, saves::SaveExitKind::normal);
  ASSERT_TRUE(settled) << settled.error().detail;
  EXPECT_EQ(*settled, AttemptOutcome::already_taken);
  EXPECT_EQ(run.listed().size(), 1u);
  EXPECT_FALSE(stdfs::exists(run.live_record(pending)));
}

TEST(AutoBackupRetention, ThirtyAutomaticSnapshotsStayAndManualOnesAreNeverCounted) {
  GameRun run;
  auto pending = run.recorded();
  ASSERT_TRUE(settle_pending_backup(run.setup, pending, saves::SaveExitKind::normal));
  auto receipt = saves::read_snapshot_record(run.snapshots() / pending.key);
  ASSERT_TRUE(receipt);
  // Copies of the committed snapshot under other ids and times: 33
  // automatic ones of three reasons, and two manual ones that are older.
  const saves::Reason reasons[] = {saves::Reason::post_exit, saves::Reason::post_exit_after_crash,
                                   saves::Reason::automatic};
  auto clone = [&](int n, saves::Reason reason) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n);
    stdfs::copy(run.snapshots() / pending.key, run.snapshots() / id, stdfs::copy_options::recursive);
    auto copy = *receipt;
    copy.reason = reason;
    char when[32];
    std::snprintf(when, sizeof when, "2020-01-01T00:%02d:00Z", n);
    copy.created_at = when;
    // Manual ones are the oldest of all, so that counting them would
    // remove them.
    if (reason == saves::Reason::manual) copy.created_at = "2019-01-01T00:00:00Z";
    EXPECT_TRUE(saves::write_local_save_snapshot_record(run.snapshots() / id, copy));
    return std::string(id);
  };
  for (int n = 1; n <= 33; ++n) clone(n, reasons[n % 3]);
  clone(40, saves::Reason::manual);
  clone(41, saves::Reason::manual);
  stdfs::remove_all(run.snapshots() / pending.key);
  auto removed = retire_old_automatic_snapshots(run.snapshots());
  ASSERT_TRUE(removed) << removed.error().detail;
  EXPECT_EQ(*removed, 3u);
  std::size_t automatic = 0, manual = 0;
  for (const auto& entry : run.listed()) {
    (entry.reason == saves::Reason::manual ? manual : automatic)++;
    if (entry.reason != saves::Reason::manual) {
      EXPECT_GT(entry.created_at, std::string("2020-01-01T00:03:00Z")) << entry.snapshot_id;
    }
  }
  EXPECT_EQ(automatic, 30u);
  EXPECT_EQ(manual, 2u);
  removed = retire_old_automatic_snapshots(run.snapshots());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
}

TEST(AutoBackupStartup, ARecordAStoppedProgramLeftEndsInASnapshotAfterACrash) {
  GameRun run;
  auto left = run.recorded();
  bool running = true;
  run.setup.game_still_running = [&](const saves::PendingBackup&) { return running; };
  EXPECT_EQ(take_up_left_records(run.setup), 0u);
  EXPECT_TRUE(stdfs::exists(run.live_record(left)));  // its game still runs

  running = false;
  // A damaged record beside it counts as none and stays untouched.
  write_bytes(pending_backups_folder(run.local) / "damaged.json", "{not json");
  std::vector<std::string> told;
  run.setup.settled = [&](const std::string& key) { told.push_back(key); };
  EXPECT_EQ(take_up_left_records(run.setup), 1u);
  EXPECT_FALSE(stdfs::exists(run.live_record(left)));
  EXPECT_TRUE(stdfs::exists(pending_backups_folder(run.local) / "damaged.json"));
  auto entries = run.listed();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].reason, saves::Reason::post_exit_after_crash);
  EXPECT_EQ(told, std::vector<std::string>{left.store_key});
  EXPECT_EQ(take_up_left_records(run.setup), 0u);
}

TEST(AutoBackupRecord, ARecordAnEarlierRunLeftIsMovedAsideUnprotectedNeverDeleted) {
  GameRun run;
  auto earlier = run.recorded();
  auto next = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
  ASSERT_TRUE(next);
  auto aside = detach_previous_backup(run.local, *next);
  ASSERT_TRUE(aside && *aside);
  EXPECT_EQ(**aside, pending_backups_folder(run.local) / ("unprotected-other-" + earlier.key + ".json"));
  auto kept = saves::load_pending_backup(**aside);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, earlier);
  EXPECT_FALSE(stdfs::exists(run.live_record(earlier)));

  // A damaged record is set aside under its own name.
  write_bytes(run.live_record(*next), "{damaged");
  aside = detach_previous_backup(run.local, *next);
  ASSERT_TRUE(aside && *aside);
  EXPECT_EQ(testing::read_bytes(**aside), "{damaged");
  // Nothing there: nothing moves.
  aside = detach_previous_backup(run.local, *next);
  ASSERT_TRUE(aside);
  EXPECT_FALSE(*aside);
}

TEST(AutoBackupRecord, ASupersededBackupTakesNoSnapshotAndLeavesTheNewRecord) {
  GameRun run;
  auto earlier = run.recorded();
  EXPECT_TRUE(backup_still_current(run.local, earlier));
  // The next launch sets the earlier record aside and writes its own.
  auto next = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
  ASSERT_TRUE(next);
  ASSERT_TRUE(detach_previous_backup(run.local, *next));
  ASSERT_TRUE(record_pending_backup(run.local, *next));
  EXPECT_FALSE(backup_still_current(run.local, earlier));
  auto settled = settle_pending_backup(run.setup, earlier, saves::SaveExitKind::normal);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().kind, saves::SaveErrorKind::scope_changed);
  EXPECT_FALSE(stdfs::exists(run.snapshots() / earlier.key));
  auto live = saves::load_pending_backup(run.live_record(*next));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->key, next->key);
  EXPECT_TRUE(stdfs::exists(pending_backups_folder(run.local) / ("unprotected-other-" + earlier.key + ".json")));
}

// A backup whose saves were frozen before a later launch: "frozen-" + key
// with the record's "pending.json", the copied saves in "source" and
// "source.json". The frozen copy differs from the live saves, so a
// snapshot of the live folders would show.
stdfs::path freeze(GameRun& run, saves::PendingBackup pending) {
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

TEST(AutoBackupFrozen, TheWorkerTakesTheFrozenCopyWithoutWaitingForTheGame) {
  GameRun run;
  auto pending = run.recorded();
  const stdfs::path frozen = freeze(run, pending);
  const auto source = saves::read_backup_source_file(frozen);
  ASSERT_TRUE(source);
  // A game that keeps writing its live saves for a minute: a worker that
  // waited for its end or for quiet saves would not finish in time.
  platform::ChildCommand game;
  game.program = "/bin/sh";
  game.arguments = {std::string("-c"), std::string("i=0; while [ $i -lt 600 ]; do echo $i > \"$0/slot.sav\"; i=$((i+1)); sleep 0.1; done"),
                    run.saves().string()};
  game.working_folder = run.dir.path();
  auto child = platform::start_child(game);
  ASSERT_TRUE(child);
  auto ours = platform::ProcessHandle::open(child->pid());
  ASSERT_TRUE(ours);
  {
    AutoBackupWorker worker(run.setup, pending, std::move(*child));
    const bool finished = worker.wait_finished(30s);
    (void)ours->terminate();
    ASSERT_TRUE(finished) << "the worker waited for the game";
    auto result = worker.result();
    ASSERT_TRUE(result && *result) << describe(result);
    EXPECT_EQ(**result, AttemptOutcome::snapshot_written);
  }
  auto receipt = saves::read_snapshot_record(run.snapshots() / pending.key);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->tree, source->tree);
  EXPECT_EQ(receipt->reason, saves::Reason::post_exit);  // the frozen record's exit
  EXPECT_TRUE(receipt->live_automatic);
  EXPECT_FALSE(stdfs::exists(frozen));
  EXPECT_FALSE(stdfs::exists(run.live_record(pending)));
}

TEST(AutoBackupFrozen, AFrozenCopyLeftWithoutItsRecordIsSettledAtStartUp) {
  GameRun run;
  auto pending = run.recorded();
  const stdfs::path frozen = freeze(run, pending);
  ASSERT_TRUE(stdfs::remove(run.live_record(pending)));
  // The game runs again: the frozen copy does not depend on it.
  run.setup.game_still_running = [](const saves::PendingBackup&) { return true; };
  EXPECT_EQ(take_up_left_records(run.setup), 1u);
  auto entries = run.listed();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].snapshot_id, pending.key);
  EXPECT_FALSE(stdfs::exists(frozen));
  EXPECT_EQ(take_up_left_records(run.setup), 0u);
}

TEST(AutoBackupFrozen, ADamagedCopyFailsAndStaysWithItsRecord) {
  GameRun run;
  auto pending = run.recorded();
  const stdfs::path frozen = freeze(run, pending);
  write_bytes(frozen / "source" / "saves" / "slot.sav", "frozen slOt");
  auto settled = settle_pending_backup(run.setup, pending, saves::SaveExitKind::normal);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().kind, saves::SaveErrorKind::integrity);
  EXPECT_TRUE(run.listed().empty());
  EXPECT_FALSE(stdfs::exists(run.snapshots() / pending.key));
  EXPECT_TRUE(stdfs::exists(frozen / "source.json"));
  EXPECT_TRUE(stdfs::exists(run.live_record(pending)));
}

TEST(AutoBackupFrozen, AFolderOfAnotherRecordIsNotUsed) {
  GameRun run;
  auto pending = run.recorded();
  auto other = pending;
  other.key = std::string(32, 'f');
  const stdfs::path foreign = freeze(run, other);
  // The folder carries this record's name but another record inside.
  const stdfs::path named = pending_backups_folder(run.local) / ("frozen-" + pending.key);
  stdfs::rename(foreign, named);
  EXPECT_FALSE(frozen_folder_of(run.local, pending));
  auto settled = settle_pending_backup(run.setup, pending, saves::SaveExitKind::normal);
  ASSERT_TRUE(settled) << settled.error().detail;
  auto receipt = saves::read_snapshot_record(run.snapshots() / pending.key);
  ASSERT_TRUE(receipt);
  // Taken from the live saves.
  EXPECT_EQ(receipt->tree, (saves::RootTreeMap{{"saves", *saves::collect_save_tree_entries(run.saves(), saves::SaveWalkMode::all)},
                                               {"storage", *saves::collect_save_tree_entries(run.storage(), saves::SaveWalkMode::all)}}));
  EXPECT_TRUE(stdfs::exists(named));
}

}  // namespace
}  // namespace ridod::blocks::auto_backup
