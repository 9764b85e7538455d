#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/async/broadcast.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/rw_lock.hpp"
#include "core/async/watch.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <utility>
#include <variant>
#include <vector>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/test_runtime.hpp"
#include "support/pinned_thread.hpp"

namespace ridod::async {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public testing::RuntimeTest {};

TEST_F(RuntimeTest, BlockingPoolRunsOffTheIoThreads) {
  struct Seen {
    bool work_on_io_thread = true;
    std::thread::id work_thread;
    bool resumed_on_io_thread = false;
  };
  auto seen = run([](Runtime& rt) -> asio::awaitable<Seen> {
    Seen s;
    s.work_thread = co_await run_blocking(rt, [&rt, &s] {
      s.work_on_io_thread = rt.in_io_thread();
      return std::this_thread::get_id();
    });
    s.resumed_on_io_thread = rt.in_io_thread();
    co_return s;
  }(runtime_));
  EXPECT_FALSE(seen.work_on_io_thread);
  EXPECT_NE(seen.work_thread, std::this_thread::get_id());
  EXPECT_TRUE(seen.resumed_on_io_thread);
}

TEST_F(RuntimeTest, BlockingWorkExceptionReachesTheAwaitingTask) {
  auto outcome = run([](Runtime& rt) -> asio::awaitable<std::string> {
    try {
      co_await run_blocking(rt, []() -> void { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }(runtime_));
  EXPECT_EQ(outcome, "disk gone");
}

TEST_F(RuntimeTest, BlockOnFromPlainThreadGivesTheValue) {
  std::promise<TaskResult<int>> answer;
  std::thread outside([&] {
    answer.set_value(block_on(runtime_, []() -> asio::awaitable<int> {
      co_await sleep_for(5ms);
      co_return 42;
    }()));
  });
  auto result = answer.get_future().get();
  outside.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
}

TEST_F(RuntimeTest, TaskExceptionIsHandedToTheJoiner) {
  auto result = block_on(runtime_, []() -> asio::awaitable<int> {
    throw std::runtime_error("broken");
    co_return 1;
  }());
  ASSERT_FALSE(result);
  ASSERT_FALSE(result.error().abandoned());
  EXPECT_THROW(std::rethrow_exception(result.error().exception), std::runtime_error);
}

TEST_F(RuntimeTest, ExceptionOfADetachedTaskIsReported) {
  // The handle goes away while the task still runs, or after its failure
  // has already arrived: either way the failure reaches the handler once.
  for (const bool drop_after_end : {false, true}) {
    std::mutex mutex;
    std::vector<std::string> reported;
    set_unobserved_failure_handler([&](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::lock_guard lock(mutex);
        reported.emplace_back(ex.what());
      }
    });
    {
      auto dropped = spawn(runtime_, [](bool quick) -> asio::awaitable<void> {
        if (!quick) {
          co_await sleep_for(20ms);
        }
        throw std::runtime_error("nobody joined");
      }(drop_after_end));
      if (drop_after_end) {
        std::this_thread::sleep_for(50ms);
      }
    }
    for (int waited = 0; waited < 500; ++waited) {
      {
        std::lock_guard lock(mutex);
        if (!reported.empty()) {
          break;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(30ms);
    set_unobserved_failure_handler({});
    std::lock_guard lock(mutex);
    EXPECT_EQ(reported, std::vector<std::string>{"nobody joined"}) << drop_after_end;
  }
}

TEST_F(RuntimeTest, JoinedFailureIsNotReportedAgain) {
  std::atomic<int> reports{0};
  set_unobserved_failure_handler([&](std::exception_ptr) { ++reports; });
  {
    auto task = spawn(runtime_, []() -> asio::awaitable<void> {
      throw std::runtime_error("seen by the joiner");
      co_return;
    }());
    EXPECT_FALSE(task.join_blocking());
  }
  set_unobserved_failure_handler({});
  EXPECT_EQ(reports.load(), 0);
}

TEST_F(RuntimeTest, CancellingAWaitingTaskEndsItsWait) {
  auto [tx, rx] = watch_channel<int>(0);
  std::atomic<bool> waiting{false};
  auto task = spawn(runtime_, [](WatchReceiver<int> receiver, std::atomic<bool>& flag)
                                  -> asio::awaitable<Result<void, WatchError>> {
    flag = true;
    co_return co_await receiver.changed();
  }(rx, waiting));
  while (!waiting) {
    std::this_thread::yield();
  }
  task.cancel();
  auto result = task.join_blocking();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), WatchError::cancelled);
  // The sender is untouched and the receiver still works.
  EXPECT_TRUE(tx.send(1));
  EXPECT_EQ(rx.borrow(), 1);
}

// By default a cancelled task throws at its next co_await. A task that
// turned that off and waits again after a cancelled wait must be told
// `cancelled` by the new wait too, not left waiting: the cancellation came
// before the wait existed and is only recorded in the task's state.
TEST_F(RuntimeTest, CancellationBeforeAWaitStillEndsIt) {
  auto [watch_tx, watch_rx] = watch_channel<int>(0);
  auto [one_tx, one_rx] = oneshot_channel<int>();
  auto [cast_tx, cast_rx] = broadcast_channel<int>();
  auto held = AsyncRwLock::make();
  auto guard = held->lock_exclusive_blocking(std::nullopt);
  ASSERT_TRUE(guard);

  using Wait = std::function<asio::awaitable<bool>()>;
  // Receivers are captured by name: clang 14 cannot capture a structured
  // binding implicitly.
  const std::vector<std::pair<const char*, Wait>> waits = {
      {"watch", [&watch_rx = watch_rx]() -> asio::awaitable<bool> {
         auto r = co_await watch_rx.changed();
         co_return !r && r.error() == WatchError::cancelled;
       }},
      {"oneshot", [&one_rx = one_rx]() -> asio::awaitable<bool> {
         auto r = co_await one_rx.recv();
         co_return !r && r.error() == OneshotError::cancelled;
       }},
      {"broadcast", [&cast_rx = cast_rx]() -> asio::awaitable<bool> {
         auto r = co_await cast_rx.recv();
         co_return !r && r.error().kind == BroadcastRecvError::Kind::cancelled;
       }},
      {"rw lock", [&]() -> asio::awaitable<bool> {
         auto r = co_await held->lock_exclusive(std::nullopt);
         co_return !r && r.error() == RwLockWaitError::cancelled;
       }},
  };
  for (const auto& [name, wait] : waits) {
    std::atomic<bool> sleeping{false};
    auto task = spawn(runtime_, [](std::atomic<bool>& flag, Wait next) -> asio::awaitable<bool> {
      co_await asio::this_coro::throw_if_cancelled(false);
      flag = true;
      const bool slept = co_await sleep_for(1h);
      const bool second = co_await next();
      co_return !slept && second;
    }(sleeping, wait));
    while (!sleeping) {
      std::this_thread::yield();
    }
    task.cancel();
    auto result = task.join_blocking();
    if (!result && result.error().exception) {
      try {
        std::rethrow_exception(result.error().exception);
      } catch (const std::exception& e) {
        ADD_FAILURE() << name << ": " << e.what();
      }
    }
    ASSERT_TRUE(result) << name;
    EXPECT_TRUE(*result) << name;
  }
}

TEST_F(RuntimeTest, StopTokenCancelsAWaitingTask) {
  std::stop_source stop;
  std::atomic<bool> waiting{false};
  auto task = spawn(runtime_, [](std::atomic<bool>& flag) -> asio::awaitable<bool> {
    flag = true;
    co_return co_await sleep_for(1h);
  }(waiting), stop.get_token());
  while (!waiting) {
    std::this_thread::yield();
  }
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  auto slept = task.join_blocking();
  ASSERT_TRUE(slept);
  EXPECT_FALSE(*slept);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(RuntimeTest, TasksRunOnEveryIoThread) {
  EXPECT_EQ(runtime_.io_thread_count(), 2u);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 2; ++i) {
    tasks.push_back(spawn(runtime_, [](std::mutex& m, std::set<std::thread::id>& seen) -> asio::awaitable<void> {
      // Both tasks hold a thread at once, so they must be on different ones.
      {
        std::lock_guard lock(m);
        seen.insert(std::this_thread::get_id());
      }
      for (int spins = 0; spins < 200; ++spins) {
        {
          std::lock_guard lock(m);
          if (seen.size() == 2) {
            break;
          }
        }
        std::this_thread::sleep_for(1ms);
      }
      co_return;
    }(mutex, threads)));
  }
  for (auto& task : tasks) {
    ASSERT_TRUE(task.join_blocking());
  }
  EXPECT_EQ(threads.size(), 2u);
}

// The default sizes follow the processors the program may run on, as
// `taskset` leaves them: an io thread for each, a blocking pool of twice
// that within its bounds.
TEST(RuntimeSizeTest, DefaultsFollowTheProcessorsTheProgramMayUse) {
  struct Case {
    std::size_t processors;
    std::size_t io;
    std::size_t blocking;
  };
  const Case cases[] = {
      {1, 1, 4},    // one processor: the pool's floor
      {2, 2, 4},    // still the floor
      {3, 3, 6},    // twice the processors
      {8, 8, 16},   // at the bound
      {9, 9, 16},   // past it
  };
  std::size_t checked = 0;
  for (const Case& c : cases) {
    const auto sizes = ridod::testing::run_on_processors(c.processors, [] {
      Runtime runtime;
      return std::pair(runtime.io_thread_count(), runtime.blocking_thread_count());
    });
    if (!sizes) continue;  // this machine lets the test use fewer
    ++checked;
    EXPECT_EQ(sizes->first, c.io) << c.processors << " processors";
    EXPECT_EQ(sizes->second, c.blocking) << c.processors << " processors";
  }
  EXPECT_GE(checked, 1u);
}

TEST(RuntimeSizeTest, GivenSizesAreKept) {
  Runtime runtime(Runtime::Options{.io_threads = 3, .blocking_threads = 20});
  EXPECT_EQ(runtime.io_thread_count(), 3u);
  EXPECT_EQ(runtime.blocking_thread_count(), 20u);
}

TEST(RuntimeShutdownTest, SuspendedTaskIsReportedAbandoned) {
  auto runtime = std::make_unique<Runtime>(Runtime::Options{.io_threads = 1, .blocking_threads = 1});
  auto task = spawn(*runtime, []() -> asio::awaitable<bool> { co_return co_await sleep_for(1h); }());
  runtime.reset();
  auto result = task.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().abandoned());
}

// Set when the frame of the task that holds it is destroyed.
struct ShutdownDropMark {
  std::atomic<bool>* dropped;
  explicit ShutdownDropMark(std::atomic<bool>* flag) : dropped(flag) {}
  ShutdownDropMark(ShutdownDropMark&& other) noexcept : dropped(std::exchange(other.dropped, nullptr)) {}
  ShutdownDropMark(const ShutdownDropMark&) = delete;
  ~ShutdownDropMark() {
    if (dropped != nullptr) dropped->store(true);
  }
};

asio::awaitable<void> wait_after_start(asio::awaitable<void> wait, ShutdownDropMark mark, std::promise<void>* started) {
  started->set_value();
  co_await std::move(wait);
  (void)mark;
}

asio::awaitable<void> await_oneshot(OneshotReceiver<int> rx) { (void)co_await rx.recv(); }
asio::awaitable<void> await_watch(WatchReceiver<int> rx) { (void)co_await rx.changed(); }
asio::awaitable<void> await_broadcast(BroadcastReceiver<int> rx) { (void)co_await rx.recv(); }
asio::awaitable<void> await_exclusive(std::shared_ptr<AsyncRwLock> lock) {
  (void)co_await lock->lock_exclusive(std::nullopt);
}

// A wait whose other side stays with the test, so nothing but the runtime's
// shut-down can end it.
struct HeldWait {
  std::shared_ptr<void> other_side;
  asio::awaitable<void> wait;
};

TEST(RuntimeShutdownTest, TasksWaitingOnChannelsAndLocksAreReleased) {
  struct Case {
    const char* name;
    std::function<HeldWait()> make;
  };
  const Case cases[] = {
      {"oneshot receive",
       [] {
         auto [tx, rx] = oneshot_channel<int>();
         return HeldWait{std::make_shared<OneshotSender<int>>(std::move(tx)), await_oneshot(std::move(rx))};
       }},
      {"watch change",
       [] {
         auto [tx, rx] = watch_channel<int>(0);
         return HeldWait{std::make_shared<WatchSender<int>>(std::move(tx)), await_watch(std::move(rx))};
       }},
      {"broadcast receive",
       [] {
         auto [tx, rx] = broadcast_channel<int>(4);
         return HeldWait{std::make_shared<BroadcastSender<int>>(std::move(tx)), await_broadcast(std::move(rx))};
       }},
      {"exclusive lock held shared",
       [] {
         auto lock = AsyncRwLock::make();
         auto reader = std::make_shared<AsyncRwLock::SharedGuard>(*lock->try_lock_shared());
         return HeldWait{reader, await_exclusive(lock)};
       }},
  };
  for (const auto& c : cases) {
    auto runtime = std::make_unique<Runtime>(Runtime::Options{.io_threads = 1, .blocking_threads = 1});
    std::atomic<bool> dropped{false};
    std::promise<void> started;
    HeldWait held = c.make();
    auto task = spawn(*runtime, wait_after_start(std::move(held.wait), ShutdownDropMark(&dropped), &started));
    started.get_future().wait();
    runtime.reset();
    if (!dropped.load()) {
      // The wait list still holds the task: its other side must never wake
      // it into the runtime that is gone, and its join would never end.
      new std::shared_ptr<void>(std::move(held.other_side));
      ADD_FAILURE() << c.name << ": the shut-down left the task in its wait";
      continue;
    }
    auto result = task.join_blocking();
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().abandoned()) << c.name;
  }
}

asio::awaitable<int> receive_after_start(OneshotReceiver<int> rx, std::promise<void>* started) {
  started->set_value();
  auto got = co_await rx.recv();
  co_return got ? *got : -1;
}

TEST(RuntimeShutdownTest, AnotherRuntimesWaitsGoOn) {
  Runtime kept(Runtime::Options{.io_threads = 1, .blocking_threads = 1});
  auto [tx, rx] = oneshot_channel<int>();
  std::promise<void> started;
  auto task = spawn(kept, receive_after_start(std::move(rx), &started));
  started.get_future().wait();
  // The other runtime ends while its own task still waits.
  auto [other_tx, other_rx] = oneshot_channel<int>();
  {
    Runtime other(Runtime::Options{.io_threads = 1, .blocking_threads = 1});
    std::promise<void> other_started;
    auto other_task = spawn(other, receive_after_start(std::move(other_rx), &other_started));
    other_started.get_future().wait();
  }
  ASSERT_TRUE(std::move(tx).send(7));
  auto result = task.join_blocking();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 7);
}

// A thread of the pool that runs a task to its end (block_on) is let go
// when the runtime shuts down, the task reported abandoned: no io thread is
// left to finish it, and the pool's join waits for that thread. A block_on
// after the shut-down ends at once the same way.
TEST(RuntimeShutdownTest, APoolThreadRunningATaskToItsEndIsLetGo) {
  auto runtime = std::make_shared<Runtime>(Runtime::Options{.io_threads = 1, .blocking_threads = 2});
  // Held by the threads below, which a shut-down that still waits leaves
  // running past the test.
  auto joined = std::make_shared<std::promise<bool>>();
  auto abandoned = joined->get_future();
  asio::post(runtime->blocking_executor(), [runtime, joined] {
    auto result = block_on(*runtime, []() -> asio::awaitable<bool> { co_return co_await sleep_for(1h); }());
    joined->set_value(!result && result.error().abandoned());
  });
  std::this_thread::sleep_for(200ms);
  auto ended = std::make_shared<std::promise<void>>();
  auto shut_down = ended->get_future();
  const auto asked = std::chrono::steady_clock::now();
  std::thread([runtime, ended] {
    runtime->shutdown();
    ended->set_value();
  }).detach();
  ASSERT_EQ(shut_down.wait_for(5s), std::future_status::ready) << "the shut-down still waits for the task";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  ASSERT_EQ(abandoned.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(abandoned.get());

  auto late = block_on(*runtime, []() -> asio::awaitable<int> { co_return 1; }());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().abandoned());
}


// Races started on the bare io threads (not on a task's strand), each with
// one side that any io thread may finish while the race still starts and
// one that never finishes. Every race must end with its first side. (The
// fault this guards against, a group written to after its caller went on,
// shows only now and then under the sanitizers; this is the shape of it.)
TEST_F(RuntimeTest, RacesOnTheirOwnStrandEndWithTheSideThatFinished) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int races = 1000;
  std::atomic<int> first{0};
  std::atomic<int> left{races};
  std::promise<void> all;
  auto done = all.get_future();
  for (int i = 0; i < races; ++i) {
    asio::co_spawn(
        runtime_.executor(),
        [&first, &left, &all]() -> asio::awaitable<void> {
          // Done as soon as any io thread picks it up, which may be while
          // the race is still starting on this one.
          auto quick = []() -> asio::awaitable<int> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_return 7;
          };
          auto won = co_await run_on_own_strand(quick() || sleep_for(1h));
          if (won.index() == 0 && std::get<0>(won) == 7) ++first;
          if (--left == 0) all.set_value();
        },
        asio::detached);
  }
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.load(), races);
}

TEST_F(RuntimeTest, TheCallersCancellationReachesWorkOnItsOwnStrand) {
  using namespace asio::experimental::awaitable_operators;
  const auto started = std::chrono::steady_clock::now();
  auto won = run([]() -> asio::awaitable<std::variant<bool, bool>> {
    co_return co_await (sleep_for(20ms) || run_on_own_strand(sleep_for(1h)));
  }());
  EXPECT_EQ(won.index(), 0U);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace ridod::async
