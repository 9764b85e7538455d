/*
 * Builds the folder scan's environment from the shared scan registry, the system's scan machine
 * and default-constructed limits.
 */
#include "program/discovery/scan_environment.hpp"

namespace ridod::program {

game_folder::ScanEnvironment program_scan_environment() {
  return game_folder::ScanEnvironment{&game_folder::folder_scan_registry(), game_folder::system_scan_machine(),
                                      game_folder::ScanLimits{}};
}

}  // namespace ridod::program
