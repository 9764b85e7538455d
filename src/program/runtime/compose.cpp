#include "program/runtime/compose.hpp"

#include <mutex>

#include "commands/community_mods/operation/mod_operations.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "platform/desktop/desktop.hpp"
#include "program/runtime/runtime_commands.hpp"
#include "shell/core/lifecycle.hpp"

namespace ridod::program {
namespace {

// Settles the unfinished mod transactions of a game before the runtime
// leaves it; "busy" when a transaction could not be settled yet.
Result<bool, RuntimeStatus> settle_game_mods(const ProgramContext& ctx, std::string_view game,
                                             mod_transaction::RunningReach reach) {
  const auto services = ctx.states().mod_services;
  if (!services) return fail(runtime_api::runtime_status_of(RuntimeState::failed));
  auto settled = mod_operations::settle_game_mod_transactions(*services, std::string(game), reach);
  if (!settled) return fail(std::move(settled).error());
  return *settled == mod_operations::RootSettle::busy;
}

}  // namespace

bool register_runtime_feature(ProgramContext& ctx) {
  ProgramRuntimeInputs inputs;
  inputs.tools = ctx.states().tools;
  inputs.tool_services = ctx.states().tool_services;
  inputs.runtime = &ctx.runtime();
  inputs.emit = ctx.emitter();
  // The watched installs are the lifecycle's.
  inputs.watched = [watch = ctx.shell().lifecycle().watch()](std::string_view game) {
    std::vector<std::filesystem::path> roots;
    std::lock_guard lock(watch->mutex);
    for (const auto& install : watch->installs) {
      if (install.game == game) roots.emplace_back(install.install_root);
    }
    return roots;
  };
  // A root with community mods is the mods operations' own: the ensure
  // runs one of the runtime kind there (the services exist by then).
  inputs.community_mods_operation = [&ctx](std::string_view game,
                                           std::string_view root) -> Result<RuntimeStatus, std::string> {
    const auto services = ctx.states().mod_services;
    if (!services) return fail(std::string(runtime_api::community_mods_unavailable_text));
    mod_operations::ModOperationRequest request;
    request.kind = mod_operations::RequestKind::runtime;
    auto done = mod_operations::execute_community_mod_operation(*services, std::string(game), std::filesystem::path(root),
                                                                mod_operations::make_mod_operation_id(), request);
    // The page shows the failure as the status's debug text, as every
    // failed runtime operation does, with its class and OS code.
    if (!done) return fail(done.error().status.display());
    // What the root's runtime is now, as the runtime's own status reads it.
    const auto runtime = ctx.states().runtime_services;
    if (!runtime) return runtime_api::runtime_status_of(RuntimeState::placed);
    auto profile = runtime_api::find_runtime_package_for_game(*runtime, game);
    if (!profile) return fail(std::move(profile).error());
    return runtime_api::get_game_runtime_status(*runtime, game, root, *profile);
  };
  inputs.settle_mod_transaction = [&ctx](std::string_view game,
                                         std::string_view root) -> Result<bool, RuntimeStatus> {
    const auto services = ctx.states().mod_services;
    if (!services) return fail(runtime_api::runtime_status_of(RuntimeState::failed));
    auto settled = mod_operations::settle_root_mod_transaction(*services, std::string(game), std::filesystem::path(root));
    if (!settled) return fail(std::move(settled).error());
    return *settled == mod_operations::RootSettle::busy;
  };
  // Before the runtime leaves every root of a game (a tool's removal), the
  // game's unfinished mod transactions are settled, any running process of
  // the game stopping it.
  inputs.settle_mod_transactions_of_game = [&ctx](std::string_view game) {
    return settle_game_mods(ctx, game, mod_transaction::RunningReach::any_process);
  };
  // Before the runtime's restore, the game's unfinished mod transactions
  // are settled, each root stopped only by the game running from it.
  inputs.settle_mod_transactions_at_each_root = [&ctx](std::string_view game) {
    return settle_game_mods(ctx, game, mod_transaction::RunningReach::at_each_root);
  };
  ctx.states().runtime_services = program_runtime_services(std::move(inputs));
  return register_runtime_commands(ctx.dispatcher(), ctx.runtime(), ctx.states().runtime_services,
                                   platform::x11_window_system());
}

}  // namespace ridod::program
