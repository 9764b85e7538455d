// The Aion 2 voice pack commands as the program registers them: each of
// the eight bodies of ridod_aion2_voice under its command's name, on the
// program's runtime, with progress through `emit` to every window.
#pragma once

#include "commands/aion2_voice/voice_commands.hpp"
#include "core/async/runtime.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::program {

// False when a name is refused (outside the wiring table or twice).
[[nodiscard]] bool register_aion2_voice_commands(shell::Dispatcher& dispatcher, async::Runtime& runtime,
                                                 aion2_voice::VoiceEventEmitter emit);

}  // namespace ridod::program
