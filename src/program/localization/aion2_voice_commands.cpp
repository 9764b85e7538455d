/*
 * Registers the voice pack commands as deferred commands from one constexpr table of name and
 * body. A handler passes its call on to the body with the program's runtime and the emitter for
 * progress events.
 */
#include "program/localization/aion2_voice_commands.hpp"

#include <string_view>

namespace ridod::program {

namespace {

using VoiceBody = void (*)(shell::CommandCall, async::Runtime&, const aion2_voice::VoiceEventEmitter&);

struct VoiceCommand {
  std::string_view name;
  VoiceBody body;
};

constexpr VoiceCommand voice_commands[] = {
    {"aion2_voice_status", &aion2_voice::answer_aion2_voice_status},
    {"aion2_voice_install", &aion2_voice::answer_aion2_voice_install},
    {"aion2_voice_restore", &aion2_voice::answer_aion2_voice_restore},
    {"aion2_voice_download", &aion2_voice::answer_aion2_voice_download},
    {"aion2_voice_download_pause", &aion2_voice::answer_aion2_voice_download_pause},
    {"aion2_voice_download_cancel", &aion2_voice::answer_aion2_voice_download_cancel},
    {"aion2_voice_pending", &aion2_voice::answer_aion2_voice_pending},
    {"aion2_voice_space", &aion2_voice::answer_aion2_voice_space},
};

}  // namespace

bool register_aion2_voice_commands(shell::Dispatcher& d, async::Runtime& runtime,
                                   aion2_voice::VoiceEventEmitter emit) {
  bool all = true;
  for (const auto& [name, body] : voice_commands) {
    // The handler outlives this loop and the function's arguments, so it keeps the emitter and the
    // body's pointer by value. The runtime is kept by reference and has to outlive the handler.
    all &= d.register_deferred_command(name, [&runtime, emit, body = body](shell::CommandCall call) {
      body(std::move(call), runtime, emit);
    });
  }
  return all;
}

}  // namespace ridod::program
