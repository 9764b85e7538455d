// The blocking form of the in-flight wait, as the local-save thread uses it:
// a plain thread sleeps until the first request of the same page is
// accepted, released or replaced, and gets the same answers as an awaiting
// call. On an io thread of the runtime it refuses instead of blocking.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <vector>

#include "blocks/foundation/in_flight_wait.hpp"
#include "blocks/foundation/task_support.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks {
namespace {

using ridod::testing::TempDir;
using ridod::testing::write_bytes;
using test::Page;
using Answer = Result<payload::SaveTaskSnapshot, TaskError>;

// Sets a first request going in a SaveStore, lets a second one join it, and blocks a plain thread
// on the joined request until the first one is settled. WaitBench holds the store, the page and
// the first registration, and its join and accept_first run on the test's own thread. A case then
// accepts, drops or replaces the registration and reads the thread's answer from a future. The
// request key and fingerprint must stay the same throughout, as they are what makes the later
// request a join.
json::Value fingerprint() { return json::Value(std::string("manual")); }
Work manual_work() { return Work{"slot-1", {}}; }
payload::SaveTaskState running() { return payload::SaveTaskState{"running", std::nullopt, std::nullopt}; }

// A save store in a fresh folder with a first request "k1" registered.
struct WaitBench {
  TempDir dir;
  std::shared_ptr<SaveStore> store;
  Page page;
  // Built from page, so it has to be declared after it.
  BlockCaller caller = page.caller(PermissionGroup::save);
  async::Runtime runtime{async::Runtime::Options{2, 2}};
  // Optional, so that a case can drop the registration with reset or hand it over through
  // accept_first.
  std::optional<SaveStore::Registration> first;

  WaitBench() {
    auto opened = open_save_store(dir.path());
    // Expectations instead of assertions, because a fatal GoogleTest assertion returns from the
    // function and cannot be used in a constructor.
    EXPECT_TRUE(opened);
    store = *opened;
    auto started = store->start_or_join(caller, "k1", "", fingerprint());
    EXPECT_TRUE(started);
    // Index 0 is a new registration. A request that joins one already in flight comes back as
    // index 2.
    EXPECT_EQ(started->index(), 0u);
    first.emplace(std::move(std::get<0>(*started)));
  }

  JoinedInFlight<payload::SaveTaskState> join(const BlockCaller& who) {
    auto joined = store->start_or_join(who, "k1", "", fingerprint());
    EXPECT_TRUE(joined);
    EXPECT_EQ(joined->index(), 2u);
    return std::move(std::get<2>(*joined));
  }

  // Moves the registration out and leaves the optional filled with a moved-from value, so call it
  // once per bench at most.
  Result<payload::SaveTaskSnapshot, TaskError> accept_first() {
    return store->accept(std::move(*first), caller, manual_work(), running());
  }

  // Starts the blocking wait on a plain thread of its own.
  std::future<Answer> wait_on_thread(BlockCaller who, JoinedInFlight<payload::SaveTaskState> joined) {
    // The async policy guarantees a real thread; a deferred call would run inside get. The lambda
    // uses the bench's runtime, so the bench must outlive the thread. It is mutable because the
    // captured caller and join are moved on.
    return std::async(std::launch::async, [this, who = std::move(who), joined = std::move(joined)]() mutable {
      return wait_in_flight_outcome_blocking(runtime, std::move(who), std::move(joined));
    });
  }
};

// The thread is still blocked a while after it started.
void expect_still_waiting(std::future<Answer>& answer) {
  // A thread that has not begun to run also counts as waiting, so a slow machine cannot make this
  // fail.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
}

struct SettleCase {
  const char* name;
  std::function<void(WaitBench&)> settle;
  std::optional<TaskError> code;  // none: the accepted snapshot
};

TEST(BlockingInFlightWait, PlainThreadGetsWhateverBecameOfTheFirstRequest) {
  const std::vector<SettleCase> cases = {
      {"accepted", [](WaitBench& f) { ASSERT_TRUE(f.accept_first()); }, std::nullopt},
      {"released", [](WaitBench& f) { f.first.reset(); }, TaskError::unavailable},
      {"replaced by a reloaded page",
       [](WaitBench& f) {
         // The same page in generation 2 sends the same key and gets a new registration instead of
         // a join, which ends the wait on the old one.
         auto again = f.store->start_or_join(f.page.caller(PermissionGroup::save, test::scope_of("gta6"), 2), "k1",
                                             "", fingerprint());
         ASSERT_TRUE(again);
         EXPECT_EQ(again->index(), 0u);
       },
       TaskError::unavailable},
      {"accept could not write the journal",
       [](WaitBench& f) {
         // A folder in the journal's place makes the write fail.
         write_bytes(f.dir / "local-saves/save-tasks.json/blocker", "x");
         auto accepted = f.accept_first();
         ASSERT_FALSE(accepted);
         EXPECT_EQ(accepted.error(), TaskError::failed);
       },
       TaskError::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitBench b;
    // Declared after the bench and so destroyed before it. The destructor of a future from
    // std::async waits for its thread, which keeps the bench alive long enough.
    auto answer = b.wait_on_thread(b.caller, b.join(b.caller));
    expect_still_waiting(answer);
    c.settle(b);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto got = answer.get();
    if (c.code) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.code);
      // None of the failed endings may leave a row behind.
      EXPECT_TRUE(b.store->list_rows()->empty());
    } else {
      ASSERT_TRUE(got);
      const auto rows = b.store->list_rows();
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ(got->operation_id, rows->front().snapshot.operation_id);
      EXPECT_EQ(got->revision, rows->front().snapshot.revision);
      EXPECT_EQ(got->state, running());
    }
  }
}

