// The exit note of a settled run in the game's cloud progress: the rule
// as a table, then real sign-in sessions and real state files: noted only
// while the run's account is still the signed-in session and something
// waits in the queue, the upload loop woken then.
#include "blocks/cloud_saves/host/exit_note.hpp"

#include <gtest/gtest.h>

#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/fs/durable_write.hpp"
#include "core/json/json.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::cloud_host {
namespace {

// Tests the rule with_noted_exit on plain Progress values, then note_cloud_exit_in_progress
// against state files in a temporary home. The answer, the wake count and the progress file are
// checked together, because the answer alone does not tell whether a note was written: an empty
// queue answers true and changes nothing. Queue entries are planted with replace_queue_entry, and
// the starting retry state is built as JSON by this helper. The last test adds a confirmation and
// a record gate that log when they are entered.
json::Value exit_note_retry(std::optional<std::string> paused, std::int64_t failures) {
  json::Object retry;
  // A missing pause is stored as an explicit null and not left out, so that the expected value has
  // the same two keys as the one the rule produces.
  retry.insert_or_assign("paused", paused ? json::Value(*paused) : json::Value());
  retry.insert_or_assign("failures", json::Value(failures));
  return json::Value(std::move(retry));
}

// What resets the retry state is the presence of a pause, not its reason or the failure count:
// capacity with 4 failures becomes no pause with 0, while 3 failures without a pause stay 3.
TEST(CloudExitNote, TheRuleSetsTheLastExitAndLiftsAPause) {
  const std::string key(32, 'a');
  struct Row {
    const char* case_name;
    std::optional<std::string> last_exit;
    // When absent it must stay absent; noting an exit does not create a retry state.
    std::optional<json::Value> retry;
    std::optional<json::Value> expected_retry;
  };
  const Row rows[] = {
      {"a fresh state", std::nullopt, std::nullopt, std::nullopt},
      {"another run's exit", std::string(32, 'b'), std::nullopt, std::nullopt},
      {"the same exit", key, std::nullopt, std::nullopt},
      {"a capacity pause", std::nullopt, exit_note_retry("capacity", 4), exit_note_retry(std::nullopt, 0)},
      {"another pause", std::nullopt, exit_note_retry("other", 2), exit_note_retry(std::nullopt, 0)},
      {"a retry without a pause is kept", std::nullopt, exit_note_retry(std::nullopt, 3),
       exit_note_retry(std::nullopt, 3)},
  };
  for (const auto& row : rows) {
    Progress progress;
    progress.last_exit = row.last_exit;
    progress.retry = row.retry;
    // A field the rule has no business with, set to show that the rest of the state is carried
    // over.
    progress.last_cloud_id = "kept";
    const auto noted = with_noted_exit(progress, key);
    EXPECT_EQ(noted.last_exit, key) << row.case_name;
    EXPECT_EQ(noted.retry, row.expected_retry) << row.case_name;
    EXPECT_EQ(noted.last_cloud_id, "kept") << row.case_name;
  }
}

// The token and the login name are derived from the account number, so sign-ins of different
// accounts share neither.
std::shared_ptr<sessions::Sessions> exit_note_signed_in(std::uint64_t account) {
  auto sessions = std::make_shared<sessions::Sessions>();
  EXPECT_TRUE(sessions->set_session(sessions::Session{account, "token-" + std::to_string(account)},
                                    sessions::SessionStamp{"login-" + std::to_string(account), 1}));
  return sessions;
}

TEST(CloudExitNote, NotesOnlyForTheSignedInAccountAndAWaitingQueue) {
  const std::string key(32, 'c');
  struct Row {
    const char* case_name;
    std::optional<std::uint64_t> signed_in;  // none: nobody
    bool queued;
    // False means the run's account is not the signed-in one. An empty queue still answers true,
    // although no note is written and nobody is woken.
    bool expected_answer;
    bool expected_note;
  };
  const Row rows[] = {
      {"its account, an entry waits", 7, true, true, true},
      {"its account, an empty queue", 7, false, true, false},
      {"another account", 8, true, false, false},
      {"nobody signed in", std::nullopt, true, false, false},
  };
  for (const auto& row : rows) {
    testing::TempDir dir;
    // The function gets only the home folder and the scope, so this path must be built from the
    // same account and game as the scope below.
    const auto game_dir = dir / "cloud-saves" / "7" / "gta6";
    std::filesystem::create_directories(game_dir);
    Progress before;
    // Starting from a pause with 2 failures makes a note visible twice: in the last exit and in
    // the cleared retry state.
    before.retry = exit_note_retry("capacity", 2);
    ASSERT_TRUE(fs::write_file_atomically(game_dir / "progress.json", *progress_file_text(before)));
    // The raw bytes are kept, since comparing parsed states would miss a file rewritten with equal
    // content in another layout.
    const auto before_bytes = testing::read_bytes(game_dir / "progress.json");
    if (row.queued) {
      payload::Queued entry;
      entry.store = "local-saves/snapshots/" + std::string(64, 'e');
      entry.account_id = 7;
      entry.snapshot_id = std::string(32, 'd');
      entry.digest = std::string(64, 'f');
      entry.normal = true;
      ASSERT_TRUE(replace_queue_entry(game_dir, entry));
    } else {
      // An explicit empty list, so this row covers a queue that was emptied; a queue file that
      // does not exist is covered by the next test.
      ASSERT_TRUE(fs::write_file_atomically(game_dir / "pending.json", "[]"));
    }
    auto sessions = row.signed_in ? exit_note_signed_in(*row.signed_in) : std::make_shared<sessions::Sessions>();
    payload::Scope scope;
    scope.account = 7;
    scope.game = "gta6";
    scope.install = "0a1b2c3d4e5f";
    int woken = 0;
    const bool answer =
        note_cloud_exit_in_progress(cloud_sign_in_of(sessions), dir.path(), scope, key, [&] { ++woken; });
    EXPECT_EQ(answer, row.expected_answer) << row.case_name;
    EXPECT_EQ(woken, row.expected_note ? 1 : 0) << row.case_name << ": woken only for a waiting queue";
    auto after = read_cloud_progress(game_dir);
    ASSERT_TRUE(after) << row.case_name;
    if (row.expected_note) {
      EXPECT_EQ(after->last_exit, key) << row.case_name;
      ASSERT_TRUE(after->retry) << row.case_name;
      // The comparison is on text, so it also depends on the key order, with failures before
      // paused.
      EXPECT_EQ(json::to_text(*after->retry), R"({"failures":0,"paused":null})") << row.case_name;
    } else {
      EXPECT_EQ(testing::read_bytes(game_dir / "progress.json"), before_bytes) << row.case_name << ": untouched";
    }
  }
}

// A state that cannot be read is never overwritten; no queue at all
// notes nothing.
TEST(CloudExitNote, AnUnreadableStateOrNoQueueIsLeftAsItIs) {
  const std::string key(32, 'c');
  payload::Scope scope;
  scope.account = 7;
  scope.game = "gta6";
  auto sessions = exit_note_signed_in(7);
  {
    testing::TempDir dir;
    const auto game_dir = dir / "cloud-saves" / "7" / "gta6";
    payload::Queued entry;
    entry.store = "local-saves/snapshots/" + std::string(64, 'e');
    entry.account_id = 7;
    entry.snapshot_id = std::string(32, 'd');
    entry.digest = std::string(64, 'f');
    std::filesystem::create_directories(game_dir);
    ASSERT_TRUE(replace_queue_entry(game_dir, entry));
    testing::write_bytes(game_dir / "progress.json", "{damaged");
    // An entry waits and the account fits, so the damaged file is the only obstacle. The answer is
    // still true, which leaves the byte comparison to show that nothing was written.
    EXPECT_TRUE(note_cloud_exit_in_progress(cloud_sign_in_of(sessions), dir.path(), scope, key, {}));
    EXPECT_EQ(testing::read_bytes(game_dir / "progress.json"), "{damaged");
  }
  {
    testing::TempDir dir;
    EXPECT_TRUE(note_cloud_exit_in_progress(cloud_sign_in_of(sessions), dir.path(), scope, key, {}));
    // Neither the game folder nor a queue exists in this home, and asking for a note must not
    // create a progress file there.
    EXPECT_FALSE(std::filesystem::exists(dir / "cloud-saves" / "7" / "gta6" / "progress.json"));
  }
}

// With a confirmation and the run's record gate: the note is written only
// while the install's profile is still the run's and the record is still
// the cloud's, and the locks go operation, records, sign-in: the gate runs
// inside the operation lock, and the sign-in's lock is free when the gate
// is entered (it is taken inside it, by the second look).
TEST(CloudExitNote, NotesOnlyWhileConfirmedAndTheRecordGatePassesInTheQueuesLockOrder) {
  const std::string key(32, 'c');
  struct Row {
    const char* case_name;
    // The first row refuses here while the record would pass, and the second does the reverse, so
    // each refusal has a single cause.
    bool confirmed;
    bool record_eligible;
    bool expected_note;
  };
  const Row rows[] = {
      {"the profile moved on", false, true, false},
      {"the record is no longer the cloud's", true, false, false},
      {"both hold", true, true, true},
  };
  for (const auto& row : rows) {
    testing::TempDir dir;
    const auto game_dir = dir / "cloud-saves" / "7" / "gta6";
    std::filesystem::create_directories(game_dir);
    payload::Queued entry;
    entry.store = "local-saves/snapshots/" + std::string(64, 'e');
    entry.account_id = 7;
    entry.snapshot_id = std::string(32, 'd');
    entry.digest = std::string(64, 'f');
    entry.normal = true;
    ASSERT_TRUE(replace_queue_entry(game_dir, entry));
    auto sessions = exit_note_signed_in(7);
    payload::Scope scope;
    scope.account = 7;
    scope.game = "gta6";
    std::vector<std::string> order;
    // Starts false, as does the flag below, so a gate that is never entered fails the checks of
    // the confirmed rows.
    bool operation_held_in_gate = false;
    bool sign_in_free_in_gate = false;
    std::uint64_t gate_account = 0;
    const auto confirm = [&] {
      order.emplace_back("confirm");
      return row.confirmed;
    };
    // The gate decides whether the work handed to it runs, and its return value says whether it
    // did. A refusing gate returns false without calling work, and then the note must be missing.
    const ExitNoteRecordGate gate = [&](std::uint64_t account, const std::function<void()>& work) {
      order.emplace_back("records");
      gate_account = account;
      std::unique_lock other(cloud_operation_lock(), std::try_to_lock);
      operation_held_in_gate = !other.owns_lock();
      if (other.owns_lock()) other.unlock();
      // The sign-in's lock is not held yet: a look at it from here returns.
      sign_in_free_in_gate = sessions->identity().signed_in;
      if (!row.record_eligible) return false;
      work();
      return true;
    };
    int woken = 0;
    const bool answer = note_cloud_exit_in_progress(cloud_sign_in_of(sessions), dir.path(), scope, key,
                                                    [&] { ++woken; }, confirm, gate);
    // Unlike an empty queue, a refused confirmation or a refusing gate turns the answer to false.
    EXPECT_EQ(answer, row.expected_note) << row.case_name;
    EXPECT_EQ(woken, row.expected_note ? 1 : 0) << row.case_name;
    // This test plants no progress file, so in the refused rows the read has to succeed on a
    // missing file and give a state without a last exit.
    const auto after = read_cloud_progress(game_dir);
    ASSERT_TRUE(after) << row.case_name;
    EXPECT_EQ(after->last_exit == key, row.expected_note) << row.case_name;
    if (row.confirmed) {
      // The whole list is compared, so the order counts and a second call of either one would fail
      // too.
      EXPECT_EQ(order, (std::vector<std::string>{"confirm", "records"})) << row.case_name;
      EXPECT_TRUE(operation_held_in_gate) << row.case_name;
      EXPECT_TRUE(sign_in_free_in_gate) << row.case_name;
      EXPECT_EQ(gate_account, 7u) << row.case_name;
    } else {
      EXPECT_EQ(order, std::vector<std::string>{"confirm"}) << row.case_name << ": the record is not asked";
    }
  }
}

}  // namespace
}  // namespace ridod::blocks::cloud_host
