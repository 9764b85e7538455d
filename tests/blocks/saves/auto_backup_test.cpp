// Automatic backups on real folders with a real stub game process and the
// stand-in save tool: the pending record before the start, one post-exit
// snapshot after the game's exit, unchanged saves, a snapshot already
// taken under the key, retention of thirty, and the start-up pass over
// records a stopped program left.
#include "auto_backup_fixture.hpp"

#include <set>

#include "saves/snapshot/snapshot_order.hpp"

namespace ridod::blocks::auto_backup {
namespace {

// Which launches get a pending backup: GTA6 only for a version that
// declares saves, VevidovORO always (its installation names its saves),
// no other game.
TEST(AutoBackupLaunchNeed, OnlyADeclaredGta6VersionOrAVevidovoroLaunchGetsABackup) {
  struct Case {
    std::string_view game;
    VersionSaves saves;
    LaunchBackupNeed need;
  };
  const Case cases[] = {
      {"gta6", VersionSaves::declared, LaunchBackupNeed::record},
      {"gta6", VersionSaves::undeclared, LaunchBackupNeed::none},
      {"pbz", VersionSaves::declared, LaunchBackupNeed::record},
      {"pbz", VersionSaves::undeclared, LaunchBackupNeed::record},
      {"other", VersionSaves::declared, LaunchBackupNeed::none},
      {"GTA6", VersionSaves::declared, LaunchBackupNeed::none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(launch_backup_need(c.game, c.saves), c.need)
        << c.game << (c.saves == VersionSaves::declared ? " declared" : " undeclared");
}

TEST(AutoBackupRecord, TheRecordReadsBackAndAnInvalidOneIsRefusedBeforeTheStart) {
  GameRun run;
  auto pending = run.recorded();
  auto back = saves::load_pending_backup(pending_backups_folder(run.local), run.live_record(pending));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pending);
  EXPECT_EQ(pending.key.size(), 32u);

  auto bad = pending;
  bad.scope.install = "no";  // not an installation id
  auto refused = record_pending_backup(run.local, bad);
  ASSERT_FALSE(refused);
  // The failure as the log line gives it: its name, then what failed.
  EXPECT_EQ(refused.error(), "Integrity: the record is not valid");
  // The refused record replaced nothing: the live one is still the first.
  back = saves::load_pending_backup(pending_backups_folder(run.local), run.live_record(pending));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pending);
}

// A launch's record carries the signed-in account only for a GTA6 version
// that declares cloud saves, without a save profile, when the account is
// the scope's; the live record reads back with it, the frozen copy never
// has it.
TEST(AutoBackupRecord, TheLaunchRecordCarriesTheSignedInAccountOnlyWhereItsCloudHandOffMayUseIt) {
  struct Case {
    const char* name;
    std::uint64_t signed_in;
    std::uint64_t scope_account;
    bool cloud;
    bool profile;
    bool carries;
  };
  const Case cases[] = {
      {"eligible", 7, 7, true, false, true},
      {"signed out", 0, 0, true, false, false},
      {"another account", 8, 7, true, false, false},
      {"no cloud declared", 7, 7, false, false, false},
      {"a save profile", 7, 7, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameRun run;
    auto pending = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
    ASSERT_TRUE(pending);
    pending->scope.account = c.scope_account;
    pending->declaration.cloud = c.cloud;
    if (c.profile) {
      pending->profile_root = run.dir / "sp" / "p" / std::string(32, 'a');
      pending->store_key = saves_local::gta6_store_key(*pending->profile_root);
    }
    EXPECT_EQ(carries_cloud_account(*pending, c.signed_in), c.carries);
    if (c.profile) continue;  // the profile form's own checks are the reader's
    auto file = record_launch_backup(run.local, *pending, c.signed_in);
    ASSERT_TRUE(file) << file.error();
    auto back = saves::load_pending_backup(pending_backups_folder(run.local), *file);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *pending);
    EXPECT_EQ(back->cloud_account, c.carries ? std::optional<std::uint64_t>(c.signed_in) : std::nullopt);
    if (c.carries) {
      auto frozen = freeze_pending_backup(run.setup, *back, std::nullopt);
      ASSERT_TRUE(frozen) << frozen.error().detail;
      const auto folder = pending_backups_folder(run.local);
      auto copy = saves::load_pending_backup(folder, folder / ("frozen-" + back->key) / "pending.json");
      ASSERT_TRUE(copy);
      EXPECT_EQ(copy->cloud_account, std::nullopt);
    }
  }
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

// How the run ended decides the snapshot's reason: a game the program
// started tells its exit code (0 normal, anything else or a signal a
// crash); a process it did not start (here one whose parent left it)
// tells only that it ended, so its end is not observed.
TEST(AutoBackupWorker, TheGameExitCodeNamesTheSnapshotReason) {
  struct Case {
    const char* name;
    const char* script;  // $0: the saves folder
    bool own_child;
    std::optional<int> code;
    saves::Reason reason;
    saves::SaveExitKind recorded;
  };
  const Case cases[] = {
      {"exit 0", "echo a > \"$0/slot.sav\"; sleep 0.3; exit 0", true, 0, saves::Reason::post_exit,
       saves::SaveExitKind::normal},
      {"exit 3", "echo b > \"$0/slot.sav\"; sleep 0.3; exit 3", true, 3, saves::Reason::post_exit_after_crash,
       saves::SaveExitKind::after_crash},
      {"killed", "echo c > \"$0/slot.sav\"; sleep 0.3; kill -9 $$", true, 128 + 9,
       saves::Reason::post_exit_after_crash, saves::SaveExitKind::after_crash},
      {"not started here", "echo d > \"$0/slot.sav\"; sleep 0.3; exit 0", false, std::nullopt,
       saves::Reason::automatic, saves::SaveExitKind::unobserved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameRun run;
    // A run the cloud hand-off takes (its account signed in), which is
    // told how the run ended.
    auto pending = *build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
    pending.scope.account = 7;
    pending.declaration.cloud = true;
    ASSERT_TRUE(record_launch_backup(run.local, pending, 7));
    run.setup.signed_in_account = [] { return std::uint64_t{7}; };
    platform::ChildCommand game;
    game.program = "/bin/sh";
    game.working_folder = run.dir.path();
    std::optional<platform::ProcessHandle> handle;
    if (c.own_child) {
      game.arguments = {std::string("-c"), std::string(c.script), run.saves().string()};
      auto child = platform::start_child(game);
      ASSERT_TRUE(child);
      handle.emplace(std::move(*child));
    } else {
      // The game runs under a shell that ends at once: its parent is gone
      // and this program never reaps it. It waits for "go" so that the
      // handle is open before it ends.
      const auto pid_file = run.dir / "game.pid";
      const auto go = run.dir / "go";
      game.arguments = {std::string("-c"),
                        "(while [ ! -e \"$1\" ]; do sleep 0.05; done; " + std::string(c.script) + ") & echo $! > \"$2\"",
                        run.saves().string(), go.string(), pid_file.string()};
      auto shell = platform::start_child(game);
      ASSERT_TRUE(shell);
      ASSERT_TRUE(shell->wait_for_exit(10s).value_or(false));
      // The shell wrote the id before it ended.
      const std::string text = testing::read_bytes(pid_file);
      ASSERT_FALSE(text.empty());
      auto other = platform::ProcessHandle::open(static_cast<std::uint32_t>(std::stoul(text)));
      ASSERT_TRUE(other);
      handle.emplace(std::move(*other));
      write_bytes(go, "");
    }
    const auto pid = handle->pid();
    auto watcher = platform::ProcessHandle::open(pid);  // a second handle, read after the end
    ASSERT_TRUE(watcher);
    std::optional<saves::SaveExitKind> handed;
    run.setup.hand_off = [&handed](const SettledSnapshot& settled) { handed = settled.exit; };
    AutoBackupWorker worker(run.setup, pending, std::move(*handle));
    ASSERT_TRUE(worker.wait_finished(60s));
    auto result = worker.result();
    ASSERT_TRUE(result && *result) << describe(result);
    EXPECT_EQ(watcher->exit_code(), c.code);
    auto entries = run.listed();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].reason, c.reason);
    EXPECT_EQ(handed, c.recorded);
  }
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

// A retention that cannot retire the oldest automatic snapshot (its
// retired name is taken) does not undo the run's backup: the settle ends
// with its new snapshot and the pending record goes.
TEST(AutoBackupRetention, ARetentionFailureLeavesTheBackupFinished) {
  GameRun run;
  auto first = run.recorded();
  ASSERT_TRUE(settle_pending_backup(run.setup, first, saves::SaveExitKind::normal));
  auto receipt = saves::read_snapshot_record(run.snapshots() / first.key);
  ASSERT_TRUE(receipt);
  for (int n = 1; n <= 30; ++n) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n);
    const stdfs::path folder = run.snapshots() / id;
    stdfs::copy(run.snapshots() / first.key, folder, stdfs::copy_options::recursive);
    // The oldest cannot be renamed out of the listing.
    if (n == 1) write_bytes(run.snapshots() / (std::string(id) + ".retired"), "taken");
    auto copy = *receipt;
    copy.reason = saves::Reason::post_exit_after_crash;
    char when[32];
    std::snprintf(when, sizeof when, "2020-01-01T00:%02d:00Z", n);
    copy.created_at = when;
    ASSERT_TRUE(saves::write_local_save_snapshot_record(folder, copy));
  }
  write_bytes(run.saves() / "slot.sav", "played on");
  auto second = run.recorded();
  auto settled = settle_pending_backup(run.setup, second, saves::SaveExitKind::normal);
  ASSERT_TRUE(settled) << settled.error().detail;
  EXPECT_EQ(*settled, AttemptOutcome::snapshot_written);
  EXPECT_TRUE(saves::read_snapshot_record(run.snapshots() / second.key));
  EXPECT_FALSE(stdfs::exists(run.live_record(second)));
  EXPECT_EQ(run.listed().size(), 32u);
}

// The newest post-exit snapshot is kept whatever its age: with 32
// automatic snapshots whose newest is post-exit, it and the 29 newest
// others stay; with only crashes after an old post-exit one, the old one
// stays on top of the 29 newest crashes.
TEST(AutoBackupRetention, TheNewestPostExitSnapshotStaysWhateverItsAge) {
  struct Row {
    const char* name;
    int newest_post_exit;  // the clone number of the one post-exit snapshot
    const char* oldest_left;  // the oldest crash that stays
  };
  const Row rows[] = {{"post-exit newest", 32, "2020-01-01T00:03:00Z"},
                      {"crashes only after it", 1, "2020-01-01T00:04:00Z"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GameRun run;
    auto pending = run.recorded();
    ASSERT_TRUE(settle_pending_backup(run.setup, pending, saves::SaveExitKind::normal));
    auto receipt = saves::read_snapshot_record(run.snapshots() / pending.key);
    ASSERT_TRUE(receipt);
    auto clone = [&](int n, saves::Reason reason) {
      char id[33];
      std::snprintf(id, sizeof id, "%032x", n);
      stdfs::copy(run.snapshots() / pending.key, run.snapshots() / id, stdfs::copy_options::recursive);
      auto copy = *receipt;
      copy.reason = reason;
      char when[32];
      std::snprintf(when, sizeof when, "2020-01-01T00:%02d:00Z", n);
      copy.created_at = when;
      EXPECT_TRUE(saves::write_local_save_snapshot_record(run.snapshots() / id, copy));
      return std::string(id);
    };
    std::string kept;
    for (int n = 1; n <= 32; ++n) {
      const bool normal = n == row.newest_post_exit;
      auto id = clone(n, normal ? saves::Reason::post_exit : saves::Reason::post_exit_after_crash);
      if (normal) kept = id;
    }
    stdfs::remove_all(run.snapshots() / pending.key);
    auto removed = retire_old_automatic_snapshots(run.snapshots());
    ASSERT_TRUE(removed) << removed.error().detail;
    EXPECT_EQ(*removed, 2u);
    const auto entries = run.listed();
    EXPECT_EQ(entries.size(), 30u);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.snapshot_id == kept; }));
    // The oldest crashes went.
    for (const auto& entry : entries) {
      if (entry.snapshot_id != kept) {
        EXPECT_GE(entry.created_at, std::string(row.oldest_left));
      }
    }
  }
}

