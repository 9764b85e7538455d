// What an automatic or manual upload leaves in the game's cloud folder
// when it ends: the reason word the page sees, a failure with its retry
// schedule, a success with the published snapshot, and the entry's removal
// from the queue with its staging folder.
//
// What the unit promises:
// - `map_cloud_backup_error_code` is pure: a control-plane error class,
//   an HTTP 401, or the exact code text (other spellings: "unavailable").
// - A failure is permanent for "too_large" (its digest joins `oversized`,
//   the last 32 kept) and "integrity" (the snapshot joins `skippedUploads`
//   once, the last 32 kept); both clear the retry and remove the entry.
//   A snapshot already listed as too large is recorded so again instead
//   of being queued.
//   Any other failure keeps the entry: without a pause it backs off
//   60, 300, 1800, 7200 s by the failures so far (the larger of that and a
//   Retry-After), plus a jitter of up to a fifth of the table's step, and
//   counts one more failure (at most 255); with a pause it waits the
//   Retry-After when there is one, else it has no timed retry.
// - A success sets, in one write, the published tree and kind, the cloud
//   id and time, and clears the failure, the retry, the retry time and the
//   dismissed id (its digest leaves `oversized`); only then is the entry
//   taken off the queue. A crash between the two leaves an entry the queue
//   step drops because its content is already published.
// - Every read and write of "progress.json" and "pending.json" is under
//   the one state file lock, through the durable writer; a state that
//   cannot be read is never overwritten.
// - A staging folder is removed only when its path is a chain of plain
//   folders; a folder whose journal names a server upload is left for the
//   next upload run to withdraw when the removal sweeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/transfer/multipart_upload.hpp"
#include "core/payload/cloud_save_records.hpp"

namespace ridod::blocks::cloud_host {

// The step of a test build at which a child is ended between the
// success write and the entry's removal.
inline constexpr std::string_view crash_upload_after_success_write = "cloud-upload.after-success-write";

inline constexpr std::uint64_t upload_failure_fallback_wait = 7200;
inline constexpr std::size_t upload_record_list_cap = 32;

// The reason word of a failed upload, as the page shows it.
std::string map_cloud_backup_error_code(const cloud_transfer::CloudBackupError& error);

enum class RetryPause : std::uint8_t { capacity, other };
// The back-off step after `failures` failures: 60, 300, 1800, 7200.
std::uint64_t upload_backoff_seconds(std::uint32_t failures);

// The time and the jitter draw (0 to the bound, inclusive) a recording
// uses; the program's are the UTC clock and the random source.
struct UploadClock {
  std::function<std::int64_t()> now_unix;
  std::function<std::uint64_t(std::uint64_t bound)> jitter;
};
UploadClock system_upload_clock();

// Seconds until the entry's next attempt; none when no timed retry was
// scheduled (a pause without Retry-After). A state that cannot be read or
// written answers the fallback wait.
std::optional<std::uint64_t> record_upload_failure(const std::filesystem::path& game_dir, const payload::Queued& entry,
                                                   std::string_view reason, std::optional<RetryPause> pause,
                                                   std::optional<std::uint32_t> retry_after,
                                                   const UploadClock& clock = system_upload_clock());

// A snapshot whose archive digest the bookkeeping lists as too large is
// never queued: its skip reason "too_large" is recorded again (so the page
// keeps saying why the save is not in the cloud) and true answered. False,
// with nothing written, when the digest is not listed; a state that cannot
// be read or written is an error.
Result<bool, std::string> record_oversized_snapshot_again(const std::filesystem::path& game_dir,
                                                          std::string_view tree_digest);

// Whether a removal also sweeps every unowned staging folder without a
// server upload (after a replacement conflict), or removes only the
// entry's own folder.
enum class StagingSweep : std::uint8_t { own_folder, unowned_folders };
Result<void, std::string> remove_queued_upload(const std::filesystem::path& game_dir, const payload::Queued& entry,
                                               StagingSweep sweep);

struct PublishedUpload {
  std::string backup_id;
  std::string uploaded_at;  // RFC 3339, UTC
};
// Records the published snapshot in the state (see above).
Result<void, std::string> record_published_upload(const std::filesystem::path& game_dir, std::string_view tree_digest,
                                                  bool normal, const PublishedUpload& published);
// Records the published snapshot and takes its entry off the queue.
Result<void, std::string> record_upload_success(const std::filesystem::path& game_dir, const payload::Queued& entry,
                                                const PublishedUpload& published);

// The retry record's pause, when it has one.
std::optional<RetryPause> retry_pause_of(const Progress& progress);

}  // namespace ridod::blocks::cloud_host
