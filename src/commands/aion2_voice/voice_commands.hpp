// The bodies of the eight Aion 2 voice pack commands of the main front
// end, one per command and named after it (`aion2_voice_status`,
// `aion2_voice_install`, `aion2_voice_restore`, `aion2_voice_download`,
// `aion2_voice_download_pause`, `aion2_voice_download_cancel`,
// `aion2_voice_pending` and `aion2_voice_space`); the program registers
// each under its name.
//
// Each reads its arguments by their camelCase keys (a missing or mistyped
// one is rejected with the shell's argument text before anything runs);
// the file work runs on the runtime's blocking pool, the download on its
// io threads. Every rejection is one message text; a body that throws
// rejects with the exception's text. Progress goes out through `emit` as
// "aion2voice://progress".
#pragma once

#include <functional>
#include <string_view>

#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::aion2_voice {

inline constexpr std::string_view voice_progress_event = "aion2voice://progress";

using VoiceEventEmitter = std::function<void(std::string_view event, json::Value payload)>;

// One signature for all eight, so the program's registration is a table;
// the bodies that send no progress leave `emit` alone.
void answer_aion2_voice_status(shell::CommandCall call, async::Runtime& runtime, const VoiceEventEmitter& emit);
void answer_aion2_voice_install(shell::CommandCall call, async::Runtime& runtime, const VoiceEventEmitter& emit);
void answer_aion2_voice_restore(shell::CommandCall call, async::Runtime& runtime, const VoiceEventEmitter& emit);
void answer_aion2_voice_download(shell::CommandCall call, async::Runtime& runtime, const VoiceEventEmitter& emit);
void answer_aion2_voice_download_pause(shell::CommandCall call, async::Runtime& runtime,
                                       const VoiceEventEmitter& emit);
void answer_aion2_voice_download_cancel(shell::CommandCall call, async::Runtime& runtime,
                                        const VoiceEventEmitter& emit);
void answer_aion2_voice_pending(shell::CommandCall call, async::Runtime& runtime, const VoiceEventEmitter& emit);
void answer_aion2_voice_space(shell::CommandCall call, async::Runtime& runtime, const VoiceEventEmitter& emit);

}  // namespace ridod::aion2_voice
