/*
 * Works out where a game root's runtime stands and publishes that status. A query meets the build
 * gate first, then the cache of published statuses, and reaches the disk only when neither settles
 * it; its result is not stored. Publishing goes through emit_game_runtime_state, which compares
 * with the cached entry, sends an event on a difference and then rewrites the facts of the game's
 * installed tools. The cache is one process-wide map behind its own mutex, separate from the
 * game-file lock that covers the disk read.
 */
#include "commands/game_runtime/api/status.hpp"

#include <map>
#include <mutex>

#include "commands/ext_tools/facts_file.hpp"
#include "commands/game_runtime/api/build_gate.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/engine/placement.hpp"
#include "commands/game_runtime/engine/running_check.hpp"
#include "core/json/codec.hpp"
#include "core/json/writer.hpp"
#include "core/payload/runtime_status_json.hpp"
#include "core/text/path_text.hpp"
#include "core/base/utc_time.hpp"
#include "games/game_operations.hpp"

namespace ridod::runtime_api {
namespace {

// Keys come from runtime_state_cache_key, and entries is touched only with mutex held. An entry
// stays until a later status replaces it or the whole map is cleared.
struct StateCache {
  std::mutex mutex;
  std::map<std::string, RuntimeStatus> entries;
};

// Built on the first call; C++ makes that initialization thread-safe, so concurrent first callers
// share one cache.
StateCache& state_cache() {
  static StateCache cache;
  return cache;
}

// Turns Writer output back into a Value, so the payload writers stay the one place that shapes a
// status. Text that does not parse gives a default Value, not an error.
json::Value parse_written(const std::string& text) {
  auto value = json::from_text<json::Value>(text);
  return value ? std::move(*value) : json::Value();
}

// States a query answers from the cache without a disk read. Placed and waiting are left out
// because files, consent and the running game can change them between two calls.
bool sticky(RuntimeState state) {
  return state == RuntimeState::repairing || state == RuntimeState::adapting || state == RuntimeState::blocked ||
         state == RuntimeState::failed;
}


}  // namespace

RuntimeStatus runtime_status_of(RuntimeState state, std::optional<RuntimeBlockReason> reason) {
  RuntimeStatus s;
  s.state = state;
  s.detail.reason = reason;
  return s;
}

// The game key counts twice: it prefixes the entry and picks the path rules, so one folder under
// two games has two entries.
std::string runtime_state_cache_key(std::string_view game_key, std::string_view root) {
  return std::string(game_key) + ":" + text::normalize_install_path_for_game(game_key, root);
}

json::Value runtime_status_value(const RuntimeStatus& status) {
  json::Writer w;
  payload::write_runtime_status(w, status);
  return parse_written(w.text());
}

// The copy is made while the lock is held, so the caller may keep it while another thread replaces
// the entry.
std::optional<RuntimeStatus> cached_runtime_status(std::string_view game_key, std::string_view root) {
  auto& cache = state_cache();
  std::lock_guard lock(cache.mutex);
  const auto found = cache.entries.find(runtime_state_cache_key(game_key, root));
  if (found == cache.entries.end()) return std::nullopt;
  return found->second;
}

void clear_runtime_state_cache() {
  auto& cache = state_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries.clear();
}

// Comparing and storing happen under one lock, so two threads that publish the same new status
// cause one event, not two.
RuntimeStatus emit_game_runtime_state(const RuntimeServices& services, std::string_view game_key,
                                      std::string_view root, const RuntimeStatus& status) {
  bool changed = false;
  {
    auto& cache = state_cache();
    std::lock_guard lock(cache.mutex);
    auto key = runtime_state_cache_key(game_key, root);
    const auto found = cache.entries.find(key);
    // A root without an entry counts as changed, so its first status is sent whatever it is.
    if (found == cache.entries.end() || !(found->second == status)) {
      cache.entries.insert_or_assign(std::move(key), status);
      changed = true;
    }
  }
  // The cache is already updated here even when no emit hook is set; publishing the same status
  // later, with a hook, sends nothing.
  if (changed && services.emit) {
    json::Writer w;
    w.begin_object();
    w.key("game");
    w.string(game_key);
    w.key("root");
    w.string(root);
    payload::write_runtime_status_members(w, status);
    w.end_object();
    services.emit(runtime_state_event, parse_written(w.text()));
  }
  // Runs for an unchanged status too, because the facts also depend on the installed tools and the
  // game build, which can change on their own.
  refresh_tool_facts(services, game_key, root, status);
  return status;
}

void emit_game_files_changed(const RuntimeServices& services, std::string_view game_key, std::string_view root) {
  if (!services.emit) return;
  json::Object payload;
  payload.insert_or_assign("game", json::Value(game_key));
  payload.insert_or_assign("root", json::Value(root));
  services.emit(game_files_changed_event, json::Value(std::move(payload)));
}

namespace {

// The status the root's files, the consent and the running game give.
Result<RuntimeStatus, std::string> runtime_status_from_files(const RuntimeServices& services,
                                                             std::string_view game_key, std::string_view root,
                                                             const content_rules::RuntimeProfile& profile) {
  RuntimeStatus base;
  {
    // Covers the ledger path and the file plan only; the consent and process checks below run
    // after the lock is released.
    auto guard = async::lock_game_file_operations();
    auto ledger_path = services.ledger_path();
    if (!ledger_path) return fail(std::move(ledger_path).error());
    auto plan = runtime_engine::collect_runtime_file_plan(std::filesystem::path(root), game_key, profile.base,
                                                          *ledger_path);
    // A failed plan carries a RuntimeStatus as its error and becomes the answer, while a missing
    // ledger path fails the whole call with text.
    if (!plan) {
      base = plan.error();
    } else if (plan->intact) {
      base = runtime_status_of(RuntimeState::placed);
    } else {
      // Preparing is provisional: the checks below replace it when consent is missing or the game
      // is running.
      base = runtime_status_of(RuntimeState::waiting, RuntimeBlockReason::preparing);
    }
  }
  // Without a consent hook, consent counts as not given.
  const bool consent = services.consent_recorded && services.consent_recorded();
  // Only a waiting root can be held up, so placed returns here. Missing consent outranks a running
  // game: with both, the answer is {waiting, consent}.
  if (base.state != RuntimeState::waiting) return base;
  if (!consent) return runtime_status_of(RuntimeState::waiting, RuntimeBlockReason::consent);
  auto running = runtime_engine::check_game_running_at_install(game_key, std::filesystem::path(root));
  if (!running) return running.error();
  return base;
}

}  // namespace

Result<RuntimeStatus, std::string> get_game_runtime_status(const RuntimeServices& services, std::string_view game_key,
                                                           std::string_view root,
                                                           const content_rules::RuntimeProfile& profile) {
  // A closed gate wins over cache and disk, even when the root was last published as failed.
  if (!profile.gate) return runtime_status_of(RuntimeState::adapting, RuntimeBlockReason::build_unknown);
  if (auto cached = cached_runtime_status(game_key, root); cached && sticky(cached->state)) return *cached;
  return runtime_status_from_files(services, game_key, root, profile);
}

Result<RuntimeStatus, std::string> publish_runtime_state_after_mods_commit(const RuntimeServices& services,
                                                                           std::string_view game_key,
                                                                           std::string_view root) {
  auto profile = find_runtime_package_for_game(services, game_key);
  if (!profile) return fail(std::move(profile).error());
  // Goes around get_game_runtime_status, which would answer a cached failed or blocked state
  // instead of reading the files.
  auto status = profile->gate ? runtime_status_from_files(services, game_key, root, *profile)
                              : Result<RuntimeStatus, std::string>(
                                    runtime_status_of(RuntimeState::adapting, RuntimeBlockReason::build_unknown));
  // A failed read is not published, so the cache keeps its earlier entry.
  if (!status) return status;
  return emit_game_runtime_state(services, game_key, root, *status);
}

Result<RuntimeStatus, std::string> answer_runtime_status(const RuntimeServices& services, std::string_view game_key,
                                                         std::string_view root) {
  auto profile = find_runtime_package_for_game(services, game_key);
  if (!profile) return fail(std::move(profile).error());
  return get_game_runtime_status(services, game_key, root, *profile);
}

}  // namespace ridod::runtime_api

