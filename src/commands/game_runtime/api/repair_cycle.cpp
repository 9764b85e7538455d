#include "commands/game_runtime/api/repair_cycle.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "commands/community_mods/state_file.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/engine/running_check.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "core/json/codec.hpp"
#include "core/text/path_text.hpp"
#include "games/game_operations.hpp"

namespace ridod::runtime_api {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t light_check_every = 20;

std::string target_key(std::string_view game, std::string_view root) {
  return std::string(game) + ":" + text::normalize_install_path_for_game(game, root);
}

template <class T>
Result<std::string, std::string> compact(const T& value) {
  auto text = json::to_json_text(value);
  if (!text) return fail(text.error().display());
  return std::move(*text);
}

std::string install_fingerprint(const content_rules::ToolEntry& entry) {
  std::string out = "{tool:" + entry.id + ";key:" + entry.install.uninstall_key + ";exe:" +
                    entry.install.exe.value_or("") + ";purge:" + (entry.install.purge_on_uninstall ? "1" : "0");
  if (entry.install.game_mod) {
    if (auto mod = compact(*entry.install.game_mod)) out += ";gameMod:" + *mod;
  }
  return out + "}";
}

struct Target {
  std::string game;
  std::string root;
  std::string fingerprint;
};

// Unfinished community-mod transactions by their folder names: the game
// key and the root id; the root itself is in the index the community-mod
// transactions own, so only the game is known here.
std::vector<std::string> pending_transaction_games(const stdfs::path& data_folder) {
  std::vector<std::string> games;
  std::error_code ec;
  for (stdfs::directory_iterator it(data_folder / "mods" / "transactions", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    const auto dash = name.rfind('-');
    if (dash == std::string::npos || dash == 0) continue;
    if (stdfs::exists(it->path() / "active.json", ec)) games.push_back(name.substr(0, dash));
  }
  return games;
}

bool light_check(const RuntimeServices& services, const Target& target) {
  auto ledger_path = services.ledger_path();
  if (!ledger_path) return false;
  if (auto permit = RuntimePermit::try_take()) {
    auto cleaned = run_deferred_runtime_parent_cleanup(stdfs::path(target.root), target.game, *ledger_path);
    if (!cleaned && services.log) services.log(std::string(cleanup_postponed_prefix) + cleaned.error());
  }
  Result<ledger::Ledger, std::string> ledger = fail(std::string());
  {
    auto guard = async::lock_game_file_operations();
    ledger = ledger::load_ledger_file(*ledger_path);
  }
  if (!ledger) return false;
  const std::string key = target.game + "-runtime";
  if (!ledger::ledger_has_install(*ledger, key, target.root)) return true;
  return ledger_shows_runtime_drift(*ledger, key, target.game, target.root);
}

}  // namespace

bool ledger_shows_runtime_drift(const ledger::Ledger& ledger, std::string_view key, std::string_view game,
                                std::string_view root) {
  for (const auto& entry : ledger.entries) {
    if (entry.game != key || !text::paths_equal_for_game(game, entry.root, root)) continue;
    if (!entry.committed) return true;
    std::error_code ec;
    const stdfs::path path(entry.path);
    if (entry.removed) {
      if (stdfs::exists(stdfs::symlink_status(path, ec))) return true;
      continue;
    }
    if (!entry.written) continue;
    const auto size = stdfs::file_size(path, ec);
    if (ec) return true;
    const auto written = stdfs::last_write_time(path, ec);
    if (ec) return true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::file_clock::to_sys(written).time_since_epoch())
                        .count();
    if (ms < 0 || size != entry.written_size || ms != entry.written_mtime) return true;
  }
  // A folder record counts by its folder alone: the placement records the
  // folders it creates without marking them committed.
  for (const auto& dir : ledger.created_dirs) {
    if (dir.game != key || !text::paths_equal_for_game(game, dir.root, root)) continue;
    std::error_code ec;
    if (!stdfs::exists(stdfs::path(dir.path), ec)) return true;
  }
  return false;
}

