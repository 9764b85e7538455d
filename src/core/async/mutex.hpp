// A mutual-exclusion lock around a value that remembers when a holder ended
// abnormally, i.e. when an exception left the scope of a guard.
//
// Two ways to take it, because callers differ in how much they trust data
// that a failed holder may have left half-changed:
//   lock()                 refuses with LockPoisoned once a holder failed;
//   lock_ignoring_poison() takes the lock as if nothing had happened.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include "core/base/result.hpp"

namespace ridod::async {

struct LockPoisoned {};

template <class T = std::monostate>
class Mutex {
public:
  class Guard {
  public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        exceptions_ = other.exceptions_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

  private:
    friend class Mutex;
    explicit Guard(Mutex& owner) noexcept
        : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}

    void release() noexcept {
      if (owner_ == nullptr) {
        return;
      }
      // More exceptions in flight than when the lock was taken: the holder
      // is being unwound and may have left the value half-changed.
      if (std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

    Mutex* owner_;
    int exceptions_;
  };

  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock; refuses when a previous holder ended abnormally.
  Result<Guard, LockPoisoned> lock() {
    mutex_.lock();
    Guard guard(*this);
    if (is_poisoned()) {
      return fail(LockPoisoned{});
    }
    return guard;
  }

  // Waits for the lock and ignores any previous holder's abnormal end.
  Guard lock_ignoring_poison() {
    mutex_.lock();
    return Guard(*this);
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace ridod::async
