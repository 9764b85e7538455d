// The run record a managed launch writes: nothing before its process is
// known, the record before "latest.json", the end seen by its own thread,
// and the refusals of a malformed launch id and a linked evidence folder.
#include "blocks/logs/run_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "blocks/logs/performance.hpp"
#include "logs_support.hpp"
#include "platform/process_list.hpp"
#include "platform/renumbering_drive.hpp"

namespace ridod::blocks::logs {
namespace {

using namespace test;
using ridod::testing::TempDir;

class ManagedRunRecord : public ::testing::Test {
protected:
  TempDir dir;
  std::filesystem::path data = dir / "data";
  std::filesystem::path runtime = dir / "slot" / "Vantle";
  Scope scope = page_scope();

  ManagedRunFacts facts(std::string_view operation) const {
    return ManagedRunFacts{data, scope.account, *scope.install, runtime, "game-digest", std::string(operation)};
  }
  std::optional<RunRecord> find(const std::optional<std::string>& id = std::nullopt) {
    return find_launch_run_record(runtime, data, scope, id);
  }
};

TEST_F(ManagedRunRecord, TheStartedRunIsRecordedAndItsEndSeenByItsOwnThread) {
  auto run = ManagedRun::open(facts(op_a));
  ASSERT_TRUE(run);
  // Opened, nothing is on disk yet.
  EXPECT_FALSE(std::filesystem::exists(run->evidence_folder()));
  EXPECT_FALSE(find());

  platform::ChildCommand sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.arguments = {"30"};
  auto child = platform::start_child(sleeper);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(run->record_started(child->pid()));
  auto started = find();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->operation, op_a);
  EXPECT_EQ(started->process_id, child->pid());
  EXPECT_EQ(started->slot_key, hash_slot_root(runtime));
  EXPECT_EQ(started->game_sha256, "game-digest");
  EXPECT_EQ(started->exit_code, std::nullopt);
  EXPECT_EQ(started->observed_at, started->started_at);

  auto watched = platform::ProcessHandle::open(child->pid());
  ASSERT_TRUE(watched);
  const auto folder = run->evidence_folder();
  ASSERT_TRUE(watch_managed_run_exit(std::move(*watched), std::move(*run)));
  ASSERT_TRUE(child->terminate());
  // A reader waiting for the run wakes once the end is recorded.
  const auto before = std::chrono::steady_clock::now();
  std::optional<RunRecord> ended;
  for (int i = 0; i < 100; ++i) {
    wait_for_run_to_finish(folder, op_a);
    ended = find(std::string(op_a));
    if (ended && ended->observed_at != ended->started_at) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ended);
  EXPECT_GT(ended->observed_at, ended->started_at);
  EXPECT_EQ(ended->process_id, child->pid());
  // Ended by SIGKILL: the shell's form of a signal's end.
  EXPECT_EQ(ended->exit_code, 128 + 9);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// A run launched under a checked save scope names its profile texts; one
// that checked none writes no "profile" key at all, the form earlier
// records have.
TEST_F(ManagedRunRecord, ARunNamesTheSaveProfileItsLaunchWasCheckedUnder) {
  const ProfileToken profile{std::string(32, 'a'), "3", std::string(64, 'c')};
  auto with_profile = facts(op_a);
  with_profile.profile = profile;
  auto run = ManagedRun::open(with_profile);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->record_started(4242));
  auto recorded = find(std::string(op_a));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->profile, profile);

  auto plain = ManagedRun::open(facts(op_b));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->record_started(4243));
  recorded = find(std::string(op_b));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->profile, std::nullopt);
  EXPECT_EQ(ridod::testing::read_bytes(plain->evidence_folder() / (std::string(op_b) + ".json")).find("\"profile\""),
            std::string::npos);
}

