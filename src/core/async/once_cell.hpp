// A cell that is set at most once and read freely afterwards, from any
// thread (set-up values such as sinks and handles).
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace ridod::async {

template <class T>
class OnceCell {
public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Stores the value unless the cell already holds one; false then, and the
  // given value is dropped.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) {
      return false;
    }
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  // The stored value, or nullptr while the cell is empty.
  const T* get() const noexcept {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  // The stored value; the first caller on an empty cell makes it with
  // `make`, while later callers wait for it. If `make` throws, the cell
  // stays empty.
  template <class Make>
  const T& get_or_init(Make&& make) {
    if (const T* value = get()) {
      return *value;
    }
    std::lock_guard lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<Make>(make)());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

private:
  mutable std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace ridod::async
