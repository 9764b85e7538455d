// The task rows of the page's cloud calls are written only as cloud
// operations of the request's own sign-in: on the real task store in a
// temporary home with real sign-in sessions, a start, an acceptance and a
// change each wait for the operation lock, write nothing for a request no
// longer current or a sign-in that moved on, and a change of a row that is
// gone ends the job as cancelled.
#include "blocks/cloud_saves/host/cloud_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "blocks/foundation/task_model.hpp"
#include "commands/sessions/sessions.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::cloud_host {
namespace {

using namespace std::chrono_literals;
using payload::TaskError;

// Builds a temporary store and a session registry for each scene, takes a request through start
// and acceptance in accepted_row, then sends changes through update_cloud_task and reads the rows
// back through the store's listing. The writer depends on the scene's flag and sessions, so a test
// steers a write by changing either one between two steps. A refusal is judged by the returned
// error and by the rows left behind. The lock test holds the operation lock itself, so its writes
// run on other threads.
struct TaskScene {
  testing::TempDir dir;
  std::shared_ptr<CloudSaveStore> store;
  std::shared_ptr<sessions::Sessions> sessions = std::make_shared<sessions::Sessions>();
  std::shared_ptr<PagePermit> permit = std::make_shared<PagePermit>();
  // Read through the writer's callback at the time of asking, so clearing it after the acceptance
  // still affects the next change.
  bool current = true;

  TaskScene() {
    auto opened = open_cloud_save_store(dir.path());
    EXPECT_TRUE(opened);
    if (opened) store = *opened;
    // Account 7 is also the account in caller() and writer(); the three must agree or no write of
    // the scene would pass.
    EXPECT_TRUE(sessions->set_session(sessions::Session{7, "token-7"}, sessions::SessionStamp{"login-7", 1}));
  }
  BlockCaller caller(PermissionGroup group = PermissionGroup::save_cloud) const {
    Binding binding;
    binding.scope.account = 7;
    binding.scope.game = "gta6";
    binding.scope.install = "inst1";
    return BlockCaller{binding, AdmissionCheck(permit), group};
  }
  // The rows as the page reads them.
  Result<std::vector<payload::CloudSaveTaskSnapshot>, TaskError> listed() {
    return store->rows_for_caller(caller(PermissionGroup::save_cloud_read));
  }
  // The callback captures this scene, so a writer must not outlive it. The fixed 7 ties the writer
  // to the account the scene began with, even after a test has signed in another one.
  CloudTaskWriter writer() {
    return CloudTaskWriter{cloud_sign_in_of(sessions), 7, [this] { return current; }};
  }
  std::size_t rows() {
    auto rows = listed();
    return rows ? rows->size() : 0;
  }
};

json::Value task_fingerprint() { return json::Value(json::Object{{"action", json::Value("upload")}}); }

payload::CloudSaveTaskState task_state(std::string status) {
  return payload::CloudSaveTaskState{std::move(status), 0, std::nullopt, std::nullopt, std::nullopt};
}

// A started and accepted row of the scene.
Result<payload::CloudSaveTaskSnapshot, TaskError> accepted_row(TaskScene& scene, std::string_view request_id) {
  auto started = start_cloud_task(*scene.store, scene.writer(), scene.caller(), request_id, task_fingerprint());
  if (!started) return fail(started.error());
  // Only alternative 0 can be accepted. Any other outcome becomes busy, which keeps std::get from
  // throwing and differs from the unavailable that a refused start must give.
  if (started->index() != 0) return fail(TaskError::busy);
  return accept_cloud_task(*scene.store, scene.writer(), std::move(std::get<0>(*started)), scene.caller(),
                           TransferPlan{std::nullopt, std::nullopt, std::string(32, 'a'), "", ""},
                           task_state("queued"));
}

TEST(CloudTasks, RowsAreWrittenOnlyForACurrentRequestOfTheSignIn) {
  struct Row {
    const char* case_name;
    // An empty function means nothing changes at that point; the loop tests for it because calling
    // an empty std::function throws.
    std::function<void(TaskScene&)> before_start;
    std::function<void(TaskScene&)> before_update;
    bool started;
    // Empty when the change must succeed. It is not looked at when the start is refused, since the
    // loop moves on before the change.
    std::optional<CloudTaskStop> update_stop;
  };
  // The same cause is reported differently by stage. With account 8 signed in before the start,
  // the start answers unavailable and no row exists; with the same switch after the acceptance,
  // the change answers cancelled and the row stays queued.
  const Row rows[] = {
      {"current throughout", {}, {}, true, std::nullopt},
      {"no longer current at the start", [](TaskScene& s) { s.current = false; }, {}, false, std::nullopt},
      {"signed out at the start",
       [](TaskScene& s) { (void)s.sessions->set_session(std::nullopt, sessions::SessionStamp{"login-7", 2}); }, {},
       false, std::nullopt},
      {"another account at the start",
       [](TaskScene& s) {
         (void)s.sessions->set_session(sessions::Session{8, "token-8"}, sessions::SessionStamp{"login-8", 1});
       },
       {}, false, std::nullopt},
      {"no longer current at a change", {}, [](TaskScene& s) { s.current = false; }, true, CloudTaskStop::cancelled},
      {"another account at a change", {},
       [](TaskScene& s) {
         (void)s.sessions->set_session(sessions::Session{8, "token-8"}, sessions::SessionStamp{"login-8", 1});
       },
       true, CloudTaskStop::cancelled},
  };
  for (const auto& row : rows) {
    TaskScene scene;
    if (row.before_start) row.before_start(scene);
    auto accepted = accepted_row(scene, "req-1");
    EXPECT_EQ(static_cast<bool>(accepted), row.started) << row.case_name;
    if (!accepted) {
      EXPECT_EQ(accepted.error(), TaskError::unavailable) << row.case_name;
      EXPECT_EQ(scene.rows(), 0u) << row.case_name << ": nothing registered";
      continue;
    }
    if (row.before_update) row.before_update(scene);
    // The id and revision come straight from the acceptance, so a refusal here can only stem from
    // what before_update changed.
    auto updated = update_cloud_task(*scene.store, scene.writer(), expected_of(*accepted), task_state("transferring"),
                                     true);
    auto listed = scene.listed();
    ASSERT_TRUE(listed && listed->size() == 1u) << row.case_name;
    if (row.update_stop) {
      ASSERT_FALSE(updated) << row.case_name;
      EXPECT_EQ(updated.error(), *row.update_stop) << row.case_name;
      EXPECT_EQ((*listed)[0].state.status, "queued") << row.case_name << ": the row kept";
    } else {
      ASSERT_TRUE(updated) << row.case_name;
      EXPECT_EQ((*listed)[0].state.status, "transferring") << row.case_name;
    }
  }
}

TEST(CloudTasks, AChangeOfARowThatIsGoneIsACancellation) {
  TaskScene scene;
  auto accepted = accepted_row(scene, "req-1");
  ASSERT_TRUE(accepted);
  // The revision is valid and only the operation id matches no row, so the missing row alone
  // decides the answer.
  Expected gone{std::string(32, 'f'), accepted->revision};
  auto updated = update_cloud_task(*scene.store, scene.writer(), gone, task_state("transferring"), true);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), CloudTaskStop::cancelled);
  // A stale revision is the store's own refusal: a storage failure.
  auto stale = update_cloud_task(*scene.store, scene.writer(), Expected{accepted->operation_id, accepted->revision + 5},
                                 task_state("transferring"), true);
  ASSERT_FALSE(stale);
  // This time the row exists and only its revision, five ahead, is wrong. The two errors must stay
  // distinct: a lost row cancels the job, a conflicting one does not.
  EXPECT_EQ(stale.error(), CloudTaskStop::storage);
}

