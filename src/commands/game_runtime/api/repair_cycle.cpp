/*
 * Turns the recorded state of tools, mods, profiles, transactions and consent into one text per
 * game, and launches a repair for each root where that text changed or another reason applies. The
 * cycle function gathers texts and roots first, then picks at most one reason per root and hands
 * it to the launcher. The remembered texts are replaced only at the very end, so an early exit
 * leaves the comparison as it was. The remaining functions compare the install ledger with the
 * disk and decide whether pending mods still wait, mainly for the light check. Ledger files are
 * loaded under the game-file lock.
 */
#include "commands/game_runtime/api/repair_cycle.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "commands/community_mods/state_file.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "commands/community_mods/transaction/recovery.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/engine/running_check.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "core/base/failure.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/codec.hpp"
#include "core/text/path_text.hpp"
#include "games/game_operations.hpp"

namespace ridod::runtime_api {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t light_check_every = 20;

// The root is normalized by the game's rules, so different spellings of one folder share a key.
// The due list, the process events and the remembered fingerprints meet only through this key, so
// all of them must build it here.
std::string target_key(std::string_view game, std::string_view root) {
  return std::string(game) + ":" + text::normalize_install_path_for_game(game, root);
}

template <class T>
Result<std::string, std::string> compact(const T& value) {
  auto text = json::to_json_text(value);
  if (!text) return fail(text.error().display());
  return std::move(*text);
}

// The text is only appended and compared, never parsed. A tool "t" with key "k", no exe and no
// purge gives "{tool:t;key:k;exe:;purge:0}". A game mod that cannot be serialized is left out
// rather than failing the cycle.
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

constexpr std::string_view receipt_state_mismatch_text = "Mod 安装回执与状态不符";

// The install receipts of the state entries, each checked against the
// entry it was read for, so a receipt of another version or folder never
// stands for what the state says is installed.
Result<std::vector<content_rules::ModEntry>, std::string> read_verified_receipts(
    const stdfs::path& data_folder, const std::vector<community_mods::Entry>& entries) {
  std::vector<content_rules::ModEntry> out;
  for (const auto& entry : entries) {
    auto receipt = mod_transaction::read_verified_mod_receipt(data_folder, entry.receipt_id);
    if (!receipt) return fail(receipt.error().display());
    if (!mod_transaction::receipt_matches_entry(*receipt, entry)) return fail(std::string(receipt_state_mismatch_text));
    out.push_back(std::move(*receipt));
  }
  return out;
}

// True asks for a repair. Every failure answers false, so an unreadable ledger, data folder or
// profile never launches one.
bool light_check(const RuntimeServices& services, const Target& target) {
  auto ledger_path = services.ledger_path();
  if (!ledger_path) return false;
  // The permit lives only for this block and is given back before the checks below. When it is
  // taken elsewhere the clean-up is skipped and the checks still run. The ledger is loaded
  // afterwards, so it includes what the clean-up saved.
  if (auto permit = RuntimePermit::try_take()) {
    auto cleaned = run_deferred_runtime_parent_cleanup(stdfs::path(target.root), target.game, *ledger_path);
    if (!cleaned && services.log) services.log(std::string(cleanup_postponed_prefix) + cleaned.error());
  }
  // The empty failure is a placeholder, so that the guard can end with the inner block and the
  // disk checks run without the lock.
  Result<ledger::Ledger, std::string> ledger = fail(std::string());
  {
    auto guard = async::lock_game_file_operations();
    ledger = ledger::load_ledger_file(*ledger_path);
  }
  if (!ledger) return false;
  const std::string key = target.game + "-runtime";
  // The root became a target through a transaction or a watched install, yet the ledger has no
  // runtime there, so the repair has to decide whether one is needed.
  if (!ledger::ledger_has_install(*ledger, key, target.root)) return true;
  if (ledger_shows_runtime_drift(*ledger, key, target.game, target.root)) return true;
  auto data = services.local_data_folder();
  if (!data) return false;
  auto profile = find_runtime_package_for_game(services, target.game);
  if (!profile) return false;
  auto pending = pending_external_mods_need_repair(*data, target.game, target.root, profile->base, *ledger);
  return pending && *pending;
}

}  // namespace

void DueRepairs::add(std::string_view game, std::string_view root, std::string_view reason) {
  std::lock_guard lock(mutex_);
  due_.try_emplace(target_key(game, root), std::string(reason));
}

// The swap happens under the lock, so an add from a worker lands either in the returned map or in
// the fresh one, never in neither.
std::map<std::string, std::string> DueRepairs::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(due_, {});
}