TEST_F(ManagedRunRecord, TheRecordKeepsTheRuntimesOwnExitCode) {
  struct Case {
    std::string script;
    std::optional<std::int32_t> code;
  };
  const std::vector<Case> cases = {
      {"sleep 0.3; exit 0", 0}, {"sleep 0.3; exit 3", 3}, {"sleep 0.3; kill -TERM $$", 128 + 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string operation = std::string(31, 'c') + std::to_string(&c - cases.data());
    auto run = ManagedRun::open(facts(operation));
    ASSERT_TRUE(run);
    platform::ChildCommand command;
    command.program = "/bin/sh";
    command.arguments = {"-c", c.script};
    auto child = platform::start_child(command);
    ASSERT_TRUE(child) << child.error().message();
    // Opened before the record is written, which may take longer than the
    // child lives on a busy disk.
    auto watched = platform::ProcessHandle::open(child->pid());
    ASSERT_TRUE(watched);
    ASSERT_TRUE(run->record_started(child->pid()));
    const auto folder = run->evidence_folder();
    ASSERT_TRUE(watch_managed_run_exit(std::move(*watched), std::move(*run)));
    std::optional<RunRecord> ended;
    for (int i = 0; i < 100; ++i) {
      wait_for_run_to_finish(folder, operation);
      ended = find(operation);
      if (ended && ended->observed_at != ended->started_at) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, c.code);
  }
}

TEST_F(ManagedRunRecord, ALaterLaunchOfTheSlotIsTheLatestAndTheRefusalsWriteNothing) {
  auto first = ManagedRun::open(facts(op_a));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->record_started(11));
  auto second = ManagedRun::open(facts(op_b));
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->record_started(12));
  EXPECT_EQ(find()->operation, op_b);
  EXPECT_EQ(find(std::string(op_a))->process_id, 11U);

  // Launch ids that are not 32 hexadecimal digits open no run.
  const std::vector<std::string> malformed = {"", "0123", std::string(op_a) + "0", "0123456789abcdef0123456789abcdeg"};
  for (const auto& id : malformed) {
    EXPECT_FALSE(ManagedRun::open(facts(id))) << id;
  }
  // An evidence folder reached through a link is refused.
  TempDir other;
  auto linked = facts(op_a);
  linked.data_folder = other / "data";
  std::filesystem::create_directories(other / "elsewhere");
  std::filesystem::create_directories(linked.data_folder);
  std::filesystem::create_directory_symlink(other / "elsewhere", linked.data_folder / "launch-evidence");
  EXPECT_FALSE(ManagedRun::open(linked));
  EXPECT_TRUE(std::filesystem::is_empty(other / "elsewhere"));
}

// The logs a run's record tracks, below a runtime root: its host log, the
// play log, the crash and stall logs, and the sources naming them.
class ManagedRunLogs : public ManagedRunRecord {
protected:
  std::filesystem::path host = runtime / "data" / "logs" / host_log_name;
  std::filesystem::path play = runtime / "logs" / "play.log";
  std::filesystem::path crashes = runtime / "data" / "7952987A" / "crashes.log";
  std::filesystem::path stalls = runtime / "data" / "stalls.log";
  std::vector<LogSource> sources = {
      source("host", LogRoot::launchLog, "", {"gta6-launch-*.log"}),
      source("play", LogRoot::vantleRoot, "logs/", {"play.log"}),
      source("crashes", LogRoot::dataRoot, "7952987A", {"crashes.log"}, 4, 65536, 0, ReadMode::append),
      source("stalls", LogRoot::dataRoot, "", {"stalls.log"}, 4, 65536, 0, ReadMode::append),
      source("other", LogRoot::gameRoot, "logs", {"x.log"}),
  };

  void SetUp() override {
    ridod::testing::write_bytes(host, "");
    ridod::testing::write_bytes(play, "an older run\n");
    ridod::testing::write_bytes(crashes, "crash-old\n");
  }

