// The GTA6 launch backups through the program's hook, on the commands'
// fixture: the record a launch writes, the worker that follows the game
// to its end (with or without a process handle), the snapshot the page
// then lists, a full disk's retries as the page sees and asks for them,
// a second launch's freeze, and what the start-up pass makes of records
// and frozen copies a stopped program left.
#include "local_save_commands_fixture.hpp"

namespace ridod::program {
namespace {

using stdfs_iterator = std::filesystem::directory_iterator;

// A GTA6 version that declares no saves has no run to keep: the
// program's hook gives the launch no backup and leaves no record, while
// the same installation's declared version gets its record.
TEST_F(LocalSaveCommandsTest, AGta6VersionWithoutSavesGetsNoLaunchBackupThroughTheProgramsHook) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  auto hook = ProgramAutoBackups::launch_hook(backups);
  const blocks::game::VerifiedInstallation installation{"v1", "0a1b2c3d4e5f", (dir_ / "game").string()};
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";
  auto records = [&folder] {
    std::size_t n = 0;
    std::error_code error;
    for (stdfs_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
    return n;
  };

  auto undeclared = hook("gta6", installation, {});
  ASSERT_TRUE(undeclared) << undeclared.error().message;
  EXPECT_FALSE(*undeclared) << "no declaration, no launch backup";
  EXPECT_EQ(records(), 0u);

  auto declared = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(declared && *declared);
  EXPECT_EQ(records(), 1u);
  (*declared)->failed();
  EXPECT_EQ(records(), 0u);
}

// A GTA6 launch as the game host runs it through the program's hook: the
// record is on disk before the game starts, the stub game writes its
// saves and exits, and the page then lists a "post-exit" snapshot.
TEST_F(LocalSaveCommandsTest, AGameLaunchThroughTheProgramsHookEndsInAPostExitSnapshotThePageLists) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 500ms);
  auto hook = ProgramAutoBackups::launch_hook(backups);
  const std::string install = "0a1b2c3d4e5f";
  const blocks::game::VerifiedInstallation installation{"v1", install, (dir_ / "game").string()};

  EXPECT_FALSE(*hook("other", installation, {})) << "only GTA6 runs are backed up";
  auto backup = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(backup && *backup);
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";
  auto records = [&folder] {
    std::size_t n = 0;
    std::error_code error;
    for (stdfs_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
    return n;
  };
  EXPECT_EQ(records(), 1u) << "the record is written before the game starts";

  // It writes again once the hook has its process, then ends.
  auto child = start_game_writing("run", "echo end > \"$0/slot.sav\"");
  ASSERT_TRUE(child);
  (*backup)->started(child->pid());
  let_the_game_end();

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((backups->waiting_workers() > 0 || records() > 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backups->waiting_workers(), 0u) << "the worker did not end within 60 s after the stub game's exit";
  ASSERT_EQ(records(), 0u) << "the record stayed after the backup";

  const std::string args = page_args_of(install, 8);
  const auto read = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.read","args":{"installId":")" +
                                                   install + R"("}}})");
  ASSERT_TRUE(read.ok) << json::to_text(read.value);
  const auto* snapshots = read.value.as_object().find("snapshots");
  ASSERT_TRUE(snapshots && snapshots->is_array()) << json::to_text(read.value);
  ASSERT_EQ(snapshots->as_array().size(), 1u) << json::to_text(read.value);
  EXPECT_EQ(snapshots->as_array()[0].as_object().find("reason")->as_string(), "post-exit");
  // The automatic snapshot is one of the page's save tasks too.
  const std::string snapshot_id = snapshots->as_array()[0].as_object().find("snapshotId")->as_string();
  const auto state = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.state","args":{"installId":")" +
                                                    install + R"("}}})");
  ASSERT_TRUE(state.ok) << json::to_text(state.value);
  const auto& tasks = state.value.as_object().find("tasks")->as_array();
  ASSERT_EQ(tasks.size(), 1u) << json::to_text(state.value);
  EXPECT_EQ(tasks[0].as_object().find("status")->as_string(), "succeeded");
  EXPECT_EQ(json::to_text(*tasks[0].as_object().find("result")),
            R"({"reason":"post-exit","snapshotId":")" + snapshot_id + R"("})");
}

