/*
 * Keeps checked launches in a mutex-guarded map until a launch claims them, and compares save
 * scopes so that a launch does not run on saves other than those checked. A put stores the launch
 * under a fresh id, and a later take with that id and an equal key moves it out. Expiry is decided
 * on the monotonic clock, while the wall clock supplies just the text handed back. The scope
 * functions hold no state: they write scopes as JSON, compare them, or turn a mismatch into an
 * "unavailable" error.
 */
#include "commands/launch/launch_plans.hpp"

#include <algorithm>

#include "core/base/utc_time.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/system.hpp"

namespace ridod::launch {
namespace launch_plans_detail {

GameBlockError store_unavailable() { return game_error(ErrorCode::failed, "launch plan store unavailable"); }

}  // namespace launch_plans_detail

using launch_plans_detail::store_unavailable;

Result<StoredPlan, GameBlockError> LaunchPlanStore::put(LaunchPlanKey key, json::Value launch) {
  // The id is made before the lock is taken, so a failure here leaves the stored plans untouched.
  auto id = new_session_id();
  if (!id) return fail(game_error(ErrorCode::failed, "could not allocate game operation"));
  const auto now = platform::monotonic_now();
  auto locked = plans_.lock();
  if (!locked) return fail(store_unavailable());
  auto& plans = **locked;
  // Sweeping expired plans first keeps a live plan from being evicted while dead ones still fill
  // the map.
  std::erase_if(plans, [&](const auto& entry) { return entry.second.expires <= now; });
  // Makes room before inserting: with 64 live plans one is erased, leaving 63, and the insert
  // brings the map back to 64.
  while (plans.size() >= max_launch_plans) {
    // The map is in id order, so on equal expiries the first id goes.
    const auto soonest = std::min_element(plans.begin(), plans.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    });
    plans.erase(soonest);
  }
  plans.insert_or_assign(*id, LaunchPlan{std::move(key), std::move(launch), now + launch_plan_lifetime});
  // A monotonic time point has no calendar meaning, so the answered expiry is computed from the
  // wall clock; a clock change can make it differ from the moment take starts refusing.
  const auto wall = std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::wall_now() + launch_plan_lifetime);
  return StoredPlan{std::move(*id), format_rfc3339(NanosecondInstant(wall.time_since_epoch()), UtcSuffix::z)};
}

Result<LaunchPlan, GameBlockError> LaunchPlanStore::take(const std::string& id, const LaunchPlanKey& key) {
  const auto now = platform::monotonic_now();
  auto locked = plans_.lock();
  if (!locked) return fail(store_unavailable());
  auto& plans = **locked;
  const auto it = plans.find(id);
  // The end test must come first, as the other two read the entry. A plan exactly 300 seconds old
  // is already refused, matching the sweep in put. A refusal erases nothing, so a wrong key does
  // not use up the plan.
  if (it == plans.end() || !(it->second.key == key) || now >= it->second.expires) {
    return fail(game_error(ErrorCode::unavailable, "the compatibility plan is no longer current"));
  }
  // Moved out before the erase destroys the entry; both happen under the lock, so two takes cannot
  // get the same plan.
  LaunchPlan plan = std::move(it->second);
  plans.erase(it);
  return plan;
}

std::size_t LaunchPlanStore::size() const {
  // Still answers after a holder failed, unlike put and take, and counts expired plans that no put
  // has swept yet.
  return plans_.lock_ignoring_poison()->size();
}

// ---- The save scope of a page launch -----------------------------------------------

std::string write_page_launch_save_scope(const SaveProfileIdentity& identity) {
  json::Writer w;
  w.begin_object();
  w.key("scope");
  w.string(identity.scope == SaveScopeKind::local     ? "local"
           : identity.scope == SaveScopeKind::library ? "library"
                                                      : "default");
  w.key("store_key");
  w.string(identity.store_key);
  w.key("durable_revision");
  w.unsigned_int(identity.durable_revision);
  // An absent login or generation leaves its key out rather than writing null.
  if (identity.launch_login) {
    w.key("launch_login");
    w.begin_object();
    w.key("host_instance");
    w.string(identity.launch_login->host_instance);
    w.key("login_revision");
    w.unsigned_int(identity.launch_login->login_revision);
    w.end_object();
  }
  if (identity.account_generation) {
    w.key("account_generation");
    w.unsigned_int(*identity.account_generation);
  }
  w.end_object();
  return w.text();
}

void write_page_launch_scope_digest(json::Writer& w, const ScopeDigest& digest) {
  w.begin_object();
  w.key("scope");
  w.string(digest.scope);
  w.key("revision");
  w.string(digest.revision);
  w.key("store_key");
  w.string(digest.store_key);
  w.end_object();
}

namespace {

// The struct has no equality operator of its own, so a field added to it must be added here too or
// a difference in it goes unnoticed.
bool launch_plans_identity_equal(const SaveProfileIdentity& a, const SaveProfileIdentity& b) {
  return a.scope == b.scope && a.store_key == b.store_key && a.durable_revision == b.durable_revision &&
         a.launch_login == b.launch_login && a.account_generation == b.account_generation;
}

}  // namespace

bool gta6_save_context_equal(const PageLaunchSaveScope& a, const PageLaunchSaveScope& b) {
  return a.install_id == b.install_id && a.scope == b.scope && a.revision == b.revision &&
         a.store_key == b.store_key && a.required == b.required && launch_plans_identity_equal(a.identity, b.identity) &&
         a.data_root == b.data_root && a.save_folder == b.save_folder && a.restore_record == b.restore_record;
}

Result<void, GameBlockError> check_page_launch_scope(const std::optional<PageLaunchSaveScope>& computed,
                                                     const std::optional<std::string>& scope,
                                                     const std::optional<std::string>& revision) {
  const auto stale = [] { return fail(game_error(ErrorCode::unavailable, "the compatibility plan is no longer current")); };
  // An empty text still counts as named. With no scope, a revision on its own is stale, even where
  // no scope is required.
  if (!scope) {
    if (revision || (computed && computed->required)) return stale();
    return ok;
  }
  // The test of computed precedes its dereferences, so naming a scope for an installation without
  // one is stale.
  if (!revision || !computed || *scope != computed->scope || *revision != computed->revision) return stale();
  return ok;
}

Result<std::optional<std::filesystem::path>, GameBlockError> resolve_game_save_data_dir(
    const std::optional<std::filesystem::path>& declared_root) {
  if (!declared_root) return std::optional<std::filesystem::path>{};
  // The check covers the "data" folder, but the result is the root above it, so callers append
  // "data" themselves.
  if (fs::check_path_chain_plain_dirs(*declared_root / "data") != fs::PathChainState::complete) {
    return fail(game_error(ErrorCode::unavailable, "the game save folder could not be verified"));
  }
  return std::optional<std::filesystem::path>{*declared_root};
}

}  // namespace ridod::launch