// Thirty-one runs' snapshots were made while the clock ran years ahead,
// and the clock is right again when the next run ends: that run's
// snapshot is the newest, the protected one and the one the next run's
// unchanged check compares with; the two made first go with the
// snapshot of the very first run.
TEST(AutoBackupRetention, TheSnapshotARunJustMadeStaysWhenOlderOnesAreDatedInTheFuture) {
  GameRun run;
  auto first = run.recorded();
  ASSERT_TRUE(settle_pending_backup(run.setup, first, saves::SaveExitKind::normal));
  auto receipt = saves::read_snapshot_record(run.snapshots() / first.key);
  ASSERT_TRUE(receipt);
  // Each as the writer leaves it: noted in the store's order of making,
  // then its receipt, dated by the clock that ran ahead.
  std::vector<std::string> ahead;
  for (int n = 1; n <= 31; ++n) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n);
    stdfs::copy(run.snapshots() / first.key, run.snapshots() / id, stdfs::copy_options::recursive);
    ASSERT_TRUE(saves::note_snapshot_made(run.snapshots(), id));
    auto copy = *receipt;
    char when[40];
    std::snprintf(when, sizeof when, "2099-01-01T00:%02d:00+00:00", n);
    copy.created_at = when;
    ASSERT_TRUE(saves::write_local_save_snapshot_record(run.snapshots() / id, copy));
    ahead.emplace_back(id);
  }
  write_bytes(run.saves() / "slot.sav", "played on");
  auto second = run.recorded();
  auto settled = settle_pending_backup(run.setup, second, saves::SaveExitKind::normal);
  ASSERT_TRUE(settled) << settled.error().detail;
  EXPECT_EQ(*settled, AttemptOutcome::snapshot_written);

  const auto entries = run.listed();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().snapshot_id, second.key);
  std::set<std::string> left;
  for (const auto& entry : entries) left.insert(entry.snapshot_id);
  EXPECT_EQ(left.size(), 30u);
  EXPECT_TRUE(left.contains(second.key));
  for (const auto& gone : {first.key, ahead[0], ahead[1]}) EXPECT_FALSE(left.contains(gone)) << gone;
  for (std::size_t i = 2; i < ahead.size(); ++i) EXPECT_TRUE(left.contains(ahead[i])) << ahead[i];

  // Two crashed runs that changed nothing: the second finds the saves
  // unchanged against the first one's snapshot, the newest automatic
  // one, not against the future-dated copies of the first run's saves.
  auto third = run.recorded();
  auto again = settle_pending_backup(run.setup, third, saves::SaveExitKind::after_crash);
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_EQ(*again, AttemptOutcome::snapshot_written);
  auto fourth = run.recorded();
  auto unchanged = settle_pending_backup(run.setup, fourth, saves::SaveExitKind::after_crash);
  ASSERT_TRUE(unchanged) << unchanged.error().detail;
  EXPECT_EQ(*unchanged, AttemptOutcome::unchanged);
}

