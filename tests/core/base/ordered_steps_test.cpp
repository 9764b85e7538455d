#include "core/base/ordered_steps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ridod {
namespace {

// What the steps give back is what one step after another would: every
// value in index order, or the failure of the lowest failing index, even
// when a higher one fails first in time.
TEST(OrderedSteps, TheResultsAreThoseOfTheSerialOrder) {
  struct Row {
    const char* name;
    std::set<std::size_t> failing;
    std::size_t slow;  // this index waits before it answers
    std::optional<std::string> failure;
  };
  const Row rows[] = {
      {"all succeed", {}, 0, std::nullopt},
      {"one fails", {5}, 0, "step 5"},
      {"a slow low index fails after a quick high one", {2, 9}, 2, "step 2"},
      {"the first index fails", {0, 1}, 0, "step 0"},
  };
  for (const auto& row : rows) {
    std::atomic<int> ran{0};
    const auto step = [&](std::size_t i) -> Result<std::size_t, std::string> {
      ++ran;
      if (i == row.slow && row.slow != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (row.failing.contains(i)) return fail("step " + std::to_string(i));
      return i * 10;
    };
    auto values = run_ordered_results(12, step);
    auto checked = run_ordered_results(12, [&](std::size_t i) -> Result<void, std::string> {
      auto one = step(i);
      if (!one) return fail(std::move(one).error());
      return ok;
    });
    if (!row.failure) {
      ASSERT_TRUE(values) << row.name;
      std::vector<std::size_t> expected;
      for (std::size_t i = 0; i < 12; ++i) expected.push_back(i * 10);
      EXPECT_EQ(*values, expected) << row.name;
      EXPECT_TRUE(checked) << row.name;
      EXPECT_EQ(ran.load(), 24) << row.name;
    } else {
      ASSERT_FALSE(values) << row.name;
      EXPECT_EQ(values.error(), *row.failure) << row.name;
      ASSERT_FALSE(checked) << row.name;
      EXPECT_EQ(checked.error(), *row.failure) << row.name;
    }
  }
  EXPECT_TRUE(run_ordered_results(0, [](std::size_t) -> Result<void, std::string> { return ok; }));
}

// The steps run on the calling thread and at most the helpers allowed,
// and, given processors enough, on more threads than `few` allows when
// `more` is asked for.
TEST(OrderedSteps, TheHelpersAllowedBoundTheThreadsThatRunSteps) {
  struct Row {
    const char* name;
    StepHelpers allowed;
    std::size_t helpers;
  };
  const Row rows[] = {{"few", StepHelpers::few, 3}, {"more", StepHelpers::more, 7}};
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  for (const auto& row : rows) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    run_ordered_steps(
        128,
        [&](std::size_t) {
          {
            const std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return true;
        },
        row.allowed);
    EXPECT_LE(threads.size(), std::min(row.helpers + 1, processors)) << row.name;
    if (row.allowed == StepHelpers::more && processors >= 8) {
      EXPECT_GT(threads.size(), 4u) << row.name;
    }
  }
}

// Work started beside runs on a thread of its own while the caller goes
// on, and its result is the work's.
TEST(OrderedSteps, WorkStartedBesideRunsOnAThreadOfItsOwn) {
  std::atomic<bool> released{false};
  const auto caller = std::this_thread::get_id();
  auto started = start_beside([&] {
    while (!released.load()) std::this_thread::yield();
    return std::this_thread::get_id();
  });
  released = true;  // the work waits for this: the caller was not held up
  EXPECT_NE(started.get(), caller);
}

}  // namespace
}  // namespace ridod
