// The bodies of the community-mods catalogue's two commands of the main
// page: `mods_catalog_load` (game, trigger) answers the catalogue view as
// JSON text, `mods_catalog_image` (game, modId, index) one picture as a data
// address or null. Both read their arguments first (a missing or mistyped
// one fails the call with the shared argument error), then run on the
// runtime and answer through the call's resolver. The program registers
// them under their names; the state lives as long as its registrations.
//
// Where the tools whose ids no item may take and the runtime profiles items
// are checked against come from is the state's hooks' business (the
// program fills them from the maker's tools catalogue it holds).
#pragma once

#include <memory>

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

std::shared_ptr<ModsCatalogCommandState> make_mods_catalog_state(CatalogSourceHooks hooks);

void answer_mods_catalog_load(std::shared_ptr<ModsCatalogCommandState> state, async::Runtime& runtime,
                              shell::CommandCall call);
void answer_mods_catalog_image(std::shared_ptr<ModsCatalogCommandState> state, async::Runtime& runtime,
                               shell::CommandCall call);

}  // namespace ridod::mods_catalog
