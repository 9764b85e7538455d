// The launch log of a managed start as the shell wires the game host: the
// desktop services' own launch ports start a real child whose output and
// exit code land in a fresh launch log below the runtime's root.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "blocks/game/game_host.hpp"
#include "blocks/game/managed_launch.hpp"
#include "blocks/game_launch/launch_log.hpp"
#include "core/async/named_locks.hpp"
#include "commands/launch/launch_target.hpp"
#include "core/async/runtime.hpp"
#include "program/game/game_block_commands.hpp"
#include "program/managed/managed_run_records.hpp"
#include "program/saves/page_launch_scope.hpp"
#include "blocks/logs/run_records.hpp"
#include "blocks/logs/run_registry.hpp"
#include "blocks/logs/run_writer.hpp"
#include "core/base/utc_time.hpp"
#include "core/json/json.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

// A managed run of "inst-1" on `root` that exits with 3 after a moment,
// recorded by the program's run recorder into `data`.
blocks::game::ManagedRunStart start_recorded_run(const std::filesystem::path& data, const std::filesystem::path& root,
                                                 std::function<std::string()> page_digest,
                                                 std::optional<blocks::ProfileToken> profile = std::nullopt) {
  blocks::game::ManagedRunStart start;
  start.install_id = "inst-1";
  start.runtime_root = root;
  start.operation_id = "0123456789abcdef0123456789abcdef";
  start.profile = std::move(profile);
  start.started_at = utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  platform::ChildCommand command;
  command.program = "/bin/sh";
  command.arguments = {"-c", "sleep 0.2; exit 3"};
  auto child = platform::start_child(command);
  EXPECT_TRUE(child) << child.error().message();
  if (child) start.pid = child->pid();
  make_managed_run_recorder(data, nullptr, std::move(page_digest))(start);
  return start;
}