// Nobody saw how the run of a record a stopped program left ended: its
// snapshot is an unobserved end's, not a crash's.
TEST(AutoBackupStartup, ARecordAStoppedProgramLeftEndsInASnapshotOfAnUnobservedEnd) {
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
  EXPECT_EQ(entries[0].reason, saves::Reason::automatic);
  EXPECT_EQ(told, std::vector<std::string>{left.store_key});
  EXPECT_EQ(take_up_left_records(run.setup), 0u);
}

// A record a stopped program left without its run's end: the run record
// of that launch tells how the game ended, so a clean exit is not taken
// for a crash.
TEST(AutoBackupStartup, ALeftRecordTakesItsRunsEndFromTheRunRecord) {
  struct Row {
    std::int32_t code;
    saves::Reason reason;
  };
  for (const auto& row : {Row{0, saves::Reason::post_exit}, Row{3, saves::Reason::post_exit_after_crash}}) {
    GameRun run;
    logs::ManagedRunFacts facts;
    facts.data_folder = run.dir / "evidence";
    facts.install_id = "0a1b2c3d4e5f";
    facts.runtime_root = run.runtime;
    facts.game_sha256 = std::string(64, 'c');
    facts.operation = std::string(32, 'd');
    auto managed = logs::ManagedRun::open(facts);
    ASSERT_TRUE(managed);
    ASSERT_TRUE(managed->record_started(4242));
    std::this_thread::sleep_for(5ms);
    auto left = run.recorded();
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(managed->record_ended(row.code));
    run.setup.run_evidence_folder = facts.data_folder;
    EXPECT_EQ(take_up_left_records(run.setup), 1u) << row.code;
    auto entries = run.listed();
    ASSERT_EQ(entries.size(), 1u) << row.code;
    EXPECT_EQ(entries[0].reason, row.reason) << row.code;
    EXPECT_FALSE(stdfs::exists(run.live_record(left)));
  }
}

TEST(AutoBackupRecord, ARecordAnEarlierRunLeftIsMovedAsideUnprotectedNeverDeleted) {
  GameRun run;
  auto earlier = run.recorded();
  auto next = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
  ASSERT_TRUE(next);
  auto aside = detach_previous_backup(run.local, *next);
  ASSERT_TRUE(aside && *aside);
  EXPECT_EQ(**aside, pending_backups_folder(run.local) / ("unprotected-other-" + earlier.key + ".json"));
  auto kept = saves::load_pending_backup(pending_backups_folder(run.local), **aside);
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
  auto live = saves::load_pending_backup(pending_backups_folder(run.local), run.live_record(*next));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->key, next->key);
  EXPECT_TRUE(stdfs::exists(pending_backups_folder(run.local) / ("unprotected-other-" + earlier.key + ".json")));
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

namespace ridod::blocks::auto_backup {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

saves::SaveError io_failure(std::optional<std::int32_t> code) {
  return saves::SaveError::of_io(code ? IoError::from_os(*code, "injected") : IoError::custom(IoErrorKind::other, "no code"));
}

TEST(AutoBackupRetry, TheTableCountsAttemptsGrowsTheDelayAndNamesTheReason) {
  using R = saves::BackupRetryReason;
  const auto now = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 12 / 19)) + 10h;
  auto retry_of = [](std::uint8_t attempts) {
    saves::BackupRetry retry;
    retry.attempts = attempts;
    return std::optional<saves::BackupRetry>(retry);
  };
  struct Case {
    std::optional<saves::BackupRetry> previous;
    std::uint8_t attempts;
    std::chrono::seconds delay;
  };
  const Case cases[] = {
      {std::nullopt, 1, 60s}, {retry_of(0), 1, 60s},  {retry_of(1), 2, 300s},
      {retry_of(2), 3, 900s}, {retry_of(3), 3, 900s}, {retry_of(200), 3, 900s},
  };
  for (const auto& c : cases) {
    auto next = compute_next_retry(c.previous, io_failure(112), now);
    EXPECT_EQ(next.attempts, c.attempts) << "previous " << (c.previous ? int(c.previous->attempts) : -1);
    EXPECT_EQ(next.next_at, utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(now + c.delay)));
  }
  saves::TreeError changed{saves::TreeErrorKind::changed, std::nullopt, "changed"};
  saves::TreeError tree_io{saves::TreeErrorKind::io, IoError::from_os(39, "full"), "io"};
  saves::TreeError tree_integrity{saves::TreeErrorKind::integrity, std::nullopt, "bad"};
  const std::pair<saves::SaveError, R> reasons[] = {
      {io_failure(32), R::file_in_use},
      {io_failure(33), R::file_in_use},
      {io_failure(39), R::disk_full},
      {io_failure(112), R::disk_full},
      {io_failure(5), R::other},
      {io_failure(std::nullopt), R::other},
      {saves::SaveError::of(saves::SaveErrorKind::game_running), R::file_in_use},
      {saves::SaveError::of_tree(changed), R::file_in_use},
      {saves::SaveError::of_tree(tree_io), R::disk_full},
      {saves::SaveError::of_tree(tree_integrity), R::other},
      {saves::SaveError::of(saves::SaveErrorKind::not_created), R::other},
      {saves::SaveError::of(saves::SaveErrorKind::integrity), R::other},
  };
  for (const auto& [failure, reason] : reasons) {
    EXPECT_EQ(retry_reason_of(failure), reason) << failure.detail << " kind " << int(failure.kind);
  }
}

