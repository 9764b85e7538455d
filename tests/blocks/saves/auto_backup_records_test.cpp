// Automatic backups' records rewritten in place, on the same fixture: the
// run's end taken from its run record, a missing launch time filled, the
// launch time stamped after the start, a failed launch's detached record
// put back; and the store's old markers cleared once a run's saves are
// copied.
#include "auto_backup_fixture.hpp"

namespace ridod::blocks::auto_backup {
namespace {

using namespace std::chrono_literals;

// A run record of the launch's runtime, opened before the launch's record
// is stamped and ended with `code`, in its own evidence folder.
stdfs::path ended_run_evidence(GameRun& run, std::int32_t code, saves::PendingBackup& pending) {
  logs::ManagedRunFacts facts;
  facts.data_folder = run.dir / "evidence";
  facts.account = pending.scope.account;
  facts.install_id = "0a1b2c3d4e5f";
  facts.runtime_root = run.runtime;
  facts.game_sha256 = std::string(64, 'c');
  facts.operation = std::string(32, 'd');
  auto managed = logs::ManagedRun::open(facts);
  EXPECT_TRUE(managed);
  if (!managed) return facts.data_folder;
  EXPECT_TRUE(managed->record_started(4242));
  std::this_thread::sleep_for(5ms);
  auto stamped = stamp_launch_time(run.local, pending, std::chrono::system_clock::now());
  EXPECT_TRUE(stamped);
  if (stamped) pending = *stamped;
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(managed->record_ended(code));
  return facts.data_folder;
}

// Every in-place rewrite of a record (its retry set or cleared, its exit
// set) first takes what the run records say of the run's end, in the live
// record and in its frozen copy alike; without run records the exit stays
// unknown, and an exit the worker saw is the one kept.
TEST(AutoBackupRecord, InPlaceRewritesTakeTheRunsEndFromItsRunRecord) {
  saves::BackupRetry retry;
  retry.reason = saves::BackupRetryReason::disk_full;
  retry.attempts = 1;
  struct Row {
    std::string_view name;
    std::optional<std::int32_t> run_code;  // none: no run records known
    bool frozen;
    std::function<bool(const stdfs::path&, const saves::PendingBackup&, const std::optional<stdfs::path>&)> rewrite;
    std::optional<saves::SaveExitKind> expected_exit;
    std::optional<saves::BackupRetry> expected_retry;
  };
  auto set_retry = [retry](const stdfs::path& local, const saves::PendingBackup& pending,
                           const std::optional<stdfs::path>& evidence) {
    return set_pending_backup_retry(local, pending, retry, evidence);
  };
  auto clear_retry = [](const stdfs::path& local, const saves::PendingBackup& pending,
                        const std::optional<stdfs::path>& evidence) {
    return set_pending_backup_retry(local, pending, std::nullopt, evidence);
  };
  auto set_unobserved = [](const stdfs::path& local, const saves::PendingBackup& pending,
                           const std::optional<stdfs::path>& evidence) {
    return set_pending_backup_exit(local, pending, saves::SaveExitKind::unobserved, evidence);
  };
  const Row rows[] = {
      {"retry set, clean run", 0, false, set_retry, saves::SaveExitKind::normal, retry},
      {"retry set, crashed run", 1, false, set_retry, saves::SaveExitKind::after_crash, retry},
      {"retry cleared, crashed run", 7, false, clear_retry, saves::SaveExitKind::after_crash, std::nullopt},
      {"retry set, no run records", std::nullopt, false, set_retry, std::nullopt, retry},
      {"exit set wins over the run record", 0, false, set_unobserved, saves::SaveExitKind::unobserved, std::nullopt},
      {"frozen copy too, crashed run", 1, true, set_retry, saves::SaveExitKind::after_crash, retry},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    GameRun run;
    auto pending = run.recorded();
    std::optional<stdfs::path> evidence;
    if (row.run_code) evidence = ended_run_evidence(run, *row.run_code, pending);
    if (row.frozen) {
      ASSERT_TRUE(freeze_pending_backup(run.setup, pending, std::nullopt));
    }
    ASSERT_TRUE(row.rewrite(run.local, pending, evidence));
    auto live = saves::load_pending_backup(pending_backups_folder(run.local), run.live_record(pending));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->exit, row.expected_exit);
    EXPECT_EQ(live->retry, row.expected_retry);
    EXPECT_EQ(live->launched_at, pending.launched_at) << "the launch time is kept";
    if (row.frozen) {
      auto frozen = saves::load_pending_backup(pending_backups_folder(run.local),
                                               pending_backups_folder(run.local) / ("frozen-" + pending.key) /
                                               "pending.json");
      ASSERT_TRUE(frozen);
      EXPECT_EQ(frozen->exit, row.expected_exit);
      EXPECT_EQ(frozen->retry, row.expected_retry);
      EXPECT_FALSE(frozen->cloud_account) << "a frozen copy never names an account";
    }
  }
}

// A record without a launch time takes its file's time at its first
// rewrite; another backup's record is never rewritten.
TEST(AutoBackupRecord, ARewriteFillsAMissingLaunchTimeAndLeavesAnotherBackupsRecord) {
  GameRun run;
  auto pending = *build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
  pending.launched_at.reset();
  ASSERT_TRUE(record_pending_backup(run.local, pending));
  const auto stamp = std::chrono::file_clock::now() - 120s;
  stdfs::last_write_time(run.live_record(pending), stamp);
  ASSERT_TRUE(set_pending_backup_exit(run.local, pending, saves::SaveExitKind::normal));
  auto live = saves::load_pending_backup(pending_backups_folder(run.local), run.live_record(pending));
  ASSERT_TRUE(live && live->launched_at);
  EXPECT_EQ(*live->launched_at,
            utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(stamp))));
  EXPECT_EQ(live->exit, saves::SaveExitKind::normal);

  auto other = pending;
  other.key = std::string(32, 'f');
  EXPECT_FALSE(set_pending_backup_retry(run.local, other, std::nullopt));
  EXPECT_FALSE(stamp_launch_time(run.local, other, std::chrono::system_clock::now()));
  auto unchanged = saves::load_pending_backup(pending_backups_folder(run.local), run.live_record(pending));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, *live);
}