// A launch of a version that declares cloud saves, through the program's
// hook while account 7 is signed in, but without the page's checked scope:
// it has no cloud origin, so its record names the declaration with the
// cloud flag cleared and carries no account (the hook used to keep the
// flag for such a launch and hand its run on later; a run the launch
// could not name a cloud profile for is not the cloud's). The record of a
// checked launch keeps the flag and, through the program's launch record
// steps, the account; its run's snapshot waits for the account while it
// is signed out, and once it signs in again the snapshot goes to the
// cloud hand-off and the record goes. Without a declaration no record
// carries an account.
TEST_F(LocalSaveCommandsTest, ACloudDeclaredLaunchRecordCarriesItsAccountAndItsSnapshotWaitsForTheSignIn) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 300ms);
  backups->set_sign_in_step(200ms);
  backups->set_game_check([](const saves::PendingBackup&) { return false; });
  auto account = std::make_shared<std::atomic<std::uint64_t>>(7);
  backups->set_signed_in_account([account] { return account->load(); });
  auto handed = std::make_shared<std::atomic<int>>(0);
  backups->set_cloud_hand_off([handed](const blocks::auto_backup::SettledSnapshot&) { ++*handed; });
  auto hook = ProgramAutoBackups::launch_hook(backups);
  const std::string install = "0a1b2c3d4e5f";
  const blocks::game::VerifiedInstallation installation{"v1", install, (dir_ / "game").string()};
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";
  auto live_record = [&folder]() -> std::optional<saves::PendingBackup> {
    std::error_code error;
    for (stdfs_iterator it(folder, error), end; !error && it != end; it.increment(error))
      if (auto record = saves::load_pending_backup(folder, it->path())) return record;
    return std::nullopt;
  };

  {
    auto plain = hook("gta6", installation, gta6_saves_declared());
    ASSERT_TRUE(plain && *plain);
    auto record = live_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->scope.account, 7u);
    EXPECT_FALSE(record->declaration.cloud);
    EXPECT_EQ(record->cloud_account, std::nullopt) << "no cloud declared, no account carried";
    (*plain)->failed();
    ASSERT_FALSE(live_record());
  }

  blocks::game::LaunchBackupFacts facts;
  content_rules::VersionSaveSync declaration;
  declaration.cloud = true;
  content_rules::SaveMember member;
  member.memberId = "saves";
  member.relativePath = "data/7952987A/saves";
  declaration.members.push_back(member);
  facts.save_declaration = declaration;
  auto unchecked = hook("gta6", installation, facts);
  ASSERT_TRUE(unchecked && *unchecked);
  auto record = live_record();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->profile_origin);
  EXPECT_FALSE(record->declaration.cloud) << "no cloud origin, no cloud flag";
  ASSERT_EQ(record->declaration.members.size(), 1u);
  EXPECT_EQ(record->declaration.members[0].member_id, "saves");
  EXPECT_EQ(record->cloud_account, std::nullopt) << "no cloud origin, no account carried";
  (*unchecked)->failed();
  ASSERT_FALSE(live_record());

  // The record as the hook hands a checked launch with its cloud origin to
  // the launch record steps: the declaration's cloud flag kept (the
  // origin itself is the hand-off's; writing the record does not read it).
  auto pending = blocks::auto_backup::build_gta6_pending_backup(install, dir_ / "runtime", std::chrono::system_clock::now());
  ASSERT_TRUE(pending);
  pending->scope.account = 7;
  pending->declaration = record->declaration;
  pending->declaration.cloud = true;
  auto steps = backups->launch_record_steps(*pending, std::nullopt);
  ASSERT_TRUE(steps.record());
  record = live_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->key, pending->key);
  EXPECT_TRUE(record->declaration.cloud);
  EXPECT_EQ(record->cloud_account, std::optional<std::uint64_t>(7));

  account->store(0);  // signed out while the game runs
  auto child = start_game_writing("cloud run");
  ASSERT_TRUE(child);
  steps.started(child->pid());
  let_the_game_end();
  const auto snapshot = dir_ / "local" / "local-saves" / "snapshots" / record->store_key / record->key;
  const auto copied_by = std::chrono::steady_clock::now() + 60s;
  while (!saves::read_snapshot_record(snapshot) && std::chrono::steady_clock::now() < copied_by)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(saves::read_snapshot_record(snapshot)) << "no local copy within 60 s";
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(live_record()) << "the record waits for its account";
  EXPECT_EQ(backups->waiting_workers(), 1u);
  EXPECT_EQ(handed->load(), 0);

  account->store(7);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((backups->waiting_workers() > 0 || live_record()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(live_record());
  EXPECT_EQ(backups->waiting_workers(), 0u);
  EXPECT_EQ(handed->load(), 1);
}

// The same launch through the program's hook, whose game crashes (exit
// code 3): the program started it, so it knows how it ended, and the
// page lists the run's snapshot as "post-exit-after-crash".
TEST_F(LocalSaveCommandsTest, AGameThatCrashesThroughTheProgramsHookEndsInAnAfterCrashSnapshot) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 500ms);
  auto hook = ProgramAutoBackups::launch_hook(backups);
  const std::string install = "0a1b2c3d4e5f";
  auto backup = hook("gta6", blocks::game::VerifiedInstallation{"v1", install, (dir_ / "game").string()}, gta6_saves_declared());
  ASSERT_TRUE(backup && *backup);
  auto child = start_game_writing("run", "exit 3");
  ASSERT_TRUE(child);
  (*backup)->started(child->pid());
  let_the_game_end();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (backups->waiting_workers() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backups->waiting_workers(), 0u);
  const std::string args = page_args_of(install, 8);
  const auto read = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.read","args":{"installId":")" +
                                                   install + R"("}}})");
  ASSERT_TRUE(read.ok) << json::to_text(read.value);
  const auto* snapshots = read.value.as_object().find("snapshots");
  ASSERT_TRUE(snapshots && snapshots->is_array() && snapshots->as_array().size() == 1u) << json::to_text(read.value);
  EXPECT_EQ(snapshots->as_array()[0].as_object().find("reason")->as_string(), "post-exit-after-crash");
}

