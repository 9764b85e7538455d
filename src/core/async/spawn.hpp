// Starting coroutines on the runtime without losing what they produce.
//
// spawn() puts a task on its own strand (so its steps never run at the same
// time on two io threads) and answers a JoinHandle that gets the task's
// value or the exception that ended it. Dropping the handle detaches the
// task; it does not cancel it. An exception of a task whose handle is gone
// goes to the unobserved-failure handler instead of vanishing. Cancellation
// is explicit: JoinHandle::cancel(), or the stop_token given to spawn().
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/oneshot.hpp"
#include "core/async/runtime.hpp"
#include "core/base/result.hpp"

namespace ridod::async {

// How a task ended when it did not give a value.
struct TaskFailure {
  // The exception that left the task; null when the task was dropped before
  // it ended (its runtime stopped).
  std::exception_ptr exception;
  bool abandoned() const noexcept { return exception == nullptr; }
};

template <class T>
using TaskResult = Result<T, TaskFailure>;

// Receives exceptions of tasks nobody joins. The default writes the
// exception's text to standard error. An empty function restores it.
using UnobservedFailureHandler = std::function<void(std::exception_ptr)>;
void set_unobserved_failure_handler(UnobservedFailureHandler handler);
void report_unobserved_failure(std::exception_ptr exception) noexcept;

namespace detail {

class TaskControl : public std::enable_shared_from_this<TaskControl> {
public:
  explicit TaskControl(asio::strand<asio::any_io_executor> strand) : strand_(std::move(strand)) {}

  asio::strand<asio::any_io_executor>& strand() noexcept { return strand_; }
  asio::cancellation_slot slot() noexcept { return signal_.slot(); }

  // The signal is only touched on the task's strand.
  void cancel() {
    asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::all); });
  }

  void cancel_on(std::stop_token token) {
    if (token.stop_possible()) {
      on_stop_.emplace(std::move(token), [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->cancel();
        }
      });
    }
  }

private:
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> given, OneshotSender<TaskResult<T>> done) {
  // A local, so that a task destroyed while suspended goes (and with it
  // whatever it borrowed from its joiner) before `done` tells the joiner.
  asio::awaitable<T> task = std::move(given);
  std::optional<TaskResult<T>> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome.emplace();
    } else {
      outcome.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome.emplace(fail(TaskFailure{std::current_exception()}));
  }
  auto delivered = std::move(done).send(std::move(*outcome));
  if (!delivered) {
    TaskResult<T>& lost = delivered.error();
    if (!lost) {
      report_unobserved_failure(lost.error().exception);
    }
  }
}

}  // namespace detail

template <class T>
class JoinHandle {
public:
  JoinHandle(JoinHandle&& other) noexcept
      : result_(std::move(other.result_)), control_(std::move(other.control_)),
        live_(std::exchange(other.live_, false)) {}
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      report_unjoined_failure();
      result_ = std::move(other.result_);
      control_ = std::move(other.control_);
      live_ = std::exchange(other.live_, false);
    }
    return *this;
  }
  // Dropping the handle detaches the task. A failure that already arrived
  // and was never joined is reported here; one that arrives later is
  // reported by the task.
  ~JoinHandle() { report_unjoined_failure(); }

  // Waits for the task's end. If this wait itself is cancelled, the answer
  // is a failure holding operation_aborted and the task goes on.
  asio::awaitable<TaskResult<T>> join() {
    auto received = co_await result_.recv();
    co_return settle(std::move(received));
  }

  // Blocks the calling thread until the task ends. Not for io threads.
  TaskResult<T> join_blocking() { return settle(result_.recv_blocking()); }
  // The same wait, given up once `stop` is asked for: the task is then
  // reported abandoned (it goes on, or is dropped, without a joiner).
  TaskResult<T> join_blocking(std::stop_token stop) {
    auto received = result_.recv_blocking(std::move(stop));
    if (!received && received.error() == OneshotError::cancelled) return fail(TaskFailure{});
    return settle(std::move(received));
  }

  // Asks the task to stop: its pending operation is cancelled. Does
  // nothing once the task has ended.
  void cancel() {
    if (auto control = control_.lock()) {
      control->cancel();
    }
  }

private:
  template <class U>
  friend JoinHandle<U> spawn(const asio::any_io_executor&, asio::awaitable<U>, std::stop_token);

  JoinHandle(OneshotReceiver<TaskResult<T>> result, std::weak_ptr<detail::TaskControl> control)
      : result_(std::move(result)), control_(std::move(control)) {}

  static TaskResult<T> settle(Result<TaskResult<T>, OneshotError> received) {
    if (received) {
      return std::move(*received);
    }
    if (received.error() == OneshotError::cancelled) {
      return fail(TaskFailure{std::make_exception_ptr(
          std::system_error(std::make_error_code(std::errc::operation_canceled), "join"))});
    }
    return fail(TaskFailure{});
  }

  void report_unjoined_failure() noexcept {
    if (!live_) {
      return;
    }
    live_ = false;
    auto arrived = result_.try_recv();
    if (arrived && !*arrived) {
      report_unobserved_failure(arrived->error().exception);
    }
  }

  OneshotReceiver<TaskResult<T>> result_;
  // Weak: the control (and the strand in it) lives only as long as the
  // task, so a handle may outlive the runtime.
  std::weak_ptr<detail::TaskControl> control_;
  bool live_ = true;
};

