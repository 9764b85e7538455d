// An asynchronous read-write lock: any number of shared holders or one
// exclusive holder. Taking it never blocks an io thread: the try forms
// answer at once, the exclusive wait suspends the awaiting task (or, in its
// blocking twin, holds the calling thread) until the lock is free, the
// deadline passes or the wait is cancelled.
//
// The lock lives in a shared_ptr and every guard keeps it alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/async/wait_list.hpp"
#include "core/base/result.hpp"

namespace ridod::async {

enum class RwLockWaitError { timed_out, cancelled };

class AsyncRwLock : public std::enable_shared_from_this<AsyncRwLock> {
  struct Private {};

public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  class SharedGuard {
  public:
    SharedGuard(SharedGuard&&) noexcept = default;
    SharedGuard& operator=(SharedGuard&& other) noexcept;
    ~SharedGuard();

  private:
    friend class AsyncRwLock;
    explicit SharedGuard(std::shared_ptr<AsyncRwLock> lock) : lock_(std::move(lock)) {}
    std::shared_ptr<AsyncRwLock> lock_;
  };

  class ExclusiveGuard {
  public:
    ExclusiveGuard(ExclusiveGuard&&) noexcept = default;
    ExclusiveGuard& operator=(ExclusiveGuard&& other) noexcept;
    ~ExclusiveGuard();

  private:
    friend class AsyncRwLock;
    explicit ExclusiveGuard(std::shared_ptr<AsyncRwLock> lock) : lock_(std::move(lock)) {}
    std::shared_ptr<AsyncRwLock> lock_;
  };

  explicit AsyncRwLock(Private) {}
  static std::shared_ptr<AsyncRwLock> make() { return std::make_shared<AsyncRwLock>(Private{}); }

  // Shared side without waiting; nothing while an exclusive holder exists.
  std::optional<SharedGuard> try_lock_shared();
  // Exclusive side without waiting; nothing while the lock is held at all.
  std::optional<ExclusiveGuard> try_lock_exclusive();

  // Waits for the exclusive side until `deadline` (none: without limit).
  asio::awaitable<Result<ExclusiveGuard, RwLockWaitError>> lock_exclusive(Deadline deadline);
  // The same, holding the calling thread.
  Result<ExclusiveGuard, RwLockWaitError> lock_exclusive_blocking(Deadline deadline);

  // True while any guard exists.
  bool is_held() const;

private:
  bool free_locked() const noexcept { return !writer_ && readers_ == 0; }
  void release_shared();
  void release_exclusive();

  std::shared_ptr<detail::WaitList> waits_ = detail::WaitList::make();
  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace ridod::async