// A launch whose start gives no process handle still gets its worker in
// this run: a game the launcher finds only later (no pid) is looked for
// and followed by its runtime, and one that ended before its handle could
// be opened is backed up at once. Neither waits for the next start.
TEST_F(LocalSaveCommandsTest, ALaunchWithoutAProcessHandleIsBackedUpInThisRun) {
  struct Row {
    const char* name;
    bool pid_given;
  };
  const Row rows[] = {{"the game is found later, no pid", false}, {"the game ended before its handle opened", true}};
  start_service();
  const std::string install = "0a1b2c3d4e5f";
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";
  auto records = [&folder] {
    std::size_t n = 0;
    std::error_code error;
    for (stdfs_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
    return n;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto backups = std::make_shared<ProgramAutoBackups>(states_);
    backups->set_timing(50ms, 300ms);
    auto running = std::make_shared<std::atomic<bool>>(!row.pid_given);
    backups->set_game_check([running](const saves::PendingBackup&) { return running->load(); });
    auto hook = ProgramAutoBackups::launch_hook(backups);
    auto backup = hook("gta6", blocks::game::VerifiedInstallation{"v1", install, (dir_ / "game").string()},
                       gta6_saves_declared());
    ASSERT_TRUE(backup && *backup);
    std::optional<std::uint32_t> pid;
    if (row.pid_given) {
      platform::ChildCommand game;
      game.program = "/bin/true";
      game.working_folder = dir_.path();
      auto child = platform::start_child(game);
      ASSERT_TRUE(child);
      ASSERT_TRUE(child->wait_for_exit(10s).value_or(false));
      // Ended is not yet gone: until its reaper takes it, a handle still
      // opens on the child and tells its code. The code is recorded as the
      // child is reaped.
      ASSERT_EQ(child->exit_code(), std::optional<int>(0));
      pid = child->pid();
    }
    testing::write_bytes(dir_ / "runtime" / "data" / "7952987A" / "saves" / "slot.sav", row.name);
    (*backup)->started(pid);
    EXPECT_EQ(backups->waiting_workers(), 1u) << "no worker follows the run";
    if (!row.pid_given) {
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(records(), 1u) << "backed up while the game still runs";
      running->store(false);
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((backups->waiting_workers() > 0 || records() > 0) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(backups->waiting_workers(), 0u);
    EXPECT_EQ(records(), 0u) << "the run's record waits for the next start";
  }
  const std::string args = page_args_of(install, 8);
  const auto read = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.read","args":{"installId":")" +
                                                   install + R"("}}})");
  ASSERT_TRUE(read.ok) << json::to_text(read.value);
  const auto* snapshots = read.value.as_object().find("snapshots");
  ASSERT_TRUE(snapshots && snapshots->is_array());
  EXPECT_EQ(snapshots->as_array().size(), 2u) << json::to_text(read.value);
  // No handle saw either run end: each is the automatic snapshot of an end
  // nobody saw, never a normal exit's.
  for (const auto& snapshot : snapshots->as_array()) {
    const auto* reason = snapshot.is_object() ? snapshot.as_object().find("reason") : nullptr;
    ASSERT_TRUE(reason && reason->is_string()) << json::to_text(snapshot);
    EXPECT_EQ(reason->as_string(), "automatic") << json::to_text(snapshot);
  }
}

