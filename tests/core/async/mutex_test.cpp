/*
 * Checks that a Mutex remembers a holder that left by an exception: strict lock() then refuses,
 * while lock_ignoring_poison() still hands out the value. A OnceCell must keep its first value and
 * run one initialiser even when several threads ask at once. The contention tests join their
 * threads before reading the totals, so the last checks see finished work.
 */
#include "core/async/mutex.hpp"
#include "core/async/once_cell.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ridod::async {
namespace {

// Unwinding destroys the guard before the handler is entered, so the caller gets back a mutex that
// is free again, poisoned and holding 7.
void throw_while_holding(Mutex<int>& mutex) {
  try {
    auto guard = mutex.lock_ignoring_poison();
    *guard = 7;
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

TEST(MutexTest, HolderEndingNormallyLeavesLockUsable) {
  Mutex<int> mutex(1);
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  EXPECT_FALSE(mutex.is_poisoned());
  auto again = mutex.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 2);
}

TEST(MutexTest, HolderEndingAbnormallyPoisonsStrictLocking) {
  Mutex<int> mutex(1);
  throw_while_holding(mutex);
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(mutex.lock());
  // The lenient form still gets the lock, and sees what the holder left.
  auto guard = mutex.lock_ignoring_poison();
  EXPECT_EQ(*guard, 7);
}

TEST(MutexTest, GuardMadeDuringUnwindingPoisonsOnlyWhenItsOwnScopeFails) {
  Mutex<int> mutex(0);
  struct TakesLockInDestructor {
    Mutex<int>* mutex;
    ~TakesLockInDestructor() {
      // Taken and released while an exception is already in flight: this
      // holder itself ends normally.
      auto guard = mutex->lock_ignoring_poison();
      *guard = 1;
    }
  };
  try {
    // The throw below destroys this object, so its destructor takes the lock while one exception
    // is active. Poisoning on the mere presence of an exception would fail the check at the end.
    TakesLockInDestructor taker{&mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(MutexTest, ExcludesConcurrentHolders) {
  Mutex<long> mutex(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto guard = mutex.lock_ignoring_poison();
        // A plain read and write: overlapping holders would lose counts and end below 4 * 10000 =
        // 40000.
        ++*guard;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(*mutex.lock_ignoring_poison(), 40000);
}

TEST(OnceCellTest, KeepsTheFirstValue) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "first");
  EXPECT_EQ(cell.get_or_init([] { return std::string("third"); }), "first");
}

TEST(OnceCellTest, ConcurrentInitialisationRunsOnce) {
  OnceCell<int> cell;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  std::vector<int> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes its own element, so only the cell itself is contended.
      seen[t] = cell.get_or_init([&] {
        ++calls;
        return 42;
      });
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(calls.load(), 1);
  for (int value : seen) {
    EXPECT_EQ(value, 42);
  }
}

TEST(OnceCellTest, FailedInitialisationLeavesCellEmpty) {
  OnceCell<int> cell;
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  // The initialiser that threw must not use up the cell, so this still counts as the first value.
  EXPECT_TRUE(cell.set(3));
}

}  // namespace
}  // namespace ridod::async
