// The catalogue's two commands registered with the dispatcher
// (`mods_catalog_load`, `mods_catalog_image`, bodies in
// `commands/mods_catalog`), and the hooks that fill the catalogue's seams
// with what the program holds: the tools' local data folder, and the
// maker's tools catalogue the program holds (else the one that folder
// holds) for the tool ids no item may take and the runtime profiles items
// are checked against. The mod operations read the catalogue through the
// same hooks, so both see one catalogue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/mods_catalog/mods_catalog_commands.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::program {

mods_catalog::CatalogSourceHooks program_catalog_source_hooks(
    std::shared_ptr<const ext_tools::ExtToolsState> tools, std::shared_ptr<const ext_tools::ExtToolsServices> services);

// The runtime profiles of the held tools catalogue, else of the one the
// data folder holds (none: empty); the failure is the kind's name.
Result<std::vector<content_rules::RuntimeProfile>, std::string> current_runtime_profiles(
    const ext_tools::ExtToolsState& tools, const ext_tools::CatalogueHooks& hooks);

[[nodiscard]] bool register_mods_catalog_commands(shell::Dispatcher& dispatcher,
                                                  std::shared_ptr<mods_catalog::ModsCatalogCommandState> state,
                                                  async::Runtime& runtime);

}  // namespace ridod::program
