// The managed task watch of a block page: the page's managed task rows
// streamed into its channel, all at once and then as they change, until it
// unwatches, its admission lapses, its channel fails or the store closes.
//
// What this unit promises:
// - Only a page admitted for reading managed tasks ("managed_read") may
//   watch, and only while its admission still holds; and only an
//   installation the service can work on (otherwise the page hears the
//   kind its requests would get).
// - Each watch has a 32-character hexadecimal id from 16 random bytes;
//   unwatching an unknown id, or twice, is no error.
// - A watch loop always removes its own id when it ends.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "blocks/foundation/task_watch.hpp"
#include "blocks/managed/frame/managed_service.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::managed {

inline constexpr std::chrono::milliseconds managed_watch_interval{500};

// Starts the loop of one watch on the runtime; answers its id.
Result<std::string, TaskError> start_managed_watch(async::Runtime& runtime, std::shared_ptr<ManagedService> service,
                                                   const ManagedAdmission& admission,
                                                   std::function<bool(const json::Value& row)> channel);

// Stops and forgets a watch; true when there was one.
Result<bool, TaskError> unwatch_managed_subscription(ManagedService& service, const std::string& id);

}  // namespace ridod::managed
