// Broadcast channel: every receiver sees every value sent after it
// subscribed. The channel keeps the last `capacity` values (64 unless said
// otherwise); a receiver that fell further behind is told once that it
// lagged and how many values it missed, and then goes on with the oldest
// value still kept. When every sender is gone, receivers get the values
// still kept and then `closed`.
//
// A receive takes its value in the same step that answers it, so a receive
// that loses a race (`||`) after its wake-up was queued still takes the
// value, and the race throws it away. A receiver that waits for a value or
// a time, whichever comes first, uses `recv_until`, which settles both in
// one wait and never takes a value it does not answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/wait_list.hpp"
#include "core/base/result.hpp"

namespace ridod::async {

inline constexpr std::size_t broadcast_default_capacity = 64;

struct BroadcastRecvError {
  // timed_out: `recv_until`'s deadline passed with no value to take.
  enum class Kind { closed, lagged, cancelled, empty, timed_out };
  Kind kind;
  // For `lagged`: how many values the receiver missed.
  std::uint64_t missed = 0;
};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::shared_ptr<WaitList> waits = WaitList::make();
  std::size_t capacity;
  std::deque<T> kept;          // values numbered [first_seq, next_seq)
  std::uint64_t first_seq = 0;
  std::uint64_t next_seq = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { add(); }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) {
      return;
    }
    std::lock_guard lock(state_->waits->mutex);
    if (--state_->senders == 0) {
      state_->waits->wake_all_locked();
    }
  }

  // Sends to every current receiver; answers how many there are. With no
  // receiver the value is not kept and 0 is answered.
  std::size_t send(T value) {
    std::lock_guard lock(state_->waits->mutex);
    if (state_->receivers == 0) {
      return 0;
    }
    state_->kept.push_back(std::move(value));
    ++state_->next_seq;
    if (state_->kept.size() > state_->capacity) {
      state_->kept.pop_front();
      ++state_->first_seq;
    }
    state_->waits->wake_all_locked();
    return state_->receivers;
  }

  // A new receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->waits->mutex);
    return state_->receivers;
  }

private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) { add(); }
  void add() {
    std::lock_guard lock(state_->waits->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
public:
  // A copy starts at the same place as the original.
  BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_) {
    std::lock_guard lock(state_->waits->mutex);
    next_ = other.next_;
    ++state_->receivers;
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (state_) {
      std::lock_guard lock(state_->waits->mutex);
      --state_->receivers;
    }
  }

  // The next value without waiting; `empty` when there is none yet.
  Result<T, BroadcastRecvError> try_recv() {
    std::lock_guard lock(state_->waits->mutex);
    return take_locked();
  }

  // The next value, waiting for it. Cancelling the awaiting operation ends
  // the wait with `cancelled` and leaves the receiver where it was.
  asio::awaitable<Result<T, BroadcastRecvError>> recv() { return receive(std::nullopt); }

  // The same, waiting no later than `deadline`: `timed_out` when it passes
  // with no value to take, and a value that comes then stays for the next
  // call. A value already there is answered even past the deadline.
  asio::awaitable<Result<T, BroadcastRecvError>> recv_until(std::chrono::steady_clock::time_point deadline) {
    return receive(deadline);
  }

private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->waits->mutex);
    next_ = state_->next_seq;
    ++state_->receivers;
  }

  asio::awaitable<Result<T, BroadcastRecvError>> receive(detail::WaitList::Deadline deadline) {
    for (;;) {
      {
        std::lock_guard lock(state_->waits->mutex);
        auto taken = take_locked();
        if (taken || taken.error().kind != BroadcastRecvError::Kind::empty) {
          co_return std::move(taken);
        }
      }
      if (detail::cancelled_already(co_await asio::this_coro::cancellation_state)) {
        co_return fail(BroadcastRecvError{BroadcastRecvError::Kind::cancelled});
      }
      std::error_code ec;
      co_await state_->waits->async_wait(
          [this] { return next_ < state_->next_seq || state_->senders == 0; }, deadline,
          asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::timed_out) {
        co_return fail(BroadcastRecvError{BroadcastRecvError::Kind::timed_out});
      }
      if (ec) {
        co_return fail(BroadcastRecvError{BroadcastRecvError::Kind::cancelled});
      }
    }
  }

  Result<T, BroadcastRecvError> take_locked() {
    auto& s = *state_;
    if (next_ < s.first_seq) {
      const std::uint64_t missed = s.first_seq - next_;
      next_ = s.first_seq;
      return fail(BroadcastRecvError{BroadcastRecvError::Kind::lagged, missed});
    }
    if (next_ < s.next_seq) {
      T value = s.kept[static_cast<std::size_t>(next_ - s.first_seq)];
      ++next_;
      return value;
    }
    if (s.senders == 0) {
      return fail(BroadcastRecvError{BroadcastRecvError::Kind::closed});
    }
    return fail(BroadcastRecvError{BroadcastRecvError::Kind::empty});
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(
    std::size_t capacity = broadcast_default_capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> sender(state);
  BroadcastReceiver<T> receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace ridod::async
