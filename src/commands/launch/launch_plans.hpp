// The single-use launch plans of a game page.
//
// A compatibility check stores what it checked as a plan and answers its
// id and expiry; the launch takes the plan back exactly once, and only
// when the caller, the selection, the save scope and the mods switch are
// all the same as when it was stored and it is younger than 300 seconds.
// At most 64 plans are kept: expired ones go first, then the one that
// expires soonest. Plans live in memory only.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commands/launch/game_sessions.hpp"
#include "core/json/json.hpp"

namespace ridod::launch {

inline constexpr std::chrono::seconds launch_plan_lifetime{300};
inline constexpr std::size_t max_launch_plans = 64;

struct LaunchPlanKey {
  std::vector<std::string> caller;     // identity texts of the page call and the managed launch reference
  std::vector<std::string> selection;  // version, installation, directory
  std::vector<std::string> save_scope; // scope, revision, store key
  bool without_mods = false;
  friend bool operator==(const LaunchPlanKey&, const LaunchPlanKey&) = default;
};

struct LaunchPlan {
  LaunchPlanKey key;
  json::Value launch;  // the checked launch with its options and digest
  std::chrono::steady_clock::time_point expires;
};

struct StoredPlan {
  std::string id;
  std::string expires_at;  // RFC 3339, UTC, "Z"
};

class LaunchPlanStore {
public:
  Result<StoredPlan, GameBlockError> put(LaunchPlanKey key, json::Value launch);
  Result<LaunchPlan, GameBlockError> take(const std::string& id, const LaunchPlanKey& key);
  std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, LaunchPlan> plans_;
};

}  // namespace ridod::launch