// A launch through the program's hook whose backup meets a full disk:
// the saves page's view shows it retrying with "disk_full", a retry asked
// for by the page wakes the worker at once (not after the minute), the
// backup is made and the view is clear again. Without the local saves
// service a GTA6 launch does not start at all.
TEST_F(LocalSaveCommandsTest, ABackupOnAFullDiskShowsRetryingAndTheRetryTheSavesPageAsksForMakesIt) {
  {
    auto unserved = std::make_shared<ProgramAutoBackups>(states_);
    auto refused = ProgramAutoBackups::launch_hook(unserved)(
        "gta6", blocks::game::VerifiedInstallation{"v1", "0a1b2c3d4e5f", (dir_ / "game").string()}, gta6_saves_declared());
    ASSERT_FALSE(refused) << "a GTA6 launch without a data folder for its record";
    EXPECT_EQ(refused.error().message, "could not record the pending save backup; the game was not started");
  }
  start_service();
  platform::ScopedFaults faults;
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 300ms);
  backups->set_game_check([](const saves::PendingBackup&) { return false; });
  auto wall = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  backups->set_wall_clock([wall] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall->load())); });
  const std::string install = "0a1b2c3d4e5f";
  const auto store_key = local::gta6_store_key(dir_ / "runtime");
  const auto snapshots = dir_ / "local" / "local-saves" / "snapshots" / store_key;
  EXPECT_FALSE(backups->automatic_backup_status(store_key));
  EXPECT_FALSE(backups->retry_pending_backups(store_key)) << "nothing pending, nothing queued";

  platform::arm_fault(platform::FsOp::create_dir, snapshots, win_error::disk_full, 1);
  auto backup = ProgramAutoBackups::launch_hook(backups)(
      "gta6", blocks::game::VerifiedInstallation{"v1", install, (dir_ / "game").string()}, gta6_saves_declared());
  ASSERT_TRUE(backup && *backup);
  auto child = start_game_writing("run");
  ASSERT_TRUE(child);
  (*backup)->started(child->pid());
  let_the_game_end();

  std::optional<local::AutomaticBackupStatus> status;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(status = backups->automatic_backup_status(store_key)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(status) << "no retry shown within 30 s";
  EXPECT_EQ(*status, (local::AutomaticBackupStatus{"retrying", "disk_full"}));
  EXPECT_EQ(json::to_text(local::write_save_retry_status(status)), R"({"reason":"disk_full","status":"retrying"})");
  EXPECT_EQ(backups->waiting_workers(), 1u);
  // The page sees the same through the program's join of the two, and
  // its retry is the only thing that can end the wait: the clock stands
  // still.
  ProgramAutoBackups::serve_saves_page(backups, *states_->service());
  const std::string args = page_args_of(install, 9);
  const auto read = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.read","args":{"installId":")" +
                                                   install + R"("}}})");
  ASSERT_TRUE(read.ok) << json::to_text(read.value);
  const auto* automatic = read.value.as_object().find("automaticBackup");
  ASSERT_TRUE(automatic) << json::to_text(read.value);
  EXPECT_EQ(json::to_text(*automatic), R"({"reason":"disk_full","status":"retrying"})");
  // So does a watching page, from its first message on.
  const auto watch = call("block_preview_save_watch", "{" + args + R"(,"channel":"__CHANNEL__:42"})");
  ASSERT_TRUE(watch.ok) << json::to_text(watch.value);
  bool watched_retrying = false;
  for (int i = 0; i < 100 && !watched_retrying; ++i) {
    for (const auto& script : scripts_for(42))
      watched_retrying = watched_retrying ||
                         script.find(R"({"automaticBackup":{"reason":"disk_full","status":"retrying"},"kind":"automatic-backup"})") !=
                             std::string::npos;
    if (!watched_retrying) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(watched_retrying);
  // The failed settle is one of the page's save tasks.
  const auto task_replies = [&] {
    const auto state = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.state","args":{"installId":")" +
                                                      install + R"("}}})");
    std::vector<std::string> replies;
    if (!state.ok) return replies;
    for (const auto& task : state.value.as_object().find("tasks")->as_array()) {
      const auto& row = task.as_object();
      replies.push_back(row.find("status")->as_string() + " " + json::to_text(*row.find("result")) + " " +
                        json::to_text(*row.find("error")));
    }
    std::sort(replies.begin(), replies.end());
    return replies;
  };
  EXPECT_EQ(task_replies(), (std::vector<std::string>{R"(failed null {"code":"disk_full"})"}));
  const auto retry = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.retry","args":{"installId":")" +
                                                    install + R"("}}})");
  ASSERT_TRUE(retry.ok) << json::to_text(retry.value);
  EXPECT_EQ(json::to_text(retry.value), R"({"queued":true})");
  const auto settled = std::chrono::steady_clock::now() + 30s;
  while (backups->waiting_workers() > 0 && std::chrono::steady_clock::now() < settled) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backups->waiting_workers(), 0u);
  EXPECT_FALSE(backups->automatic_backup_status(store_key));
  std::size_t taken = 0;
  std::string snapshot_id;
  for (const auto& entry : stdfs_iterator(snapshots)) {
    if (!saves::read_snapshot_record(entry.path())) continue;
    ++taken;
    snapshot_id = entry.path().filename().string();
  }
  EXPECT_EQ(taken, 1u);
  // The retry's snapshot becomes the backup's task beside the failure.
  EXPECT_EQ(task_replies(), (std::vector<std::string>{R"(failed null {"code":"disk_full"})",
                                                      R"(succeeded {"reason":"post-exit","snapshotId":")" +
                                                          snapshot_id + R"("} null)"}));
}