// The launch time stored after the start lies inside the run the start
// opened, so the run record tells the run's end; the time the record was
// written before the start does not.
TEST(AutoBackupRecord, TheLaunchTimeStampedAfterTheStartMatchesTheRunRecord) {
  GameRun run;
  logs::ManagedRunFacts facts;
  facts.data_folder = run.dir / "evidence";
  facts.install_id = "0a1b2c3d4e5f";
  facts.runtime_root = run.runtime;
  facts.game_sha256 = std::string(64, 'c');
  facts.operation = std::string(32, 'd');
  auto pending = run.recorded();  // before the start
  std::this_thread::sleep_for(5ms);
  auto managed = logs::ManagedRun::open(facts);
  ASSERT_TRUE(managed);
  ASSERT_TRUE(managed->record_started(4242));
  std::this_thread::sleep_for(5ms);
  auto stamped = stamp_launch_time(run.local, pending, std::chrono::system_clock::now());
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(managed->record_ended(0));

  auto unstamped = pending;
  classify_gta6_run_exit(unstamped, run.live_record(pending), facts.data_folder);
  EXPECT_EQ(unstamped.exit, std::nullopt) << "a time before the run's start is no time of that run";

  ASSERT_TRUE(stamped);
  EXPECT_NE(stamped->launched_at, pending.launched_at);
  auto live = saves::load_pending_backup(pending_backups_folder(run.local), run.live_record(pending));
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, *stamped);
  auto classified = *live;
  classify_gta6_run_exit(classified, run.live_record(pending), facts.data_folder);
  EXPECT_EQ(classified.exit, saves::SaveExitKind::normal);
}

