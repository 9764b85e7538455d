// A runtime shut down while a thread runs a task to its end (block_on) and
// that task borrows the thread's locals: the thread must not get back to its
// caller, and free those locals, while anything of the task still runs or
// still exists. Each case lends a string on the heap (so that the sanitizer
// sees a read of it after it is freed) and, in the task, reads it only once
// the caller has returned or half a second has passed; the half second is
// the bound within which a caller that is let go too early shows itself.
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace ridod::async {
namespace {

using namespace std::chrono_literals;

// Where the task is when the runtime shuts down.
enum class TaskPlace {
  // Taking a step on an io thread.
  in_a_step,
  // Waiting for blocking work it handed to the pool, which is running.
  in_blocking_work,
  // Suspended, with a guard in its frame that reads the loan when it goes.
  suspended_with_a_guard,
};

enum class Caller { pool_thread, own_thread };

struct Loan {
  std::unique_ptr<std::string> text = std::make_unique<std::string>(64, 'x');
  std::atomic<bool> caller_returned{false};
  std::atomic<bool> read_after_return{false};
  std::promise<void> task_began;

  // Reads the lent string once the caller has returned or the bound has
  // passed, and notes which of the two came first.
  static void read_when_due(const std::string& lent, Loan& loan) {
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (!loan.caller_returned.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    const bool returned = loan.caller_returned.load();
    volatile char seen = lent[40];
    (void)seen;
    if (returned) loan.read_after_return = true;
  }
};

struct ReadsOnDestruction {
  const std::string& lent;
  Loan& loan;
  ~ReadsOnDestruction() { Loan::read_when_due(lent, loan); }
};

asio::awaitable<void> borrow(Runtime& runtime, TaskPlace place, const std::string& lent, Loan& loan) {
  switch (place) {
    case TaskPlace::in_a_step:
      loan.task_began.set_value();
      Loan::read_when_due(lent, loan);
      co_return;
    case TaskPlace::in_blocking_work:
      co_await run_blocking(runtime, [&lent, &loan] {
        loan.task_began.set_value();
        Loan::read_when_due(lent, loan);
      });
      co_return;
    case TaskPlace::suspended_with_a_guard: {
      ReadsOnDestruction guard{lent, loan};
      loan.task_began.set_value();
      co_await sleep_for(1h);
      co_return;
    }
  }
}

struct Case {
  const char* name;
  TaskPlace place;
  Caller caller;
};

class RuntimeShutdownOrder : public ::testing::TestWithParam<Case> {};

TEST_P(RuntimeShutdownOrder, NoTaskOutlivesTheLocalsItBorrowsFromItsJoiner) {
  const Case& c = GetParam();
  auto runtime = std::make_unique<Runtime>(Runtime::Options{.io_threads = 1, .blocking_threads = 2});
  Loan loan;
  std::promise<void> joined;
  auto caller = [&runtime, &loan, &joined, place = c.place] {
    (void)block_on(*runtime, borrow(*runtime, place, *loan.text, loan));
    // What the caller lent goes as soon as its call returns.
    loan.text.reset();
    loan.caller_returned = true;
    joined.set_value();
  };
  std::thread own;
  if (c.caller == Caller::pool_thread) {
    asio::post(runtime->blocking_executor(), caller);
  } else {
    own = std::thread(caller);
  }
  loan.task_began.get_future().wait();
  runtime->shutdown();
  // The caller was answered (with its task's value, or abandoned) by the
  // time the shut-down returned.
  ASSERT_EQ(joined.get_future().wait_for(10s), std::future_status::ready);
  if (own.joinable()) own.join();
  runtime.reset();
  EXPECT_FALSE(loan.read_after_return.load()) << "the caller was let go while its task still ran";
}

INSTANTIATE_TEST_SUITE_P(
    EachPlaceAndCaller, RuntimeShutdownOrder,
    ::testing::Values(Case{"StepOnAnIoThreadJoinedFromThePool", TaskPlace::in_a_step, Caller::pool_thread},
                      Case{"StepOnAnIoThreadJoinedFromItsOwnThread", TaskPlace::in_a_step, Caller::own_thread},
                      Case{"BlockingWorkJoinedFromThePool", TaskPlace::in_blocking_work, Caller::pool_thread},
                      Case{"BlockingWorkJoinedFromItsOwnThread", TaskPlace::in_blocking_work, Caller::own_thread},
                      Case{"GuardOfASuspendedTaskJoinedFromThePool", TaskPlace::suspended_with_a_guard,
                           Caller::pool_thread},
                      Case{"GuardOfASuspendedTaskJoinedFromItsOwnThread", TaskPlace::suspended_with_a_guard,
                           Caller::own_thread}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A piece of blocking work that waits, undeclared, for a lock the thread
// running a task to its end holds: the shut-down cannot wait for it to end
// first, so once the grace has passed it lets the waiting thread go as it
// always did, and both end.
TEST(RuntimeShutdownGrace, BlockingWorkWaitingForAWaitingThreadsLockStillLetsTheShutDownEnd) {
  auto runtime = std::make_unique<Runtime>(
      Runtime::Options{.io_threads = 1, .blocking_threads = 2, .blocking_work_grace = 200ms});
  std::mutex held;
  std::promise<void> locked;
  std::promise<void> both_ended;
  std::atomic<int> ended{0};
  const auto end_one = [&] {
    if (++ended == 2) both_ended.set_value();
  };
  asio::post(runtime->blocking_executor(), [&] {
    std::lock_guard lock(held);
    locked.set_value();
    (void)block_on(*runtime, []() -> asio::awaitable<bool> { co_return co_await sleep_for(1h); }());
    end_one();
  });
  locked.get_future().wait();
  std::promise<void> begun;
  asio::post(runtime->blocking_executor(), [&] {
    begun.set_value();
    std::lock_guard lock(held);
    end_one();
  });
  begun.get_future().wait();
  runtime->shutdown();
  EXPECT_EQ(both_ended.get_future().wait_for(10s), std::future_status::ready);
  runtime.reset();
}

}  // namespace
}  // namespace ridod::async
