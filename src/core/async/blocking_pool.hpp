// The pool that runs the program's blocking work (file work, digests, HTTP
// calls, processes waited on), with threads started as the work asks for
// them rather than all at once.
//
// It promises what a pool of `most_threads` threads started at once
// promises: a piece of work never waits in the queue while fewer than
// `most_threads` threads exist, so work that blocks waiting on other work
// of this pool finds a thread for it as long as it would have found one in
// the fixed pool. The difference is only in when the threads come: each
// piece of work handed to the pool counts as outstanding until it has run,
// and when the outstanding work outnumbers the threads started so far (and
// the bound is not reached), one more thread is started right there, in the
// hand-over. A started thread stays until the pool stops; a burst of work
// leaves the pool at its peak, which costs no more than the fixed pool did.
//
// Why: a desktop program that starts idle would otherwise hold sixteen
// threads (their touched stacks, their allocator arenas, their kernel
// entries) that no start-up work uses; most sessions never need more than a
// few at once.
//
// A thread of the pool that waits for other work of the pool (a task it
// runs to its end with `block_on`, a future another piece of work fills)
// holds its thread without using it. Such a wait is declared with
// `WaitingInPool`: while it lasts the pool may start one more thread beyond
// its bound, so however many pieces of work wait at once, the work they
// wait for still finds a thread, as it would if they had not been started
// on the pool at all. Outside the pool's threads the declaration does
// nothing.
//
// The executor is an asio standard executor over the underlying
// asio::thread_pool, answering the same properties (blocking, outstanding
// work, relationship, context), so it fills an any_io_executor and strands
// and posts work with it as with the thread pool's own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/thread_pool.hpp>

namespace ridod::async {

class BlockingPool {
public:
  explicit BlockingPool(std::size_t most_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class Inner>
  class Executor;

  asio::any_io_executor executor();

  // The bound the pool grows to, beyond which it grows only by the
  // threads waiting in it.
  std::size_t most_threads() const noexcept { return most_threads_; }
  // The threads waiting for other work of the pool right now.
  std::size_t waiting_threads() const noexcept { return waiting_.load(std::memory_order_acquire); }
  // The pool whose thread calls, or none.
  static BlockingPool* current() noexcept;
  // The threads started so far.
  std::size_t started_threads() const noexcept { return started_.load(std::memory_order_acquire); }

  // Stops the pool: work not yet begun is never begun, and no thread
  // starts any more. Waits for nothing.
  void stop();
  // After stop(): waits, no longer than `bound`, until every thread of the
  // pool is idle or waits for other work (a declared `WaitingInPool`), so
  // that no piece of work runs any more, and then destroys the work that
  // was never begun. False when the bound passed first (a piece of work
  // waits for something undeclared, which only the waiting threads may
  // bring); nothing is destroyed then. A runtime's shut-down lets go of the
  // waiting threads only after this.
  bool wait_until_only_waits_run(std::chrono::steady_clock::duration bound);
  // Waits for every started thread to end (after stop()).
  void join();

private:
  template <class F>
  struct Counted {
    BlockingPool* pool;
    F work;
    void operator()() {
      pool->note_work_begun();
      struct Done {
        BlockingPool* pool;
        ~Done() { pool->note_work_done(); }
      } done{pool};
      std::move(work)();
    }
  };

  // The thread pool, with the step of its own destructor that destroys the
  // work never begun taken early.
  class ThreadPool final : public asio::thread_pool {
  public:
    using asio::thread_pool::thread_pool;
    void destroy_queued_work() { shutdown(); }
  };

  friend class WaitingInPool;

  // Counts a piece of work in and starts a thread when the outstanding
  // work outnumbers the threads and the bound allows one more.
  void note_work_handed();
  void note_work_begun() noexcept;
  void note_work_done() noexcept;
  // Wakes a shut-down that waits for the running work, once it waits.
  void note_running_changed() noexcept;
  // Starts one more thread when work is queued for one and the bound
  // (raised by the waiting threads) allows it; with the mutex held.
  void start_thread_for_queued_work_locked(std::size_t outstanding);
  void begin_wait();
  void end_wait() noexcept;

  ThreadPool pool_{0};
  const std::size_t most_threads_;
  std::atomic<std::size_t> outstanding_{0};
  std::atomic<std::size_t> started_{0};
  std::atomic<std::size_t> waiting_{0};
  // Pieces of work running now, waiting ones included.
  std::atomic<std::size_t> running_{0};
  std::atomic<bool> draining_{false};
  std::condition_variable drained_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// Declares, for its life, that the calling thread of a blocking pool waits
// for other work of that pool (see above). Nothing on any other thread.
class WaitingInPool {
public:
  WaitingInPool();
  ~WaitingInPool();
  WaitingInPool(const WaitingInPool&) = delete;
  WaitingInPool& operator=(const WaitingInPool&) = delete;

private:
  BlockingPool* pool_;
};

template <class Inner>
class BlockingPool::Executor {
public:
  Executor(BlockingPool* pool, Inner inner) noexcept : pool_(pool), inner_(std::move(inner)) {}

  template <class F>
  void execute(F&& f) const {
    pool_->note_work_handed();
    try {
      asio::execution::execute(inner_, Counted<std::decay_t<F>>{pool_, std::forward<F>(f)});
    } catch (...) {
      pool_->note_work_done();
      throw;
    }
  }

  template <class Property>
    requires asio::can_query<const Inner&, const Property&>::value
  decltype(auto) query(const Property& property) const {
    return asio::query(inner_, property);
  }

  template <class Property>
    requires asio::can_require<const Inner&, const Property&>::value
  auto require(const Property& property) const {
    using Next = std::decay_t<decltype(asio::require(inner_, property))>;
    return Executor<Next>(pool_, asio::require(inner_, property));
  }

  friend bool operator==(const Executor& a, const Executor& b) noexcept {
    return a.pool_ == b.pool_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const Executor& a, const Executor& b) noexcept { return !(a == b); }

private:
  BlockingPool* pool_;
  Inner inner_;
};

}  // namespace ridod::async
