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
#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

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

// The cloud-save availability watcher: one thread from setup to exit that
// tells the main window whether GTA6 cloud saves are available (the event
// "cloud-save-availability-changed" with a JSON boolean, sent whenever it
// changes, starting from not available) and notes when an upload pass is wanted (a change of
// sign-in or availability, a wake-up of the cloud wake signal). It wakes at
// the moment availability ends, at a wake-up, and otherwise looks again
// every `poll` (the sign-in and the mounted page do not signal it). The
// automatic upload pass is the cloud-save host's; until one is given the
// wanted passes are only counted.
class CloudAvailabilityWatcher {
public:
  struct Sources {
    CloudAvailability available;
    // (account id, sign-in generation) when signed in.
    std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>()> identity;
    std::function<void(bool available)> announce;
    std::chrono::milliseconds poll{1000};
  };
  explicit CloudAvailabilityWatcher(Sources sources);
  ~CloudAvailabilityWatcher();
  CloudAvailabilityWatcher(const CloudAvailabilityWatcher&) = delete;
  CloudAvailabilityWatcher& operator=(const CloudAvailabilityWatcher&) = delete;

  // Upload passes wanted while available and signed in, so far.
  std::uint64_t passes_wanted() const;

private:
  void run();
  Sources sources_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> passes_{0};
  std::thread thread_;
};

[[nodiscard]] bool register_cloud_save_commands(Dispatcher& d, CloudSaveCommandServices services,
                                                async::Runtime& runtime);

}  // namespace ridod::shell
