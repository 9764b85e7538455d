// The cloud-save check a GTA6 page launch runs before the game starts, as
// the program builds it: the sign-in, the cloud-save settings and consent,
// the GTA6 page's grant of cloud saves, the installation's save root from
// the local saves service, the listing through the cloud host's
// control-plane client on the blocking pool, the page's event and the
// main window's dialogs.
//
// When the check applies (a cloud account signed in, automatic backups on
// and consented to, the GTA6 block the page was mounted from granting the
// install its save backups), the installation's lock and its save-files
// lock are tried without waiting and, held, the unfinished restores of its
// saves are settled (the player may cancel the launch there); both locks
// are given up before the check. The check runs on the launching thread
// and holds no lock; every attempt asks the grant again, and the launch
// goes on however it ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/cloud_saves/host/launch_check.hpp"
#include "blocks/game/game_host.hpp"
#include "blocks/game/installations.hpp"
#include "program/saves/cloud_host_commands.hpp"
#include "program/saves/cloud_save_commands.hpp"
#include "program/saves/cloud_start_context.hpp"

namespace ridod::sessions {
class Sessions;
}
namespace ridod::async {
class NamedLockTable;
}
namespace ridod::blocks::saves_local {
class LocalSaveService;
}

namespace ridod::program {

struct CloudLaunchCheckStart {
  std::filesystem::path data_folder;
  std::shared_ptr<sessions::Sessions> sessions;
  std::shared_ptr<blocks::saves_local::LocalSaveService> local_saves;
  std::shared_ptr<CloudHostStates> cloud_host;
  CloudAvailability available;
  // The install's managed installation and the GTA6 block's entry of it.
  CloudInstallSources install;
  // The program's named locks: the installation's lock and its
  // "gta6-save-files" are tried, without waiting, around the settling of
  // its unfinished restores before the check; none (or either held
  // elsewhere) skips the step, check and all.
  std::shared_ptr<async::NamedLockTable> locks;
  // The signed block app's states, where the GTA6 block's grant of the
  // save backup is read (`program_save_backup_grant` over `install`).
  // Without them the grant is `available` alone.
  std::shared_ptr<SignedCommandStates> signed_states;
  std::function<void(std::function<void()>)> run_in_background;
  std::function<bool(const std::string& id, bool active)> emit;
  std::function<std::optional<std::string>(const blocks::cloud_host::LaunchDialog&)> ask;
  // The object store's address when not the built one (tests).
  std::string bucket_host;
  // The login text of the sign-in that launches (the game host's
  // instance), part of the cloud profile's identity.
  std::string host_instance;
};

// `page_block_id`: the signed block the launching page was mounted from.
// It answers cancelled only when the player cancelled the launch when asked
// about an unfinished restore.
using CloudLaunchCheck = std::function<blocks::game::CloudLaunchStep(
    std::string_view game_key, const blocks::game::VerifiedInstallation& installation, std::string_view page_block_id)>;

CloudLaunchCheck make_cloud_launch_check(CloudLaunchCheckStart start);

}  // namespace ridod::program