// A record a stopped program left with its second retry an hour away: the
// page's retry starts its worker at once, and a failure there counts as the
// third attempt (900 s), not as a first one.
TEST_F(LocalSaveCommandsTest, ThePagesRetryOfALeftRecordTriesAtOnceAndKeepsCountingItsAttempts) {
  start_service();
  platform::ScopedFaults faults;
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 300ms);
  backups->set_game_check([](const saves::PendingBackup&) { return false; });
  auto wall = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  const auto now = [wall] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall->load())); };
  backups->set_wall_clock(now);
  const auto local_folder = dir_ / "local";
  auto pending = blocks::auto_backup::build_gta6_pending_backup("0a1b2c3d4e5f", dir_ / "runtime", now());
  ASSERT_TRUE(pending);
  saves::BackupRetry later;
  later.reason = saves::BackupRetryReason::file_in_use;
  later.attempts = 2;
  later.next_at = utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(now() + 1h));
  pending->retry = later;
  ASSERT_TRUE(blocks::auto_backup::record_pending_backup(local_folder, *pending));
  const auto store_key = pending->store_key;
  EXPECT_EQ(backups->automatic_backup_status(store_key), (local::AutomaticBackupStatus{"retrying", "file_in_use"}))
      << "a left record's retry shows without a worker";

  const auto snapshots = local_folder / "local-saves" / "snapshots" / store_key;
  platform::arm_fault(platform::FsOp::create_dir, snapshots, win_error::disk_full, 1);
  ASSERT_TRUE(backups->retry_pending_backups(store_key));
  const auto record = blocks::auto_backup::pending_backups_folder(local_folder) / saves::live_pending_backup_name(*pending);
  std::optional<saves::BackupRetry> stored;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto read = saves::load_pending_backup(blocks::auto_backup::pending_backups_folder(local_folder), record);
    if (read && read->retry && read->retry->reason == saves::BackupRetryReason::disk_full) {
      stored = read->retry;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(stored) << "the worker did not try at once";
  EXPECT_EQ(stored->attempts, 3);
  EXPECT_EQ(stored->next_at, utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(now() + 900s)));
  EXPECT_EQ(backups->automatic_backup_status(store_key), (local::AutomaticBackupStatus{"retrying", "disk_full"}));
}