  // Opens the run with the baselines of now, runs `script` (given the
  // runtime root as $1) as the runtime, and waits for its finished record.
  std::optional<RunRecord> run_script(std::string_view operation, const std::string& script,
                                      std::optional<ManagedRun>* keep_open = nullptr) {
    auto f = facts(operation);
    f.log_sources = sources;
    f.baselines = capture_log_baselines(runtime, sources);
    auto run = ManagedRun::open(f);
    EXPECT_TRUE(run);
    if (!run) return std::nullopt;
    platform::ChildCommand command;
    command.program = "/bin/sh";
    command.arguments = {"-c", script, "sh", runtime.string()};
    auto child = platform::start_child(command);
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return std::nullopt;
    auto watched = platform::ProcessHandle::open(child->pid());
    EXPECT_TRUE(watched);
    EXPECT_TRUE(run->record_started(child->pid(), host));
    auto log = platform::File::open(host, {.mode = platform::OpenMode::append});
    EXPECT_TRUE(log);
    if (!log || !watched) return std::nullopt;
    const auto folder = run->evidence_folder();
    if (keep_open != nullptr) {
      // A second launch of the slot while this one runs.
      *keep_open = ManagedRun::open(facts(op_b));
    }
    EXPECT_TRUE(watch_managed_run_exit(std::move(*watched), std::move(*run),
                                       std::make_shared<platform::File>(std::move(*log))));
    for (int i = 0; i < 200; ++i) {
      wait_for_run_to_finish(folder, operation);
      auto ended = find(std::string(operation));
      if (ended && ended->observed_at != ended->started_at) return ended;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
};

// A runtime's GPU host line stamped now, inside the run's window.
constexpr std::string_view run_writer_test_sample_line =
    R"(echo "$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ) INFO vantle_gpu::host: 59.9 fps, 16.7 ms/frame, the card about 97% busy")";

// A clean run that writes a sample to its host log, makes the play log
// anew with one, appends to the crash log and makes the stall log.
std::string clean_run_script() {
  return std::string("sleep 0.05; ") + std::string(run_writer_test_sample_line) +
         " >> \"$1/data/logs/" + host_log_name + "\"; "
         "rm \"$1/logs/play.log\"; " + std::string(run_writer_test_sample_line) +
         " > \"$1/logs/play.log\"; "
         "printf 'crash-new\\n' >> \"$1/data/7952987A/crashes.log\"; "
         "printf 'stall\\n' > \"$1/data/stalls.log\"; sleep 0.05; exit 0";
}

TEST_F(ManagedRunLogs, ACleanRunRecordsItsHostLogWhatItAppendedAndItsSamples) {
  auto ended = run_script(op_a, clean_run_script());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0);
  const std::string host_text = ridod::testing::read_bytes(host);
  EXPECT_TRUE(host_text.ends_with("\n[host] exit_code=0\n")) << host_text;
  EXPECT_EQ(ended->host_log, host_log_name);
  ASSERT_TRUE(ended->host_range);
  EXPECT_EQ(*ended->host_range, range_of(host, 0, host_text.size()));
  // The crash log grew from its launch size; the stall log is new.
  EXPECT_EQ(ended->append.size(), 2U);
  EXPECT_EQ(ended->append.at("crashes"), range_of(crashes, 10, 20));
  EXPECT_EQ(ended->append.at("stalls"), range_of(stalls, 0, 6));
  // Both the host log and the play log the runtime made anew give samples.
  const std::string play_text = ridod::testing::read_bytes(play);
  ASSERT_TRUE(ended->performance_samples);
  EXPECT_EQ(*ended->performance_samples + "\n", play_text);
  ASSERT_TRUE(ended->host_performance_samples);
  EXPECT_TRUE(host_text.starts_with(*ended->host_performance_samples + "\n")) << host_text;
}

// On a drive that numbers its files as it meets them (exFAT through
// exfat-fuse), a log closed between the launch and the end comes back under
// another number: the logs are held for the run, so the host log, the
// appended crash log, the new stall log and both logs' samples are still
// told as the run's own.
TEST_F(ManagedRunLogs, OnADriveThatRenumbersClosedFilesARunStillTellsItsOwnLogs) {
  const platform::ScopedVolumeRenumberingClosedFiles renumbering(dir.path());
  auto ended = run_script(op_a, clean_run_script());
  ASSERT_TRUE(ended);
  const std::string host_text = ridod::testing::read_bytes(host);
  ASSERT_TRUE(ended->host_range);
  EXPECT_EQ(ended->host_range->end, host_text.size());
  ASSERT_EQ(ended->append.size(), 2U);
  EXPECT_EQ(ended->append.at("crashes").start, 10U);
  EXPECT_EQ(ended->append.at("crashes").end, 20U);
  EXPECT_EQ(ended->append.at("stalls").end, 6U);
  EXPECT_TRUE(ended->performance_samples);
  EXPECT_TRUE(ended->host_performance_samples);
}

TEST_F(ManagedRunLogs, LogsTouchedInAnyOtherWayAreLeftOut) {
  // Made before the launch, moved in as the play log during the run.
  ridod::testing::write_bytes(runtime / "logs" / "play.new", "made before the start\n");
  const std::string script = std::string("sleep 0.05; ") +
                             // The host log replaced by another file of its name.
                             "rm \"$1/data/logs/" + host_log_name + "\"; : > \"$1/data/logs/" + host_log_name +
                             "\"; "
                             // The crash log cut and written again with other bytes, as long as before.
                             "printf 'crash-xyz\\ncrash-new\\n' > \"$1/data/7952987A/crashes.log\"; "
                             "mv \"$1/logs/play.new\" \"$1/logs/play.log\"; "
                             "printf 'stall\\n' > \"$1/data/stalls.log\"; exit 3";
  auto ended = run_script(op_a, script);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 3);
  EXPECT_EQ(ended->host_log, host_log_name);
  EXPECT_FALSE(ended->host_range);
  EXPECT_FALSE(ended->host_performance_samples);
  // A run that did not end cleanly still claims what it appended.
  EXPECT_EQ(ended->append.size(), 1U);
  EXPECT_TRUE(ended->append.contains("stalls"));
  EXPECT_FALSE(ended->performance_samples);
}