namespace ridod::runtime_api {

std::optional<GameModState> game_mod_state_at(const RuntimeServices& services, const content_rules::GameMod& mod,
                                              std::string_view root) {
  if (!services.runtime_profiles) return std::nullopt;
  auto profiles = services.runtime_profiles();
  if (!profiles) return std::nullopt;
  std::optional<std::string> game;
  // The mod names its runtime by profile id; the profile found gives the game under which the
  // package and status are then looked up.
  for (const auto& profile : *profiles) {
    if (profile.id == mod.runtime) {
      game = profile.game;
      break;
    }
  }
  if (!game) return std::nullopt;
  auto profile = find_runtime_package_for_game(services, *game);
  if (!profile) return std::nullopt;
  auto status = get_game_runtime_status(services, *game, root, *profile);
  if (!status) return std::nullopt;
  GameModState out;
  // Waiting, repairing and failed all end as "pending"; only the reason tells them apart.
  // fact_state_of holds the same mapping, so change both together.
  switch (status->state) {
    case RuntimeState::placed: out.state = "active"; break;
    case RuntimeState::adapting: out.state = "unsupportedBuild"; break;
    case RuntimeState::blocked: out.state = "blocked"; break;
    default: out.state = "pending"; break;
  }
  if (status->detail.reason) out.reason = std::string(runtime_block_reason_word(*status->detail.reason));
  return out;
}

}  // namespace ridod::runtime_api

