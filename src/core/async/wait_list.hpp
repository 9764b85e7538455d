// The waiting machinery under the channels and locks of this folder: a
// mutex that guards the owner's state, and a list of tasks and threads
// waiting for that state to change.
//
// An asynchronous wait checks its condition under the mutex before it is
// queued, so a change made between the caller's own check and the wait is
// never missed. A wait ends when the owner wakes the list (success), when the
// waiting operation's cancellation slot fires (operation_aborted), or when
// its deadline passes (timed_out). The waiter only learns that something
// changed; it re-checks the state itself, so a wake whose result is thrown
// away never carries anything that could be lost.
//
// A wait also ends when the execution context its task runs on shuts down
// (shut_down): every queued wait is known to its context's WaitRegistry, and
// the runtime's shut-down releases them all, so that no list holds a task
// (and with it the task's resources and its join handle's answer) past the
// end of the threads that could resume it, and no later wake hands work to
// a context that is gone. A wait started on a context that has shut down
// ends at once the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/system_executor.hpp>

namespace ridod::async::detail {

// A cancellation that reached a task while it was not waiting on anything
// cancellable (or between two waits) is only recorded in the task's state;
// a wait started afterwards would never hear of it. Every wait of this
// folder asks first.
inline bool cancelled_already(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

class WaitList;

// The queued waits of one execution context, so that its shut-down can end
// them. Lock order: a list's mutex before the registry's.
class WaitRegistry final : public asio::execution_context::service {
public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  static WaitRegistry& of(asio::execution_context& context) { return asio::use_service<WaitRegistry>(context); }

  // Records a queued wait; false once the context has shut down.
  bool add(const std::shared_ptr<WaitList>& list, std::uint64_t wait);
  void remove(const WaitList* list, std::uint64_t wait);
  // Ends every recorded wait with shut_down and refuses later ones.
  void release_all();

private:
  void shutdown() override { release_all(); }

  std::mutex mutex_;
  bool closed_ = false;
  std::map<std::pair<const WaitList*, std::uint64_t>, std::weak_ptr<WaitList>> waits_;
};

// Ends every wait queued by tasks of `context` with shut_down; a wait started
// there afterwards ends at once. The runtime calls it once its threads have
// stopped.
void release_waits(asio::execution_context& context);

class WaitList : public std::enable_shared_from_this<WaitList> {
public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  static std::shared_ptr<WaitList> make() { return std::make_shared<WaitList>(); }

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  ~WaitList() {
    std::lock_guard lock(mutex);
    while (!waiters_.empty()) {
      finish_locked(waiters_.begin()->first, asio::error::operation_aborted);
    }
  }

  // Guards the owner's state as well as the list.
  std::mutex mutex;

  // Wakes every waiter, asynchronous or blocked. The caller holds `mutex`.
  void wake_all_locked() {
    while (!waiters_.empty()) {
      finish_locked(waiters_.begin()->first, std::error_code());
    }
    condition_.notify_all();
  }

  // Blocks the calling thread until `ready()` holds (true) or the deadline
  // passes (false). `lock` holds `mutex`.
  template <class Ready>
  bool wait_blocking(std::unique_lock<std::mutex>& lock, Ready ready, Deadline deadline) {
    if (!deadline) {
      condition_.wait(lock, ready);
      return true;
    }
    return condition_.wait_until(lock, *deadline, ready);
  }

  // Ends one queued wait with `ec`, outside the mutex: a completion handed
  // to a context that is going away may be destroyed on the spot, and the
  // task it destroys may touch this list.
  void release(std::uint64_t id, std::error_code ec) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex);
      waiter = take_locked(id);
    }
    if (waiter) {
      waiter->complete(ec);
    }
  }

  // Starts an asynchronous wait with the completion signature
  // void(std::error_code). `ready` is called under `mutex`.
  template <class Ready, class Token>
  auto async_wait(Ready ready, Deadline deadline, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<WaitList> self, Ready ready_fn, Deadline until) {
          self->start(std::move(handler), std::move(ready_fn), until);
        },
        token, shared_from_this(), std::move(ready), deadline);
  }

private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Hands the completion to the handler's executor; never runs it inline.
    virtual void complete(std::error_code ec) = 0;
    std::unique_ptr<asio::steady_timer> timer;
    // The registry of the handler's context while the wait is queued.
    WaitRegistry* registry = nullptr;
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    using Executor = asio::associated_executor_t<Handler, asio::system_executor>;
    using WorkExecutor = std::decay_t<decltype(asio::prefer(
        std::declval<Executor>(), asio::execution::outstanding_work.tracked))>;

    explicit WaiterFor(Handler&& h)
        : work(asio::prefer(asio::get_associated_executor(h, asio::system_executor()),
                            asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}

    void complete(std::error_code ec) override {
      asio::post(work, [h = std::move(handler), ec]() mutable {
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) {
          slot.clear();
        }
        std::move(h)(ec);
      });
    }

    WorkExecutor work;
    Handler handler;
  };

  struct CancelHandler {
    std::weak_ptr<WaitList> list;
    std::uint64_t id;
    void operator()(asio::cancellation_type) const {
      if (auto self = list.lock()) {
        std::lock_guard lock(self->mutex);
        self->finish_locked(id, asio::error::operation_aborted);
      }
    }
  };

  template <class Handler, class Ready>
  void start(Handler handler, Ready ready, Deadline deadline) {
    std::lock_guard lock(mutex);
    auto waiter = std::make_unique<WaiterFor<Handler>>(std::move(handler));
    if (ready()) {
      waiter->complete(std::error_code());
      return;
    }
    if (deadline && *deadline <= std::chrono::steady_clock::now()) {
      waiter->complete(asio::error::timed_out);
      return;
    }
    const std::uint64_t id = next_id_++;
    auto& registry = WaitRegistry::of(asio::query(waiter->work, asio::execution::context));
    if (!registry.add(shared_from_this(), id)) {
      waiter->complete(asio::error::shut_down);
      return;
    }
    waiter->registry = &registry;
    auto slot = asio::get_associated_cancellation_slot(waiter->handler);
    if (slot.is_connected()) {
      slot.template emplace<CancelHandler>(CancelHandler{weak_from_this(), id});
    }
    if (deadline) {
      waiter->timer = std::make_unique<asio::steady_timer>(waiter->work, *deadline);
      waiter->timer->async_wait([weak = weak_from_this(), id](std::error_code ec) {
        if (ec) {
          return;  // the wait ended first and cancelled the timer
        }
        if (auto self = weak.lock()) {
          std::lock_guard inner(self->mutex);
          self->finish_locked(id, asio::error::timed_out);
        }
      });
    }
    waiters_.emplace(id, std::move(waiter));
  }

  // Takes one wait off the list if it is still queued. The caller holds
  // `mutex`.
  std::unique_ptr<Waiter> take_locked(std::uint64_t id) {
    auto it = waiters_.find(id);
    if (it == waiters_.end()) {
      return nullptr;
    }
    std::unique_ptr<Waiter> waiter = std::move(it->second);
    waiters_.erase(it);
    if (waiter->timer) {
      waiter->timer->cancel();
    }
    if (waiter->registry) {
      waiter->registry->remove(this, id);
    }
    return waiter;
  }

  // Ends one wait if it is still queued. The caller holds `mutex`.
  void finish_locked(std::uint64_t id, std::error_code ec) {
    if (auto waiter = take_locked(id)) {
      waiter->complete(ec);
    }
  }

  std::condition_variable condition_;
  std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace ridod::async::detail
