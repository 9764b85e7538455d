// The subscriptions of the block pages' watches: each one an identifier
// (32 lowercase hexadecimal digits from the system's random source) and
// the stop flag its loop looks at.
//
// What this unit promises:
// - Removing a subscription sets its flag before it goes, so its loop ends
//   at its next look (between two rows too); removing an unknown one
//   answers false and changes nothing.
// - A table whose lock was poisoned by a panic answers failed, and an
//   identifier that cannot be drawn fails the subscription.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "core/async/mutex.hpp"
#include "core/base/result.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::blocks {

class WatchSubscriptions {
public:
  // Adds a subscription; its stop flag is what unwatching sets.
  Result<std::string, payload::TaskError> add(std::shared_ptr<std::atomic<bool>> stop);
  // Stops and removes it; false when there was none.
  Result<bool, payload::TaskError> remove(const std::string& id);
  std::size_t size();

private:
  async::Mutex<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> entries_;
};

}  // namespace ridod::blocks