// Starts `task` on a new strand of `executor`.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> task,
                    std::stop_token stop = {}) {
  auto control = std::make_shared<detail::TaskControl>(asio::make_strand(executor));
  auto [done, result] = oneshot_channel<TaskResult<T>>();
  asio::co_spawn(control->strand(), detail::run_task<T>(std::move(task), std::move(done)),
                 asio::bind_cancellation_slot(control->slot(), [control](std::exception_ptr error) {
                   if (error) {
                     report_unobserved_failure(error);
                   }
                 }));
  control->cancel_on(std::move(stop));
  return JoinHandle<T>(std::move(result), control);
}

template <class T>
JoinHandle<T> spawn(Runtime& runtime, asio::awaitable<T> task, std::stop_token stop = {}) {
  return spawn(runtime.executor(), std::move(task), std::move(stop));
}

namespace detail {
[[noreturn]] void block_on_from_io_thread();
}

// Runs `task` on the runtime and blocks the calling thread until it ends.
// For threads outside the runtime only: called on one of its io threads it
// would hold that thread while waiting for it, so it ends the process.
// Called on a thread of the blocking pool, the wait is declared to the
// pool, so that the task's own blocking work still finds a thread however
// many of the pool's threads wait this way. When the runtime shuts down
// before the task ends, the wait ends with the task abandoned, and only
// once nothing of the task runs or exists any more: its io threads are
// joined, no blocking work runs, and the task is destroyed (or its next step
// will never begin) before this returns, so the task may borrow the
// caller's locals until it completes.
template <class T>
TaskResult<T> block_on(Runtime& runtime, asio::awaitable<T> task) {
  if (runtime.in_io_thread()) {
    detail::block_on_from_io_thread();
  }
  auto handle = spawn(runtime, std::move(task));
  WaitingInPool waiting;
  return handle.join_blocking(runtime.stopping());
}

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> await_as_optional(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}
}  // namespace detail

// Runs `work` on a strand of its own and completes with its value; the
// caller's cancellation reaches it.
//
// asio's parallel groups (the `||` and `&&` of its awaitable operators)
// register their cancellation handler only after they started their
// operations. On a multi-threaded executor an operation may finish on
// another thread before that, and the finished group resumes its caller,
// which reuses the storage the group is still writing to. On a strand no
// operation of the group goes on until the group's start has returned, so
// every such race is awaited through this.
//
// What the loser of a race (`a || b`) may lose. The group waits for the
// loser's cancellation to complete, so nothing of it runs afterwards, but
// an operation of this folder whose wake-up was already queued when the
// winner finished still completes as if it had won, and the group throws
// its result away:
// - BroadcastReceiver::recv and OneshotReceiver::recv take their value: a
//   losing receive drops it (a broadcast receiver skips it with no lag; a
//   oneshot is left empty, and a later receive learns only `closed`).
//   A value raced against a time goes through BroadcastReceiver::recv_until
//   instead, which never takes what it does not answer.
// - JoinHandle::join takes the task's result the same way: the task has
//   ended, but its value (or the failure it would report) is gone.
// - WatchReceiver::changed marks the change seen: the latest value is still
//   there to borrow, but a later changed() waits for the next one.
// - A lock (Mutex, AsyncRwLock, named locks) granted to the losing wait is
//   released at once with the dropped guard: nothing is lost but the turn.
// - sleep_for, run_blocking and HTTP operations lose only their result;
//   run_blocking's work has still run to its end.
// The program's races: the download's stop waits (a piece read, a response
// or a sleep dropped only when the download stops, which resumes from what
// was written), the language-pack fetch against its cancel and sign-out
// waits (level conditions re-read, the fetched file named by the cache key
// the race hands back), and the block release's timed fetch and its wait
// for the block list's refresh (a timer against a fetch whose files stay in
// the staging folder, and a join whose value is not used: the refresh's
// effect is the stored list, and a later join of it ends at once).
template <class T>
asio::awaitable<T> run_on_own_strand(asio::awaitable<T> work) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // co_spawn wants a value it can default-construct; races answer variants.
  auto held = co_await asio::co_spawn(strand, detail::await_as_optional(std::move(work)), asio::use_awaitable);
  co_return std::move(*held);
}

}  // namespace ridod::async
