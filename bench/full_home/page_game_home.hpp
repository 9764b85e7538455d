// GTA6 as the signed page of the maker services' stand-in offers it, put
// where both of the full-home benchmark's homes find it: the one game
// whose page shows saves, cloud saves and managed mods together. Its
// Steam library, game folder and managed slot lie outside the homes (each
// timed start copies its home, and the records name the game by its
// absolute folder), so every start of both homes finds the same single
// installation; each home gets the library named in its Steam library
// list and the installation's managed records in its data folder, as the
// end-to-end runs of the page plant them.
//
// - The library holds the page game under the Steam app id the stand-in's
//   game description finds (`testing::page_game_steam_app_id`), its
//   folder the program the description names (`executable`).
// - The slot beside it ("<game folder>-RIDOD") holds the runtime build the
//   description knows (`testing::configured_runtime_bytes`), the slot's
//   marker and the saves of the default profile, which the saves card
//   lists.
// - The home's data folder holds the slot binding and the install ledger
//   (tests/support/managed_install_records.hpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ridod::bench {

struct PageGame {
  std::filesystem::path library;      // a Steam library folder
  std::filesystem::path game_folder;  // canonical, as the program names it
  std::filesystem::path slot_folder;
  std::string install_id;
};

// Makes the library below `library` (which must not exist yet), its game
// named `executable`; empty `install_id` when a step failed.
PageGame make_page_game(const std::filesystem::path& library, std::string_view executable);

// Names the game's library in the home's Steam library list (made when
// the home has none) and writes the installation's managed records into
// its data folder `local_data`; the text of the step that failed, or
// empty.
std::string add_page_game(const PageGame& game, const std::filesystem::path& home,
                          const std::filesystem::path& local_data);

}  // namespace ridod::bench