Result<bool, std::string> run_deferred_runtime_parent_cleanup(const stdfs::path& root, std::string_view game,
                                                              const stdfs::path& ledger_path) {
  auto guard = async::lock_game_file_operations();
  auto ledger = ledger::load_ledger_file(ledger_path);
  if (!ledger) return fail(std::move(ledger).error());
  const std::string key = std::string(game) + "-runtime";
  const std::string root_text = root.string();
  if (ledger::ledger_has_install(*ledger, key, root_text)) return false;
  const bool deferred = std::any_of(ledger->deferred_empty_dirs.begin(), ledger->deferred_empty_dirs.end(),
                                    [&](const ledger::EmptyDir& d) {
                                      return d.game == key && text::paths_equal_for_game(game, d.root, root_text);
                                    });
  if (!deferred) return false;
  if (auto running = runtime_engine::check_game_running_at_install(game, root); !running) {
    return fail(running.error().display());
  }
  auto changed = ledger::cleanup_ledger_directories_deferred(*ledger, key, root_text);
  if (!changed) return fail(std::move(changed).error());
  if (*changed) {
    if (auto saved = ledger::save_install_ledger(ledger_path, *ledger); !saved) return fail(std::move(saved).error());
  }
  return *changed;
}

void run_runtime_repair_cycle(RepairCycleState& state, const RuntimeServices& services,
                              const std::vector<WatchedRoot>& installs, const std::vector<ProcessChange>& events,
                              const RepairLauncher& launch) {
  bool light = false;
  state.counter += 1;
  if (state.counter >= light_check_every) {
    state.counter = 0;
    light = true;
  }
  auto failed = [&](const std::string& text) {
    if (services.log) services.log(std::string(collect_targets_failed_prefix) + text);
  };

  std::map<std::string, std::string> prints;
  if (!services.runtime_profiles) return failed("no runtime profiles");
  auto profiles = services.runtime_profiles();
  if (!profiles) return failed(profiles.error());
  if (services.tool_entries && services.installed_tool_folder) {
    for (const auto& entry : services.tool_entries()) {
      if (!entry.install.game_mod || !services.installed_tool_folder(entry)) continue;
      prints[entry.game] += install_fingerprint(entry);
    }
  }
  auto data = services.local_data_folder();
  if (!data) return failed(data.error());
  auto mods = community_mods::read_mods_state(*data);
  if (!mods) return failed(mods.error().display());
  for (const auto& entry : mods->entries) {
    auto row = compact(entry);
    if (!row) return failed(row.error());
    prints[entry.game] += *row;
  }
  for (const auto& profile : *profiles) {
    auto found = prints.find(profile.game);
    if (found == prints.end()) continue;
    auto text = compact(profile);
    if (!text) return failed(text.error());
    found->second += *text;
  }
  for (const auto& game : pending_transaction_games(*data)) prints[game] += ";modTransaction=pending";
  const bool consent = services.consent_recorded && services.consent_recorded();
  for (auto& [game, print] : prints) print += consent ? ";consent=current" : ";consent=missing";

  std::map<std::string, Target> targets;
  auto ledger_path = services.ledger_path();
  if (!ledger_path) return failed(ledger_path.error());
  Result<ledger::Ledger, std::string> ledger = fail(std::string());
  {
    auto guard = async::lock_game_file_operations();
    ledger = ledger::load_ledger_file(*ledger_path);
  }
  if (!ledger) return failed(ledger.error());
  auto print_of = [&](const std::string& game) {
    const auto found = prints.find(game);
    return found == prints.end() ? std::string() : found->second;
  };
  for (const auto& pair : ledger::collect_distinct_game_roots(*ledger)) {
    if (pair.game.size() <= 8 || !pair.game.ends_with("-runtime")) continue;
    const std::string game = pair.game.substr(0, pair.game.size() - 8);
    targets.insert_or_assign(target_key(game, pair.root), Target{game, pair.root, print_of(game)});
  }
  for (const auto& install : installs) {
    if (!prints.contains(install.game)) continue;
    targets.try_emplace(target_key(install.game, install.root), Target{install.game, install.root, print_of(install.game)});
  }

  std::map<std::string, std::string> next;
  for (const auto& [target_key_text, target] : targets) {
    const std::string key = target_key_text;
    const bool exited = std::any_of(events.begin(), events.end(), [&](const ProcessChange& e) {
      return e.state == "exited" && target_key(e.game, e.root) == key;
    });
    std::string_view reason;
    const auto previous = state.previous.find(key);
    if (previous == state.previous.end() || previous->second != target.fingerprint) {
      reason = "startup";
    } else if (exited) {
      reason = "gameExited";
    } else if (light && light_check(services, target)) {
      reason = "lightCheck";
    }
    next[key] = target.fingerprint;
    if (!reason.empty() && launch) launch(target.game, target.root, reason);
  }
  state.previous = std::move(next);
}

}  // namespace ridod::runtime_api
