// The Path of Exile language commands of both games as the program
// registers them: each body of ridod_poe_language under its command's
// name, on the program's runtime, and the services the program fills
// them with.
//
// `program_language_services` holds the program's answers: the local data
// folder and the install ledger of this user, the system's process list,
// the game library's Steam manifests and install candidates, /proc's
// available memory, the wall clock, the system's random bytes, the
// process-wide plan registry and the maker's API origin the program was
// built for; progress goes through `emit`. The sign-in source and the
// engine's restore are set by the feature's composition, which owns
// those neighbours.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "commands/poe_language/language_commands.hpp"
#include "commands/poe_language/language_services.hpp"
#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::program {

poe_language::LanguageServices program_language_services(std::function<void(std::string_view, json::Value)> emit);

// False when a name is refused (outside the wiring table or twice).
[[nodiscard]] bool register_poe_language_commands(shell::Dispatcher& dispatcher, async::Runtime& runtime,
                                                  std::shared_ptr<const poe_language::LanguageServices> services);

}  // namespace ridod::program
