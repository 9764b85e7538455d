// The process-wide table of target locks: one reader-writer lock per game
// key and install id. Locks are taken without waiting; a held lock means
// the target is busy. Writers (the task worker, host maintenance requests)
// take it exclusively, install previews shared. The key is the game key and
// the install id exactly as the page named them; no case folding, since an
// install id is an opaque token.
//
// The table keeps only a weak reference to each lock: a lock lives while a
// guard holds it, and the next use of a pair whose lock is gone makes a new
// one. A process that has worked on many installations over a long session
// therefore holds no lock (and no entry) for those it no longer works on.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace ridod::managed {

enum class TargetLockMode : std::uint8_t { shared, exclusive };

class TargetLocks;

// Holds one target lock until destroyed; move-only.
class TargetLockGuard {
public:
  TargetLockGuard() = default;
  TargetLockGuard(TargetLockGuard&& other) noexcept;
  TargetLockGuard& operator=(TargetLockGuard&& other) noexcept;
  TargetLockGuard(const TargetLockGuard&) = delete;
  TargetLockGuard& operator=(const TargetLockGuard&) = delete;
  ~TargetLockGuard();

private:
  friend class TargetLocks;
  TargetLockGuard(std::shared_ptr<std::shared_mutex> lock, TargetLockMode mode)
      : lock_(std::move(lock)), mode_(mode) {}
  void release();
  std::shared_ptr<std::shared_mutex> lock_;
  TargetLockMode mode_ = TargetLockMode::shared;
};

class TargetLocks {
public:
  // The lock, or none when it is held in a conflicting mode.
  std::optional<TargetLockGuard> try_lock(std::string_view game, std::string_view install_id, TargetLockMode mode);

  // How many pairs have a living lock, that is one some guard holds.
  std::size_t count_living_locks();

  // The one table of the process.
  static TargetLocks& process_table();

private:
  std::mutex table_mutex_;
  std::map<std::pair<std::string, std::string>, std::weak_ptr<std::shared_mutex>> locks_;
};

}  // namespace ridod::managed
