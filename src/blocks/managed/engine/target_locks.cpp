/*
 * Hands out non-waiting shared or exclusive locks per game and install id, where the guard owns
 * the mutex and the table merely observes it, so releasing the last guard is what lets an entry
 * expire.
 */
#include "blocks/managed/engine/target_locks.hpp"

#include <algorithm>

namespace ridod::managed {

// Moving empties the other guard's pointer, so its destructor finds nothing to release and the
// lock is given back once.
TargetLockGuard::TargetLockGuard(TargetLockGuard&& other) noexcept
    : lock_(std::move(other.lock_)), mode_(other.mode_) {}

TargetLockGuard& TargetLockGuard::operator=(TargetLockGuard&& other) noexcept {
  if (this != &other) {
    // The lock already held must go first; overwriting the pointer would drop the mutex while
    // still locked.
    release();
    lock_ = std::move(other.lock_);
    mode_ = other.mode_;
  }
  return *this;
}

TargetLockGuard::~TargetLockGuard() { release(); }

void TargetLockGuard::release() {
  if (!lock_) return;
  // A shared mutex has to be released the way it was taken, hence the stored mode.
  if (mode_ == TargetLockMode::exclusive) {
    lock_->unlock();
  } else {
    lock_->unlock_shared();
  }
  lock_.reset();
}

std::optional<TargetLockGuard> TargetLocks::try_lock(std::string_view game, std::string_view install_id,
                                                     TargetLockMode mode) {
  std::shared_ptr<std::shared_mutex> lock;
  {
    std::lock_guard guard(table_mutex_);
    // Entries whose lock no guard holds any more go as the table is used.
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = locks_[{std::string(game), std::string(install_id)}];
    lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<std::shared_mutex>();
      slot = lock;
    }
  }
  // Tried outside the table's mutex; the local pointer keeps the lock from expiring meanwhile.
  const bool taken = mode == TargetLockMode::exclusive ? lock->try_lock() : lock->try_lock_shared();
  if (!taken) return std::nullopt;
  return TargetLockGuard(std::move(lock), mode);
}

std::size_t TargetLocks::count_living_locks() {
  std::lock_guard guard(table_mutex_);
  return static_cast<std::size_t>(
      std::count_if(locks_.begin(), locks_.end(), [](const auto& entry) { return !entry.second.expired(); }));
}

TargetLocks& TargetLocks::process_table() {
  static TargetLocks table;
  return table;
}

}  // namespace ridod::managed
