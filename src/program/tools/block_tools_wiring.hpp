// What the tool host of block pages gets of the maker's tools in the
// running program: the catalogue the external tools hold, read at each
// call; a warm-up that loads the stored copy into them when none is held
// yet; and the external tools' own state view and staged install, update
// and open, run against the same tools state the main window's commands
// use, so an install begun from either side is seen by the other.
//
// Everything here runs on the runtime's blocking pool, after the external
// tools were registered; the services are read at each use, so the host
// made before them answers "tool preparation unavailable" until they are.
#pragma once

#include <functional>
#include <memory>

#include "blocks/pages/tools_state.hpp"

namespace ridod::async {
class Runtime;
}
namespace ridod::ext_tools {
class ExtToolsState;
struct ExtToolsServices;
}  // namespace ridod::ext_tools

namespace ridod::program {

using ExtToolsServicesSource = std::function<std::shared_ptr<const ext_tools::ExtToolsServices>()>;

blocks::ExternalToolsCatalogue program_block_tools_catalogue(async::Runtime& runtime,
                                                             std::shared_ptr<ext_tools::ExtToolsState> state,
                                                             ExtToolsServicesSource services);

}  // namespace ridod::program