// A test's wall clock, moved by hand.
struct ManualWall {
  std::shared_ptr<std::atomic<std::int64_t>> seconds =
      std::make_shared<std::atomic<std::int64_t>>(std::int64_t{1'800'000'000});
  std::function<std::chrono::system_clock::time_point()> clock() const {
    return [held = seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(held->load())); };
  }
  void move(std::chrono::seconds by) { seconds->fetch_add(by.count()); }
};

TEST(AutoBackupRetry, AFullDiskIsRetriedAfterSixtyThenThreeHundredSecondsAndTheRetryIsKeptInTheRecord) {
  GameRun run;
  platform::ScopedFaults faults;
  ManualWall wall;
  run.setup.wall_clock = wall.clock();
  std::atomic<int> changes{0};
  run.setup.settled = [&](const std::string&) { ++changes; };
  auto pending = run.recorded();
  // Two attempts meet a full disk where the snapshot folder is made.
  platform::arm_fault(platform::FsOp::create_dir, run.snapshots(), win_error::disk_full, 2);
  AutoBackupWorker worker(run.setup, pending, platform::ProcessHandle{});
  ASSERT_TRUE(worker.wait_attempts(1, 20s));
  auto retry = worker.retry();
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->reason, saves::BackupRetryReason::disk_full);
  EXPECT_EQ(retry->attempts, 1);
  EXPECT_EQ(retry->next_at, utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(wall.clock()() + 60s)));
  // The record on disk carries it: a restart waits the same.
  auto stored = saves::load_pending_backup(pending_backups_folder(run.local), run.live_record(pending));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->retry, retry);
  // The page is told just after the attempt is counted.
  for (int i = 0; i < 100 && changes.load() < 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(changes.load(), 1);
  // Not before the minute has passed.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(worker.attempts_made(), 1u);
  wall.move(59s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(worker.attempts_made(), 1u);
  wall.move(1s);
  ASSERT_TRUE(worker.wait_attempts(2, 20s));
  retry = worker.retry();
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->attempts, 2);
  EXPECT_EQ(retry->next_at, utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(wall.clock()() + 300s)));
  // A wake ends the five-minute wait; the disk has room again.
  worker.wake();
  ASSERT_TRUE(worker.wait_finished(30s));
  auto result = worker.result();
  ASSERT_TRUE(result && *result) << describe(result);
  EXPECT_EQ(run.listed().size(), 1u);
  EXPECT_FALSE(stdfs::exists(run.live_record(pending)));
}

TEST(AutoBackupRetry, AWakeSentBeforeTheWaitIsKeptAndAStoredRetryInThePastIsTriedAtOnce) {
  GameRun run;
  ManualWall wall;
  run.setup.wall_clock = wall.clock();
  auto pending = run.recorded();
  // A retry an hour away, stored by an earlier run.
  saves::BackupRetry later;
  later.reason = saves::BackupRetryReason::file_in_use;
  later.attempts = 2;
  later.next_at = utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(wall.clock()() + 1h));
  ASSERT_TRUE(set_pending_backup_retry(run.local, pending, later));
  pending.retry = later;
  {
    AutoBackupWorker worker(run.setup, pending, platform::ProcessHandle{});
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(worker.attempts_made(), 0u) << "the hour was not waited";
    worker.wake();
    ASSERT_TRUE(worker.wait_finished(30s));
    ASSERT_TRUE(worker.result() && *worker.result());
  }
  EXPECT_EQ(run.listed().size(), 1u);

  // A retry whose time has passed: no wait at all, even an hour's worth
  // of a clock that does not move.
  GameRun second;
  second.setup.wall_clock = wall.clock();
  auto again = second.recorded();
  saves::BackupRetry past = later;
  past.next_at = utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(wall.clock()() - 1s));
  ASSERT_TRUE(set_pending_backup_retry(second.local, again, past));
  again.retry = past;
  AutoBackupWorker worker(second.setup, again, platform::ProcessHandle{});
  ASSERT_TRUE(worker.wait_finished(30s));
  EXPECT_EQ(second.listed().size(), 1u);
}

TEST(AutoBackupRetry, ARecordRemovedOrSupersededDuringTheWaitEndsTheWorker) {
  for (const bool superseded : {false, true}) {
    GameRun run;
    platform::ScopedFaults faults;
    ManualWall wall;
    run.setup.wall_clock = wall.clock();
    auto pending = run.recorded();
    platform::arm_fault(platform::FsOp::create_dir, run.snapshots(), win_error::sharing_violation, 1);
    AutoBackupWorker worker(run.setup, pending, platform::ProcessHandle{});
    ASSERT_TRUE(worker.wait_attempts(1, 20s));
    ASSERT_TRUE(worker.retry());
    EXPECT_EQ(worker.retry()->reason, saves::BackupRetryReason::file_in_use);
    if (superseded) {
      auto next = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
      ASSERT_TRUE(next && detach_previous_backup(run.local, *next) && record_pending_backup(run.local, *next));
    } else {
      ASSERT_TRUE(stdfs::remove(run.live_record(pending)));
    }
    wall.move(61s);
    ASSERT_TRUE(worker.wait_finished(20s)) << (superseded ? "superseded" : "removed");
    EXPECT_EQ(worker.attempts_made(), 1u);
    EXPECT_TRUE(run.listed().empty());
  }
}

