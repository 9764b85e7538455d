// The stop and close requests of a game page, answered on the page host's
// working state: "game.close" (also "game.stop") and "host.stop-target"
// with {sessionId, forceOnly?}, and "host.close-status", "host.close-force"
// and "host.close-cancel" with {operationId}; each record also in its array
// form, unknown keys and wrong types refused as
// {invalid_params, "invalid game action parameters"}.
#pragma once

#include <optional>
#include <string_view>

#include "commands/launch/game_sessions.hpp"

namespace ridod::launch {

// Whether the name is one of the requests answered here.
bool is_close_request(std::string_view name);

// The answer of a close request (the caller holds the working-state lock):
// {"operationId"} for a stop, the status text for the three close
// requests, {versionId?, directory, canSignal?} for the stop target.
Result<json::Value, GameBlockError> answer_close_request(GameWorkingState& state, std::string_view name,
                                                         const json::Value& args, GameFlavor flavor,
                                                         platform::WindowSystem& windows);

}  // namespace ridod::launch