// Compares size and modification time and never reads contents. The first mismatch ends the
// search, and a file that cannot be queried counts as drift.
bool ledger_shows_runtime_drift(const ledger::Ledger& ledger, std::string_view key, std::string_view game,
                                std::string_view root) {
  for (const auto& entry : ledger.entries) {
    if (entry.game != key || !text::paths_equal_for_game(game, entry.root, root)) continue;
    // An uncommitted record is drift whatever the disk holds.
    if (!entry.committed) return true;
    std::error_code ec;
    const stdfs::path path(entry.path);
    if (entry.removed) {
      // The path of a removed entry must stay empty. symlink_status does not follow links, so even
      // a dangling link counts as present.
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
    // The cast drops fractions of a millisecond: 5.9 ms after the epoch compares as 5. Times
    // before 1970 are drift at once, before the comparison with the recorded value.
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

// One present but unrecorded file is enough to put a mod in the set. Missing files are passed
// over, so a mod with nothing on disk is not in it.
Result<std::set<std::string>, std::string> plan_runtime_repair_restores(
    std::string_view root, std::string_view game, std::string_view base, const ledger::Ledger& ledger,
    const std::vector<content_rules::ModEntry>& receipts) {
  const std::string key = std::string(game) + "-runtime";
  // Runs before any path is compared, so a ledger whose records fail the root check yields an
  // error and no partial answer.
  if (auto checked = ledger::check_ledger_records_in_root(ledger, key, root); !checked) {
    return fail(classify_failure_owned_text(std::move(checked).error()).display());
  }
  std::set<std::string> placed_elsewhere;
  for (const auto& receipt : receipts) {
    for (const auto& file : receipt.install.files) {
      // With base "B", folder "M" and file "a.lua" this is "B/ue4ss/Mods/M/a.lua". The checked
      // join can refuse it, which fails the whole plan.
      const std::string relative =
          std::string(base) + "/ue4ss/Mods/" + receipt.install.mod_folder + "/" + file.path;
      auto joined = fs::join_checked_relative_path(stdfs::path(root), relative);
      if (!joined) return fail(joined.error().display());
      std::error_code ec;
      if (!stdfs::exists(stdfs::symlink_status(*joined, ec))) continue;
      const std::string joined_text = joined->string();
      // Game key, root and path must all match. The entry's committed, written and removed flags
      // are not considered.
      const bool recorded = std::any_of(ledger.entries.begin(), ledger.entries.end(), [&](const ledger::Entry& e) {
        return e.game == key && text::paths_equal_for_game(game, e.root, root) &&
               text::paths_equal_normalized(e.path, joined_text);
      });
      if (!recorded) placed_elsewhere.insert(receipt.id);
    }
  }
  return placed_elsewhere;
}

Result<bool, std::string> pending_external_mods_need_repair(const stdfs::path& data_folder, std::string_view game,
                                                            std::string_view root, std::string_view base,
                                                            const ledger::Ledger& ledger) {
  auto state = community_mods::read_mods_state(data_folder);
  if (!state) return fail(state.error().display());
  // State entries name their root by this hash, not by its path.
  const std::string install_id = text::hash_normalized_root_path(root);
  std::vector<community_mods::Entry> waiting;
  for (const auto& entry : state->entries) {
    if (entry.game == game && entry.install_id == install_id && entry.pending_external && entry.desired_enabled &&
        !entry.applied_enabled && !entry.remove_requested) {
      waiting.push_back(entry);
    }
  }
  // Leaves before receipts are read, so a root with no waiting mod cannot fail on a receipt or on
  // the ledger's root check.
  if (waiting.empty()) return false;
  auto receipts = read_verified_receipts(data_folder, waiting);
  if (!receipts) return fail(std::move(receipts).error());
  auto placed_elsewhere = plan_runtime_repair_restores(root, game, base, ledger, *receipts);
  if (!placed_elsewhere) return fail(std::move(placed_elsewhere).error());
  // One mod outside the set suffices: with A placed elsewhere and B missing, the answer is true
  // because of B.
  return std::any_of(receipts->begin(), receipts->end(),
                     [&](const content_rules::ModEntry& r) { return !placed_elsewhere->contains(r.id); });
}

// Answers whether the ledger changed. The lock is held from load to save, so no other holder's
// ledger change can be overwritten in between.
Result<bool, std::string> run_deferred_runtime_parent_cleanup(const stdfs::path& root, std::string_view game,
                                                              const stdfs::path& ledger_path) {
  auto guard = async::lock_game_file_operations();
  auto ledger = ledger::load_ledger_file(ledger_path);
  if (!ledger) return fail(std::move(ledger).error());
  const std::string key = std::string(game) + "-runtime";
  const std::string root_text = root.string();
  // A runtime installed again at this root may use those folders, so its deferred records are left
  // alone.
  if (ledger::ledger_has_install(*ledger, key, root_text)) return false;
  const bool deferred = std::any_of(ledger->deferred_empty_dirs.begin(), ledger->deferred_empty_dirs.end(),
                                    [&](const ledger::EmptyDir& d) {
                                      return d.game == key && text::paths_equal_for_game(game, d.root, root_text);
                                    });
  if (!deferred) return false;
  // Checked only once there is something to clean. A running game is an error, which the light
  // check logs as postponed, and the deferred records stay for a later try.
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

// The first call finds no remembered fingerprints, so each target is launched with "startup".
void run_runtime_repair_cycle(RepairCycleState& state, const RuntimeServices& services,
                              const std::vector<WatchedRoot>& installs, const std::vector<ProcessChange>& events,
                              const RepairLauncher& launch) {
  bool light = false;
  state.counter += 1;
  if (state.counter >= light_check_every) {
    state.counter = 0;
    light = true;
  }
  // Every use returns at once, before the due list is emptied or the remembered fingerprints are
  // replaced, so the next cycle starts from the same state.
  auto failed = [&](const std::string& text) {
    if (services.log) services.log(std::string(collect_targets_failed_prefix) + text);
  };

  // Step order matters below: tools and mods open a game's text, profiles only extend an existing
  // one, transactions may open one, and consent comes last so that it reaches each of them.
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
  auto transactions = mod_transaction::list_pending_mod_transactions(*data);
  if (!transactions) return failed(transactions.error().display());
  // Each pending transaction adds its own mark, so going from two to one also changes the
  // fingerprint.
  for (const auto& pending : *transactions) prints[pending.game] += ";modTransaction=pending";
  const bool consent = services.consent_recorded && services.consent_recorded();
  // A missing consent callback counts as missing consent. Giving consent changes the text of each
  // game here and so triggers "startup" for its targets.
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
  // A ledger root stays a target even when its game has no text left. Its fingerprint then becomes
  // empty, which differs from the remembered one and launches a repair.
  auto print_of = [&](const std::string& game) {
    const auto found = prints.find(game);
    return found == prints.end() ? std::string() : found->second;
  };
  for (const auto& pair : ledger::collect_distinct_game_roots(*ledger)) {
    // "-runtime" has 8 characters, so "abc-runtime" (11) yields "abc", while a bare "-runtime" is
    // skipped for its empty game name.
    if (pair.game.size() <= 8 || !pair.game.ends_with("-runtime")) continue;
    const std::string game = pair.game.substr(0, pair.game.size() - 8);
    targets.insert_or_assign(target_key(game, pair.root), Target{game, pair.root, print_of(game)});
  }
  for (const auto& pending : *transactions) {
    const std::string root = pending.root.string();
    targets.try_emplace(target_key(pending.game, root), Target{pending.game, root, print_of(pending.game)});
  }
  for (const auto& install : installs) {
    if (!prints.contains(install.game)) continue;
    targets.try_emplace(target_key(install.game, install.root), Target{install.game, install.root, print_of(install.game)});
  }

  // Taken once the targets are known: a failed collection above leaves them due.
  const auto due = state.due ? state.due->take_all() : std::map<std::string, std::string>();
  // Built from the current targets only. A root that drops out is forgotten and gets "startup" if
  // it returns.
  std::map<std::string, std::string> next;
  for (const auto& [target_key_text, target] : targets) {
    const std::string key = target_key_text;
    const bool exited = std::any_of(events.begin(), events.end(), [&](const ProcessChange& e) {
      return e.state == "exited" && target_key(e.game, e.root) == key;
    });
    // The first match wins. The list was emptied above, so a due entry is used up even when
    // "startup" or "gameExited" is chosen. The light check comes last because it reads the disk,
    // and it is skipped for a target that already has a reason.
    std::string_view reason;
    const auto previous = state.previous.find(key);
    if (previous == state.previous.end() || previous->second != target.fingerprint) {
      reason = "startup";
    } else if (exited) {
      reason = "gameExited";
    } else if (const auto again = due.find(key); again != due.end()) {
      reason = again->second;
    } else if (light && light_check(services, target)) {
      reason = "lightCheck";
    }
    next[key] = target.fingerprint;
    // The fingerprint is remembered whatever becomes of the launch, so a change asks only once and
    // a repair that met another operation must come back through the due list. The views point
    // into this function's maps, so a launcher that works later has to copy them.
    if (!reason.empty() && launch) launch(target.game, target.root, reason);
  }
  state.previous = std::move(next);
}

}  // namespace ridod::runtime_api
