// The block page commands registered with the dispatcher: page admission
// (`block_preview_permit`), the hardware facts host
// (`block_preview_hardware`) and the tool block host (`block_preview_tool`). Both read the block app registered at the
// block foundation's place in setup; before that every caller is refused.
#pragma once

#include <memory>

#include "blocks/pages/tools_state.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::program {

class SignedCommandStates;

// `tools_catalogue` is the external tools' held catalogue the tool host
// reads at each call (unset: the host keeps what its first warm-up read).
[[nodiscard]] bool register_block_page_commands(shell::Dispatcher& dispatcher, std::shared_ptr<SignedCommandStates> states,
                                                async::Runtime& runtime,
                                                blocks::ExternalToolsCatalogue tools_catalogue = {});

}  // namespace ridod::program
