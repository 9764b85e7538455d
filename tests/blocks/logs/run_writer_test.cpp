// The run record a managed launch writes: nothing before its process is
// known, the record before "latest.json", the end seen by its own thread,
// and the refusals of a malformed launch id and a linked evidence folder.
#include "blocks/logs/run_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "logs_support.hpp"
#include "platform/process_list.hpp"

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
    ASSERT_TRUE(run->record_started(child->pid()));
    auto watched = platform::ProcessHandle::open(child->pid());
    ASSERT_TRUE(watched);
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

TEST_F(ManagedRunRecord, TheSlotKeyIgnoresSeparatorsButNotLetterCase) {
  EXPECT_EQ(hash_slot_root("C:/Games/Slot/Vantle/"), hash_slot_root("C:\\Games\\Slot\\Vantle"));
  EXPECT_NE(hash_slot_root("C:\\Games\\Slot\\Vantle"), hash_slot_root("C:\\Games\\slot\\Vantle"));
  EXPECT_EQ(hash_slot_root("/x").size(), 64U);
}

}  // namespace
}  // namespace ridod::blocks::logs
