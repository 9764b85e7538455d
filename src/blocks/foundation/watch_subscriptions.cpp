/*
 * Maps random identifiers to the stop flags that watch loops poll, under one lock, so a loop can
 * be ended by identifier alone.
 */
#include "blocks/foundation/watch_subscriptions.hpp"

#include <array>

#include "core/crypto/hex.hpp"
#include "platform/system.hpp"

namespace ridod::blocks {

using payload::TaskError;

Result<std::string, TaskError> WatchSubscriptions::add(std::shared_ptr<std::atomic<bool>> stop) {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::fill_random(bytes)) return fail(TaskError::failed);
  std::string id = crypto::hex_lower(bytes);
  auto guard = entries_.lock();
  if (!guard) return fail(TaskError::failed);
  (*guard)->insert_or_assign(id, std::move(stop));
  return id;
}

Result<bool, TaskError> WatchSubscriptions::remove(const std::string& id) {
  auto guard = entries_.lock();
  if (!guard) return fail(TaskError::failed);
  auto found = (*guard)->find(id);
  if (found == (*guard)->end()) return false;
  // The loop shares ownership of the flag, so it can still read it once the entry is erased.
  found->second->store(true);
  (*guard)->erase(found);
  return true;
}

std::size_t WatchSubscriptions::size() {
  auto guard = entries_.lock();
  // A lock that fails also gives 0, so 0 does not prove the table empty.
  return guard ? (*guard)->size() : 0;
}

}  // namespace ridod::blocks
