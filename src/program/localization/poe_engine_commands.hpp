// The Path of Exile client probes, engine road and package install as the
// program registers them: each body of ridod_poe_engine under its
// command's name, on the program's runtime and on the services the
// program fills: the engine root "ridod-poe-chinese" in the program's
// private temporary folder, the resources beside the program, the first
// game's running check on the system's process list, and an emit that
// reaches every window.
#pragma once

#include <functional>
#include <string_view>

#include "commands/poe_engine/engine_commands.hpp"
#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::program {

poe_engine::EngineServices program_engine_services(std::function<void(std::string_view, json::Value)> emit = {});

// False when a name is refused (outside the wiring table or twice).
[[nodiscard]] bool register_poe_engine_commands(shell::Dispatcher& dispatcher, async::Runtime& runtime,
                                                poe_engine::EngineServices services);

}  // namespace ridod::program