// An attempt refused because another launch claimed the place the
// worker's copy was read from (the claim lands while the attempt waits for
// the installation): an owning worker reads the record again and, half a
// second later, goes on with its frozen copy, which the writer takes; with
// nothing frozen it ends, and a given record's worker ends at once. None
// of them counts the refusal as a failed attempt.
TEST(AutoBackupWorker, AnAttemptRefusedAtItsCopysTakenPlaceGoesOnWithTheFrozenCopy) {
  struct Case {
    const char* name;
    RecordOwnership ownership;
    bool frozen;
    std::size_t attempts;
    bool snapshot;
  };
  const Case cases[] = {
      {"owned, frozen before the refusal", RecordOwnership::follows_file, true, 2, true},
      {"owned, nothing frozen", RecordOwnership::follows_file, false, 1, false},
      {"given", RecordOwnership::given, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameRun run;
    auto& log = testing::fresh_log();
    run.setup.ownership = c.ownership;
    run.setup.quiet_time = 50ms;
    run.setup.named_locks = std::make_shared<async::NamedLockTable>();
    std::mutex seen_lock;
    std::vector<stdfs::path> seen;  // the places of the copies the worker asked about
    std::atomic<bool> running{true};
    run.setup.game_still_running = [&](const saves::PendingBackup& copy) {
      std::lock_guard lock(seen_lock);
      seen.push_back(copy.read_from.file);
      return running.load();
    };
    auto pending = run.recorded();
    const stdfs::path live = run.live_record(pending);
    // A launch of the installation holds it: the attempt waits there.
    std::optional<async::NamedExclusiveGuard> launch;
    auto held = async::try_lock_named_exclusive(*run.setup.named_locks, saves::gta6_scope_lock, "0a1b2c3d4e5f");
    ASSERT_TRUE(held);
    launch.emplace(std::move(*held));
    AutoBackupWorker worker(run.setup, pending, platform::ProcessHandle{});
    const auto asked = [&] {
      std::lock_guard lock(seen_lock);
      return !seen.empty();
    };
    for (int i = 0; i < 400 && !asked(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(asked()) << "the worker read its record";
    if (c.ownership == RecordOwnership::follows_file) {
      std::lock_guard lock(seen_lock);
      EXPECT_EQ(seen.front(), live) << "the copy read from the live place";
    }
    running = false;
    if (c.frozen) {
      AutoBackupSetup plain;
      plain.local_data_folder = run.local;
      auto frozen = freeze_pending_backup(plain, pending, std::nullopt);
      ASSERT_TRUE(frozen && *frozen) << (frozen ? "nothing frozen" : frozen.error().detail);
    }
    const std::string other(32, 'e');
    EXPECT_FALSE(claim_record_path(live, other, pending.store_key));
    launch.reset();
    const bool finished = worker.wait_finished(30s);
    release_record_claim(live, other);
    ASSERT_TRUE(finished) << describe(worker.result());
    EXPECT_EQ(worker.attempts_made(), c.attempts);
    EXPECT_FALSE(worker.retry()) << "a refusal at a taken place is no failed attempt";
    EXPECT_EQ(log.tail().find("automatic local save is still pending"), std::string::npos) << log.tail();
    const auto receipt = saves::read_snapshot_record(run.snapshots() / pending.key);
    EXPECT_EQ(receipt.has_value(), c.snapshot);
    if (c.snapshot) {
      auto result = worker.result();
      ASSERT_TRUE(result && *result) << describe(result);
      EXPECT_EQ(**result, AttemptOutcome::snapshot_written);
      EXPECT_FALSE(stdfs::exists(pending_backups_folder(run.local) / ("frozen-" + pending.key)));
    }
    EXPECT_TRUE(stdfs::exists(live)) << "the claimed place is not the worker's to remove";
  }
}

}  // namespace
}  // namespace ridod::blocks::auto_backup

namespace ridod::blocks::auto_backup {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The entries of the pending-backups folder whose name starts so.
std::size_t entries_named(const stdfs::path& folder, std::string_view prefix) {
  std::size_t n = 0;
  std::error_code error;
  for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    n += it->path().filename().string().starts_with(prefix) ? 1 : 0;
  return n;
}

TEST(AutoBackupFreeze, EachReadinessCheckRefusesBeforeAnyCopyAndLeavesNoStaging) {
  struct Row {
    const char* name;
    std::function<void(GameRun&, saves::PendingBackup&)> arrange;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    saves::SaveErrorKind kind;
    saves::BackupRetryReason reason;
  };
  const auto past = std::chrono::steady_clock::now() - 1ms;
  const Row rows[] = {
      {"deadline passed", [](GameRun&, saves::PendingBackup&) {}, past, saves::SaveErrorKind::scope_changed,
       saves::BackupRetryReason::other},
      {"game still runs",
       [](GameRun& run, saves::PendingBackup&) {
         run.setup.game_still_running = [](const saves::PendingBackup&) { return true; };
       },
       std::nullopt, saves::SaveErrorKind::game_running, saves::BackupRetryReason::file_in_use},
      {"restore under way",
       [](GameRun& run, saves::PendingBackup&) {
         testing::write_bytes(run.runtime / "data" / "7952987A" / "restore.json", "{}");
       },
       std::nullopt, saves::SaveErrorKind::game_running, saves::BackupRetryReason::file_in_use},
      {"a restore of the local saves left pending",
       [](GameRun& run, saves::PendingBackup&) {
         testing::write_bytes(run.local / "local-saves" / "restores" / saves_local::gta6_store_key(run.runtime) /
                                  "restore.json",
                              "{}");
       },
       std::nullopt, saves::SaveErrorKind::game_running, saves::BackupRetryReason::file_in_use},
      {"superseded",
       [](GameRun& run, saves::PendingBackup&) {
         auto next = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
         ASSERT_TRUE(next && detach_previous_backup(run.local, *next) && record_pending_backup(run.local, *next));
       },
       std::nullopt, saves::SaveErrorKind::scope_changed, saves::BackupRetryReason::other},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GameRun run;
    auto pending = run.recorded();
    row.arrange(run, pending);
    auto frozen = freeze_pending_backup(run.setup, pending, row.deadline);
    ASSERT_FALSE(frozen);
    EXPECT_EQ(frozen.error().kind, row.kind);
    EXPECT_EQ(retry_reason_of(frozen.error()), row.reason);
    EXPECT_EQ(entries_named(pending_backups_folder(run.local), "staging-"), 0u);
    EXPECT_EQ(entries_named(pending_backups_folder(run.local), "frozen-"), 0u);
  }
}

TEST(AutoBackupFreeze, TheFrozenFolderHoldsTheSavesTheirSourceAndTheRecordWithoutItsAccount) {
  GameRun run;
  auto pending = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
  ASSERT_TRUE(pending);
  pending->cloud_account = 77;
  pending->scope.account = 77;
  ASSERT_TRUE(record_pending_backup(run.local, *pending));
  auto frozen = freeze_pending_backup(run.setup, *pending, std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(frozen) << frozen.error().detail;
  EXPECT_TRUE(*frozen);
  const auto folder = pending_backups_folder(run.local) / ("frozen-" + pending->key);
  auto copy = saves::load_pending_backup(pending_backups_folder(run.local), folder / "pending.json");
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->cloud_account);
  EXPECT_EQ(copy->key, pending->key);
  auto source = saves::read_backup_source_file(folder);
  ASSERT_TRUE(source);
  EXPECT_FALSE(source->live_automatic);
  EXPECT_EQ(source->tree.at("saves"), *saves::collect_save_tree_entries(run.saves(), saves::SaveWalkMode::all));
  EXPECT_EQ(testing::read_bytes(folder / "source" / "saves" / "slot.sav"), "first");
  EXPECT_EQ(entries_named(pending_backups_folder(run.local), "staging-"), 0u);
  // The live record keeps its account; a second freeze copies nothing.
  EXPECT_EQ(saves::load_pending_backup(pending_backups_folder(run.local),
                                       run.live_record(*pending))->cloud_account, 77u);
  testing::write_bytes(run.saves() / "slot.sav", "second run");
  ASSERT_TRUE(freeze_pending_backup(run.setup, *pending, std::nullopt));
  EXPECT_EQ(testing::read_bytes(folder / "source" / "saves" / "slot.sav"), "first");

  // No save file at all: nothing to freeze, nothing left.
  GameRun empty;
  stdfs::remove_all(empty.runtime / "data");
  auto bare = empty.recorded();
  auto none = freeze_pending_backup(empty.setup, bare, std::nullopt);
  ASSERT_TRUE(none) << none.error().detail;
  EXPECT_FALSE(*none);
  EXPECT_EQ(entries_named(pending_backups_folder(empty.local), "staging-"), 0u);
  EXPECT_EQ(entries_named(pending_backups_folder(empty.local), "frozen-"), 0u);
}

TEST(AutoBackupFreeze, ProtectionBeforeALaunchAnswersEachOutcome) {
  GameRun run;
  const auto live_name = [&](const saves::PendingBackup& p) { return run.live_record(p); };
  auto probe = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
  ASSERT_TRUE(probe);
  auto none = protect_pending_save_before_launch(run.setup, live_name(*probe), std::chrono::steady_clock::now() + 3s);
  EXPECT_EQ(none.outcome, ProtectionOutcome::no_pending);

  auto pending = run.recorded();
  run.setup.game_still_running = [](const saves::PendingBackup&) { return true; };
  auto& log = testing::fresh_log();
  auto busy = protect_pending_save_before_launch(run.setup, live_name(pending), std::chrono::steady_clock::now() + 3s);
  EXPECT_EQ(busy.outcome, ProtectionOutcome::failed);
  EXPECT_EQ(busy.reason, saves::BackupRetryReason::file_in_use);
  // The log line names the failure by its debug name, then what failed.
  EXPECT_NE(log.tail().find("[blocks] could not protect a pending save before launch: GameRunning: the game still runs"),
            std::string::npos)
      << log.tail();
  run.setup.game_still_running = nullptr;
  auto frozen = protect_pending_save_before_launch(run.setup, live_name(pending), std::chrono::steady_clock::now() + 3s);
  EXPECT_EQ(frozen.outcome, ProtectionOutcome::protected_backup);
  ASSERT_TRUE(frozen.pending);
  EXPECT_EQ(frozen.pending->key, pending.key);
  // Detached for the next run as resolved: its copy is safe.
  auto next = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
  ASSERT_TRUE(next);
  auto detached = detach_previous_backup(run.local, *next);
  ASSERT_TRUE(detached && *detached);
  EXPECT_EQ((*detached)->filename().string(), "resolved-" + pending.key + ".json");
  // And the taken snapshot makes the protection nothing to do.
  ASSERT_TRUE(record_pending_backup(run.local, *next));
  ASSERT_TRUE(settle_pending_backup(run.setup, *next, saves::SaveExitKind::normal));
  ASSERT_TRUE(record_pending_backup(run.local, *next));
  auto done = protect_pending_save_before_launch(run.setup, live_name(*next), std::chrono::steady_clock::now() + 3s);
  EXPECT_EQ(done.outcome, ProtectionOutcome::nothing_to_do);
}

TEST(AutoBackupFreeze, AnUnprotectedRecordIsMovedAsideUnderItsReason) {
  const std::pair<std::optional<saves::BackupRetryReason>, std::string> rows[] = {
      {saves::BackupRetryReason::disk_full, "unprotected-disk-"},
      {saves::BackupRetryReason::file_in_use, "unprotected-in-use-"},
      {saves::BackupRetryReason::other, "unprotected-other-"},
      {std::nullopt, "unprotected-in-use-"},  // the record's own retry reason
  };
  for (const auto& [reason, word] : rows) {
    GameRun run;
    auto pending = run.recorded();
    saves::BackupRetry retry;
    retry.reason = saves::BackupRetryReason::file_in_use;
    retry.attempts = 1;
    ASSERT_TRUE(set_pending_backup_retry(run.local, pending, retry));
    auto next = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
    ASSERT_TRUE(next);
    auto detached = detach_previous_backup(run.local, *next, reason);
    ASSERT_TRUE(detached && *detached);
    EXPECT_EQ((*detached)->filename().string(), word + pending.key + ".json");
  }
}

}  // namespace
}  // namespace ridod::blocks::auto_backup

