// The cloud-save host's commands registered with the dispatcher: a block
// page's cloud-save calls, its watch of its cloud tasks and the watch's
// end, and the skip of a running launch-time cloud check.
//
// The service is set once, at the block foundation's place in setup, on the
// cloud-save task store opened there; until then every call and watch
// answers "unavailable". Calls run on the runtime's blocking pool (a trash
// call waits for the user's answer in the main window's dialog); the
// unwatch and the skip run in the dispatcher. The unwatch is refused, and
// the skip does nothing, for any caller but the main web view at the
// app's own origin.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/upload_worker.hpp"
#include "program/saves/cloud_save_commands.hpp"
#include "shell/core/dispatcher.hpp"
#include "program/saves/auto_backup_wiring.hpp"
#include "program/saves/local_save_commands.hpp"
#include "program/saves/cloud_start_context.hpp"

namespace ridod::sessions {
class Sessions;
}

namespace ridod::program {

class CloudHostStates {
public:
  void set_service(std::shared_ptr<blocks::cloud_host::CloudHostService> service);
  std::shared_ptr<blocks::cloud_host::CloudHostService> service() const;
  blocks::cloud_host::LaunchCheckRegistry& launch_checks() { return launch_checks_; }

private:
  mutable std::mutex mutex_;
  std::shared_ptr<blocks::cloud_host::CloudHostService> service_;
  blocks::cloud_host::LaunchCheckRegistry launch_checks_;
};

[[nodiscard]] bool register_cloud_host_commands(shell::Dispatcher& dispatcher, std::shared_ptr<CloudHostStates> states,
                                                async::Runtime& runtime, RunSaveScript run_in_view);

// What the program's service is filled with once the block app exists.
struct CloudHostStart {
  std::shared_ptr<const blocks::BlockApp> app;
  std::shared_ptr<sessions::Sessions> sessions;
  // The local saves service: the page's GTA6 installation as a save root.
  std::shared_ptr<blocks::saves_local::LocalSaveService> local_saves;
  // The main window's dialog, waited for off the main thread.
  blocks::saves_local::ConfirmDialog confirm;
  // The control plane's origin; the built one when empty.
  std::string control_origin;
  // Runs the download and manual upload jobs on the blocking pool (empty:
  // a download runs in the call, and no manual upload runs).
  std::function<void(std::function<void()>)> run_job;
  // Imports a downloaded backup as a local snapshot (empty: the program's
  // import into the page's save root through the local saves' tool).
  std::function<Result<void, blocks::cloud_host::ImportFault>(const blocks::cloud_host::CloudImportRequest&)>
      import_backup;
  // The install's managed installation and the GTA6 block's entry of it,
  // which the program's import captures with the install's context.
  CloudInstallSources install;
  // The signed block app's states, where the block's grant of the save
  // backup is read for every admitted call (`program_save_backup_grant`
  // over `install`); without them the admission asks no grant.
  std::shared_ptr<SignedCommandStates> signed_states;
  // The login text of the sign-in that launches (the game host's
  // instance), part of the cloud profile's identity.
  std::string host_instance;
};

// Fills the service: admission through the signed host's gate, the page's
// cloud identity (its installation's default profile under the sign-in,
// cloud_profile_identity.hpp), the signed-in account of the
// sessions, control-plane clients with the player's cloud-save credential;
// then registers it.
void start_program_cloud_host(CloudHostStates& states, std::shared_ptr<blocks::cloud_host::CloudHostService> service,
                              CloudHostStart start);

// The automatic uploads of GTA6 saves: the backup workers hand each
// settled run snapshot to the upload queue; the answer runs the passes
// the availability watcher starts (see `program_upload_pass`) and stops
// them when dropped. Call before the backup workers start.
struct CloudUploadStart {
  std::filesystem::path local_data_dir;
  std::shared_ptr<sessions::Sessions> sessions;
  std::string control_origin;  // the built one when empty
  // The local saves service whose save roots are the entries' profiles and
  // whose proved save tool builds the bundles (none: no profile resolves,
  // so nothing is queued).
  std::shared_ptr<blocks::saves_local::LocalSaveService> local_saves;
  // The login text of the sign-in that launches (the game host's
  // instance), part of the cloud profile's identity.
  std::string host_instance;
  // The GTA6 block's entry of an install, whose declared save members are
  // the ones a bundle carries (none: no bundle is built).
  CloudInstallSources install;
  // Runs the clean-up after an enqueue on the blocking pool.
  std::function<void(std::function<void()>)> run_job;
  // Until when GTA6 cloud saves are offered to this program (none: not
  // now); automatic uploads go on only while they are. Empty: not asked.
  std::function<std::optional<std::chrono::system_clock::time_point>()> available;
};
std::shared_ptr<blocks::cloud_host::CloudUploadWorker> start_program_cloud_uploads(ProgramAutoBackups& backups,
                                                                                    CloudUploadStart start);

// The availability watcher's upload pass in the program: each pass runs
// `uploads`' pass on the blocking pool; one that throws ends abnormally.
UploadPassStarter program_upload_pass(std::shared_ptr<blocks::cloud_host::CloudUploadWorker> uploads,
                                      async::Runtime& runtime);

}  // namespace ridod::program
