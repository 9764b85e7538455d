// The folder scan's environment as the program fills it: the process-wide
// scan registry (so a cancel reaches the scan it names), the running
// system (its fixed mounts, the player's XDG user folders of the home,
// /proc's processes) and the fixed limits. The folder scan commands read it
// at each call; it lives beside their registration because choosing the
// real machine is the program's decision, not the scan's.
#pragma once

#include "commands/game_folder/folder_scan.hpp"

namespace ridod::program {

game_folder::ScanEnvironment program_scan_environment();

}  // namespace ridod::program