// A second launch while the first run's backup is still pending: the
// first run's saves are frozen before the second game can overwrite them,
// its record counts as resolved (its marker goes once the game started),
// and both runs end in their own snapshot with their own saves.
TEST_F(LocalSaveCommandsTest, ASecondLaunchFreezesTheFirstRunsPendingSavesAndBothEndInTheirSnapshots) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 300ms);
  backups->set_game_check([](const saves::PendingBackup&) { return false; });
  auto hook = ProgramAutoBackups::launch_hook(backups);
  const blocks::game::VerifiedInstallation installation{"v1", "0a1b2c3d4e5f", (dir_ / "game").string()};
  const auto saves_folder = dir_ / "runtime" / "data" / "7952987A" / "saves";
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";
  const auto snapshots = dir_ / "local" / "local-saves" / "snapshots" / local::gta6_store_key(dir_ / "runtime");

  auto first = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(first && *first);
  std::string first_key;
  for (const auto& entry : stdfs_iterator(folder)) first_key = saves::load_pending_backup(folder, entry.path())->key;
  ASSERT_EQ(first_key.size(), 32u);
  // The first run wrote its saves; its game was never followed (a
  // program stopped at once), so its backup is still owed.
  testing::write_bytes(saves_folder / "slot.sav", "run one");

  auto second = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE(std::filesystem::exists(folder / ("resolved-" + first_key + ".json")));
  auto child = start_game_writing("run two", {}, saves_folder);
  ASSERT_TRUE(child);
  (*second)->started(child->pid());
  let_the_game_end();
  EXPECT_FALSE(std::filesystem::exists(folder / ("resolved-" + first_key + ".json")));

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((backups->waiting_workers() > 0 || !std::filesystem::is_empty(folder)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backups->waiting_workers(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "records, frozen folders and markers are all gone";
  auto one = saves::read_snapshot_record(snapshots / first_key);
  ASSERT_TRUE(one) << "the first run's snapshot";
  EXPECT_EQ(one->tree.at("saves")->files.at("slot.sav").bytes, std::string("run one").size());
  std::size_t taken = 0;
  for (const auto& entry : stdfs_iterator(snapshots)) taken += saves::read_snapshot_record(entry.path()) ? 1 : 0;
  EXPECT_EQ(taken, 2u);
}

// The program's hook stores the run's launch time once the game host
// told it the game started: the record written before the start keeps
// the time of its writing until then, and the stored time is not earlier
// than the start answer, so it lies inside the run the start opened. The
// worker then follows the run with the stamped record to its snapshot.
TEST_F(LocalSaveCommandsTest, TheProgramsHookStoresTheLaunchTimeAfterTheGameStarted) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 300ms);
  auto hook = ProgramAutoBackups::launch_hook(backups);
  const blocks::game::VerifiedInstallation installation{"v1", "0a1b2c3d4e5f", (dir_ / "game").string()};
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";
  auto live_record = [&folder]() -> std::optional<saves::PendingBackup> {
    std::error_code error;
    for (stdfs_iterator it(folder, error), end; !error && it != end; it.increment(error))
      if (auto record = saves::load_pending_backup(folder, it->path())) return record;
    return std::nullopt;
  };
  auto now_utc = [] {
    return utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  };

  auto backup = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(backup && *backup);
  const auto before = live_record();
  ASSERT_TRUE(before && before->launched_at) << "the record is on disk before the start";
  std::this_thread::sleep_for(20ms);
  auto child = start_game_writing("run");
  ASSERT_TRUE(child);
  const auto answered = now_utc();
  EXPECT_EQ(live_record()->launched_at, before->launched_at) << "no stamp before the start answer";
  (*backup)->started(child->pid());
  const auto after = live_record();
  ASSERT_TRUE(after && after->launched_at);
  EXPECT_EQ(after->key, before->key);
  EXPECT_GE(*after->launched_at, answered);
  EXPECT_GT(*after->launched_at, *before->launched_at);
  auto unstamped = *after;
  unstamped.launched_at = before->launched_at;
  EXPECT_EQ(unstamped, *before) << "the stamp changes the launch time only";

  let_the_game_end();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((backups->waiting_workers() > 0 || live_record()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backups->waiting_workers(), 0u);
  EXPECT_FALSE(live_record()) << "the run's backup settled with the stamped record";
  const auto snapshots = dir_ / "local" / "local-saves" / "snapshots" / local::gta6_store_key(dir_ / "runtime");
  auto receipt = saves::read_snapshot_record(snapshots / before->key);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->reason, saves::Reason::post_exit);
}

