// The front end's two questions about one install in the install ledger:
// "install_drift" (how many recorded changes no longer hold in the game
// folder) and "has_install_backup" (whether a restore has anything to
// undo). Both take `gameKey` and `installPath`, change nothing, take no
// lock, and run on the asynchronous runtime's workers. A missing or
// damaged ledger answers 0 and false and is left on disk; only a data
// folder that cannot be resolved or created, or a ledger that cannot be
// read, rejects the call with its text.
//
// The bodies below answer a call; the program registers them under the
// two names, so they are tested here without it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/async/runtime.hpp"
#include "core/base/result.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::ledger_commands {

Result<std::uint64_t, std::string> install_drift(std::string_view game_key, std::string_view install_path);
Result<bool, std::string> has_install_backup(std::string_view game_key, std::string_view install_path);

// The bodies of "install_drift" and "has_install_backup": read the call's
// arguments, then answer on one of the runtime's workers.
void answer_install_drift(shell::CommandCall call, async::Runtime& runtime);
void answer_has_install_backup(shell::CommandCall call, async::Runtime& runtime);

}  // namespace ridod::ledger_commands