namespace ridod::blocks::auto_backup {
namespace {

using namespace std::chrono_literals;

// A record a stopped program left while its game ran: the worker started
// for it at the next start waits for the game's end, then makes the one
// snapshot "post-exit after crash" the record's exit says.
TEST(AutoBackupStartup, AWorkerForALeftRecordWaitsWhileTheGameStillRuns) {
  GameRun run;
  auto pending = run.recorded();
  auto running = std::make_shared<std::atomic<bool>>(true);
  run.setup.game_still_running = [running](const saves::PendingBackup&) { return running->load(); };
  pending.exit = saves::SaveExitKind::after_crash;
  ASSERT_TRUE(record_pending_backup(run.local, pending));
  EXPECT_EQ(take_up_left_records(run.setup), 0u) << "the start-up pass leaves a running game's record";
  AutoBackupWorker worker(run.setup, pending, platform::ProcessHandle{});
  EXPECT_FALSE(worker.wait_finished(1500ms)) << "the worker did not wait for the game";
  EXPECT_EQ(worker.attempts_made(), 0u);
  testing::write_bytes(run.saves() / "slot.sav", "last write of the run");
  running->store(false);
  ASSERT_TRUE(worker.wait_finished(30s));
  auto entries = run.listed();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].reason, saves::Reason::post_exit_after_crash);
  auto receipt = saves::read_snapshot_record(run.snapshots() / pending.key);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->tree.at("saves")->files.at("slot.sav").bytes, std::string("last write of the run").size());
}


// A worker that saw no end of its record's run (no handle: a record taken
// up after a restart while its game still ran, a launch whose process
// could not be opened) learns it as the start-up pass does: from the run
// record of its launch when that one ended, else the end is unobserved;
// never a normal exit by default.
TEST(AutoBackupStartup, AWorkerThatSawNoEndTakesItFromTheRunRecordElseItIsUnobserved) {
  struct Row {
    const char* name;
    std::optional<std::int32_t> ended_with;
    saves::Reason reason;
  };
  const Row rows[] = {
      {"the run ended cleanly", 0, saves::Reason::post_exit},
      {"the run crashed", 3, saves::Reason::post_exit_after_crash},
      {"nobody wrote the run's end", std::nullopt, saves::Reason::automatic},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GameRun run;
    logs::ManagedRunFacts facts;
    facts.data_folder = run.dir / "evidence";
    facts.install_id = "0a1b2c3d4e5f";
    facts.runtime_root = run.runtime;
    facts.game_sha256 = std::string(64, 'c');
    facts.operation = std::string(32, 'd');
    auto managed = logs::ManagedRun::open(facts);
    ASSERT_TRUE(managed);
    ASSERT_TRUE(managed->record_started(4242));
    std::this_thread::sleep_for(5ms);
    auto pending = run.recorded();
    std::this_thread::sleep_for(5ms);
    if (row.ended_with) {
      ASSERT_TRUE(managed->record_ended(*row.ended_with));
    }
    run.setup.run_evidence_folder = facts.data_folder;
    AutoBackupWorker worker(run.setup, pending, platform::ProcessHandle{});
    ASSERT_TRUE(worker.wait_finished(30s));
    auto result = worker.result();
    ASSERT_TRUE(result && *result) << describe(result);
    auto entries = run.listed();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].reason, row.reason);
  }
}

