#include "program/tools/compose.hpp"

#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "commands/poe_language/language_bodies.hpp"
#include "program/reports/compose.hpp"
#include "program/tools/block_tools_wiring.hpp"
#include "program/tools/ext_tools_commands.hpp"

namespace ridod::program {

void open_tools(ProgramContext& ctx, shell::ProgramExitParts& parts) {
  ctx.states().tools = std::make_shared<ext_tools::ExtToolsState>();
  // The exit reaches the tools through their install registry; the state
  // exists from here, its services from command registration.
  parts.tools_gate = std::make_shared<ext_tools::ExtToolsExitGate>(
      ctx.states().tools, [&ctx] { return ctx.states().tool_services; });
}

bool register_tools_feature(ProgramContext& ctx) {
  // Every catalogue load hands its error-report switch to reporting.
  auto services = program_ext_tools_services(reports_feature_switch(ctx));
  // Install progress goes to every window.
  services.emit = ctx.emitter();
  // The game mod's state in the facts files comes from the game runtime,
  // whose services are made after the tools' commands.
  services.facts.game_mod = [&ctx](const content_rules::GameMod& mod,
                                   const ext_tools::InstallInput& current) -> std::optional<ext_tools::GameModFact> {
    const auto runtime = ctx.states().runtime_services;
    if (!runtime) return std::nullopt;
    auto state = runtime_api::game_mod_state_at(*runtime, mod, current.dir);
    if (!state) return std::nullopt;
    return ext_tools::GameModFact{std::move(state->state), std::move(state->reason)};
  };
  // The localization facts of a Path of Exile install come from its
  // language status, whose services are made after the tools' commands.
  services.facts.sources.localization = [&ctx](std::string_view game, std::string_view dir) {
    std::optional<ext_tools::LocalizationFacts> facts;
    if (const auto language = ctx.states().language_services) {
      facts = poe_language::install_localization_facts(*language, game, dir);
    }
    return facts;
  };
  ctx.states().tool_services = std::make_shared<const ext_tools::ExtToolsServices>(std::move(services));
  return register_ext_tools_commands(ctx.dispatcher(), ctx.states().tools, ctx.states().tool_services, ctx.runtime());
}

blocks::ExternalToolsCatalogue tools_block_catalogue(ProgramContext& ctx) {
  return program::program_block_tools_catalogue(ctx.runtime(), ctx.states().tools,
                                              [&ctx] { return ctx.states().tool_services; });
}

void run_tray_tool_choice(ProgramContext& ctx, std::string_view tool_id, bool quit) {
  const auto state = ctx.states().tools;
  const auto services = ctx.states().tool_services;
  if (!state || !services) return;
  ext_tools::spawn_tray_tool_action(ctx.runtime(), state, services, std::string(tool_id), quit);
}

}  // namespace ridod::program
