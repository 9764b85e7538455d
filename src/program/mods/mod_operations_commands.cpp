/*
 * Fills the service table that the mod operations run on and binds their command names to the
 * bodies. The table is a set of closures over the tools' state, the catalogue hooks and the async
 * runtime, so the catalogue and the runtime profiles are looked up when an operation asks for
 * them, not when the table is built. Registration then wraps the table in one state object that
 * the command closures share. The table has to be complete by then, because registration receives
 * it as const.
 */
#include "program/mods/mod_operations_commands.hpp"

#include <utility>

#include "commands/community_mods/operation/mods_commands.hpp"
#include "commands/game_runtime/engine/running_check.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/mods_catalog/catalog_sources.hpp"
#include "commands/reports/capture.hpp"
#include "core/async/spawn.hpp"
#include "core/transfer/engine.hpp"
#include "program/mods/mods_catalog_commands.hpp"

namespace ridod::program {

using mod_operations::ModEntry;
using mod_operations::ModServices;

// The closures share ownership of `tools` and `tool_services`, but `download` holds `runtime` by
// reference, so the runtime has to outlive the returned services. `tools` must not be null:
// registering the game runtime dereferences it without a check.
std::shared_ptr<const ModServices> program_mod_services(
    std::shared_ptr<ext_tools::ExtToolsState> tools, std::shared_ptr<const ext_tools::ExtToolsServices> tool_services,
    async::Runtime& runtime,
    std::function<Result<void, std::string>(std::string_view event, json::Value payload)> emit) {
  auto services = std::make_shared<ModServices>();
  const auto hooks = program_catalog_source_hooks(tools, tool_services);
  services->data_folder = hooks.data_folder;
  services->catalogue =
      [hooks](std::string_view game) -> Result<std::optional<std::pair<std::vector<ModEntry>, bool>>, std::string> {
    auto loaded = mods_catalog::resolve_mods_catalog_source(hooks, game);
    if (!loaded) return fail(std::move(loaded).error());
    // Three outcomes stay apart: an error text, success with an empty optional when there is no
    // catalogue, and success with the mods and their `from_v2` flag. A caller has to test both the
    // result and the optional inside it.
    if (!*loaded) return std::optional<std::pair<std::vector<ModEntry>, bool>>{};
    return std::optional(std::pair{std::move((*loaded)->catalog.mods), (*loaded)->from_v2});
  };
  services->runtime_profiles = hooks.runtime_profiles;
  services->running = [](std::string_view game, const std::filesystem::path& root) {
    return runtime_engine::check_game_running_at_install(game, root);
  };
  services->running_anywhere = [](std::string_view game) { return runtime_engine::check_game_processes_stopped(game); };
  services->register_game_runtime = [tools]() -> Result<std::shared_ptr<void>, std::string> {
    auto begun = tools->registry()->begin_install_task(std::string(ext_tools::game_runtime_registry_id));
    // Every refusal becomes this one text; the registry's own error is dropped.
    if (!begun) return fail(std::string(game_runtime_busy_text));
    // The registration moves into a shared pointer whose type is then erased. `shared_ptr<void>`
    // still runs the right destructor, so the registration lives until the last copy of the
    // returned handle goes, and an operation has to keep the handle for as long as it needs the
    // entry.
    auto held = std::make_shared<ext_tools::InstallRegistration>(std::move(begun->registration));
    return std::shared_ptr<void>(std::move(held));
  };
  services->emit = std::move(emit);
  services->download = [&runtime](const std::filesystem::path& folder, const std::string& file_name,
                                  const std::string& url, const std::string& sha256, std::uint64_t size,
                                  std::function<void(std::uint64_t, std::uint64_t)> progress)
      -> Result<std::filesystem::path, std::string> {
    transfer::DownloadSource source{url, sha256, size, sha256};
    transfer::DownloadOptions options;
    options.no_redirects = true;
    const transfer::DownloadControl control;
    // Blocks the calling thread until the transfer ends, which also keeps `source`, `options` and
    // `control` on this stack alive for the whole download.
    auto done = async::block_on(runtime, transfer::download_resumable(runtime, folder, file_name, source, options,
                                                                      control, std::move(progress)));
    // Two layers are unwrapped: no value from `block_on` becomes the interrupted text, while a
    // finished task hands on its own path or error.
    if (!done) return fail(std::string(transfer::text_interrupted));
    return std::move(*done);
  };
  services->ledger_path = [] { return ledger::install_ledger_path(); };
  services->report = [](std::string op, std::string code, std::string message, std::string game, std::string root) {
    reports::queue_error_report(
        reports::FailedOperation{std::move(op), std::move(code), std::move(message), std::move(game), std::move(root)});
  };
  services->remember_root = [](std::string_view root) { reports::remember_game_folder(root); };
  return services;
}

bool register_mods_commands(shell::Dispatcher& d, std::shared_ptr<const ModServices> services,
                            async::Runtime& runtime) {
  namespace ops = mod_operations;
  const auto state = ops::make_mods_command_state(std::move(services), runtime);
  const std::pair<std::string_view, ops::ModsCommandBody> bodies[] = {
      {"mods_install", &ops::answer_mods_install},
      {"mods_update", &ops::answer_mods_update},
      {"mods_override_unverified", &ops::answer_mods_override_unverified},
      {"mods_set_enabled", &ops::answer_mods_set_enabled},
      {"mods_remove", &ops::answer_mods_remove},
      {"mods_remove_all", &ops::answer_mods_remove_all},
      {"mods_disable_all", &ops::answer_mods_disable_all},
      {"mods_status", &ops::answer_mods_status},
      {"mods_dismiss_failure", &ops::answer_mods_dismiss_failure},
      {"mods_legacy_pbz_count", &ops::answer_mods_legacy_pbz_count},
  };
  bool all = true;
  for (const auto& [name, body] : bodies) {
    // `&=` does not short-circuit: if the second of the ten names is refused, the eight after it
    // are still tried and the function returns false. `body = body` copies the function pointer,
    // because the binding refers into a local array that is gone when a command arrives.
    all &= d.register_deferred_command(name, [state, body = body](shell::CommandCall call) {
      body(*state, std::move(call));
    });
  }
  return all;
}

}  // namespace ridod::program
