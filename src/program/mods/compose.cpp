/*
 * Joins the community mods to the game runtime and registers their commands. register_mods_feature
 * sets up the catalogue, builds the plain mod services, lays the runtime's functions over a copy
 * of them and registers the commands on the result. It reads the runtime services once, so they
 * have to be in the states before it is called; otherwise the mods run on the unwired copy.
 */
#include "program/mods/compose.hpp"

#include "commands/community_mods/operation/mod_operations.hpp"
#include "commands/game_runtime/api/build_gate.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "core/fs/path_safety.hpp"
#include "program/mods/mod_operations_commands.hpp"
#include "program/mods/mods_catalog_commands.hpp"

namespace ridod::program {

std::function<Result<void, std::string>(std::string_view event, json::Value payload)>
send_events_while_the_shell_is_there(std::shared_ptr<const shell::ShellHostCell> cell) {
  return [cell = std::move(cell)](std::string_view event, json::Value payload) -> Result<void, std::string> {
    // The payload is borrowed by reference and moved only if the callback runs, which needs a live
    // host. A false answer becomes an error the sender can see.
    const bool sent = cell->with_host(
        [&](shell::ShellHost& host) { host.emit(event, std::move(payload), std::nullopt); });
    if (!sent) return fail(std::string(shell_gone_text));
    return ok;
  };
}

std::shared_ptr<mod_operations::ModServices> wire_mods_to_runtime(
    const mod_operations::ModServices& services, std::shared_ptr<const runtime_api::RuntimeServices> rs) {
  // A copy, so the caller's services stay as they were. Each function set below holds its own
  // share of the runtime services and keeps them alive.
  auto wired = std::make_shared<mod_operations::ModServices>(services);
  if (!rs) return wired;
  wired->policy = rs->policy;
  wired->game_build = [rs](std::string_view game, const std::filesystem::path& root,
                           const content_rules::RuntimeProfile& profile) {
    const auto build = runtime_api::collect_runtime_gate_names(game, root, profile, rs->exe_cache_folder);
    return mod_operations::GameBuild{build.verified, build.build_id};
  };
  wired->tool_mods = [rs](std::string_view game) {
    std::vector<mod_operations::ToolModOffer> out;
    if (!rs->tool_entries || !rs->installed_tool_folder) return out;
    for (const auto& entry : rs->tool_entries()) {
      if (entry.game != game || !entry.install.game_mod) continue;
      const auto folder = rs->installed_tool_folder(entry);
      if (!folder) continue;
      // An entry that is not installed, or whose relative path is refused, is skipped; the others
      // are still offered.
      auto source = fs::join_checked_relative_path(*folder, entry.install.game_mod->source);
      if (!source) continue;
      const auto& mod = *entry.install.game_mod;
      out.push_back({entry.id, mod.runtime, mod.name, std::move(*source), mod.builds});
    }
    return out;
  };
  wired->game_tool_installed = [rs](std::string_view game) {
    if (!rs->tool_entries || !rs->installed_tool_folder) return false;
    for (const auto& entry : rs->tool_entries()) {
      // Matches the entry's own id, where tool_mods above matches the game it belongs to: an entry
      // with id "a" for game "b" counts here for "a" and there for "b".
      if (entry.id == game && rs->installed_tool_folder(entry)) return true;
    }
    return false;
  };
  wired->runtime_package = [rs](const content_rules::RuntimeProfile& profile) {
    return runtime_api::install_game_runtime_from_manifest(*rs, profile);
  };
  // Runs after the mods are committed, so a failed publish is dropped and does not turn the commit
  // into a failure.
  wired->runtime_state_after_commit = [rs](std::string_view game, const std::filesystem::path& root) {
    (void)runtime_api::publish_runtime_state_after_mods_commit(*rs, game, root.string());
  };
  return wired;
}

bool register_mods_feature(ProgramContext& ctx) {
  auto& states = ctx.states();
  // The catalogue's items are checked against the tools the program holds.
  states.mods_catalog = mods_catalog::make_mods_catalog_state(
      program_catalog_source_hooks(states.tools, states.tool_services));
  // A failure here leaves the mod services unset and the mods commands unregistered.
  if (!register_mods_catalog_commands(ctx.dispatcher(), states.mods_catalog, ctx.runtime())) {
    return false;
  }
  auto services = program_mod_services(states.tools, states.tool_services, ctx.runtime(),
                                       send_events_while_the_shell_is_there(ctx.shell_cell_handle()));
  auto wired = wire_mods_to_runtime(*services, states.runtime_services);
  // Stored before the move below, so the states and the commands share one object.
  states.mod_services = wired;
  return register_mods_commands(ctx.dispatcher(), std::move(wired), ctx.runtime());
}

}  // namespace ridod::program
