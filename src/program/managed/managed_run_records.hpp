// The run records of managed GTA6 launches, as the program writes them:
// the game host tells of each run it started, and the record goes to the
// signed-in account's evidence folder of the installation below the local
// data folder, where the logs block reads it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "blocks/game/game_host.hpp"
#include "blocks/logs/log_install_context.hpp"

namespace ridod::sessions {
class Sessions;
}

namespace ridod::program {

// The game host's `record_managed_run`: the record of the run, its end
// watched on a thread of its own. A run without a game digest takes the
// mounted page's (`page_digest`); the run names the save profile its
// launch was checked under. Failures are logged, never raised.
std::function<void(const blocks::game::ManagedRunStart&)> make_managed_run_recorder(
    std::filesystem::path data_folder, std::shared_ptr<sessions::Sessions> sessions,
    std::function<std::string()> page_digest);

// The game host's `latest_run_exit_code`: the exit code of the run that
// "latest.json" of the signed-in account's evidence folder names, when
// that run is the installation's as the logs block judges it: made in this
// runtime root's slot, under the description `page_digest` gives now (the
// digest the recorder writes), and under the save profile `save_scope`
// gives now (empty: launches check no save scope; a failing lookup shows
// no exit). A run of another slot, release or profile would give the page
// another run's exit.
std::function<std::optional<std::int32_t>(std::string_view install_id, const std::filesystem::path& runtime_root)>
make_latest_run_exit_reader(std::filesystem::path data_folder, std::shared_ptr<sessions::Sessions> sessions,
                            std::function<std::string()> page_digest, blocks::logs::SaveScopeLookup save_scope = {});

// The game description digest of the GTA6 page mounted now: its signed
// release's, or the built-in description's; "" without a GTA6 page.
std::string mounted_gta6_description_digest(const std::shared_ptr<const blocks::BlockApp>& app);

}  // namespace ridod::program
