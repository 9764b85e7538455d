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
#include <cstdint>
#include <filesystem>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commands/launch/game_sessions.hpp"
#include "core/async/mutex.hpp"
#include "core/json/json.hpp"
#include "core/json/writer.hpp"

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
  // A holder that failed half-way leaves the store unusable: puts and takes
  // then answer {failed, "launch plan store unavailable"}.
  mutable async::Mutex<std::map<std::string, LaunchPlan>> plans_;
};

// ---- The save scope of a page launch -------------------------------------------

enum class SaveScopeKind : std::uint8_t { default_scope, local, library };

struct LaunchLogin {
  std::string host_instance;
  std::uint64_t login_revision = 0;
  friend bool operator==(const LaunchLogin&, const LaunchLogin&) = default;
};

// The identity of the save profile a launch writes into.
struct SaveProfileIdentity {
  SaveScopeKind scope = SaveScopeKind::default_scope;
  std::string store_key;
  std::uint64_t durable_revision = 0;
  std::optional<LaunchLogin> launch_login;
  std::optional<std::uint64_t> account_generation;
};

// {"scope","store_key","durable_revision"[,"launch_login":{"host_instance","login_revision"}][,"account_generation"]}
// in that order, compact.
std::string write_page_launch_save_scope(const SaveProfileIdentity& identity);

// The three texts a plan pins, written {"scope","revision","store_key"} in
// that order (the third element of the launch observations).
struct ScopeDigest {
  std::string scope;
  std::string revision;
  std::string store_key;
};
void write_page_launch_scope_digest(json::Writer& w, const ScopeDigest& digest);

// What a GTA6 page launch checks of the player's save profile: the active
// profile's scope and the profile state's revision (the texts the page
// read from its saves and hands back with the launch), the key of the
// store the game will write into, whether the page must name them, and
// where those saves live. The launch compares the texts byte for byte
// and holds the save folder's lock while it starts the game.
struct PageLaunchSaveScope {
  std::string install_id;
  std::string scope;
  std::string revision;
  std::string store_key;
  // Set while a profile other than the default one is active: a page that
  // names no scope would start the game on saves it never showed.
  bool required = false;
  SaveProfileIdentity identity;
  std::filesystem::path data_root;       // holds "data"
  std::filesystem::path save_folder;     // the folder the save-files lock names
  std::filesystem::path restore_record;  // the restore journal of these saves
  ScopeDigest digest() const { return ScopeDigest{scope, revision, store_key}; }
};

// Whether a save context read again is the one held: every field equal,
// the identity's too (two absent optional values are equal, an absent and
// a present one are not); paths compared element by element. False at
// the first difference.
bool gta6_save_context_equal(const PageLaunchSaveScope& a, const PageLaunchSaveScope& b);

// The page's scope and revision against the computed scope: without a
// scope the page names neither text and no scope is required; with one it
// names both, equal byte for byte. An installation that keeps no saves
// here (`computed` none) takes a launch that names nothing. Otherwise
// {unavailable, "the compatibility plan is no longer current"}.
Result<void, GameBlockError> check_page_launch_scope(const std::optional<PageLaunchSaveScope>& computed,
                                                     const std::optional<std::string>& scope,
                                                     const std::optional<std::string>& revision);

// The save data folder of an installation: none without a save
// declaration; the declared root when its "data" folder exists as plain
// folders all the way down (no link on the way); else a failure.
Result<std::optional<std::filesystem::path>, GameBlockError> resolve_game_save_data_dir(
    const std::optional<std::filesystem::path>& declared_root);

}  // namespace ridod::launch
