// Oneshot channel: carries exactly one value from one sender to one
// receiver. The receiver learns `closed` when the sender went away without
// sending; the sender gets its value back when the receiver is gone.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/wait_list.hpp"
#include "core/base/result.hpp"

namespace ridod::async {

enum class OneshotError { closed, cancelled, empty };

namespace detail {
template <class T>
struct OneshotState {
  std::shared_ptr<WaitList> waits = WaitList::make();
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
public:
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    OneshotSender old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() {
    if (state_) {
      std::lock_guard lock(state_->waits->mutex);
      state_->sender_alive = false;
      state_->waits->wake_all_locked();
    }
  }

  // Delivers the value and uses the sender up. When the receiver is already
  // gone the value comes back as the error.
  Result<void, T> send(T value) && {
    auto state = std::move(state_);
    std::lock_guard lock(state->waits->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) {
      return fail(std::move(value));
    }
    state->value.emplace(std::move(value));
    state->waits->wake_all_locked();
    return ok;
  }

  // True when the receiver is gone and a value could reach nobody.
  bool is_closed() const {
    std::lock_guard lock(state_->waits->mutex);
    return !state_->receiver_alive;
  }

private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
  OneshotReceiver(OneshotReceiver&& other) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    OneshotReceiver old(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (state_) {
      std::lock_guard lock(state_->waits->mutex);
      state_->receiver_alive = false;
    }
  }

  // The value without waiting: `empty` while it has not come, `closed` when
  // the sender went away without sending (or the value was taken).
  Result<T, OneshotError> try_recv() {
    std::lock_guard lock(state_->waits->mutex);
    return take_locked();
  }

  // Waits for the value. Cancelling the awaiting operation ends the wait
  // with `cancelled`; the value, if it comes later, can still be received.
  asio::awaitable<Result<T, OneshotError>> recv() {
    for (;;) {
      {
        std::lock_guard lock(state_->waits->mutex);
        auto taken = take_locked();
        if (taken || taken.error() != OneshotError::empty) {
          co_return std::move(taken);
        }
      }
      if (detail::cancelled_already(co_await asio::this_coro::cancellation_state)) {
        co_return fail(OneshotError::cancelled);
      }
      std::error_code ec;
      co_await state_->waits->async_wait(
          [this] { return state_->value.has_value() || !state_->sender_alive; }, std::nullopt,
          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return fail(OneshotError::cancelled);
      }
    }
  }

  // Blocks the calling thread until the value comes or the sender goes.
  Result<T, OneshotError> recv_blocking() {
    std::unique_lock lock(state_->waits->mutex);
    state_->waits->wait_blocking(
        lock, [this] { return state_->value.has_value() || !state_->sender_alive; }, std::nullopt);
    return take_locked();
  }

  // The same wait, which also ends with `cancelled` once `stop` is asked
  // for and neither has happened; the value, if it comes later, can still
  // be received.
  Result<T, OneshotError> recv_blocking(std::stop_token stop) {
    const auto waits = state_->waits;
    // Woken under the mutex, so a stop asked for between the check and the
    // wait is not missed.
    std::stop_callback wake(stop, [waits] {
      std::lock_guard lock(waits->mutex);
      waits->wake_all_locked();
    });
    std::unique_lock lock(waits->mutex);
    waits->wait_blocking(
        lock,
        [&] { return state_->value.has_value() || !state_->sender_alive || stop.stop_requested(); },
        std::nullopt);
    if (!state_->value && state_->sender_alive) return fail(OneshotError::cancelled);
    return take_locked();
  }

private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  Result<T, OneshotError> take_locked() {
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
    return fail(state_->sender_alive ? OneshotError::empty : OneshotError::closed);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace ridod::async
