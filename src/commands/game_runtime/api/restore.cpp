/*
 * Finds where a game root holds the managed runtime by reading the install ledger, and hands that
 * place to the runtime removal. restore_game_runtime is the outer call: it takes the claims, has
 * unfinished community-mod transactions settled, gathers mod names, runs the restore and publishes
 * the outcome. restore_runtime_from_ledger is the inner step, which turns the marker's ledger path
 * into a base folder relative to the root. The order matters, because the ledger must be read
 * after the transactions are settled. The marker lookups and the grouping of tool-mod roots are
 * separate helpers that change nothing on disk.
 */
#include "commands/game_runtime/api/restore.hpp"

#include <algorithm>

#include "commands/community_mods/state_file.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "commands/game_runtime/engine/engine_text.hpp"
#include "commands/game_runtime/engine/runtime_removal.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "core/text/path_text.hpp"
#include "games/game_operations.hpp"

namespace ridod::runtime_api {
namespace {

namespace stdfs = std::filesystem;

// Ledger paths may be spelled with either separator. Unifying them lets a plain suffix test work
// and lets parent_path split the text on platforms where a backslash is an ordinary character.
std::string slashed(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Whether the root's community mods left a transaction folder with its journal.
bool restore_meets_mod_transaction(const stdfs::path& data_folder, std::string_view game_key, std::string_view root) {
  std::error_code ec;
  const auto active = data_folder / "mods" / "transactions" /
                      (std::string(game_key) + "-" + text::hash_normalized_root_path(root)) / "active.json";
  // A missing file leaves ec clear and gives false. An error that hides the answer counts as a
  // transaction, so the restore does not go ahead on an unknown state.
  return stdfs::exists(active, ec) || ec;
}

// Whether any root of the game left a community-mod transaction folder
// with its journal (the folder name is the game key, "-" and the root id).
bool restore_meets_game_mod_transactions(const stdfs::path& data_folder, std::string_view game_key) {
  std::error_code ec;
  // The trailing dash ends the key: "abc-" matches "abc-<id>" but not "abcd-<id>".
  const std::string prefix = std::string(game_key) + "-";
  // A transactions folder that does not exist sets ec in the constructor, so the loop body is
  // skipped and the answer is false.
  for (stdfs::directory_iterator it(data_folder / "mods" / "transactions", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code exists_ec;
    // A folder left without active.json does not count. The separate exists_ec keeps a failed
    // probe of one folder from ending the walk over the others.
    if (it->path().filename().string().starts_with(prefix) && stdfs::exists(it->path() / "active.json", exists_ec)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Returns the first match in its ledger spelling, backslashes included, so a caller that splits it
// must slash it again. The comparison is case-sensitive and needs a separator before "ue4ss".
std::optional<std::string> find_runtime_marker_path(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (slashed(path).ends_with("/ue4ss/ridod-runtime.json")) return path;
  }
  return std::nullopt;
}

// An id of the key plus "-mod" wins under any name. An entry whose id is the bare key counts only
// when a name is given and matches it without regard to ASCII case, so without a name the second
// rule is skipped.
std::optional<std::string> find_tool_mod_in_marker(const runtime_engine::Marker& marker, std::string_view key,
                                                   const std::optional<std::string>& name) {
  const std::string mod_id = std::string(key) + "-mod";
  for (const auto& mod : marker.mods) {
    if (mod.id == mod_id) return mod.id;
  }
  if (name) {
    for (const auto& mod : marker.mods) {
      if (mod.id == key && runtime_engine::ascii_iequals(mod.name, *name)) return mod.id;
    }
  }
  return std::nullopt;
}

std::vector<ToolModGroup> group_tool_mod_roots(const std::vector<RuntimePlacement>& candidates,
                                               std::string_view tool_id, const std::optional<std::string>& name,
                                               RestGroup rest) {
  std::vector<ToolModGroup> groups;
  std::vector<RuntimePlacement> grouped;
  // For tool id "abc" the first pass looks for "abc-mod-mod", or "abc-mod" under the given name.
  // The second looks for "abc-mod" under any name, or "abc" under the given name. One placement
  // can therefore land in both groups.
  for (const auto& key : {std::string(tool_id) + "-mod", std::string(tool_id)}) {
    ToolModGroup group{key, {}};
    for (const auto& candidate : candidates) {
      auto marker = runtime_engine::read_runtime_marker(candidate.root, candidate.base);
      // A marker that fails to read and one that is absent are treated alike: the placement joins
      // no keyed group, and turns up again in the rest group if that is asked for.
      if (!marker || !*marker) continue;
      if (find_tool_mod_in_marker(**marker, key, name)) group.placements.push_back(candidate);
    }
    if (!group.placements.empty()) {
      grouped.insert(grouped.end(), group.placements.begin(), group.placements.end());
      groups.push_back(std::move(group));
    }
  }
  // The rest group reuses the "-mod" key, so the result can hold two groups with the same key.
  // Callers must not treat the key as unique.
  if (rest == RestGroup::include) {
    ToolModGroup others{std::string(tool_id) + "-mod", {}};
    for (const auto& candidate : candidates) {
      if (std::find(grouped.begin(), grouped.end(), candidate) == grouped.end()) others.placements.push_back(candidate);
    }
    if (!others.placements.empty()) groups.push_back(std::move(others));
  }
  // The result has at least one group: when nothing matched, it carries the plain tool id and no
  // placements.
  if (groups.empty()) groups.push_back({std::string(tool_id), {}});
  return groups;
}

Result<ledger::RestoreResultView, std::string> restore_runtime_from_ledger(
    std::string_view game_key, std::string_view root, const stdfs::path& ledger_path,
    const std::vector<std::string>& verified_mod_names) {
  // Held until the function returns, so the ledger that was read and the files the removal works
  // on stay under one lock.
  auto guard = async::lock_game_file_operations();
  auto ledger = ledger::load_ledger_file(ledger_path);
  if (!ledger) return fail(std::move(ledger).error());
  const std::string key = std::string(game_key) + "-runtime";
  std::vector<std::string> paths;
  for (const auto& entry : ledger->entries) {
    if (entry.game == key && text::paths_equal_for_game(game_key, entry.root, root)) paths.push_back(entry.path);
  }
  const auto marker = find_runtime_marker_path(paths);
  if (!marker) {
    // An install on record without its marker path is refused, since reporting an empty success
    // would hide that the runtime was left in place. With no install on record there is nothing to
    // undo, and the empty result is a success.
    if (ledger::ledger_has_install(*ledger, key, root)) return fail(std::string(marker_path_missing_text));
    return ledger::RestoreResultView{};
  }
  const stdfs::path marker_path(slashed(*marker));
  // For root "D:/Game" and marker "D:/Game/Bin/ue4ss/ridod-runtime.json", ue4ss is
  // "D:/Game/Bin/ue4ss", base_folder is "D:/Game/Bin" and base becomes "Bin".
  const auto ue4ss = marker_path.parent_path();
  const auto base_folder = ue4ss.parent_path();
  // parent_path gives an empty path for a bare name and the same path for a root directory. Either
  // means there is no real folder above to work from.
  if (ue4ss.empty() || base_folder.empty() || ue4ss == marker_path || base_folder == ue4ss) {
    return fail(std::string(runtime_path_invalid_text));
  }
  const auto relative = text::relative_path_under_root(root, base_folder.string());
  if (!relative) return fail(std::string(runtime_path_outside_text));
  std::string base = slashed(relative->generic_string());
  // A runtime placed directly in the root is expressed by an empty base, not by ".".
  if (base == ".") base.clear();
  auto removed =
      runtime_engine::remove_runtime_from_root(stdfs::path(root), game_key, base, ledger_path, verified_mod_names);
  if (!removed) return fail(removed.error().display());
  return std::move(*removed);
}

Result<ledger::RestoreResultView, std::string> restore_game_runtime(const RuntimeServices& services,
                                                                    std::string_view game_key, std::string_view root) {
  if (services.remember_redaction) services.remember_redaction(root);
  // Every failure below leaves through here, so it is both reported and returned. The text is
  // copied into the report before it is moved into the result.
  auto filed = [&](std::string text) -> Result<ledger::RestoreResultView, std::string> {
    if (services.report) {
      services.report({"runtime.restore", "nativeError", text, std::string(game_key), std::string(root)});
    }
    return fail(std::move(text));
  };
  auto permit = RuntimePermit::try_take();
  if (!permit) return filed(std::string(runtime_busy_text));
  // Must live to the end of the function, as the permit does: dropping the hold early would let a
  // tool install start during the restore. It stays empty when the hook is unset.
  RuntimeHold registered;
  if (services.runtime_not_installing) {
    auto busy = services.runtime_not_installing();
    if (!busy) return filed(std::move(busy).error());
    registered = std::move(*busy);
  }
  auto data = services.local_data_folder();
  if (!data) return filed(std::move(data).error());
  auto ledger_path = services.ledger_path();
  if (!ledger_path) return filed(std::move(ledger_path).error());
  // A transaction the root's community mods left unfinished is finished
  // or rolled back first: the restore works from the ledger and the game
  // files that transaction may hold half changed. It is settled only when
  // the mods' operation slot is free at once; otherwise the restore waits
  // for nothing and is refused.
  if (restore_meets_mod_transaction(*data, game_key, root)) {
    if (!services.settle_mod_transaction) return filed(std::string(community_mods_unavailable_text));
    auto settled = services.settle_mod_transaction(game_key, root);
    if (!settled) return filed(settled.error().display());
    if (*settled) return filed(std::string(runtime_busy_text));
  }
  // So are the transactions every other root of the game left: the
  // restore works from the one install ledger those roots share with this
  // one. Each root's game files are put back only while the game does not
  // run from that root.
  bool game_pending = false;
  {
    // The lock covers just this scan and ends with the block, because restore_runtime_from_ledger
    // takes the same lock itself later.
    auto guard = async::lock_game_file_operations();
    game_pending = restore_meets_game_mod_transactions(*data, game_key);
  }
  if (game_pending) {
    if (!services.settle_mod_transactions_at_each_root) return filed(std::string(community_mods_unavailable_text));
    auto settled = services.settle_mod_transactions_at_each_root(game_key);
    if (!settled) return filed(settled.error().display());
    if (*settled) return filed(std::string(runtime_busy_text));
  }
  auto state = community_mods::read_mods_state_file(*data, community_mods::DamagedState::move_aside);
  if (!state) return filed(state.error().display());

  // Names the removal may rely on come from two sources: the catalogue's tools that bring a mod
  // for this game, and the root's own community mods.
  std::vector<std::string> names;
  if (services.tool_entries) {
    for (const auto& entry : services.tool_entries()) {
      if (entry.game == game_key && entry.install.game_mod) names.push_back(entry.install.game_mod->name);
    }
  }
  // The root's community mods, each only when its install receipt vouches
  // for its state entry: the removal keeps their lines of the mod list
  // when the placement marker is gone.
  for (auto& name : mod_transaction::verified_mod_names_for_install(*data, *state, game_key, stdfs::path(root))) {
    names.push_back(std::move(name));
  }

  auto restored = restore_runtime_from_ledger(game_key, root, *ledger_path, names);
  // Sent before the result is looked at, so a removal that failed partway is announced too.
  emit_game_files_changed(services, game_key, root);
  if (!restored) {
    emit_game_runtime_state(services, game_key, root, classify_failure_text_value(restored.error()));
    return filed(std::move(restored).error());
  }
  // After a successful restore, or one that found nothing to remove, the root is shown as waiting
  // again.
  RuntimeStatus waiting;
  waiting.state = RuntimeState::waiting;
  waiting.detail.reason = RuntimeBlockReason::preparing;
  emit_game_runtime_state(services, game_key, root, waiting);
  return restored;
}

}  // namespace ridod::runtime_api
