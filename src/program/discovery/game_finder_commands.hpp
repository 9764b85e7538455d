// The game finder's commands as the program registers them, each bound to
// the game finder library's body and to the program's owners: the
// program's runtime, its finder service (`discovery::finder_service`),
// the loader of the signed finder rules that setup makes (the finder
// commands wait for its one refresh; before setup there is none to wait
// for), the art services of the real store, and the machine's folder scan
// environment, read at each call.
//
// - finder: `find_game_installs`, `find_game_leads`
// - art: `game_art`, `game_hero_local`
// - local facts: `game_folder_check`, `file_exists`, `dir_exists`,
//   `measure_install_size`, `game_local_facts`, `game_header_description`
// - folder search: `find_legacy_game_folder`, `cancel_game_folder_scan`
#pragma once

#include "program/context/context.hpp"

namespace ridod::program {

[[nodiscard]] bool register_game_finder_commands(ProgramContext& ctx);
[[nodiscard]] bool register_game_art_commands(ProgramContext& ctx);
[[nodiscard]] bool register_local_facts_commands(ProgramContext& ctx);
[[nodiscard]] bool register_folder_scan_commands(ProgramContext& ctx);

}  // namespace ridod::program