namespace ridod::runtime_api {
namespace {

// Cuts the clock to whole seconds; used when the services supply no now_text.
std::string now_rfc3339() {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return format_rfc3339(UtcTime{now.time_since_epoch().count(), 0}, UtcSuffix::z);
}

std::string fact_state_of(RuntimeState state) {
  switch (state) {
    case RuntimeState::placed: return "active";
    case RuntimeState::adapting: return "unsupportedBuild";
    case RuntimeState::blocked: return "blocked";
    default: return "pending";
  }
}

}  // namespace

void refresh_tool_facts(const RuntimeServices& services, std::string_view game_key, std::string_view root,
                        const RuntimeStatus& status) {
  if (!services.local_data_folder || !services.tool_entries || !services.installed_tool_folder) return;
  auto local = services.local_data_folder();
  if (!local) return;
  // Taken once, so the facts written in one pass share one timestamp.
  const std::string written_at = services.now_text ? services.now_text() : now_rfc3339();
  // The outer optional means not looked up yet, the Result inside it whether the lookup worked.
  // The package is fetched at most once, and not at all when no installed tool qualifies.
  std::optional<Result<content_rules::RuntimeProfile, std::string>> profile;
  for (const auto& entry : services.tool_entries()) {
    if (entry.game != game_key || !entry.install.game_mod || !services.installed_tool_folder(entry)) continue;
    if (!profile) profile = find_runtime_package_for_game(services, game_key);
    ext_tools::GameModFact fact;
    if (!*profile) {
      fact = {"unsupportedBuild", "buildUnknown"};
    } else {
      const auto& p = **profile;
      const auto build = services.exe_cache_folder
                             ? verify_runtime_game_build(std::filesystem::path(root), p.steam_app_id, p.exe, p.builds,
                                                         entry.install.game_mod->builds, *services.exe_cache_folder)
                             : GameBuildCheck{};
      if (!build.verified) {
        // A build id that was read but did not verify gives "buildNotListed"; no id gives
        // "buildUnknown".
        fact = {"unsupportedBuild", build.build_id ? "buildNotListed" : "buildUnknown"};
      } else {
        // The root's status counts only after this tool's build check. A placed runtime can
        // therefore be "active" for one tool and "unsupportedBuild" for another.
        fact.state = fact_state_of(status.state);
        if (status.detail.reason) fact.reason = std::string(runtime_block_reason_word(*status.detail.reason));
      }
    }
    auto updated = ext_tools::update_facts_game_mod(ext_tools::facts_file_path(*local, entry.id), game_key, root,
                                                    fact, written_at);
    if (!updated && services.log) services.log(std::string(facts_refresh_failed_prefix) + updated.error());
  }
}

}  // namespace ridod::runtime_api