// The exit the page is told once the run's record is finished.
template <typename ReadExit>
std::optional<std::int32_t> wait_for_run_exit(const std::filesystem::path& evidence, const std::string& operation_id,
                                              const ReadExit& read_exit, const std::filesystem::path& root) {
  std::optional<std::int32_t> own;
  for (int i = 0; i < 200 && !own; ++i) {
    blocks::logs::wait_for_run_to_finish(evidence, operation_id);
    own = read_exit("inst-1", root);
    if (!own) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return own;
}

using ridod::testing::TempDir;

TEST(GameLaunchLogWiring, TheDesktopPortsSendTheRuntimesOutputAndExitToItsLog) {
  TempDir home;
  async::Runtime runtime(async::Runtime::Options{1, 2});
  auto services = desktop_game_host_services(std::make_shared<async::NamedLockTable>(), std::nullopt, runtime, {});
  ASSERT_TRUE(services->ports.start_child);
  auto made = game_launch::create_launch_log(home / "Vantle");
  ASSERT_TRUE(made) << made.error().display();
  auto log = std::make_shared<platform::File>(std::move(made->file));
  auto ports = blocks::game::with_launch_log_output(services->ports, log);
  auto started = launch::start_executable(launch::ExeTarget{"/bin/sh", {"-c", "sleep 0.3; echo from the runtime >&2; exit 6"}}, ports);
  ASSERT_TRUE(started) << started.error();
  auto watched = platform::ProcessHandle::open(started->pid());
  ASSERT_TRUE(watched) << watched.error().display();
  ASSERT_TRUE(game_launch::watch_launch_exit(std::move(*watched), log));
  const std::string wanted = "from the runtime\n\n[host] exit_code=6\n";
  std::string text;
  for (int i = 0; i < 500 && text != wanted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = ridod::testing::read_bytes(made->path);
  }
  EXPECT_EQ(text, wanted);

  // A program that cannot be started leaves that said in the log.
  const auto not_a_program = home / "not-a-program";
  ridod::testing::write_bytes(not_a_program, "neither an image nor a script\n");
  std::filesystem::permissions(not_a_program, std::filesystem::perms::owner_all);
  EXPECT_FALSE(launch::start_executable(launch::ExeTarget{not_a_program.string(), {}}, ports));
  EXPECT_EQ(ridod::testing::read_bytes(made->path), wanted + "[host] could not start the managed game process\n");
}

// The program's run recorder, as the shell hands it to the game host: one
// thread waits for the runtime, appends its exit to the launch log and then
// finishes the record with the log's range and the play log's samples.
TEST(GameLaunchLogWiring, TheRunRecorderFinishesTheRecordAfterTheLogsExitLine) {
  TempDir home;
  const auto root = home / "slot" / "Vantle";
  const auto data = home / "data";
  auto made = game_launch::create_launch_log(root);
  ASSERT_TRUE(made) << made.error().display();
  auto log = std::make_shared<platform::File>(std::move(made->file));
  const auto play = root / "logs" / "play.log";
  ridod::testing::write_bytes(play, "before the launch\n");

  content_rules::LogSource play_source;
  play_source.sourceId = "play";
  play_source.rootId = content_rules::LogRoot::vantleRoot;
  play_source.relativeDirectory = "logs";
  play_source.fileNames = {"play.log"};
  content_rules::LogSource host_source;
  host_source.sourceId = "host";
  host_source.rootId = content_rules::LogRoot::launchLog;
  host_source.fileNames = {"gta6-launch-*.log"};

  blocks::game::ManagedRunStart start;
  start.install_id = "inst-1";
  start.runtime_root = root;
  start.operation_id = "0123456789abcdef0123456789abcdef";
  start.game_digest = std::string(64, 'd');
  start.log_sources = {play_source, host_source};
  start.started_at = utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  start.baselines = blocks::logs::capture_log_baselines(root, start.log_sources);
  start.host_log_path = made->path;
  start.host_log = log;

  platform::ChildCommand command;
  command.program = "/bin/sh";
  command.arguments = {"-c",
                       "sleep 0.1; echo \"$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ) INFO vantle_gpu::host: 60 fps, 16.6 "
                       "ms/frame, the card about 90% busy\" > \"$1/logs/play.log.new\"; "
                       "mv \"$1/logs/play.log.new\" \"$1/logs/play.log\"; exit 0",
                       "sh", root.string()};
  auto child = platform::start_child(command);
  ASSERT_TRUE(child) << child.error().message();
  start.pid = child->pid();
  auto record_run = make_managed_run_recorder(data, nullptr, {});
  record_run(start);

  payload::Scope scope;
  scope.account = 0;
  scope.game = "gta6";
  scope.install = "inst-1";
  std::optional<blocks::logs::RunRecord> ended;
  for (int i = 0; i < 200; ++i) {
    // A clean end is written twice (first the exit code alone): wait for
    // the run to be done.
    blocks::logs::wait_for_run_to_finish(blocks::logs::run_evidence_dir(data, 0, "gta6", "inst-1"),
                                         start.operation_id);
    ended = blocks::logs::find_launch_run_record(root, data, scope, start.operation_id);
    if (ended && ended->observed_at != ended->started_at) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0);
  EXPECT_EQ(ended->process_id, child->pid());
  const std::string log_text = ridod::testing::read_bytes(made->path);
  EXPECT_EQ(log_text, "\n[host] exit_code=0\n");
  EXPECT_EQ(ended->host_log, made->path.filename().string());
  ASSERT_TRUE(ended->host_range);
  EXPECT_EQ(ended->host_range->end, log_text.size());
  const std::string play_text = ridod::testing::read_bytes(play);
  ASSERT_TRUE(ended->performance_samples) << play_text;
  EXPECT_EQ(*ended->performance_samples + "\n", play_text);
}

// The game page's last-run exit reads the run the program's recorder left
// only while that run is the installation's: a record the same evidence
// folder holds from another runtime slot, another game description or a
// save profile tells the page nothing.
TEST(GameLaunchLogWiring, TheLastRunExitIsOnlyThatOfTheInstallsSlotAndDescription) {
  TempDir home;
  const auto root = home / "slot" / "Vantle";
  const auto data = home / "data";
  std::filesystem::create_directories(root);
  const std::string digest(64, 'd');
  const auto page_digest = [&digest] { return digest; };

  const auto start = start_recorded_run(data, root, page_digest);
  const auto evidence = blocks::logs::run_evidence_dir(data, 0, "gta6", "inst-1");
  const auto read_exit = make_latest_run_exit_reader(data, nullptr, page_digest);
  ASSERT_EQ(wait_for_run_exit(evidence, start.operation_id, read_exit, root), 3);

  const auto record_file = evidence / (start.operation_id + ".json");
  auto recorded = json::from_text<blocks::logs::RunRecord>(ridod::testing::read_bytes(record_file));
  ASSERT_TRUE(recorded);
  const struct {
    const char* what;
    std::function<void(blocks::logs::RunRecord&)> change;
  } cases[] = {
      {"another runtime slot", [&](auto& r) { r.slot_key = blocks::logs::hash_slot_root(home / "moved" / "Vantle"); }},
      {"another game description", [](auto& r) { r.game_sha256 = std::string(64, 'e'); }},
      {"a save profile", [](auto& r) { r.profile = blocks::ProfileToken{"scope", "1", "store"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto other = *recorded;
    c.change(other);
    auto text = json::to_json_text(other, json::Style::compact);
    ASSERT_TRUE(text);
    ridod::testing::write_bytes(record_file, *text);
    EXPECT_EQ(read_exit("inst-1", root), std::nullopt);
  }
}

// A run the page launched under a save profile records that profile, and
// the page's last-run exit is that run's only while the installation's
// page launch would still be checked under the same profile: after a
// switch to another profile, or when the scope cannot be read, the page is
// told no exit.
TEST(GameLaunchLogWiring, TheLastRunExitIsThatOfARunOfTheInstallsCurrentSaveProfile) {
  TempDir home;
  const auto root = home / "slot" / "Vantle";
  const auto data = home / "data";
  std::filesystem::create_directories(root);
  const std::string digest(64, 'd');
  const auto page_digest = [&digest] { return digest; };
  const auto scope_of = [](std::string profile, std::uint64_t revision) {
    launch::PageLaunchSaveScope scope;
    scope.install_id = "inst-1";
    scope.scope = std::move(profile);
    scope.revision = std::to_string(revision);
    scope.store_key = std::string(64, 'c');
    scope.required = true;
    scope.identity.store_key = scope.store_key;
    scope.identity.durable_revision = revision;
    return scope;
  };
  Result<std::optional<launch::PageLaunchSaveScope>, blocks::game::GameBlockError> current =
      std::optional(scope_of(std::string(32, 'a'), 3));
  std::vector<std::string> asked;
  PageLaunchSaveScopeSource source = [&](const std::string& install_id, std::uint64_t,
                                         const std::optional<launch::LaunchLogin>&) {
    asked.push_back(install_id);
    return current;
  };

  const auto start =
      start_recorded_run(data, root, page_digest, blocks::ProfileToken{std::string(32, 'a'), "3", std::string(64, 'c')});
  const auto evidence = blocks::logs::run_evidence_dir(data, 0, "gta6", "inst-1");
  const auto read_exit = make_latest_run_exit_reader(data, nullptr, page_digest, run_save_scope_lookup(source));
  ASSERT_EQ(wait_for_run_exit(evidence, start.operation_id, read_exit, root), 3);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), "inst-1");
  auto recorded = json::from_text<blocks::logs::RunRecord>(
      ridod::testing::read_bytes(evidence / (start.operation_id + ".json")));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->profile, start.profile);

  current = std::optional(scope_of(std::string(32, 'b'), 4));
  EXPECT_EQ(read_exit("inst-1", root), std::nullopt);
  current = fail(blocks::game::block_error(payload::ErrorCode::unavailable, "the compatibility plan is no longer current"));
  EXPECT_EQ(read_exit("inst-1", root), std::nullopt);
  current = std::optional(scope_of(std::string(32, 'a'), 3));
  EXPECT_EQ(read_exit("inst-1", root), 3);
}

}  // namespace
}  // namespace ridod::program
