// The process's asynchronous runtime: one io_context run by one thread per
// logical processor for asynchronous work, and a separate pool for blocking
// work (file and HTTP calls) so that such work never holds an io thread.
//
// The logical processors are those the process may run on (its affinity),
// so a program pinned to one processor starts one io thread. The blocking
// pool is twice that, but never fewer than four threads (on one processor a
// blocking call that waits, such as an installer being run, must still
// leave room for file work beside it) and never more than sixteen: its work
// is disk reads and writes and digests, which a desktop's disk does not run
// faster sixteen at a time. The pool's threads start as its work asks for
// them (blocking_pool.hpp), up to that bound: a thread started at once and
// kept idle costs its stack and its allocator arena from the process's
// start.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/blocking_pool.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace ridod::async {

class Runtime {
public:
  // The default blocking pool's bounds.
  static constexpr std::size_t fewest_blocking_threads = 4;
  static constexpr std::size_t most_blocking_threads = 16;

  struct Options {
    // 0: one per logical processor the process may run on.
    std::size_t io_threads = 0;
    // 0: twice the number of those processors, at least
    // fewest_blocking_threads and at most most_blocking_threads.
    std::size_t blocking_threads = 0;
    // How long the shut-down waits for the blocking work that runs (step 2
    // below) before it lets go of the waiting threads anyway.
    std::chrono::steady_clock::duration blocking_work_grace = std::chrono::seconds(10);
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Executor of the io_context; spawn() puts each task on a strand of it.
  asio::any_io_executor executor();
  // Executor of the blocking pool.
  asio::any_io_executor blocking_executor();

  std::size_t io_thread_count() const noexcept { return threads_.size(); }
  // The bound of the blocking pool; blocking_threads_started() tells how
  // many of them its work has asked for so far.
  std::size_t blocking_thread_count() const noexcept { return blocking_.most_threads(); }
  std::size_t blocking_threads_started() const noexcept { return blocking_.started_threads(); }
  // The blocking pool's threads waiting for its other work right now.
  std::size_t blocking_pool_waiting_threads() const noexcept { return blocking_.waiting_threads(); }

  // True on one of this runtime's io threads.
  bool in_io_thread() const noexcept;

  // Stops the io threads and the blocking pool and waits for them, in an
  // order that lets no task's borrowed state go while any of it still runs:
  //   1. the io threads stop and are joined: no step of a task runs on them
  //      any more;
  //   2. the pool takes no more work and the shut-down waits until each of
  //      its threads is idle or waits for a task of its own (`block_on`, a
  //      declared `WaitingInPool`): no blocking work lent by a task runs;
  //   3. every task still suspended is destroyed on the calling thread, with
  //      its locals and guards; a task waiting on a channel or a lock of
  //      this folder is released from that wait with shut_down first, and a
  //      wait its context starts afterwards ends at once. A thread that runs
  //      one of these tasks to its end (`block_on`) learns only now, once
  //      nothing of its task is left, that the task was abandoned;
  //   4. the stop is asked for, which lets go the last such threads (their
  //      task's next step was queued on the pool and never begun), and the
  //      pool is joined.
  // A caller's locals that a task borrows are therefore never freed under a
  // running step. A piece of blocking work that still runs after the
  // options' grace waits for something no declared wait names (a lock a
  // waiting thread holds, say): step 3 is left out then and the stop is
  // asked for at once, so that the shut-down ends as it did before it took
  // this care. Called by the destructor; safe to call twice.
  void shutdown();

  // Asked for once no step of this runtime's tasks can run any more (step 4
  // above): blocking waits on its tasks end on it.
  std::stop_token stopping() const noexcept { return stopping_.get_token(); }

private:
  // The io_context, with the one step of its own destructor the shut-down
  // takes early: destroying every handler it still holds (and with them
  // the suspended tasks) while the threads that wait for those tasks still
  // wait.
  class IoContext final : public asio::io_context {
  public:
    using asio::io_context::io_context;
    void destroy_pending_work() { shutdown(); }
  };

  // Mutable because asking whether the current thread runs it goes through
  // a non-const executor accessor.
  mutable IoContext io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  BlockingPool blocking_;
  std::stop_source stopping_;
  std::chrono::steady_clock::duration blocking_work_grace_;
  bool stopped_ = false;
};

// Runs `fn` on the runtime's blocking pool and resumes the awaiting task on
// its own executor with the result. An exception from `fn` is rethrown in
// the awaiting task. The call cannot be cancelled once started.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(Runtime& runtime, F fn) {
  using R = std::invoke_result_t<F&>;
  using Carried = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto carried = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                               void(std::exception_ptr, Carried)>(
      [](auto handler, asio::any_io_executor pool, F work) {
        auto back = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool, [handler = std::move(handler), work = std::move(work), back]() mutable {
          std::exception_ptr error;
          Carried result{};
          try {
            if constexpr (std::is_void_v<R>) {
              work();
              result = true;
            } else {
              result.emplace(work());
            }
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(back, [handler = std::move(handler), error, result = std::move(result)]() mutable {
            std::move(handler)(error, std::move(result));
          });
        });
      },
      asio::use_awaitable, runtime.blocking_executor(), std::move(fn));
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*carried);
  }
}

// Suspends the awaiting task for `duration` on a steady timer. False when
// the wait was cancelled before the time was up.
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace ridod::async
