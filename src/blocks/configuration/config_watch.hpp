// The configuration watch: a page that subscribed receives its
// configuration task rows, all of them at once and then each row that
// changes, until it is unsubscribed, its page is no longer current, its
// channel fails or the store's broadcast closes. The loop looks every
// 500 ms (the first look at once): the page is asked whether it is still
// current and the store's row updates of that interval are forwarded;
// after missed updates every row is sent again.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "blocks/configuration/config_service.hpp"
#include "blocks/foundation/watch_subscriptions.hpp"
#include "core/async/runtime.hpp"

namespace ridod::blocks::config {

inline constexpr std::chrono::milliseconds config_watch_interval{500};

// The page's channel: false when a row could not be delivered.
using ConfigWatchChannel = std::function<bool(const json::Value& row)>;

// The configuration watches' subscriptions.
class ConfigWatchTable : public WatchSubscriptions {};

// Subscribes the admitted page (group "config_read") and starts its loop on
// the runtime; answers the subscription identifier (32 lowercase hex).
Result<std::string, TaskError> start_config_watch(async::Runtime& runtime,
                                                  std::shared_ptr<ConfigurationService> service,
                                                  std::shared_ptr<ConfigWatchTable> table, ConfigAdmission admission,
                                                  ConfigWatchChannel channel);

// Removes a subscription and stops its loop; whether one was removed.
Result<bool, TaskError> unwatch_config_subscription(ConfigWatchTable& table, const std::string& id);

}  // namespace ridod::blocks::config