TEST(CloudTasks, EveryWriteWaitsForTheOperationLock) {
  TaskScene scene;
  auto accepted = accepted_row(scene, "req-1");
  ASSERT_TRUE(accepted);
  std::future_status start_waited{};
  std::future_status change_waited{};
  std::string status_while_held;
  // Both futures are declared outside the locked block because the destructor of a std::async
  // future waits for its task. Inside the block they would be destroyed before the lock is
  // released, and the test would hang.
  std::future<bool> start;
  std::future<bool> change;
  {
    // Nothing below returns early while the lock is held.
    std::lock_guard held(cloud_operation_lock());
    // The async policy forces a thread of its own; a deferred task would make wait_for report
    // deferred instead of timeout.
    start = std::async(std::launch::async, [&] {
      return start_cloud_task(*scene.store, scene.writer(), scene.caller(), "req-2", task_fingerprint()).has_value();
    });
    change = std::async(std::launch::async, [&] {
      return update_cloud_task(*scene.store, scene.writer(), expected_of(*accepted), task_state("transferring"), true)
          .has_value();
    });
    start_waited = start.wait_for(300ms);
    change_waited = change.wait_for(50ms);
    auto listed = scene.listed();
    // The text stays empty unless exactly one row is listed, so the later comparison with queued
    // also shows that the waiting start added no visible row.
    if (listed && listed->size() == 1u) status_while_held = (*listed)[0].state.status;
  }
  EXPECT_EQ(start_waited, std::future_status::timeout) << "a start while another operation runs";
  EXPECT_EQ(change_waited, std::future_status::timeout) << "a change while another operation runs";
  EXPECT_EQ(status_while_held, "queued");
  EXPECT_TRUE(start.get());
  EXPECT_TRUE(change.get());
  auto listed = scene.listed();
  // The second request was started but never accepted, so the one row expected here is the
  // accepted first request.
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ((*listed)[0].state.status, "transferring");
}

}  // namespace
}  // namespace ridod::blocks::cloud_host