// A launch that did not start puts the earlier record back: an
// unprotected one as it left (with its run's end, without an account), a
// resolved one as it was (its frozen copy beside it), a damaged one
// never; nothing goes over a record that took the place.
TEST(AutoBackupRecord, AFailedLaunchPutsTheDetachedRecordBackAsItLeft) {
  {
    GameRun run;
    auto earlier = run.recorded();
    earlier.scope.account = 7;
    earlier.cloud_account = 7;
    earlier.declaration.cloud = true;
    ASSERT_TRUE(record_pending_backup(run.local, earlier));
    const auto evidence = ended_run_evidence(run, 1, earlier);
    ASSERT_EQ(earlier.cloud_account, std::optional<std::uint64_t>(7));
    auto next = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
    ASSERT_TRUE(next);
    auto detached = detach_previous_record(run.local, *next, std::nullopt, evidence);
    ASSERT_TRUE(detached && *detached);
    EXPECT_FALSE((*detached)->resolved);
    ASSERT_TRUE((*detached)->record);
    EXPECT_EQ((*detached)->record->exit, saves::SaveExitKind::after_crash) << "the run record told its end";
    ASSERT_TRUE(record_pending_backup(run.local, *next));
    put_back_detached_record(run.local, *next, *detached);
    auto back = saves::load_pending_backup(pending_backups_folder(run.local), run.live_record(earlier));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->key, earlier.key);
    EXPECT_EQ(back->exit, saves::SaveExitKind::after_crash);
    EXPECT_FALSE(back->cloud_account);
    EXPECT_EQ(back->launched_at, earlier.launched_at);
    EXPECT_FALSE(stdfs::exists((*detached)->marker));
  }
  {
    GameRun run;
    auto earlier = run.recorded();
    ASSERT_TRUE(freeze_pending_backup(run.setup, earlier, std::nullopt));
    auto next = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
    auto detached = detach_previous_record(run.local, *next, std::nullopt, std::nullopt);
    ASSERT_TRUE(detached && *detached && (*detached)->resolved);
    ASSERT_TRUE(record_pending_backup(run.local, *next));
    put_back_detached_record(run.local, *next, *detached);
    auto back = saves::load_pending_backup(pending_backups_folder(run.local), run.live_record(earlier));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, earlier) << "the resolved record is back as it was, the new one gone";
    EXPECT_FALSE(stdfs::exists((*detached)->marker));
    EXPECT_TRUE(frozen_folder_of(run.local, earlier)) << "its frozen copy carries on";
  }
  {
    GameRun run;
    auto next = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
    write_bytes(run.live_record(*next), "{damaged");
    auto detached = detach_previous_record(run.local, *next, std::nullopt, std::nullopt);
    ASSERT_TRUE(detached && *detached);
    EXPECT_FALSE((*detached)->record);
    ASSERT_TRUE(record_pending_backup(run.local, *next));
    put_back_detached_record(run.local, *next, *detached);
    EXPECT_FALSE(stdfs::exists(run.live_record(*next)));
    EXPECT_EQ(testing::read_bytes((*detached)->marker), "{damaged") << "set aside, never deleted";
  }
  {
    GameRun run;
    auto earlier = run.recorded();
    auto next = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
    auto detached = detach_previous_record(run.local, *next, std::nullopt, std::nullopt);
    ASSERT_TRUE(detached && *detached);
    // Another launch's record holds the place by now.
    auto third = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
    ASSERT_TRUE(record_pending_backup(run.local, *third));
    put_back_detached_record(run.local, *next, *detached);
    auto live = saves::load_pending_backup(pending_backups_folder(run.local), run.live_record(earlier));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->key, third->key);
    EXPECT_TRUE(stdfs::exists((*detached)->marker)) << "the earlier record stays at its marker";
  }
}

}  // namespace
}  // namespace ridod::blocks::auto_backup

