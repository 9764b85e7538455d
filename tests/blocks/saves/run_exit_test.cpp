// How a pending GTA6 record learns the end of its run: the rule as a
// table over run records and launch times, then the facts read from real
// files (a run record written by the run writer, a record file's time).
#include "blocks/saves/auto_backup/run_exit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "blocks/logs/run_writer.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::auto_backup {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The record's slot lies two levels below this folder and a run carries this folder's hash, so a
// record and a run from the helpers belong together unless a case passes another runtime.
const stdfs::path run_exit_runtime = "/games/runtime";

// The nanos count forward from the second: at(96399, 999999999) is one nanosecond before
// at(96400).
payload::UtcTime at(std::int64_t seconds, std::uint32_t nanos = 0) { return payload::UtcTime{seconds, nanos}; }

// A record with no account and no known exit. Passing no launch time leaves launched_at unset,
// which the cases about the file's time depend on.
saves::PendingBackup run_exit_record(std::string game, std::optional<payload::UtcTime> launched) {
  saves::PendingBackup pending;
  pending.key = std::string(32, 'a');
  pending.scope.game = std::move(game);
  pending.scope.install = "0a1b2c3d4e5f";
  pending.slot = run_exit_runtime / "data" / "7952987A";
  pending.launched_at = launched;
  return pending;
}

// observed_at serves as the end of the run. A code of nullopt stands for a run that was seen to
// end but whose exit code is not known.
logs::RunRecord run_exit_run(payload::UtcTime started, payload::UtcTime ended, std::optional<std::int32_t> code,
                             const stdfs::path& runtime = run_exit_runtime) {
  logs::RunRecord run;
  run.operation = std::string(32, 'b');
  // The key is the hash of the runtime root, not of the slot folder. A run made with
  // "/games/other" therefore differs from the record in this one value and must be ignored.
  run.slot_key = logs::hash_slot_root(runtime);
  run.started_at = started;
  run.observed_at = ended;
  run.exit_code = code;
  return run;
}

TEST(RunExitRule, TheRunOfTheLaunchGivesTheExitAndNoOtherRunDoes) {
  constexpr std::int64_t launch = 100000;
  struct Case {
    const char* name;
    std::string game;
    std::optional<payload::UtcTime> launched;
    // An exit the record holds before the call; a matching run must not replace it, even when its
    // code says otherwise.
    std::optional<saves::SaveExitKind> known;
    // Stands in for the launch time only when the record has none.
    std::optional<payload::UtcTime> file_written;
    std::optional<logs::RunRecord> run;
    std::optional<saves::SaveExitKind> exit;
    std::optional<payload::UtcTime> launched_after;
  };
  const auto normal = saves::SaveExitKind::normal;
  const auto crash = saves::SaveExitKind::after_crash;
  // With launch at 100000, a run counts if it started from 96400 up to 100000, both included, and
  // did not end before 100000. So a start at 96399.999999999 or at 100000.000000001 gives no exit,
  // and neither does an end at 99999. In a run that counts, code 0 is normal and another code,
  // negative ones too, is a crash; an unknown code leaves the exit unset.
  const Case cases[] = {
      {"code 0", "gta6", at(launch), {}, {}, run_exit_run(at(launch - 5), at(launch + 60), 0), normal, at(launch)},
      {"code 3", "gta6", at(launch), {}, {}, run_exit_run(at(launch - 5), at(launch + 60), 3), crash, at(launch)},
      {"negative code", "gta6", at(launch), {}, {}, run_exit_run(at(launch), at(launch), -1), crash, at(launch)},
      {"exit unknown", "gta6", at(launch), {}, {}, run_exit_run(at(launch - 5), at(launch + 60), {}), {}, at(launch)},
      {"no run", "gta6", at(launch), {}, {}, {}, {}, at(launch)},
      {"started 60 min before", "gta6", at(launch), {}, {}, run_exit_run(at(launch - 3600), at(launch + 1), 0), normal,
       at(launch)},
      {"started 60 min 1 ns before", "gta6", at(launch), {}, {},
       run_exit_run(at(launch - 3601, 999999999), at(launch + 1), 0), {}, at(launch)},
      {"started after the launch", "gta6", at(launch), {}, {}, run_exit_run(at(launch, 1), at(launch + 60), 0), {},
       at(launch)},
      {"ended before the launch", "gta6", at(launch), {}, {}, run_exit_run(at(launch - 60), at(launch - 1), 0), {},
       at(launch)},
      {"other runtime", "gta6", at(launch), {}, {},
       run_exit_run(at(launch - 5), at(launch + 60), 0, "/games/other"), {}, at(launch)},
      {"exit already known", "gta6", at(launch), crash, {}, run_exit_run(at(launch - 5), at(launch + 60), 0), crash,
       at(launch)},
      {"VevidovORO", "pbz", at(launch), {}, {}, run_exit_run(at(launch - 5), at(launch + 60), 0), {}, at(launch)},
      {"launch time from the file", "gta6", {}, {}, at(launch), run_exit_run(at(launch - 5), at(launch + 60), 0),
       normal, at(launch)},
      {"no launch time at all", "gta6", {}, {}, {}, run_exit_run(at(launch - 5), at(launch + 60), 0), {}, {}},
      {"file time kept once set", "gta6", at(launch), {}, at(launch + 7200),
       run_exit_run(at(launch - 5), at(launch + 60), 0), normal, at(launch)},
  };
  for (const auto& c : cases) {
    // apply_run_exit changes the record in place, so each case starts from a new one.
    auto copy = run_exit_record(c.game, c.launched);
    copy.exit = c.known;
    apply_run_exit(copy, c.file_written, c.run);
    EXPECT_EQ(copy.exit, c.exit) << c.name;
    EXPECT_EQ(copy.launched_at, c.launched_after) << c.name;
  }
  auto no_install = run_exit_record("gta6", at(launch));
  // The run is the one that gives "normal" in the first case; only the install is taken away.
  no_install.scope.install.reset();
  apply_run_exit(no_install, {}, run_exit_run(at(launch - 5), at(launch + 60), 0));
  EXPECT_EQ(no_install.exit, std::nullopt) << "a record of no install knows no run";
}

