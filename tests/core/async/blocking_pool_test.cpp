#include "core/async/blocking_pool.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <gtest/gtest.h>

namespace ridod::async {
namespace {

using namespace std::chrono_literals;

// The threads of this process, as the kernel lists them.
std::size_t process_threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Holds every piece of work that arrives until `expected` of them are in
// at once (or the limit passes), so the work can only end if each piece
// had a thread of its own.
class Gathering {
public:
  explicit Gathering(std::size_t expected) : expected_(expected) {}

  // True when all arrived together.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, 10s, [&] { return arrived_ >= expected_; });
  }

private:
  std::size_t expected_;
  std::size_t arrived_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

TEST(BlockingPoolTest, StartsNoThreadBeforeWorkArrives) {
  const std::size_t before = process_threads();
  BlockingPool pool(8);
  EXPECT_EQ(pool.started_threads(), 0u);
  EXPECT_EQ(process_threads(), before);
  EXPECT_EQ(pool.most_threads(), 8u);

  std::promise<std::thread::id> ran;
  asio::post(pool.executor(), [&ran] { ran.set_value(std::this_thread::get_id()); });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  EXPECT_EQ(pool.started_threads(), 1u);
  EXPECT_EQ(process_threads(), before + 1);
}

// Work that waits for other work of the pool runs as it would in a pool
// of the bound's threads started at once: every piece up to the bound
// finds a thread while the others hold theirs.
TEST(BlockingPoolTest, WorkWaitingOnOtherWorkGetsAThreadUpToTheBound) {
  for (const std::size_t bound : {1u, 2u, 5u, 16u}) {
    BlockingPool pool(bound);
    Gathering gathering(bound);
    std::vector<std::future<bool>> answers;
    for (std::size_t i = 0; i < bound; ++i) {
      auto answer = std::make_shared<std::promise<bool>>();
      answers.push_back(answer->get_future());
      asio::post(pool.executor(), [&gathering, answer] { answer->set_value(gathering.arrive_and_wait()); });
    }
    for (auto& answer : answers) {
      ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << bound;
      EXPECT_TRUE(answer.get()) << bound;
    }
    EXPECT_EQ(pool.started_threads(), bound);
  }
}

// More work than the bound: all of it runs, the pool never passes its
// bound. The work waits at a gate until all of it is handed over, so the
// outstanding work surely outnumbers the bound.
TEST(BlockingPoolTest, WorkBeyondTheBoundWaitsForAThreadAndRuns) {
  BlockingPool pool(3);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::mutex mutex;
  std::size_t running = 0;
  std::size_t most_running = 0;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 40; ++i) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    asio::post(pool.executor(), [&, gate, finished] {
      {
        std::lock_guard lock(mutex);
        most_running = std::max(most_running, ++running);
      }
      gate.wait();
      std::this_thread::sleep_for(1ms);
      {
        std::lock_guard lock(mutex);
        --running;
      }
      finished->set_value();
    });
  }
  EXPECT_EQ(pool.started_threads(), 3u);
  open.set_value();
  for (auto& one : done) ASSERT_EQ(one.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pool.started_threads(), 3u);
  EXPECT_EQ(most_running, 3u);
}

// The runtime starts its io threads and none of its blocking pool; a
// blocking call starts one, and the bound is still what it was.
TEST(BlockingPoolTest, RuntimeStartsBlockingThreadsOnFirstUse) {
  const std::size_t before = process_threads();
  Runtime runtime(Runtime::Options{.io_threads = 2, .blocking_threads = 6});
  EXPECT_EQ(process_threads(), before + 2);
  EXPECT_EQ(runtime.blocking_threads_started(), 0u);
  EXPECT_EQ(runtime.blocking_thread_count(), 6u);

  auto outcome = block_on(runtime, [](Runtime& rt) -> asio::awaitable<bool> {
    const bool off_io = co_await run_blocking(rt, [&rt] { return !rt.in_io_thread(); });
    co_return off_io;
  }(runtime));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(runtime.blocking_threads_started(), 1u);
  EXPECT_EQ(process_threads(), before + 3);
  runtime.shutdown();
  EXPECT_EQ(process_threads(), before);
}

// Stopping drops work not yet begun and lets no new thread start.
// Work of the pool that runs a task to its end, where the task's own
// blocking work needs the pool too: however many wait that way at once,
// beyond the pool's bound, the tasks' work still finds threads and every
// wait ends.
TEST(BlockingPoolTest, WorkWaitingForATaskOfThePoolLeavesRoomForTheTasksWork) {
  auto runtime = std::make_unique<Runtime>(Runtime::Options{.io_threads = 1, .blocking_threads = 4});
  constexpr int waiting = 6;
  std::vector<std::future<int>> ended;
  for (int i = 0; i < waiting; ++i) {
    auto done = std::make_shared<std::promise<int>>();
    ended.push_back(done->get_future());
    asio::post(runtime->blocking_executor(), [&pooled = *runtime, done, i] {
      auto task = [](Runtime& rt, int n) -> asio::awaitable<int> {
        co_return co_await run_blocking(rt, [n] { return n * 2; });
      };
      auto result = block_on(pooled, task(pooled, i));
      done->set_value(result ? *result : -1);
    });
  }
  bool all_ended = true;
  for (int i = 0; i < waiting; ++i) {
    if (ended[i].wait_for(20s) != std::future_status::ready) {
      all_ended = false;
      break;
    }
    EXPECT_EQ(ended[i].get(), i * 2);
  }
  if (!all_ended) {
    // The waits hold the pool's threads for good; the runtime cannot be
    // stopped, so it is left behind rather than joined.
    (void)runtime.release();
    FAIL() << "work waiting for a task of the pool held every thread the task's work needed";
  }
  EXPECT_EQ(runtime->blocking_pool_waiting_threads(), 0u);
}

TEST(BlockingPoolTest, StoppedPoolStartsNoThread) {
  BlockingPool pool(4);
  pool.stop();
  pool.join();
  bool ran = false;
  asio::post(pool.executor(), [&ran] { ran = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.started_threads(), 0u);
}

}  // namespace
}  // namespace ridod::async
