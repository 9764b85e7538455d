/*
 * Records queued waits per execution context, so that a shut-down can end them all and refuse
 * later ones.
 */
#include "core/async/wait_list.hpp"

#include <vector>

namespace ridod::async::detail {

bool WaitRegistry::add(const std::shared_ptr<WaitList>& list, std::uint64_t wait) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    return false;
  }
  // Each list numbers its waits from 0, so the id is unique only together with the list's address.
  waits_.emplace(std::make_pair(list.get(), wait), list);
  return true;
}

void WaitRegistry::remove(const WaitList* list, std::uint64_t wait) {
  std::lock_guard lock(mutex_);
  waits_.erase(std::make_pair(list, wait));
}

void WaitRegistry::release_all() {
  std::map<std::pair<const WaitList*, std::uint64_t>, std::weak_ptr<WaitList>> queued;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Emptied in one step with closing: releasing a wait calls remove(), which then finds nothing
    // to erase.
    queued.swap(waits_);
  }
  // Each list is locked on its own, after the registry's mutex is let go.
  for (auto& [key, weak] : queued) {
    if (auto list = weak.lock()) {
      list->release(key.second, asio::error::shut_down);
    }
  }
}

void release_waits(asio::execution_context& context) { WaitRegistry::of(context).release_all(); }

}  // namespace ridod::async::detail
