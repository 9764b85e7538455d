/*
 * Exercises a table that gives each pair of scope and name its own reader-writer lock, through
 * immediate attempts and through waits with a deadline. A conflict on a pair is answered with
 * LockError::busy, a poisoned table mutex with LockError::failed. A lock lives only as long as a
 * pointer or guard refers to it, so the tests keep their holders in named variables while they
 * probe the pair. The deadline cases run once awaited on the runtime and once blocking the calling
 * thread.
 */
#include "core/async/named_locks.hpp"

#include <stdexcept>
#include <thread>

#include "core/async/test_runtime.hpp"

namespace ridod::async {

// Lets the tests make the table's mutex poisoned, as a holder that failed
// during a lookup would.
struct NamedLockTableTestAccess {
  // Throwing while the guard is alive is what poisons the mutex. The exception ends here, so the
  // caller goes on with a table whose mutex is free but poisoned.
  static void poison(NamedLockTable& table) {
    try {
      auto guard = table.entries_.lock_ignoring_poison();
      throw std::runtime_error("lookup failed");
    } catch (const std::runtime_error&) {
    }
  }
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NamedLocksTest : public testing::RuntimeTest {
protected:
  // Built anew for each test, so a poisoned table or a pair still held does not carry over to the
  // next one.
  NamedLockTable table_;
};

TEST_F(NamedLocksTest, ExclusiveHolderKeepsReadersAndWritersOfTheSamePairOut) {
  auto cleanup = try_lock_named_exclusive(table_, "gta6", "install-1");
  ASSERT_TRUE(cleanup);
  auto log_export = try_lock_named_shared(table_, "gta6", "install-1");
  ASSERT_FALSE(log_export);
  EXPECT_EQ(log_export.error(), LockError::busy);
  auto second_cleanup = try_lock_named_exclusive(table_, "gta6", "install-1");
  ASSERT_FALSE(second_cleanup);
  EXPECT_EQ(second_cleanup.error(), LockError::busy);
  // Another installation, and another name with the same scope, are free.
  EXPECT_TRUE(try_lock_named_exclusive(table_, "gta6", "install-2"));
  EXPECT_TRUE(try_lock_named_exclusive(table_, "other", "install-1"));
}

TEST_F(NamedLocksTest, SharedHoldersHoldTogetherAndKeepWritersOut) {
  auto first = try_lock_named_shared(table_, "gta6", "I");
  auto second = try_lock_named_shared(table_, "gta6", "I");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(try_lock_named_exclusive(table_, "gta6", "I").error(), LockError::busy);
  { auto released = std::move(*first); }
  // One reader is gone, released at the end of the block above, but the other still keeps the
  // writer out.
  EXPECT_EQ(try_lock_named_exclusive(table_, "gta6", "I").error(), LockError::busy);
  { auto released = std::move(*second); }
  EXPECT_TRUE(try_lock_named_exclusive(table_, "gta6", "I"));
}

TEST_F(NamedLocksTest, PairIsAskedForAgainAfterEveryHolderIsGone) {
  auto lock = named_operation_lock(table_, "gta6", "I");
  ASSERT_TRUE(lock);
  // Watches the lock without keeping it alive.
  std::weak_ptr<AsyncRwLock> first = *lock;
  auto same = named_operation_lock(table_, "gta6", "I");
  EXPECT_EQ(same->get(), lock->get());
  {
    // A guard alone keeps the lock alive.
    auto guard = (*lock)->try_lock_exclusive();
    // Overwriting both results drops their shared pointers, which leaves the guard as the only
    // owner.
    lock = fail(LockError::failed);
    same = fail(LockError::failed);
    EXPECT_FALSE(first.expired());
    EXPECT_EQ(try_lock_named_shared(table_, "gta6", "I").error(), LockError::busy);
  }
  // Expires only if the table itself keeps no owning pointer.
  EXPECT_TRUE(first.expired());
  auto fresh = named_operation_lock(table_, "gta6", "I");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE((*fresh)->is_held());
}

TEST_F(NamedLocksTest, PoisonedTableAnswersFailed) {
  auto held = try_lock_named_shared(table_, "gta6", "I");
  ASSERT_TRUE(held);
  NamedLockTableTestAccess::poison(table_);
  EXPECT_EQ(named_operation_lock(table_, "gta6", "I").error(), LockError::failed);
  EXPECT_EQ(try_lock_named_exclusive(table_, "gta6", "J").error(), LockError::failed);
  // Readers may share a pair, so with a usable table this would succeed beside the one held above.
  EXPECT_EQ(try_lock_named_shared(table_, "gta6", "I").error(), LockError::failed);
  // Nobody holds J, so the error comes from the table and not from a deadline that passed, which
  // would be busy.
  EXPECT_EQ(lock_named_with_deadline_blocking(table_, "gta6", "J", 10ms).error(), LockError::failed);
  auto awaited = run(lock_named_with_deadline(table_, "gta6", "J", 10ms));
  EXPECT_EQ(awaited.error(), LockError::failed);
}

// The deadline wait in its two forms: awaited on the runtime, and blocking.
enum class Form { awaited, blocking };

class DeadlineLockTest : public NamedLocksTest, public ::testing::WithParamInterface<Form> {
protected:
  // Uses one fixed pair, gta6 and launch, so a test sets up a conflict by holding that pair first.
  Result<NamedExclusiveGuard, LockError> lock_with_deadline(std::chrono::nanoseconds timeout) {
    if (GetParam() == Form::awaited) {
      return run(lock_named_with_deadline(table_, "gta6", "launch", timeout));
    }
    return lock_named_with_deadline_blocking(table_, "gta6", "launch", timeout);
  }
};

TEST_P(DeadlineLockTest, HeldPairAnswersBusyWhenTheDeadlinePasses) {
  auto holder = try_lock_named_exclusive(table_, "gta6", "launch");
  ASSERT_TRUE(holder);
  const auto start = Clock::now();
  auto result = lock_with_deadline(250ms);
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LockError::busy);
  // Up to 10 ms short of the deadline is accepted, but an answer given without waiting is not.
  EXPECT_GE(waited, 240ms);
  EXPECT_LT(waited, 2s);
}

TEST_P(DeadlineLockTest, SharedHolderAlsoMakesTheWaitBusy) {
  auto reader = try_lock_named_shared(table_, "gta6", "launch");
  ASSERT_TRUE(reader);
  EXPECT_EQ(lock_with_deadline(30ms).error(), LockError::busy);
}

TEST_P(DeadlineLockTest, FreePairAnswersAtOnce) {
  const auto start = Clock::now();
  // A long deadline: a free pair must not wait for it, however loaded the
  // machine is.
  auto result = lock_with_deadline(10s);
  ASSERT_TRUE(result);
  EXPECT_LT(Clock::now() - start, 5s);
  // The answered guard holds the pair.
  EXPECT_EQ(try_lock_named_shared(table_, "gta6", "launch").error(), LockError::busy);
}

TEST_P(DeadlineLockTest, HolderReleasingWithinTheDeadlineHandsOverTheLock) {
  auto holder = try_lock_named_exclusive(table_, "gta6", "launch");
  ASSERT_TRUE(holder);
  // The closure owns the guard, and being mutable it can move the guard out, so the release
  // happens in the thread's body after the sleep.
  std::thread releaser([guard = std::move(*holder)]() mutable {
    std::this_thread::sleep_for(50ms);
    auto released = std::move(guard);
  });
  const auto start = Clock::now();
  auto result = lock_with_deadline(5s);
  const auto waited = Clock::now() - start;
  releaser.join();
  ASSERT_TRUE(result);
  // The clock starts after the thread does, so part of its 50 ms may already be over, hence the
  // lower bound of 40 ms.
  EXPECT_GE(waited, 40ms);
  EXPECT_LT(waited, 4s);
  EXPECT_EQ(try_lock_named_exclusive(table_, "gta6", "launch").error(), LockError::busy);
}

// The generator supplies the last part of the test name, as in
// Forms/DeadlineLockTest.FreePairAnswersAtOnce/Awaited.
INSTANTIATE_TEST_SUITE_P(Forms, DeadlineLockTest, ::testing::Values(Form::awaited, Form::blocking),
                         [](const auto& info) { return info.param == Form::awaited ? "Awaited" : "Blocking"; });

TEST_F(NamedLocksTest, CancelledWaiterLeavesTheLockAlone) {
  auto holder = try_lock_named_exclusive(table_, "gta6", "launch");
  ASSERT_TRUE(holder);
  // A pointer of the test's own, so the lock's state can still be asked once the holder and the
  // task are gone.
  auto lock = *named_operation_lock(table_, "gta6", "launch");
  std::atomic<bool> waiting{false};
  // The task gets its state as parameters, which are kept in the coroutine frame. Captures would
  // live in the temporary closure, which is gone after this statement.
  auto task = spawn(runtime_, [](std::shared_ptr<AsyncRwLock> l, std::atomic<bool>& flag)
                                  -> asio::awaitable<bool> {
    flag = true;
    // No deadline is given, and the holder stays until after the join, so the cancellation is what
    // ends this wait.
    auto guard = co_await l->lock_exclusive(std::nullopt);
    co_return !guard && guard.error() == RwLockWaitError::cancelled;
  }(lock, waiting));
  while (!waiting) {
    std::this_thread::yield();
  }
  task.cancel();
  auto cancelled = task.join_blocking();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled);
  { auto released = std::move(*holder); }
  // Would be true if the cancelled waiter had still been handed the lock on release.
  EXPECT_FALSE(lock->is_held());
  EXPECT_TRUE(try_lock_named_exclusive(table_, "gta6", "launch"));
}

