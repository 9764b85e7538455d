/*
 * Hands out read-write locks by name pair, so that operations on the same pair exclude each other
 * while other pairs stay independent. Each acquiring function first gets the pair's lock from the
 * table, then takes a side of it by trying once, by awaiting or by blocking the thread. The
 * table's own mutex is held only for the lookup, so waiting for one pair does not hold up lookups
 * of others.
 */
#include "core/async/named_locks.hpp"

#include <functional>
#include <random>

namespace ridod::async {
namespace {

std::uint64_t random_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

std::uint64_t mix(std::uint64_t seed, std::uint64_t value) noexcept {
  // splitmix64 step over the running value.
  std::uint64_t z = seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::size_t NamedLockTable::PairHash::operator()(const PairKey& key) const noexcept {
  const std::hash<std::string_view> text_hash;
  std::uint64_t h = mix(seed, text_hash(key.name));
  // Each step feeds on the last, so the order of name and scope counts: ("a", "b") and ("b", "a")
  // take different paths through the mixing.
  h = mix(h, key.name.size());
  h = mix(h, text_hash(key.scope));
  return static_cast<std::size_t>(h);
}

NamedLockTable::NamedLockTable() : entries_(0, PairHash{random_seed()}) {}

Result<std::shared_ptr<AsyncRwLock>, LockError> named_operation_lock(NamedLockTable& table,
                                                                     std::string_view name,
                                                                     std::string_view scope) {
  // Held until return, which makes lookup and creation one step: two callers asking for a new pair
  // cannot each make a lock. An exception leaving here poisons the table, and later calls answer
  // `failed`.
  auto entries = table.entries_.lock();
  if (!entries) {
    return fail(LockError::failed);
  }
  auto& map = **entries;
  // A pair not seen before gets an empty weak reference, which fails to lock just as an expired
  // one does, so both go on to creation.
  auto& slot = map[NamedLockTable::PairKey{std::string(name), std::string(scope)}];
  if (auto existing = slot.lock()) {
    return existing;
  }
  auto created = AsyncRwLock::make();
  // The slot does not own the lock; the returned pointer keeps it alive.
  slot = created;
  return created;
}

Result<NamedExclusiveGuard, LockError> try_lock_named_exclusive(NamedLockTable& table,
                                                                std::string_view name,
                                                                std::string_view scope) {
  auto lock = named_operation_lock(table, name, scope);
  if (!lock) {
    return fail(lock.error());
  }
  auto guard = (*lock)->try_lock_exclusive();
  if (!guard) {
    return fail(LockError::busy);
  }
  return std::move(*guard);
}

Result<NamedSharedGuard, LockError> try_lock_named_shared(NamedLockTable& table, std::string_view name,
                                                          std::string_view scope) {
  auto lock = named_operation_lock(table, name, scope);
  if (!lock) {
    return fail(lock.error());
  }
  auto guard = (*lock)->try_lock_shared();
  if (!guard) {
    return fail(LockError::busy);
  }
  return std::move(*guard);
}

// The texts are taken by value because the coroutine body starts only when awaited, when a
// caller's views might already dangle.
asio::awaitable<Result<NamedExclusiveGuard, LockError>> lock_named_with_deadline(
    NamedLockTable& table, std::string name, std::string scope, std::chrono::nanoseconds timeout) {
  auto lock = named_operation_lock(table, name, scope);
  if (!lock) {
    co_return fail(lock.error());
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  auto guard = co_await (*lock)->lock_exclusive(deadline);
  if (!guard) {
    co_return fail(LockError::busy);
  }
  co_return std::move(*guard);
}

Result<NamedExclusiveGuard, LockError> lock_named_with_deadline_blocking(NamedLockTable& table,
                                                                        std::string_view name,
                                                                        std::string_view scope,
                                                                        std::chrono::nanoseconds timeout) {
  auto lock = named_operation_lock(table, name, scope);
  if (!lock) {
    return fail(lock.error());
  }
  // The cast rounds toward zero: with 100 ns clock ticks, 250 ns becomes 200 ns.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  auto guard = (*lock)->lock_exclusive_blocking(deadline);
  if (!guard) {
    return fail(LockError::busy);
  }
  return std::move(*guard);
}

}  // namespace ridod::async