TEST(BlockingInFlightWait, EveryWaitingThreadGetsItsOwnCopy) {
  WaitBench b;
  std::vector<std::future<Answer>> answers;
  // The joins are made here on the test thread, so all three exist before the accept, even if a
  // thread is late to block.
  for (int i = 0; i < 3; ++i) answers.push_back(b.wait_on_thread(b.caller, b.join(b.caller)));
  auto accepted = b.accept_first();
  ASSERT_TRUE(accepted);
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto got = answer.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *accepted);
  }
}

TEST(BlockingInFlightWait, PageThatLosesItsPermitMeanwhileGetsUnavailable) {
  WaitBench b;
  Page waiting_page;
  // The waiter belongs to a page of its own. Revoking that page's permit leaves the first
  // request's page able to accept.
  auto waiter = waiting_page.caller(PermissionGroup::save);
  auto answer = b.wait_on_thread(waiter, b.join(b.caller));
  expect_still_waiting(answer);
  waiting_page.permit->revoke_permit();
  ASSERT_TRUE(b.accept_first());
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto got = answer.get();
  ASSERT_FALSE(got);
  // The first request was accepted, so the refusal can only come from the waiter's permit, looked
  // at again after the wait.
  EXPECT_EQ(got.error(), TaskError::unavailable);
}

TEST(BlockingInFlightWait, WrongCallersAreAnsweredAtOnceWithoutWaiting) {
  WaitBench b;
  const auto& page = b.page;
  const auto& caller = b.caller;
  struct Case {
    const char* name;
    BlockCaller who;
    TaskError code;
  };
  auto other_release = caller;
  other_release.binding.release_id = "rel-2";
  const std::vector<Case> cases = {
      {"another generation", page.caller(PermissionGroup::save, test::scope_of("gta6"), 2), TaskError::unavailable},
      {"another release", other_release, TaskError::unavailable},
      {"the read group", page.caller(PermissionGroup::save_read), TaskError::not_permitted},
  };
  // The join is made with the right caller and the wrong one is given to the wait alone, so the
  // refusal is the wait's own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing settles the first request: the answer comes without a change.
    auto answer = b.wait_on_thread(c.who, b.join(caller));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto got = answer.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.code);
  }
  // The first request is still open and can be accepted.
  ASSERT_TRUE(b.accept_first());
  EXPECT_EQ(b.store->list_rows()->size(), 1u);
}

TEST(BlockingInFlightWait, OnAnIoThreadOfTheRuntimeItRefusesInsteadOfBlocking) {
  WaitBench b;
  auto joined = b.join(b.caller);
  // The coroutine reads its captures from this lambda object, so body must live until
  // join_blocking has returned.
  auto body = [&b, joined = std::move(joined)]() mutable -> asio::awaitable<Answer> {
    co_return wait_in_flight_outcome_blocking(b.runtime, b.caller, std::move(joined));
  };
  auto handle = async::spawn(b.runtime, body());
  auto answered = handle.join_blocking();
  // The outer result tells that the spawned task ended, the inner one is the answer of the wait.
  ASSERT_TRUE(answered);
  ASSERT_FALSE(*answered);
  EXPECT_EQ(answered->error(), TaskError::unavailable);
  // The refusal left the first request alone.
  auto accepted = b.accept_first();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(b.store->list_rows()->size(), 1u);
}

}  // namespace
}  // namespace ridod::blocks
