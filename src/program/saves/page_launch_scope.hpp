// The save scope a GTA6 page launch checks, worked out by the saves page's
// own rule for the runtime folder the installation's slot binding names
// (the folder the launch runs), and the unfinished restore of that scope
// finished by the local saves' own recovery.
//
// What the unit promises:
// - The scope names the active save profile of the installation (its
//   scope id), the profile state's revision in decimal and the key of the
//   store the game writes into (the save root's store key); a profile
//   other than the default one makes the scope required. Its identity
//   record carries the active profile's kind, the store key, the revision,
//   the launch login (the host instance and login that launch; none while
//   signed out) and the call's account generation (none while signed out).
// - An installation without a slot binding (its own, or the one recorded
//   for its game folder) has no scope; a profile state
//   that cannot be read, a profile folder that is gone or unsafe, or a
//   state that changed while it was read, is a failure: no launch runs on
//   saves nobody could check.
// - Finishing a restore runs the local saves' recovery for the
//   installation (it takes the saves' locks itself) and answers whether
//   the restore record is still there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blocks/game/game_host.hpp"
#include "blocks/logs/log_install_context.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "commands/launch/launch_plans.hpp"
#include "saves/snapshot/save_profiles.hpp"
#include "program/saves/recorded_game_root.hpp"

namespace ridod::program {

launch::PageLaunchSaveScope page_launch_save_scope_of(const blocks::saves_local::SaveRoot& root,
                                                      const saves::ProfilesLedger& ledger,
                                                      std::uint64_t account_generation,
                                                      const std::optional<launch::LaunchLogin>& launch_login);

using PageLaunchSaveScopeSource = std::function<Result<std::optional<launch::PageLaunchSaveScope>,
                                                       blocks::game::GameBlockError>(
    const std::string& install_id, std::uint64_t account_generation,
    const std::optional<launch::LaunchLogin>& launch_login)>;
// The runtime folder is the installation's own slot binding's; with a
// finder, an installation without one takes the slot recorded for its
// game folder (recorded_game_root.hpp).
PageLaunchSaveScopeSource page_launch_save_scope_source(std::filesystem::path local_data_dir);
PageLaunchSaveScopeSource page_launch_save_scope_source(std::filesystem::path local_data_dir,
                                                        FindInstalledGameFolder find_game);

// The save scope the run records of an installation are judged under: the
// scope its page launch would check now, as the logs block asks for it
// (the account's generation and launch login are not among what a run
// records, so none is given). A failure is `unavailable`: no run is shown
// for saves nobody could check. Empty for an empty source.
blocks::logs::SaveScopeLookup run_save_scope_lookup(PageLaunchSaveScopeSource source);

std::function<bool(const launch::PageLaunchSaveScope&)> finish_page_launch_restore(
    std::shared_ptr<blocks::saves_local::LocalSaveService> service);

}  // namespace ridod::program
