// The community-mods catalogue as commands of the main page:
// `mods_catalog_load` (game, trigger) answers the catalogue view as JSON
// text, `mods_catalog_image` (game, modId, index) one picture as a data
// address or null. Both run on the runtime; the states live as long as
// the dispatcher's registrations.
//
// The tools whose ids no item may take and the runtime profiles items are
// checked against come from the maker's tools catalogue the program holds
// (`ExtToolsState`), else from the one the data folder holds.
#pragma once

#include <memory>

#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/mods_catalog/catalog_images.hpp"
#include "commands/mods_catalog/catalog_load.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::mods_catalog {

struct ModsCatalogCommandState {
  CatalogStates states;
  CatalogLoadServices load;
  ImageServices images;
};

// The program's own hooks: the tools' local data folder and the tools
// catalogue the program holds.
CatalogSourceHooks program_catalog_source_hooks(std::shared_ptr<const ext_tools::ExtToolsState> tools,
                                                std::shared_ptr<const ext_tools::ExtToolsServices> services);
// The runtime profiles of the held tools catalogue, else of the one the
// data folder holds (none: empty); the failure is the kind's name.
Result<std::vector<content_rules::RuntimeProfile>, std::string> current_runtime_profiles(
    const ext_tools::ExtToolsState& tools, const ext_tools::CatalogueHooks& hooks);

std::shared_ptr<ModsCatalogCommandState> make_mods_catalog_state(CatalogSourceHooks hooks);

[[nodiscard]] bool register_mods_catalog_commands(shell::Dispatcher& dispatcher,
                                                  std::shared_ptr<ModsCatalogCommandState> state,
                                                  async::Runtime& runtime);

}  // namespace ridod::mods_catalog