// A record that cannot be written stops the launch with its text; a
// launch that failed takes its record back; a record a stopped program
// left is settled by the start-up pass.
TEST_F(LocalSaveCommandsTest, TheLaunchHookRefusesAnUnrecordableBackupAndTakesBackAFailedLaunch) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  auto hook = ProgramAutoBackups::launch_hook(backups);
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";

  // Not an installation id a record may carry.
  auto refused = hook("gta6", blocks::game::VerifiedInstallation{"v1", "inst1", (dir_ / "game").string()}, gta6_saves_declared());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "could not record the pending save backup; the game was not started");
  EXPECT_FALSE(std::filesystem::exists(folder) && !std::filesystem::is_empty(folder));

  const blocks::game::VerifiedInstallation installation{"v1", "0a1b2c3d4e5f", (dir_ / "game").string()};
  auto failed = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(failed && *failed);
  (*failed)->failed();
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  // An earlier run's record is moved aside for the launch and put back
  // when the launch does not start.
  auto earlier = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(earlier && *earlier);
  std::vector<std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(folder)) before.push_back(e.path().filename().string());
  auto again = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(again && *again);
  (*again)->failed();
  // The earlier record is back at its place; its saves stay frozen, as
  // they were before the launch was tried.
  std::vector<std::string> after;
  bool frozen = false;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("frozen-")) {
      frozen = true;
      continue;
    }
    after.push_back(name);
  }
  EXPECT_EQ(after, before);
  EXPECT_TRUE(frozen);

  auto left = earlier;
  EXPECT_FALSE(std::filesystem::is_empty(folder));
  EXPECT_EQ(backups->take_up_left_records(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The frozen copy of a backup that a stopped program left without its live
// record: the program's start-up pass takes the snapshot from the copy,
// the page lists it, and the frozen folder is gone.
TEST_F(LocalSaveCommandsTest, AFrozenBackupLeftByAStoppedProgramIsSettledByTheStartUpPass) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  const std::string install = "0a1b2c3d4e5f";
  const FrozenCopy copy = plant_frozen_copy(install, saves::SaveExitKind::after_crash);
  const auto& frozen = copy.folder;

  EXPECT_EQ(backups->take_up_left_records(), 1u);
  EXPECT_FALSE(std::filesystem::exists(frozen));
  const std::string args = page_args_of(install, 9);
  const auto read = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.read","args":{"installId":")" +
                                                   install + R"("}}})");
  ASSERT_TRUE(read.ok) << json::to_text(read.value);
  const auto* snapshots = read.value.as_object().find("snapshots");
  ASSERT_TRUE(snapshots && snapshots->is_array()) << json::to_text(read.value);
  ASSERT_EQ(snapshots->as_array().size(), 1u) << json::to_text(read.value);
  EXPECT_EQ(snapshots->as_array()[0].as_object().find("reason")->as_string(), "post-exit-after-crash");
  const auto snapshot = dir_ / "local" / "local-saves" / "snapshots" / local::gta6_store_key(dir_ / "runtime") / copy.pending.key;
  auto receipt = saves::read_snapshot_record(snapshot);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->tree, copy.source.tree);
}

// A frozen copy left without its live record whose start-up settle fails
// keeps a worker in this run, which settles it once it may try again; it
// does not wait for the next start.
TEST_F(LocalSaveCommandsTest, AFrozenBackupWhoseStartUpSettleFailsGetsItsWorker) {
  start_service();
  platform::ScopedFaults faults;
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 300ms);
  auto wall = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  backups->set_wall_clock([wall] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall->load())); });
  const std::string install = "0a1b2c3d4e5f";
  const FrozenCopy copy = plant_frozen_copy(install, saves::SaveExitKind::normal);
  const auto& frozen = copy.folder;
  const auto snapshots = dir_ / "local" / "local-saves" / "snapshots" / local::gta6_store_key(dir_ / "runtime");
  platform::arm_fault(platform::FsOp::create_dir, snapshots, win_error::disk_full, 1);

  EXPECT_EQ(backups->take_up_left_records(), 0u);
  EXPECT_TRUE(std::filesystem::exists(frozen)) << "the failed settle keeps the copy";
  EXPECT_EQ(backups->waiting_workers(), 1u) << "the frozen copy waits for the next start";
  wall->fetch_add(24 * 3600);  // past any retry time
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((backups->waiting_workers() > 0 || std::filesystem::exists(frozen)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(frozen));
  auto receipt = saves::read_snapshot_record(snapshots / copy.pending.key);
  ASSERT_TRUE(receipt) << "no snapshot from the frozen copy";
  EXPECT_EQ(receipt->tree, copy.source.tree);
}

