#include "blocks/managed/engine/target_locks.hpp"

namespace ridod::managed {

TargetLockGuard::TargetLockGuard(TargetLockGuard&& other) noexcept
    : lock_(std::move(other.lock_)), mode_(other.mode_) {}

TargetLockGuard& TargetLockGuard::operator=(TargetLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    mode_ = other.mode_;
  }
  return *this;
}

TargetLockGuard::~TargetLockGuard() { release(); }

void TargetLockGuard::release() {
  if (!lock_) return;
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
    auto& slot = locks_[{std::string(game), std::string(install_id)}];
    if (!slot) slot = std::make_shared<std::shared_mutex>();
    lock = slot;
  }
  const bool taken = mode == TargetLockMode::exclusive ? lock->try_lock() : lock->try_lock_shared();
  if (!taken) return std::nullopt;
  return TargetLockGuard(std::move(lock), mode);
}

TargetLocks& TargetLocks::process_table() {
  static TargetLocks table;
  return table;
}

}  // namespace ridod::managed