TEST_F(ManagedRunLogs, ARunSupersededByALaterLaunchOfItsSlotClaimsNoAppendedLog) {
  std::optional<ManagedRun> later;
  const std::string script = std::string("sleep 0.2; ") + std::string(run_writer_test_sample_line) +
                             " > \"$1/logs/play.log.tmp\"; mv \"$1/logs/play.log.tmp\" \"$1/logs/play.log\"; "
                             "printf 'crash-new\\n' >> \"$1/data/7952987A/crashes.log\"; exit 0";
  auto ended = run_script(op_a, script, &later);
  ASSERT_TRUE(later);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0);
  EXPECT_TRUE(ended->host_range);
  EXPECT_TRUE(ended->append.empty());
  EXPECT_FALSE(ended->performance_samples);
}

TEST_F(ManagedRunLogs, TheBaselinesTrackOnlyTheRuntimesOwnLogs) {
  std::filesystem::remove(crashes);
  const auto baselines = capture_log_baselines(runtime, sources);
  ASSERT_EQ(baselines.size(), 3U);
  EXPECT_EQ(baselines[0].relative_path, "logs/play.log");
  ASSERT_TRUE(baselines[0].at_launch);
  EXPECT_EQ(baselines[0].at_launch->size, 13U);
  EXPECT_EQ(baselines[0].at_launch->tail, "an older run\n");
  // Missing at launch: tracked as absent.
  EXPECT_EQ(baselines[1].relative_path, "data/7952987A/crashes.log");
  EXPECT_FALSE(baselines[1].at_launch);
  EXPECT_EQ(baselines[2].source_id, "stalls");
  // A long log keeps its last 128 bytes; a linked one is not tracked.
  ridod::testing::write_bytes(play, std::string(200, 'a') + std::string(128, 'b'));
  auto long_one = capture_log_baseline(runtime, sources[1]);
  ASSERT_TRUE(long_one && long_one->at_launch);
  EXPECT_EQ(long_one->at_launch->tail, std::string(128, 'b'));
  std::filesystem::remove(play);
  std::filesystem::create_symlink(crashes.parent_path(), play);
  EXPECT_FALSE(capture_log_baseline(runtime, sources[1]));
}

TEST_F(ManagedRunLogs, SamplesAreReadOnlyFromTheRecordedFileBeforeTheDeadline) {
  RunRecord run;
  run.started_at = payload::UtcTime{1740823200, 0};  // 2025-03-01T10:00:00Z
  run.observed_at = payload::UtcTime{1740823260, 0};
  const std::string line = "2025-03-01T10:00:00.5Z INFO vantle_gpu::host: 59.9 fps, 16.7 ms/frame, the card about 97% busy";
  ridod::testing::write_bytes(play, "noise\n" + line + "\n");
  const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const auto whole = range_of(play, 0, line.size() + 7);
  EXPECT_EQ(read_performance_samples(play, whole, run, soon), line);
  struct Case {
    std::string name;
    LogRange range;
    std::chrono::steady_clock::time_point deadline;
  };
  auto other_file = whole;
  other_file.identity.file += 1;
  const std::vector<Case> cases = {
      {"deadline passed", whole, std::chrono::steady_clock::now() - std::chrono::milliseconds(1)},
      {"another file", other_file, soon},
      {"past the end", range_of(play, 0, line.size() + 8), soon},
      {"before the line", range_of(play, 0, 6), soon},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_performance_samples(play, c.range, run, c.deadline)) << c.name;
  // A range longer than 32 MiB is not read at all; one of exactly 32 MiB is.
  const auto big = runtime / "logs" / "big.log";
  ridod::testing::write_bytes(big, line + "\n");
  std::filesystem::resize_file(big, 33554433);
  EXPECT_FALSE(read_performance_samples(big, range_of(big, 0, 33554433), run, soon));
  EXPECT_EQ(read_performance_samples(big, range_of(big, 0, 33554432), run, soon), line);
}

TEST_F(ManagedRunRecord, TheSlotKeyIgnoresSeparatorsButNotLetterCase) {
  EXPECT_EQ(hash_slot_root("C:/Games/Slot/Vantle/"), hash_slot_root("C:\\Games\\Slot\\Vantle"));
  EXPECT_NE(hash_slot_root("C:\\Games\\Slot\\Vantle"), hash_slot_root("C:\\Games\\slot\\Vantle"));
  EXPECT_EQ(hash_slot_root("/x").size(), 64U);
}

}  // namespace
}  // namespace ridod::blocks::logs
