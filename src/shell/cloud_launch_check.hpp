// The cloud-save check a GTA6 page launch runs before the game starts, as
// the program builds it: the sign-in, the cloud-save settings and consent,
// the GTA6 page's grant of cloud saves, the installation's save root from
// the local saves service, the listing through the cloud host's
// control-plane client on the blocking pool, the page's event and the
// main window's dialogs.
//
// The check runs on the launching thread and holds no lock; the launch
// goes on however it ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/cloud_saves/host/launch_check.hpp"
#include "blocks/game/installations.hpp"
#include "shell/cloud_host_commands.hpp"
#include "shell/cloud_save_commands.hpp"
#include "shell/cloud_start_context.hpp"

namespace ridod::sessions {
class Sessions;
}
namespace ridod::blocks::saves_local {
class LocalSaveService;
}

namespace ridod::shell {

struct CloudLaunchCheckStart {
  std::filesystem::path data_folder;
  std::shared_ptr<sessions::Sessions> sessions;
  std::shared_ptr<blocks::saves_local::LocalSaveService> local_saves;
  std::shared_ptr<CloudHostStates> cloud_host;
  CloudAvailability available;
  // The install's managed installation and the GTA6 block's entry of it.
  CloudInstallSources install;
  std::function<void(std::function<void()>)> run_in_background;
  std::function<bool(const std::string& id, bool active)> emit;
  std::function<std::optional<std::string>(const blocks::cloud_host::LaunchDialog&)> ask;
  // The object store's address when not the built one (tests).
  std::string bucket_host;
  // The login text of the sign-in that launches (the game host's
  // instance), part of the cloud profile's identity.
  std::string host_instance;
};

using CloudLaunchCheck =
    std::function<void(std::string_view game_key, const blocks::game::VerifiedInstallation& installation)>;

CloudLaunchCheck make_cloud_launch_check(CloudLaunchCheckStart start);

}  // namespace ridod::shell