// A launch's backup whose attempts keep failing for a week (a full disk,
// retried by the wall clock every quarter of an hour once its first three
// waits are past) is one failed row of the page's save tasks however often
// it fails, so the page's own snapshot row stays listed in "save.state";
// once the disk has room the retry's snapshot joins them. The wall clock
// here moves a quarter of an hour whenever it is read: every retry is due
// at once.
TEST_F(LocalSaveCommandsTest, AWeekOfFailingAutomaticRetriesLeavesThePagesOwnRowsListed) {
  start_service();
  platform::ScopedFaults faults;
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(2ms, 2ms);
  backups->set_game_check([](const saves::PendingBackup&) { return false; });
  const auto first_read = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto reads = std::make_shared<std::atomic<std::int64_t>>(0);
  backups->set_wall_clock([first_read, reads] { return first_read + std::chrono::minutes(15) * reads->fetch_add(1); });
  ProgramAutoBackups::serve_saves_page(backups, *states_->service());
  const std::string install = "0a1b2c3d4e5f";
  const std::string args = page_args_of(install, 9);
  const auto page = [&](const std::string& name, const std::string& more) {
    return call("block_preview_save", "{" + args + R"(,"request":{"name":")" + name + R"(","args":{"installId":")" +
                                          install + "\"" + more + "}}}");
  };
  // "save.state" of one operation lists that task's row alone.
  const auto status_of = [&](const std::string& operation) {
    const auto state = page("save.state", R"(,"operationId":")" + operation + "\"");
    const auto* tasks = state.ok && state.value.is_object() ? state.value.as_object().find("tasks") : nullptr;
    if (!tasks || !tasks->is_array() || tasks->as_array().size() != 1 || !tasks->as_array()[0].is_object())
      return json::to_text(state.value);
    const auto* status = tasks->as_array()[0].as_object().find("status");
    return status && status->is_string() ? status->as_string() : json::to_text(state.value);
  };
  const auto listed_statuses = [&] {
    std::vector<std::string> statuses;
    const auto state = page("save.state", "");
    if (!state.ok) return statuses;
    for (const auto& task : state.value.as_object().find("tasks")->as_array())
      statuses.push_back(task.as_object().find("status")->as_string());
    std::sort(statuses.begin(), statuses.end());
    return statuses;
  };

  // The page's own snapshot, before the run.
  const auto own = page("save.snapshot", R"(,"requestId":"own")");
  ASSERT_TRUE(own.ok) << json::to_text(own.value);
  const auto own_id = own.value.as_object().find("operationId")->as_string();
  const auto taken = std::chrono::steady_clock::now() + 30s;
  while (status_of(own_id) != "succeeded" && std::chrono::steady_clock::now() < taken) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(status_of(own_id), "succeeded");

  // A week of attempts every quarter of an hour meets the full disk.
  constexpr int week_of_attempts = 7 * 24 * 4;
  const auto snapshots = dir_ / "local" / "local-saves" / "snapshots" / local::gta6_store_key(dir_ / "runtime");
  platform::arm_fault_below(platform::FsOp::create_dir, snapshots, win_error::disk_full, week_of_attempts);
  auto backup = ProgramAutoBackups::launch_hook(backups)(
      "gta6", blocks::game::VerifiedInstallation{"v1", install, (dir_ / "game").string()}, gta6_saves_declared());
  ASSERT_TRUE(backup && *backup);
  auto child = start_game_writing("run");
  ASSERT_TRUE(child);
  (*backup)->started(child->pid());
  let_the_game_end();
  const auto settled = std::chrono::steady_clock::now() + 240s;
  while (backups->waiting_workers() > 0 && std::chrono::steady_clock::now() < settled) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backups->waiting_workers(), 0u) << "the backup still waits after " << reads->load() << " clock reads";
  EXPECT_GE(std::chrono::minutes(15) * reads->load(), std::chrono::days(7)) << "less than a week went by";

  EXPECT_EQ(status_of(own_id), "succeeded") << "the page's own snapshot row is gone";
  EXPECT_EQ(listed_statuses(), (std::vector<std::string>{"failed", "succeeded", "succeeded"}));
  std::size_t automatic = 0;
  for (const auto& entry : stdfs_iterator(snapshots)) {
    const auto receipt = saves::read_snapshot_record(entry.path());
    if (receipt && receipt->reason == saves::Reason::post_exit) ++automatic;
  }
  EXPECT_EQ(automatic, 1u) << "the run's snapshot once the disk had room";
}

}  // namespace
}  // namespace ridod::program
