// The Lost Ark, Throne and Liberty and Aion 2 adapters as the program
// registers them: each adapter command's body (ridod_game_adapters) under
// its name, on services the program fills with its own runtime, the
// system's process list and an emit that reaches every window.
//
// The registration takes the services rather than the program context so
// a test of the wiring hands its own process list and pack cache; the
// program hands `program_adapter_services`.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "commands/game_adapters/localization_commands.hpp"
#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::program {

// The services of the running program.
std::shared_ptr<game_adapters::AdapterServices> program_adapter_services(
    async::Runtime& runtime, std::function<void(std::string_view, json::Value)> emit);

// False when a name is refused (outside the wiring table or twice).
[[nodiscard]] bool register_game_adapter_commands(shell::Dispatcher& dispatcher,
                                                  std::shared_ptr<const game_adapters::AdapterServices> services);

}  // namespace ridod::program
