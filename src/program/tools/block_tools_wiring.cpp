/*
 * Fills the block pages' catalogue with callbacks over one shared tools state: `held` reads the
 * accepted catalogue and `warm` loads one when none is held. Both test the state first, and `warm`
 * asks for the services at each run, so this wiring can be made before they exist.
 */
#include "program/tools/block_tools_wiring.hpp"

#include "commands/ext_tools/catalogue.hpp"
#include "commands/ext_tools/ext_tools_commands.hpp"
#include "commands/ext_tools/tool_block_answers.hpp"
#include "core/async/spawn.hpp"

namespace ridod::program {

blocks::ExternalToolsCatalogue program_block_tools_catalogue(async::Runtime& runtime,
                                                             std::shared_ptr<ext_tools::ExtToolsState> state,
                                                             ExtToolsServicesSource services) {
  blocks::ExternalToolsCatalogue catalogue;
  ext_tools::add_block_tool_answers(catalogue, runtime, state, services);
  catalogue.held = [state]() -> std::optional<content_rules::ToolsManifest> {
    if (!state) return std::nullopt;
    return ext_tools::held_accepted_production_catalogue(*state);
  };
  // `runtime` is held by reference and must outlive the catalogue. The load blocks the calling
  // thread, and its result is dropped.
  catalogue.warm = [&runtime, state, services] {
    const auto own = services ? services() : nullptr;
    if (!state || !own || ext_tools::held_production_catalogue(*state)) return;
    (void)async::block_on(runtime, ext_tools::load_tools_catalogue(*state, own->catalogue,
                                                                   ext_tools::CatalogueRefresh::held_or_stored));
  };
  return catalogue;
}

}  // namespace ridod::program
