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
#include <string_view>
#include <thread>
#include <utility>
#include <mutex>
#include <vector>

#include "shell/core/dispatcher.hpp"

namespace ridod::async {
class Runtime;
}
namespace ridod::blocks {
struct BlockApp;
}
namespace ridod::sessions {
class Sessions;
}

namespace ridod::program {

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

// How an automatic upload pass ended: with the wait it asks for before
// the next one (none: only a trigger starts one), or abnormally (it threw,
// or it never ran to its end), which is retried after a minute.
struct UploadPassEnd {
  enum class Kind : std::uint8_t { finished, abnormal };
  Kind kind = Kind::finished;
  std::optional<std::chrono::seconds> wait;
};
inline constexpr std::chrono::seconds upload_pass_abnormal_retry{60};

// Starts one automatic upload pass for (account id, sign-in generation)
// away from the caller's thread and calls `done` once when it ends.
using UploadPassStarter = std::function<void(std::uint64_t account, std::uint64_t generation,
                                             std::function<void(UploadPassEnd)> done)>;

// What the watcher's announcement tells the main window: a JSON boolean.
inline constexpr std::string_view cloud_availability_event = "cloud-save-availability-changed";
json::Value cloud_availability_payload(bool available);

// The cloud-save availability watcher: one thread from setup to exit that
// tells the main window whether GTA6 cloud saves are available (the event
// "cloud-save-availability-changed" with a JSON boolean, sent whenever it
// changes, starting from not available) and starts the automatic upload
// passes, one at a time.
//
// What the unit promises:
// - A pass is wanted at start, on a change of sign-in (in, out, another
//   account or generation) or of availability, and on a wake-up of the
//   cloud wake signal (the network back, the settings changed, something
//   queued); it starts once none runs, cloud saves are available and
//   someone is signed in. Wanted while nobody is signed in, the request is
//   dropped until the next change.
// - A pass that ended asking for a wait starts again when it has passed
//   (measured on `now` from the pass's end); one that ended abnormally
//   after a minute; one that asked for none only on a trigger. Triggers
//   while a pass runs give one pass after it.
// - It looks again at the moment availability ends, at the retry time, at
//   a wake-up or a pass's end, and otherwise every `poll` (the sign-in and
//   the mounted page do not signal it).
// - Until an upload pass is given nothing starts and a wanted pass stays
//   wanted.
class CloudAvailabilityWatcher {
public:
  using Identity = std::pair<std::uint64_t, std::uint64_t>;
  struct Sources {
    CloudAvailability available;
    // (account id, sign-in generation) when signed in.
    std::function<std::optional<Identity>()> identity;
    std::function<void(bool available)> announce;
    std::chrono::milliseconds poll{1000};
    // The clocks (tests replace them): retry times on `now`, the end of
    // availability on `system_now`.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<std::chrono::system_clock::time_point()> system_now = [] {
      return std::chrono::system_clock::now();
    };
  };
  explicit CloudAvailabilityWatcher(Sources sources, UploadPassStarter pass = {});
  ~CloudAvailabilityWatcher();
  CloudAvailabilityWatcher(const CloudAvailabilityWatcher&) = delete;
  CloudAvailabilityWatcher& operator=(const CloudAvailabilityWatcher&) = delete;

  // Gives the watcher its upload pass once the uploads exist.
  void set_upload_pass(UploadPassStarter pass);
  // Passes started so far, and the identities they were started for.
  std::uint64_t passes_started() const;
  std::vector<Identity> pass_identities() const;

private:
  struct PassSlot;
  void run();
  Sources sources_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  UploadPassStarter pass_;
  std::vector<Identity> started_;
  std::thread thread_;
};

// The watcher's sign-in: (account id, generation) while a token is held.
std::function<std::optional<CloudAvailabilityWatcher::Identity>()> signed_in_identity_of(
    std::shared_ptr<sessions::Sessions> sessions);

[[nodiscard]] bool register_cloud_save_commands(shell::Dispatcher& d, CloudSaveCommandServices services,
                                                async::Runtime& runtime);

}  // namespace ridod::program
