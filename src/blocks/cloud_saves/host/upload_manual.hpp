// "savecloud.upload": one local GTA6 snapshot uploaded now, as a cloud
// task row the page follows on its watch.
//
// What the unit promises:
// - The call answers {"operationId"} of a row that starts "transferring";
//   the same request again answers the same row (a call finding it still
//   being registered by another waits for it, 30 s at most).
// - Nothing goes up without the player's consent to cloud backups: the
//   job asks for it before it prepares anything (refused with
//   "BACKUP_CONSENT_REQUIRED", the row failing "consent_required"), and
//   again before it records a finished upload (withdrawn meanwhile, the
//   upload is not recorded and the row fails as cancelled).
// - The job waits for the upload lock (never beside an automatic upload),
//   prepares the archive once in "manual-" + the snapshot id (the same
//   preparation as the queue's), uploads it as a manual backup and reports
//   "transferring" with bytes done and total while parts go up, then
//   "registering". An answer still registering is asked again every 2 s,
//   at most 8 times.
// - Success records the published snapshot in the state, removes the
//   staging folder and ends the row "succeeded" with {"cloudId"}; a
//   failure ends it "failed" with {"code":"unavailable","reason"} (the
//   reason words of the automatic uploads). A request that is no longer
//   current at the end leaves the row as its last report made it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/upload_prepare.hpp"

namespace ridod::blocks::cloud_host {

inline constexpr int manual_registration_reads = 8;

struct ManualUploadServices {
  // Runs the job off the caller's thread (the blocking pool).
  std::function<void(std::function<void()>)> run_job;
  // The folder of the admitted install's local snapshot.
  std::function<Result<std::filesystem::path, TaskError>(const CloudAdmission&, std::string_view snapshot_id)>
      snapshot_folder;
  BuildCloudBundle build_bundle;
  // Whether the player's consent to cloud backups is on record; unset
  // means no consent.
  std::function<bool()> consent_given;
  std::string bucket_host;
  std::chrono::milliseconds registration_poll{2000};
};

// The upload branch of `run_savecloud_call`, once the call is admitted.
Result<json::Value, TaskError> start_manual_cloud_upload(const std::shared_ptr<CloudHostService>& service,
                                                         const CloudAdmission& admission, const ProfileToken& token,
                                                         const CloudCall& call, std::function<bool()> still_wanted);

}  // namespace ridod::blocks::cloud_host
