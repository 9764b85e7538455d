// Watch channel: one sender keeps a latest value; receivers read it and can
// wait until it changes. When the sender goes away the channel is closed and
// waiting receivers wake with `closed` (a change made before that is still
// reported first).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/wait_list.hpp"
#include "core/base/result.hpp"

namespace ridod::async {

enum class WatchError { closed, cancelled };

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::shared_ptr<WaitList> waits = WaitList::make();
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    WatchSender old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() {
    if (state_) {
      std::lock_guard lock(state_->waits->mutex);
      state_->sender_alive = false;
      state_->waits->wake_all_locked();
    }
  }

  // Replaces the value and wakes the receivers. With no receiver left the
  // value is not changed and false is answered.
  bool send(T value) {
    std::lock_guard lock(state_->waits->mutex);
    if (state_->receivers == 0) {
      return false;
    }
    state_->value = std::move(value);
    ++state_->version;
    state_->waits->wake_all_locked();
    return true;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->waits->mutex);
    return state_->receivers;
  }

private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
public:
  // A copy has seen what the original has seen.
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard lock(state_->waits->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (state_) {
      std::lock_guard lock(state_->waits->mutex);
      --state_->receivers;
    }
  }

  // The latest value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(state_->waits->mutex);
    return state_->value;
  }

  // The latest value, marking it seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->waits->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Whether a value arrived that this receiver has not seen; `closed` when
  // nothing new arrived and the sender is gone.
  Result<bool, WatchError> has_changed() const {
    std::lock_guard lock(state_->waits->mutex);
    if (state_->version != seen_) {
      return true;
    }
    if (!state_->sender_alive) {
      return fail(WatchError::closed);
    }
    return false;
  }

  // Waits until a value arrives that this receiver has not seen and marks it
  // seen; `closed` when the sender went away without sending one.
  asio::awaitable<Result<void, WatchError>> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->waits->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return ok;
        }
        if (!state_->sender_alive) {
          co_return fail(WatchError::closed);
        }
      }
      if (detail::cancelled_already(co_await asio::this_coro::cancellation_state)) {
        co_return fail(WatchError::cancelled);
      }
      std::error_code ec;
      co_await state_->waits->async_wait(
          [this] { return state_->version != seen_ || !state_->sender_alive; }, std::nullopt,
          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return fail(WatchError::cancelled);
      }
    }
  }

private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->waits->mutex);
    seen_ = state_->version;
    ++state_->receivers;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> receiver(state);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace ridod::async
