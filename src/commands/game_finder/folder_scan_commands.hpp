// The bodies of the front end's folder search, which the program
// registers: `find_legacy_game_folder` (GTA6 only) runs the folder scan on
// the blocking pool and answers its result or its error text
// ("scan unavailable" when the blocking work is lost);
// `cancel_game_folder_scan` cancels a scan by id, or remembers the id for
// a scan that has not started, and answers null.
#pragma once

#include <functional>

#include "commands/game_folder/folder_scan.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::game_finder {

using ScanEnvironmentSource = std::function<game_folder::ScanEnvironment()>;

// The environment is read at each call (the program's is
// `program::program_scan_environment`, of the program's discovery).
void answer_find_legacy_game_folder(shell::CommandCall call, async::Runtime& runtime,
                                    const ScanEnvironmentSource& environment);
shell::CommandAnswer answer_cancel_game_folder_scan(const shell::CommandCall& call,
                                                    const ScanEnvironmentSource& environment);

}  // namespace ridod::game_finder
