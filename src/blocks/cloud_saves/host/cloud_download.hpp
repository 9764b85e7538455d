// The download of one cloud backup into the local saves, asked for by the
// cloud-save page ("savecloud.download") and run as a cloud task row the
// page watches.
//
// What the unit promises:
// - The call answers the row's task view at once; the same request id
//   answers the same row and starts nothing new. The job runs on the
//   blocking pool and reports "transferring" (bytes done and total) while
//   the archive comes, then "verifying", then "succeeded" with
//   {"snapshotId": the new local snapshot} or "failed" with one pair of
//   the failure table below.
// - The backup is looked for in at most 8 catalogue pages of the game's
//   active backups; one not found there is "not_found" before any byte
//   moves.
// - The archive lands in a fresh staging folder of "cloud-save-downloads"
//   (32 random hexadecimal characters), removed with everything in it
//   however the job ends; a stopped program's leftovers are swept when the
//   service opens, and the rows it left unfinished end "unavailable" /
//   "interrupted" then (no job outlives the program).
// - Before anything local changes: the page still mounted, the install's
//   cloud profile the one the call was admitted under (text for text),
//   the install known, the game's operation lock and the save-files lock
//   free (held: "busy" / "game_running"); both are held only around the
//   import.
// - The request is current while the page is admitted, the install still
//   passes the cloud admission, its profile is the call's and the sign-in
//   is the one the job began under. A request that stops being current
//   ends the job silently: the row keeps its last report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "blocks/cloud_saves/control/client.hpp"
#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/transfer/journal.hpp"

namespace ridod::blocks::cloud_host {

inline constexpr std::size_t download_catalog_pages = 8;

// What ended a download that did not succeed: a code of the control plane
// or of this program, a sign-in that is gone, or a request no longer
// current.
struct DownloadFailure {
  enum class Kind : std::uint8_t { code, not_signed_in, cancelled };
  Kind kind = Kind::code;
  std::string code;
  static DownloadFailure of_code(std::string code) { return {Kind::code, std::move(code)}; }
  friend bool operator==(const DownloadFailure&, const DownloadFailure&) = default;
};

// The page's error code and reason for a failure (one table for the
// page's download and the launch's).
std::pair<std::string_view, std::string_view> download_failure_pair(const DownloadFailure& failure);
DownloadFailure download_failure_of(const cloud_control::ControlPlaneError& error);
DownloadFailure download_failure_of(const cloud_transfer::TransferError& error);

// Starts (or joins) the download task of an admitted call.
Result<json::Value, TaskError> start_cloud_download(const std::shared_ptr<CloudHostService>& service,
                                                    const CloudAdmission& admission, const ProfileToken& token,
                                                    const CloudCall& call);

// Removes what stopped downloads left in "cloud-save-downloads".
void sweep_cloud_download_folders(const std::filesystem::path& downloads_folder);

}  // namespace ridod::blocks::cloud_host