namespace ridod::blocks::auto_backup {
namespace {

// Once a run's saves are copied, the store's old markers go: the record
// set aside as unreadable and the unprotected outcomes of its earlier
// runs; another store's markers stay. A run with nothing to copy leaves
// them, and so does a record another launch has taken the place of.
TEST(AutoBackupLeftovers, ASettledCopyClearsTheStoresOldMarkersAndNoOtherStores) {
  enum class Copy : std::uint8_t { live, frozen };
  enum class Claim : std::uint8_t { none, own, other };
  struct Case {
    const char* name;
    bool empty_saves;
    Copy copy;  // where the settled copy of the record was read from
    RecordOwnership ownership;
    Claim claim;  // on the record's live place while it settles
    bool cleared;
  };
  using O = RecordOwnership;
  const Case cases[] = {
      {"saves copied", false, Copy::live, O::follows_file, Claim::none, true},
      {"saves copied under the launch's own claim", false, Copy::live, O::follows_file, Claim::own, true},
      {"nothing to copy", true, Copy::live, O::follows_file, Claim::none, false},
      {"another launch holds the place", false, Copy::live, O::follows_file, Claim::other, false},
      {"the copy read from its frozen folder", false, Copy::frozen, O::follows_file, Claim::none, false},
      {"a given record whose place nobody claimed", false, Copy::live, O::given, Claim::none, false},
      {"a given record whose place is claimed for it", false, Copy::live, O::given, Claim::own, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameRun run;
    run.setup.ownership = c.ownership;
    // An earlier run of the store left unprotected, and a record of the
    // store set aside as unreadable.
    auto earlier = run.recorded();
    auto next = build_gta6_pending_backup("0a1b2c3d4e5f", run.runtime, std::chrono::system_clock::now());
    ASSERT_TRUE(next);
    ASSERT_TRUE(detach_previous_backup(run.local, *next));
    const auto unprotected = pending_backups_folder(run.local) / ("unprotected-other-" + earlier.key + ".json");
    ASSERT_TRUE(stdfs::exists(unprotected));
    write_bytes(run.live_record(*next), "{damaged");
    ASSERT_TRUE(detach_previous_backup(run.local, *next));
    const auto corrupt = pending_backups_folder(run.local) / ("corrupt-" + saves::live_pending_backup_name(*next));
    ASSERT_TRUE(stdfs::exists(corrupt));
    // Another store's unprotected outcome.
    auto other = build_gta6_pending_backup("0a1b2c3d4e60", run.dir / "other-runtime", std::chrono::system_clock::now());
    ASSERT_TRUE(other);
    const auto others = pending_backups_folder(run.local) / ("unprotected-disk-" + other->key + ".json");
    write_bytes(others, *saves::write_pending_backup_text(*other));
    ASSERT_TRUE(saves::load_pending_backup(pending_backups_folder(run.local), others)) << "a marker the readers accept";

    ASSERT_TRUE(record_pending_backup(run.local, *next));
    if (c.empty_saves) {
      stdfs::remove_all(run.saves());
      stdfs::remove_all(run.storage());
      stdfs::create_directories(run.saves());
      stdfs::create_directories(run.storage());
    }
    auto copy = saves::load_pending_backup(pending_backups_folder(run.local), run.live_record(*next));
    if (c.copy == Copy::frozen) copy = saves::load_pending_backup(pending_backups_folder(run.local),
                                                                  freeze(run, *next) / "pending.json");
    ASSERT_TRUE(copy);
    const std::string claimer = c.claim == Claim::own ? next->key : std::string(32, 'c');
    if (c.claim != Claim::none) claim_record_path(run.live_record(*next), claimer, next->store_key);
    auto settled = settle_pending_backup(run.setup, *copy, saves::SaveExitKind::normal);
    if (c.claim != Claim::none) release_record_claim(run.live_record(*next), claimer);
    ASSERT_TRUE(settled || c.claim == Claim::other) << settled.error().detail;
    EXPECT_EQ(stdfs::exists(unprotected), !c.cleared);
    EXPECT_EQ(stdfs::exists(corrupt), !c.cleared);
    EXPECT_TRUE(stdfs::exists(others)) << "another store's marker stays";
  }
}

}  // namespace
}  // namespace ridod::blocks::auto_backup

