// The managed task watch on a real runtime: the page's rows as they
// change, unwatching, and a page whose admission lapsed.
#include "blocks/managed/frame/managed_watch.hpp"

#include <gtest/gtest.h>

#include "page_binding.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "../managed/managed_fixture.hpp"
#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "core/payload/task_error.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::managed {
namespace {

using namespace std::chrono_literals;
using testing::FixtureInstall;

struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json::Value> rows;
  bool deliver = true;

  bool push(const json::Value& row) {
    std::lock_guard guard(mutex);
    if (!deliver) return false;
    rows.push_back(row);
    changed.notify_all();
    return true;
  }
  // Waits until a row with this status came; fails with what came.
  bool wait_for_status(const std::string& status) {
    std::unique_lock guard(mutex);
    const bool seen = changed.wait_for(guard, 20s, [&] {
      return std::any_of(rows.begin(), rows.end(), [&](const json::Value& row) {
        const auto* state = row.as_object().find("status");
        return state != nullptr && state->is_string() && state->as_string() == status;
      });
    });
    if (!seen) {
      std::string texts;
      for (const auto& row : rows) texts += json::to_text(row) + "\n";
      ADD_FAILURE() << "no row with status " << status << "; received:\n" << texts;
    }
    return seen;
  }
};

struct WatchFixture {
  FixtureInstall game;
  ManagedPlannedItem item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}});
  std::shared_ptr<blocks::PagePermit> permit = std::make_shared<blocks::PagePermit>();
  std::shared_ptr<std::atomic<bool>> admitted = std::make_shared<std::atomic<bool>>(true);
  // Set: the installation's game folder is not found, with this kind.
  std::shared_ptr<std::optional<TaskError>> root_refused = std::make_shared<std::optional<TaskError>>();
  async::Runtime runtime{async::Runtime::Options{1, 2}};
  std::shared_ptr<ManagedService> service;

  WatchFixture() {
    ManagedServiceHooks hooks;
    const auto root = game.root();
    hooks.find_install_root = [root, refused = root_refused](const Scope&) -> Result<std::filesystem::path, TaskError> {
      if (*refused) return fail(**refused);
      return root;
    };
    hooks.plan = [item = item](const ManagedInstallContext&, const transfer::Request&, const PlanCaller&) -> Result<PlannedOperation, TaskError> {
      return PlannedOperation{{item}, FixtureInstall::select({item}), {}};
    };
    hooks.game_idle = [](const ManagedInstallContext&) { return true; };
    auto opened = open_managed_service(game.home() / "data", hooks);
    EXPECT_TRUE(opened);
    if (opened) service = *opened;
  }

  ManagedAdmit admit() const {
    return [this](PermissionGroup group) -> Result<ManagedAdmission, TaskError> {
      const auto binding = testing::pbz_page_binding();
      return ManagedAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                              [flag = admitted] { return flag->load(); }};
    };
  }

  static json::Value call(std::string_view name, json::Object args) {
    json::Object request;
    request.insert_or_assign("name", json::Value(std::string(name)));
    request.insert_or_assign("args", json::Value(std::move(args)));
    return json::Value(std::move(request));
  }

  std::string confirm(const std::string& request_id) {
    json::Object preview;
    preview.insert_or_assign("installId", json::Value("install-1"));
    preview.insert_or_assign("intent", json::Value("install"));
    preview.insert_or_assign("itemIds", json::Value(json::Array{json::Value("alpha")}));
    auto previewed = dispatch_managed_block_call(*service, admit(), call("managed.preview", std::move(preview)));
    EXPECT_TRUE(previewed);
    if (!previewed) return {};
    json::Object apply;
    apply.insert_or_assign("planId", *previewed->as_object().find("planId"));
    apply.insert_or_assign("requestId", json::Value(request_id));
    auto applied = dispatch_managed_block_call(*service, admit(), call("managed.apply", std::move(apply)));
    EXPECT_TRUE(applied);
    return applied ? applied->as_object().find("operationId")->as_string() : std::string();
  }

  bool watch_gone(const std::string& id) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard guard(service->watch_mutex);
        if (!service->watches.contains(id)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST(ManagedWatch, ThePageHearsItsTaskRowsUntilItUnwatches) {
  WatchFixture f;
  ASSERT_TRUE(f.service);
  auto received = std::make_shared<Received>();
  auto read = f.admit()(PermissionGroup::managed_read);
  ASSERT_TRUE(read);
  auto id = start_managed_watch(f.runtime, f.service, *read, [received](const json::Value& row) { return received->push(row); });
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  const auto operation = f.confirm("request-1");
  ASSERT_TRUE(received->wait_for_status("queued"));
  EXPECT_FALSE(drive_managed_tasks(*f.service));
  ASSERT_TRUE(received->wait_for_status("succeeded"));
  {
    std::lock_guard guard(received->mutex);
    for (const auto& row : received->rows) EXPECT_EQ(row.as_object().find("operationId")->as_string(), operation);
  }
  // Unwatched: gone, and a second unwatch is no error.
  EXPECT_TRUE(unwatch_managed_subscription(*f.service, *id).value());
  EXPECT_FALSE(unwatch_managed_subscription(*f.service, *id).value());
  EXPECT_FALSE(unwatch_managed_subscription(*f.service, "never-issued").value());

  // A watch opened later first hears the rows that exist.
  auto late = std::make_shared<Received>();
  auto again = start_managed_watch(f.runtime, f.service, *read, [late](const json::Value& row) { return late->push(row); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(late->wait_for_status("succeeded"));
  EXPECT_TRUE(unwatch_managed_subscription(*f.service, *again).value());
}

TEST(ManagedWatch, AFirstRowThePageMissedDoesNotEndTheWatch) {
  WatchFixture f;
  ASSERT_TRUE(f.service);
  const auto operation = f.confirm("request-1");
  ASSERT_FALSE(operation.empty());
  // The page's channel takes nothing while the first rows are sent.
  auto received = std::make_shared<Received>();
  received->deliver = false;
  std::atomic<int> refused{0};
  auto read = f.admit()(PermissionGroup::managed_read);
  ASSERT_TRUE(read);
  auto id = start_managed_watch(f.runtime, f.service, *read, [received, &refused](const json::Value& row) {
    const bool taken = received->push(row);
    if (!taken) refused += 1;
    return taken;
  });
  ASSERT_TRUE(id);
  for (int i = 0; i < 400 && refused.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(refused.load(), 0);
  {
    std::lock_guard guard(received->mutex);
    received->deliver = true;
  }
  // The write's rows still reach the page.
  EXPECT_FALSE(drive_managed_tasks(*f.service));
  EXPECT_TRUE(received->wait_for_status("succeeded"));
  EXPECT_TRUE(unwatch_managed_subscription(*f.service, *id).value());
}

TEST(ManagedWatch, OnlyAReadingPageMayWatchAndALapsedOneStops) {
  WatchFixture f;
  ASSERT_TRUE(f.service);
  auto writer = f.admit()(PermissionGroup::managed);
  ASSERT_TRUE(writer);
  auto refused = start_managed_watch(f.runtime, f.service, *writer, [](const json::Value&) { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TaskError::not_permitted);

  auto read = f.admit()(PermissionGroup::managed_read);
  ASSERT_TRUE(read);
  auto id = start_managed_watch(f.runtime, f.service, *read, [](const json::Value&) { return true; });
  ASSERT_TRUE(id);
  *f.admitted = false;  // the page was remounted
  EXPECT_TRUE(f.watch_gone(*id));
  auto lapsed = start_managed_watch(f.runtime, f.service, *read, [](const json::Value&) { return true; });
  ASSERT_FALSE(lapsed);
  EXPECT_EQ(lapsed.error(), TaskError::unavailable);
}

// A watch ends on its own, and leaves the table, when the task store goes
// away (its broadcast closes) or when the page's channel is closed (a row
// it no longer takes); a page still admitted would otherwise be watched
// for as long as the program runs.
TEST(ManagedWatch, AWatchEndsWhenTheStoreGoesAwayOrThePagesChannelCloses) {
  enum class Ending { store_gone, channel_closed };
  for (const auto ending : {Ending::store_gone, Ending::channel_closed}) {
    SCOPED_TRACE(ending == Ending::store_gone ? "store gone" : "channel closed");
    WatchFixture f;
    ASSERT_TRUE(f.service);
    auto received = std::make_shared<Received>();
    auto read = f.admit()(PermissionGroup::managed_read);
    ASSERT_TRUE(read);
    auto id = start_managed_watch(f.runtime, f.service, *read, [received](const json::Value& row) { return received->push(row); });
    ASSERT_TRUE(id);
    if (ending == Ending::store_gone) {
      f.service->store.reset();
    } else {
      // The watch first hears a row: a first row it cannot deliver keeps
      // it watching, and on a busy machine its first rows may come after
      // the channel closed.
      ASSERT_FALSE(f.confirm("request-1").empty());
      ASSERT_TRUE(received->wait_for_status("queued"));
      {
        std::lock_guard guard(received->mutex);
        received->deliver = false;
      }
      // The next row of the page's scope finds the channel closed.
      EXPECT_FALSE(drive_managed_tasks(*f.service));
    }
    EXPECT_TRUE(f.watch_gone(*id));
    // The page is still admitted: nothing but the ending stopped the watch.
    EXPECT_TRUE(read->recheck());
  }
}

// The watch command answers the subscription's id and refuses with the
// managed block's error of the watch's refusal, as every managed command
// writes it: recorded for the front end's tests (tests/wire), from the
// watch itself.
TEST(ManagedWatch, TheSubscriptionAndItsRefusalsAreRecorded) {
  WatchFixture f;
  ASSERT_TRUE(f.service);
  auto read = f.admit()(PermissionGroup::managed_read);
  auto writer = f.admit()(PermissionGroup::managed);
  ASSERT_TRUE(read && writer);
  const auto ignore = [](const json::Value&) { return true; };
  auto id = start_managed_watch(f.runtime, f.service, *read, ignore);
  ASSERT_TRUE(id);
  auto not_permitted = start_managed_watch(f.runtime, f.service, *writer, ignore);
  ASSERT_FALSE(not_permitted);
  *f.admitted = false;
  ASSERT_TRUE(f.watch_gone(*id));
  auto lapsed = start_managed_watch(f.runtime, f.service, *read, ignore);
  ASSERT_FALSE(lapsed);
  const auto refusal = [](TaskError code) {
    return payload::write_managed_block_error(payload::managed_block_error(code));
  };
  EXPECT_TRUE(ridod::testing::wire::RecordedForms::command("block_preview_managed_watch")
                  // The id is random: one letter of its length stands for it.
                  .answer("subscribed", json::Value(std::string(id->size(), 'c')))
                  .error("notPermitted", refusal(not_permitted.error()))
                  .error("unavailable", refusal(lapsed.error()))
                  .error("invalidParams", refusal(TaskError::invalid_params))
                  .matches_checked_in());
}

// A page watches only an installation its requests could work on: one
// whose game folder is not found is refused with the kind the lookup gave,
// and no watch is left behind.
TEST(ManagedWatch, AnInstallationWithoutAManagedScopeIsRefusedWithTheScopesKind) {
  for (const auto kind : {TaskError::not_installed, TaskError::unavailable}) {
    SCOPED_TRACE(std::string(payload::task_error_word(kind)));
    WatchFixture f;
    ASSERT_TRUE(f.service);
    *f.root_refused = kind;
    auto read = f.admit()(PermissionGroup::managed_read);
    ASSERT_TRUE(read);
    auto refused = start_managed_watch(f.runtime, f.service, *read, [](const json::Value&) { return true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kind);
    std::lock_guard guard(f.service->watch_mutex);
    EXPECT_TRUE(f.service->watches.empty());
  }
}

}  // namespace
}  // namespace ridod::managed
