// The main window's cloud-save settings commands and the network-back
// report: `cloud_save_settings_get` and `cloud_save_settings_set` run in the
// blocking pool and answer only while GTA6 cloud saves are available;
// `cloud_save_network_recovered` runs at once and gives the upload watcher
// one wake-up.
//
// GTA6 cloud saves are available while the accepted block list is in force
// and lists GTA6, someone is signed in, and the mounted GTA6 page holds a
// current permit whose release declares "platform.save_backup"; they end
// at the earlier of the list's and the permit's end of validity.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "shell/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}
namespace ridod::blocks {
struct BlockApp;
}

namespace ridod::shell {

class SignedCommandStates;

using CloudAvailability = std::function<std::optional<std::chrono::system_clock::time_point>()>;

// The availability of the block app as it stands now.
std::optional<std::chrono::system_clock::time_point> gta6_cloud_availability_time(const blocks::BlockApp& app);
// The same through the signed states (none before the block app exists).
CloudAvailability gta6_cloud_availability_of(std::shared_ptr<SignedCommandStates> states);

struct CloudSaveCommandServices {
  CloudAvailability available;
  // The local data folder, resolved when a command runs.
  std::function<std::optional<std::filesystem::path>()> data_folder;
};

[[nodiscard]] bool register_cloud_save_commands(Dispatcher& d, CloudSaveCommandServices services,
                                                async::Runtime& runtime);

}  // namespace ridod::shell
