// Where the logs block finds the install a page's request names: the game
// description of the mounted page (its signed release, or the built-in
// GTA6 description for the built-in page), the installs the game library's
// finders report for that description, checked against the version's
// folder rule, and the install identifier the game page was given for one
// of them. A request whose identifier names no install found now answers
// not_installed; a page of another game, or none mounted, unavailable.
// The installation the game page shows is taken as the page holds it (its
// folder checked again against its version's rule, no search): a page's
// cards ask for it many times a second, and each search walks every
// Steam library and shortcut of the machine. Any other identifier is
// looked for afresh.
//
// The managed runtime's entry of a GTA6 install is the managed engine's
// records in the data folder (its slot binding and install ledger): the
// runtime root they name is where the runtime's logs and run records lie.
// An install without records, and every other game's, has none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "blocks/game/installations.hpp"
#include "blocks/logs/log_install_context.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::blocks {
struct BlockApp;
struct CacheNeighbours;
}

namespace ridod::program {

struct PageInstallSources {
  // The block app whose mounted page asks (none: unavailable).
  std::function<std::shared_ptr<const blocks::BlockApp>()> block_app;
  // The game library's finders over a description (the program's own
  // discovery; tests lay out their folders).
  blocks::game::InstallFinder find_installs;
  // The installation the game page mounted under the generation shows,
  // when it is the identifier's (game key, generation, install id); empty
  // or refused: the finders are asked.
  std::function<Result<blocks::game::VerifiedInstallation, payload::TaskError>(
      std::string_view game_key, std::uint32_t generation, std::string_view install_id)>
      shown_installation;
  std::filesystem::path data_folder;
  std::filesystem::path local_app_data;
};

blocks::logs::LogInstallLookups page_install_lookups(PageInstallSources sources);

// The cache block's neighbours over the same sources: the page's install
// as the logs block finds it (its folder and its version's process names),
// the managed runtime's folder from the engine's records in the data
// folder (an install without records has none: the engine lacks it), and
// the running checks over the system's process list (a list that cannot be
// read counts as running).
blocks::CacheNeighbours cache_neighbours_from(PageInstallSources sources);

}  // namespace ridod::program