// A launch's record as the launch writes it for account `account` of a
// version that declares cloud saves (or not).
saves::PendingBackup cloud_record(GameRun& run, std::uint64_t account, bool cloud = true) {
  auto pending = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
  EXPECT_TRUE(pending);
  pending->scope.account = account;
  pending->declaration.cloud = cloud;
  auto file = record_launch_backup(run.local, *pending, account);
  EXPECT_TRUE(file) << (file ? "" : file.error());
  return *pending;
}

// The hand-off's rule: only a record still read back unchanged from its
// live place, of a cloud-declared version, without a profile, whose
// `cloudAccount` is its scope's account; handed on while that account is
// signed in, waiting while nobody is, not at all under another account.
TEST(AutoBackupCloud, TheHandOffIsOfferedOnlyAnEligibleRecordOfItsOwnSignedInAccount) {
  struct Case {
    const char* name;
    std::function<void(GameRun&, saves::PendingBackup&)> change;
    std::uint64_t signed_in;
    CloudHandOff expected;
  };
  const auto unchanged = [](GameRun&, saves::PendingBackup&) {};
  const Case cases[] = {
      {"its account signed in", unchanged, 7, CloudHandOff::handed_on},
      {"nobody signed in", unchanged, 0, CloudHandOff::awaiting_sign_in},
      {"another account signed in", unchanged, 8, CloudHandOff::not_eligible},
      {"no cloud declared", [](GameRun&, saves::PendingBackup& p) { p.declaration.cloud = false; }, 7,
       CloudHandOff::not_eligible},
      {"no account carried", [](GameRun&, saves::PendingBackup& p) { p.cloud_account.reset(); }, 7,
       CloudHandOff::not_eligible},
      {"account 0", [](GameRun&, saves::PendingBackup& p) { p.cloud_account = 0; }, 7, CloudHandOff::not_eligible},
      {"not the scope's account", [](GameRun&, saves::PendingBackup& p) { p.scope.account = 9; }, 7,
       CloudHandOff::not_eligible},
      {"a save profile",
       [](GameRun& r, saves::PendingBackup& p) { p.profile_root = r.dir / "sp" / "p" / std::string(32, 'a'); }, 7,
       CloudHandOff::not_eligible},
      {"the live file says otherwise",
       [](GameRun& r, saves::PendingBackup& p) {
         auto other = p;
         other.retry = saves::BackupRetry{
             saves::BackupRetryReason::other, 1,
             utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()))};
         ASSERT_TRUE(record_pending_backup(r.local, other));
       },
       7, CloudHandOff::not_eligible},
      {"the live file gone", [](GameRun& r, saves::PendingBackup& p) { stdfs::remove(r.live_record(p)); }, 7,
       CloudHandOff::not_eligible},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameRun run;
    auto pending = cloud_record(run, 7);
    ASSERT_EQ(pending.cloud_account, std::optional<std::uint64_t>(7));
    c.change(run, pending);
    EXPECT_EQ(cloud_hand_off_of(run.local, pending, c.signed_in), c.expected);
    // The cloud queue's enqueue gate: its work runs only for a record the
    // hand-off would be offered, and while the record files' lock is held
    // (a record written meanwhile waits for the work to end).
    bool ran = false;
    bool lock_held = false;
    auto again = pending;
    again.exit = saves::SaveExitKind::after_crash;
    std::future<bool> writer;
    const bool gated = run_while_cloud_eligible(run.local, pending, c.signed_in, [&] {
      ran = true;
      writer = std::async(std::launch::async, [&] { return record_pending_backup(run.local, again).has_value(); });
      lock_held = writer.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
    });
    if (writer.valid()) {
      EXPECT_TRUE(writer.get()) << "the record is written once the gate is left";
    }
    const bool eligible = c.expected == CloudHandOff::handed_on;
    EXPECT_EQ(gated, eligible);
    EXPECT_EQ(ran, eligible);
    if (eligible) {
      EXPECT_TRUE(lock_held) << "the enqueue runs under the record files' lock";
    }
  }
}

