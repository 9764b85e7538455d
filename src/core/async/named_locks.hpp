// The app-wide table of named read-write locks. A lock is named by a pair
// of texts (name, scope); operations that change files take their pair
// exclusively, readers take it shared. The table keeps only weak references:
// a lock lives while some operation holds it or a guard of it, and a pair
// whose lock has gone gets a new one the next time it is asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/async/mutex.hpp"
#include "core/async/rw_lock.hpp"
#include "core/base/result.hpp"

namespace ridod::async {

// Refusals of the named locks: `busy` when the pair is held (or the
// deadline passed first), `failed` when the table can no longer be trusted
// because a holder of its mutex ended abnormally.
enum class LockError { busy, failed };

using NamedSharedGuard = AsyncRwLock::SharedGuard;
using NamedExclusiveGuard = AsyncRwLock::ExclusiveGuard;

struct NamedLockTableTestAccess;

class NamedLockTable {
public:
  NamedLockTable();
  NamedLockTable(const NamedLockTable&) = delete;
  NamedLockTable& operator=(const NamedLockTable&) = delete;

private:
  friend Result<std::shared_ptr<AsyncRwLock>, LockError> named_operation_lock(
      NamedLockTable& table, std::string_view name, std::string_view scope);
  friend struct NamedLockTableTestAccess;

  struct PairKey {
    std::string name;
    std::string scope;
    bool operator==(const PairKey&) const = default;
  };
  // Seeded per table so that outside texts cannot aim at one bucket.
  struct PairHash {
    std::uint64_t seed;
    std::size_t operator()(const PairKey& key) const noexcept;
  };
  using Map = std::unordered_map<PairKey, std::weak_ptr<AsyncRwLock>, PairHash>;

  Mutex<Map> entries_;
};

// The pair's lock, made anew when the pair has none or its lock is gone.
Result<std::shared_ptr<AsyncRwLock>, LockError> named_operation_lock(NamedLockTable& table,
                                                                     std::string_view name,
                                                                     std::string_view scope);

// The exclusive side without waiting: busy while the pair is held at all.
Result<NamedExclusiveGuard, LockError> try_lock_named_exclusive(NamedLockTable& table,
                                                                std::string_view name,
                                                                std::string_view scope);

// The shared side without waiting: busy only while the pair is held
// exclusively.
Result<NamedSharedGuard, LockError> try_lock_named_shared(NamedLockTable& table, std::string_view name,
                                                          std::string_view scope);

// Waits at most `timeout` for the exclusive side; busy when the deadline
// comes first. A cancelled wait also answers busy.
asio::awaitable<Result<NamedExclusiveGuard, LockError>> lock_named_with_deadline(
    NamedLockTable& table, std::string name, std::string scope, std::chrono::nanoseconds timeout);

// The same for a thread outside the runtime: holds the calling thread.
Result<NamedExclusiveGuard, LockError> lock_named_with_deadline_blocking(NamedLockTable& table,
                                                                        std::string_view name,
                                                                        std::string_view scope,
                                                                        std::chrono::nanoseconds timeout);

}  // namespace ridod::async
