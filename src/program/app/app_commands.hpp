// The shell's own commands as the program offers them: the deferred quit
// and its status, the window's showing, the watched installs and the
// update's preparation of the lifecycle, the start's open request, the
// runtime notice window, autostart, the rebuilt records, and the small
// machine probes. Their bodies are the shell's (lifecycle, open request,
// notice); this unit only registers them against the shell host.
#pragma once

#include <functional>

#include "shell/core/dispatcher.hpp"
#include "shell/core/program_host.hpp"

namespace ridod::program {

// Runs work in the blocking pool, detached.
using BlockingRunner = std::function<void(std::function<void()>)>;

// False when the dispatcher refused one of them. quit_status lists the
// running processes, which may take a while: its body goes to
// `run_blocking`, never onto the runtime thread the call came in on.
[[nodiscard]] bool register_app_commands(shell::Dispatcher& dispatcher, shell::ShellHost& app,
                                         BlockingRunner run_blocking);

}  // namespace ridod::program