// The run writer's own record of a run that ended with code 1, in the
// evidence folder of the record's account and install: the record
// launched during it learns "after_crash"; another account's does not.
TEST(RunExitRule, ARealRunRecordGivesTheExitOfTheRunItsRecordWasLaunchedIn) {
  testing::TempDir dir;
  const auto runtime = dir / "runtime";
  logs::ManagedRunFacts facts;
  facts.data_folder = dir / "data";
  facts.account = 7;
  facts.install_id = "0a1b2c3d4e5f";
  facts.runtime_root = runtime;
  facts.game_sha256 = std::string(64, 'c');
  facts.operation = std::string(32, 'd');
  auto run = logs::ManagedRun::open(facts);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->record_started(4242));
  // Taken after record_started, because a run that started later than the launch is not the
  // record's run.
  const auto launched = utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));

  saves::PendingBackup pending;
  pending.key = std::string(32, 'a');
  pending.scope.game = "gta6";
  pending.scope.install = facts.install_id;
  pending.scope.account = 7;
  pending.slot = runtime / "data" / "7952987A";
  pending.launched_at = launched;
  // No file is made here. The record already has its launch time, so the outcome must not hang on
  // this path.
  const auto loaded_from = dir / "record.json";

  auto running = pending;
  classify_gta6_run_exit(running, loaded_from, facts.data_folder);
  EXPECT_EQ(running.exit, std::nullopt) << "a run not yet ended tells no exit";

  // Keeps the end of the run clearly behind the launch time, since a run that ended before the
  // launch does not count.
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(run->record_ended(1));
  auto ended = pending;
  classify_gta6_run_exit(ended, loaded_from, facts.data_folder);
  EXPECT_EQ(ended.exit, saves::SaveExitKind::after_crash);

  // Differs from the record that just learned its exit in the account alone.
  auto other_account = pending;
  other_account.scope.account = 8;
  classify_gta6_run_exit(other_account, loaded_from, facts.data_folder);
  EXPECT_EQ(other_account.exit, std::nullopt);

  // The ended run is on disk by now and would match, but without a data folder it is not looked
  // up.
  auto unasked = pending;
  classify_gta6_run_exit(unasked, loaded_from, std::nullopt);
  EXPECT_EQ(unasked.exit, std::nullopt) << "no run records, no run";
}

// A record without a launch time takes its file's last-write time.
TEST(RunExitRule, ARecordWithoutALaunchTimeTakesItsFilesTime) {
  testing::TempDir dir;
  const auto file = dir / "record.json";
  // The content plays no part: the record is passed in from memory and just the file's time is
  // read.
  testing::write_bytes(file, "{}");
  const auto stamp = std::chrono::file_clock::now() - 90s;
  // Has to follow the write, which would set the time to now. The 90 seconds in the past make the
  // stamp distinct from the current time.
  std::filesystem::last_write_time(file, stamp);
  saves::PendingBackup pending;
  pending.scope.game = "gta6";
  classify_gta6_run_exit(pending, file, std::nullopt);
  ASSERT_TRUE(pending.launched_at);
  const auto expected =
      utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(stamp)));
  EXPECT_EQ(*pending.launched_at, expected);

  // This path was never created, so the file's time cannot be read, and the record must not get a
  // zero or current time instead.
  saves::PendingBackup missing;
  missing.scope.game = "gta6";
  classify_gta6_run_exit(missing, dir / "gone.json", std::nullopt);
  EXPECT_EQ(missing.launched_at, std::nullopt) << "a time that cannot be read stays unset";
}

}  // namespace
}  // namespace ridod::blocks::auto_backup