TEST_F(NamedLocksTest, ManyWaitersTakeTheLockOneAfterAnother) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<JoinHandle<bool>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn(runtime_, [](NamedLockTable& t, std::atomic<int>& in, std::atomic<int>& max)
                                        -> asio::awaitable<bool> {
      auto guard = co_await lock_named_with_deadline(t, "gta6", "launch", 5s);
      if (!guard) {
        co_return false;
      }
      const int now = ++in;
      int seen = max.load();
      // A failed exchange reloads `seen`, so the loop ends once this task has stored its count or
      // another has stored one at least as high. With now 2 and seen 1 it stores 2, which fails
      // the final check.
      while (now > seen && !max.compare_exchange_weak(seen, now)) {
      }
      // Suspends with the guard held, which gives the other tasks the chance to enter if the lock
      // let them. Eight turns of about 2 ms stay far below the 5 s deadline.
      co_await sleep_for(2ms);
      // Counted out before the guard is released at the end of the coroutine. In the other order
      // the next holder could still see this one inside and record 2.
      --in;
      co_return true;
    }(table_, inside, most)));
  }
  for (auto& task : tasks) {
    auto took = task.join_blocking();
    ASSERT_TRUE(took);
    EXPECT_TRUE(*took);
  }
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace ridod::async
