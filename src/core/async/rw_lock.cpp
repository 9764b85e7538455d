/*
 * Keeps a writer flag and a reader count under the wait list's mutex, so that each check and the
 * change that follows it are one step. A guard gives its side back when it is destroyed or
 * overwritten, and the release wakes the waiters. A woken task has to take the lock itself, so
 * waiting earlier gives no right to go first.
 */
#include "core/async/rw_lock.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace ridod::async {

AsyncRwLock::SharedGuard& AsyncRwLock::SharedGuard::operator=(SharedGuard&& other) noexcept {
  // Without this test a self-move would release the hold but keep the pointer, and the destructor
  // would release it a second time.
  if (this != &other) {
    if (lock_) {
      lock_->release_shared();
    }
    lock_ = std::move(other.lock_);
  }
  return *this;
}

AsyncRwLock::SharedGuard::~SharedGuard() {
  // Null after a move, so a hold is released once however often its guard is moved.
  if (lock_) {
    lock_->release_shared();
  }
}

AsyncRwLock::ExclusiveGuard& AsyncRwLock::ExclusiveGuard::operator=(ExclusiveGuard&& other) noexcept {
  if (this != &other) {
    if (lock_) {
      lock_->release_exclusive();
    }
    lock_ = std::move(other.lock_);
  }
  return *this;
}

AsyncRwLock::ExclusiveGuard::~ExclusiveGuard() {
  if (lock_) {
    lock_->release_exclusive();
  }
}

std::optional<AsyncRwLock::SharedGuard> AsyncRwLock::try_lock_shared() {
  std::lock_guard lock(waits_->mutex);
  // Only a present writer refuses a reader; an exclusive wait already queued does not.
  if (writer_) {
    return std::nullopt;
  }
  ++readers_;
  return SharedGuard(shared_from_this());
}

std::optional<AsyncRwLock::ExclusiveGuard> AsyncRwLock::try_lock_exclusive() {
  std::lock_guard lock(waits_->mutex);
  if (!free_locked()) {
    return std::nullopt;
  }
  writer_ = true;
  return ExclusiveGuard(shared_from_this());
}

asio::awaitable<Result<AsyncRwLock::ExclusiveGuard, RwLockWaitError>> AsyncRwLock::lock_exclusive(
    Deadline deadline) {
  // Keeps the lock alive while this task waits on it.
  auto self = shared_from_this();
  for (;;) {
    if (auto guard = try_lock_exclusive()) {
      co_return std::move(*guard);
    }
    // The wake only says the lock was seen free; the loop takes it, so a
    // wake that loses the race to another taker simply waits again.
    if (detail::cancelled_already(co_await asio::this_coro::cancellation_state)) {
      co_return fail(RwLockWaitError::cancelled);
    }
    std::error_code ec;
    co_await waits_->async_wait([this] { return free_locked(); }, deadline,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::timed_out) {
      co_return fail(RwLockWaitError::timed_out);
    }
    if (ec) {
      // Every other error ends up here, so a wait ended by the runtime's shut-down also reads as
      // cancelled.
      co_return fail(RwLockWaitError::cancelled);
    }
  }
}

Result<AsyncRwLock::ExclusiveGuard, RwLockWaitError> AsyncRwLock::lock_exclusive_blocking(Deadline deadline) {
  std::unique_lock lock(waits_->mutex);
  // Success returns with the mutex still held, so the writer flag is set before another taker can
  // look, and no retry loop is needed.
  if (!waits_->wait_blocking(lock, [this] { return free_locked(); }, deadline)) {
    return fail(RwLockWaitError::timed_out);
  }
  writer_ = true;
  return ExclusiveGuard(shared_from_this());
}

bool AsyncRwLock::is_held() const {
  std::lock_guard lock(waits_->mutex);
  return !free_locked();
}

void AsyncRwLock::release_shared() {
  std::lock_guard lock(waits_->mutex);
  // With two readers the first release leaves 1 and wakes nobody, since an exclusive waiter could
  // not enter yet.
  if (--readers_ == 0) {
    waits_->wake_all_locked();
  }
}

void AsyncRwLock::release_exclusive() {
  std::lock_guard lock(waits_->mutex);
  writer_ = false;
  waits_->wake_all_locked();
}

}  // namespace ridod::async
