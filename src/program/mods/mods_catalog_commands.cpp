/*
 * Supplies the catalogue with its data folder, tool entries and runtime profiles, and binds the
 * catalogue commands to their bodies. The hooks share ownership of the tools' state and services
 * and query them on each call, so a tools catalogue that arrives later is used without rebuilding
 * the hooks. For the profiles, the data folder is read only when no catalogue is held.
 */
#include "program/mods/mods_catalog_commands.hpp"

#include <utility>

#include "core/fs/data_dirs.hpp"

namespace ridod::program {

Result<std::vector<content_rules::RuntimeProfile>, std::string> current_runtime_profiles(
    const ext_tools::ExtToolsState& tools, const ext_tools::CatalogueHooks& hooks) {
  if (auto held = tools.held_entry()) return held->catalogue.runtimes;
  // No folder hook counts as having no profiles: success with an empty list, the same answer as a
  // folder without a catalogue below. Failing to get the folder or to read the stored catalogue is
  // an error instead.
  if (!hooks.data_folder) return std::vector<content_rules::RuntimeProfile>{};
  auto folder = RIDOD_TRY(hooks.data_folder());
  auto stored = signed_sources::read_tools_catalogue_from_data_folder(folder);
  if (!stored) return fail(std::string(signed_sources::kind_name(stored.error())));
  if (!*stored) return std::vector<content_rules::RuntimeProfile>{};
  return std::move((*stored)->runtimes);
}

mods_catalog::CatalogSourceHooks program_catalog_source_hooks(std::shared_ptr<const ext_tools::ExtToolsState> tools,
                                                              std::shared_ptr<const ext_tools::ExtToolsServices> services) {
  mods_catalog::CatalogSourceHooks hooks;
  hooks.data_folder = [services]() -> Result<std::filesystem::path, std::string> {
    // The fallback to the app's data folder belongs to this hook alone; the two below pass on
    // `services->catalogue` with its folder hook as it is.
    if (!services->catalogue.data_folder) return fs::resolve_app_data_dir();
    return services->catalogue.data_folder();
  };
  hooks.tool_entries = [tools, services] { return ext_tools::current_tool_entries(*tools, services->catalogue); };
  hooks.runtime_profiles = [tools, services] { return current_runtime_profiles(*tools, services->catalogue); };
  return hooks;
}

bool register_mods_catalog_commands(shell::Dispatcher& d, std::shared_ptr<mods_catalog::ModsCatalogCommandState> state,
                                    async::Runtime& runtime) {
  using CatalogBody = void (*)(std::shared_ptr<mods_catalog::ModsCatalogCommandState>, async::Runtime&, shell::CommandCall);
  const std::pair<std::string_view, CatalogBody> bodies[] = {
      {"mods_catalog_load", &mods_catalog::answer_mods_catalog_load},
      {"mods_catalog_image", &mods_catalog::answer_mods_catalog_image},
  };
  bool all = true;
  for (const auto& [name, body] : bodies) {
    // `runtime` is captured by reference and must outlive the registered commands, while `state`
    // is kept alive by each closure.
    all &= d.register_deferred_command(
        name, [state, &runtime, body = body](shell::CommandCall call) { body(state, runtime, std::move(call)); });
  }
  return all;
}

}  // namespace ridod::program
