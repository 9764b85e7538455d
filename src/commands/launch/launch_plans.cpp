#include "commands/launch/launch_plans.hpp"

#include <algorithm>

#include "core/base/utc_time.hpp"
#include "platform/system.hpp"

namespace ridod::launch {

Result<StoredPlan, GameBlockError> LaunchPlanStore::put(LaunchPlanKey key, json::Value launch) {
  auto id = new_session_id();
  if (!id) return fail(game_error(ErrorCode::failed, "could not allocate game operation"));
  const auto now = platform::monotonic_now();
  std::lock_guard lock(mutex_);
  std::erase_if(plans_, [&](const auto& entry) { return entry.second.expires <= now; });
  while (plans_.size() >= max_launch_plans) {
    // The map is in id order, so on equal expiries the first id goes.
    const auto soonest = std::min_element(plans_.begin(), plans_.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    });
    plans_.erase(soonest);
  }
  plans_.insert_or_assign(*id, LaunchPlan{std::move(key), std::move(launch), now + launch_plan_lifetime});
  const auto wall = std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::wall_now() + launch_plan_lifetime);
  return StoredPlan{std::move(*id), format_rfc3339(NanosecondInstant(wall.time_since_epoch()), UtcSuffix::z)};
}

Result<LaunchPlan, GameBlockError> LaunchPlanStore::take(const std::string& id, const LaunchPlanKey& key) {
  const auto now = platform::monotonic_now();
  std::lock_guard lock(mutex_);
  const auto it = plans_.find(id);
  if (it == plans_.end() || !(it->second.key == key) || now >= it->second.expires) {
    return fail(game_error(ErrorCode::unavailable, "the compatibility plan is no longer current"));
  }
  LaunchPlan plan = std::move(it->second);
  plans_.erase(it);
  return plan;
}

std::size_t LaunchPlanStore::size() const {
  std::lock_guard lock(mutex_);
  return plans_.size();
}

}  // namespace ridod::launch
