// The logs and cache blocks' install lookups as the program runs them: the page
// mounted in the signed block app, the installs the game library's own
// discovery finds (see program/signed_content/logs_install_lookups.hpp).
#pragma once

#include <filesystem>
#include <memory>

#include "blocks/logs/log_install_context.hpp"
#include "program/signed_content/logs_install_lookups.hpp"

namespace ridod::blocks {
struct CacheNeighbours;
}

namespace ridod::program {

class SignedCommandStates;

// The sources these lookups are made from, for other finders of the
// page's installs.
PageInstallSources program_page_install_sources(std::shared_ptr<SignedCommandStates> states,
                                                std::filesystem::path data_folder,
                                                std::filesystem::path local_app_data);

blocks::logs::LogInstallLookups program_page_install_lookups(std::shared_ptr<SignedCommandStates> states,
                                                             std::filesystem::path data_folder,
                                                             std::filesystem::path local_app_data);

// The cache block's neighbours the same way (see cache_neighbours_from).
blocks::CacheNeighbours program_cache_neighbours(std::shared_ptr<SignedCommandStates> states,
                                                 std::filesystem::path data_folder,
                                                 std::filesystem::path local_app_data);

}  // namespace ridod::program