// The live GTA6 run the cloud queue asks for: the live record of a launch
// under the account whose end is not written yet.
TEST(AutoBackupCloud, TheLiveRunIsTheUnendedLiveRecordOfTheAccount) {
  struct Case {
    const char* name;
    std::function<void(GameRun&, saves::PendingBackup&)> change;
    std::uint64_t asked;
    bool found;
  };
  const auto unchanged = [](GameRun&, saves::PendingBackup&) {};
  const Case cases[] = {
      {"the run of the account", unchanged, 7, true},
      {"asked for another account", unchanged, 8, false},
      {"asked for account 0", unchanged, 0, false},
      {"its end written",
       [](GameRun& r, saves::PendingBackup& p) {
         ASSERT_TRUE(set_pending_backup_exit(r.local, p, saves::SaveExitKind::normal));
       },
       7, false},
      {"launched while signed out",
       [](GameRun& r, saves::PendingBackup& p) {
         p.cloud_account.reset();
         ASSERT_TRUE(record_pending_backup(r.local, p));
       },
       7, false},
      {"the record gone", [](GameRun& r, saves::PendingBackup& p) { stdfs::remove(r.live_record(p)); }, 7, false},
      {"set aside under another name",
       [](GameRun& r, saves::PendingBackup& p) {
         stdfs::rename(r.live_record(p), r.live_record(p).parent_path() / "unprotected-other-x.json");
       },
       7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameRun run;
    auto pending = cloud_record(run, 7);
    c.change(run, pending);
    const auto live = find_live_gta6_run(run.local, c.asked);
    ASSERT_EQ(live.has_value(), c.found);
    if (live) {
      EXPECT_EQ(live->key, pending.key);
      EXPECT_EQ(live->store_key, pending.store_key);
      EXPECT_EQ(live->scope.install, std::optional<std::string>("0a1b2c3d4e5f"));
    }
  }
}

// A settled run of an eligible record while nobody is signed in keeps its
// record and snapshot and waits for the sign-in in steps; signing in makes
// the worker settle again within a step, hand the snapshot on once and
// remove the record. Under another account it is settled without a
// hand-off; a record that is not eligible never waits.
TEST(AutoBackupCloud, AWorkerWaitsForTheSignInInStepsAndThenHandsTheSnapshotOnOnce) {
  GameRun run;
  auto account = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto asked = std::make_shared<std::atomic<int>>(0);
  std::vector<std::string> handed;
  std::mutex handed_mutex;
  run.setup.signed_in_account = [account, asked] {
    ++*asked;
    return account->load();
  };
  run.setup.sign_in_step = 200ms;
  run.setup.hand_off = [&](const SettledSnapshot& settled) {
    std::lock_guard lock(handed_mutex);
    handed.push_back(settled.pending.key + " " + settled.content_sha256);
  };
  auto pending = cloud_record(run, 7);
  AutoBackupWorker worker(run.setup, pending, platform::ProcessHandle{});
  ASSERT_TRUE(worker.wait_attempts(1, 30s));
  auto result = worker.result();
  ASSERT_TRUE(result && *result) << describe(result);
  EXPECT_EQ(**result, AttemptOutcome::awaiting_sign_in);
  EXPECT_EQ(run.listed().size(), 1u) << "the local copy is made before the wait";
  EXPECT_TRUE(stdfs::exists(run.live_record(pending))) << "the record stays for the hand-off";
  EXPECT_FALSE(worker.retry()) << "no retry is owed";
  const int before = asked->load();
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(worker.finished());
  // One question a step (200 ms), not a busy loop.
  EXPECT_GE(asked->load() - before, 3);
  EXPECT_LE(asked->load() - before, 8);
  {
    std::lock_guard lock(handed_mutex);
    EXPECT_TRUE(handed.empty());
  }
  account->store(7);
  const auto signed_in_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(worker.wait_finished(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - signed_in_at, 5s);
  result = worker.result();
  ASSERT_TRUE(result && *result) << describe(result);
  EXPECT_EQ(**result, AttemptOutcome::already_taken);
  EXPECT_FALSE(stdfs::exists(run.live_record(pending)));
  const auto receipt = saves::read_snapshot_record(run.snapshots() / pending.key);
  ASSERT_TRUE(receipt);
  {
    std::lock_guard lock(handed_mutex);
    EXPECT_EQ(handed, std::vector<std::string>{pending.key + " " + receipt->content_sha256});
  }
  EXPECT_EQ(run.listed().size(), 1u);

  // Another account signed in: settled at once, nothing handed on.
  account->store(8);
  write_bytes(run.saves() / "slot.sav", "second run");
  auto other = cloud_record(run, 7);
  AutoBackupWorker settled(run.setup, other, platform::ProcessHandle{});
  ASSERT_TRUE(settled.wait_finished(30s));
  EXPECT_FALSE(stdfs::exists(run.live_record(other)));
  // Not eligible (no cloud declared) while nobody is signed in: no wait.
  account->store(0);
  write_bytes(run.saves() / "slot.sav", "third run");
  auto plain = cloud_record(run, 7, false);
  AutoBackupWorker plain_worker(run.setup, plain, platform::ProcessHandle{});
  ASSERT_TRUE(plain_worker.wait_finished(30s));
  EXPECT_FALSE(stdfs::exists(run.live_record(plain)));
  std::lock_guard lock(handed_mutex);
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_EQ(run.listed().size(), 3u);
}

// A run's snapshot taken while nobody was signed in (by the start-up
// pass, say, which learnt the run's end from its run record) is handed to
// the cloud after the sign-in by a worker that saw no end itself: the
// cloud is told the end the snapshot records, not the worker's reading of
// it (an end nobody saw), so the cloud copy's tag agrees with the local
// one's reason.
TEST(AutoBackupCloud, AHandOffAfterTheSignInTellsTheEndTheSnapshotRecords) {
  const saves::SaveExitKind ends[] = {saves::SaveExitKind::normal, saves::SaveExitKind::after_crash,
                                      saves::SaveExitKind::unobserved};
  for (const auto end : ends) {
    SCOPED_TRACE(static_cast<int>(end));
    GameRun run;
    auto account = std::make_shared<std::atomic<std::uint64_t>>(0);
    run.setup.signed_in_account = [account] { return account->load(); };
    run.setup.sign_in_step = 100ms;
    std::mutex handed_mutex;
    std::vector<saves::SaveExitKind> handed;
    run.setup.hand_off = [&](const SettledSnapshot& settled) {
      std::lock_guard lock(handed_mutex);
      handed.push_back(settled.exit);
    };
    auto pending = cloud_record(run, 7);
    ASSERT_FALSE(pending.exit) << "the record itself names no end";
    auto taken = settle_pending_backup(run.setup, pending, end);
    ASSERT_TRUE(taken) << taken.error().detail;
    ASSERT_EQ(*taken, AttemptOutcome::awaiting_sign_in);
    ASSERT_TRUE(stdfs::exists(run.live_record(pending))) << "the record waits for the sign-in";

    account->store(7);
    AutoBackupWorker worker(run.setup, pending, platform::ProcessHandle{});
    ASSERT_TRUE(worker.wait_finished(30s));
    auto result = worker.result();
    ASSERT_TRUE(result && *result) << describe(result);
    EXPECT_EQ(**result, AttemptOutcome::already_taken);
    std::lock_guard lock(handed_mutex);
    EXPECT_EQ(handed, std::vector<saves::SaveExitKind>{end});
    EXPECT_EQ(run.listed().size(), 1u);
  }
}

// The wait ends with the record: one removed while the worker waits for
// the sign-in ends the worker within a step; without a sign-in state the
// worker ends at once and leaves the record for the next start.
TEST(AutoBackupCloud, TheSignInWaitEndsWithItsRecordOrWithoutASignInState) {
  GameRun run;
  run.setup.signed_in_account = [] { return std::uint64_t{0}; };
  run.setup.sign_in_step = 200ms;
  auto pending = cloud_record(run, 7);
  AutoBackupWorker worker(run.setup, pending, platform::ProcessHandle{});
  ASSERT_TRUE(worker.wait_attempts(1, 30s));
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(worker.finished());
  stdfs::remove(run.live_record(pending));
  EXPECT_TRUE(worker.wait_finished(5s));
  EXPECT_EQ(worker.attempts_made(), 1u);

  GameRun stateless;
  auto left = cloud_record(stateless, 7);
  AutoBackupWorker alone(stateless.setup, left, platform::ProcessHandle{});
  ASSERT_TRUE(alone.wait_finished(30s));
  EXPECT_TRUE(stdfs::exists(stateless.live_record(left))) << "kept for the next start";
  EXPECT_EQ(stateless.listed().size(), 1u);
}

}  // namespace
}  // namespace ridod::blocks::auto_backup
