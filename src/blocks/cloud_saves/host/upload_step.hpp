// One step of the automatic upload queue of an account's GTA6 saves: the
// oldest usable entry of "pending.json" is uploaded, or dropped when the
// cloud already holds its content, and the outcome decides when the next
// step runs.
//
// What the unit promises:
// - One upload at a time in the process: the step takes the upload lock
//   without waiting (held: try again in 60 s) and keeps it across the
//   upload; a manual upload waits for the same lock.
// - A missing or damaged queue stops the queue until something wakes it;
//   an unreadable one (other than damaged) tries again in 60 s.
// - Entries of another account, with a malformed snapshot id or whose
//   profile no longer resolves to the entry's store are passed over.
// - An entry is dropped without an upload when its snapshot was refused
//   for a replacement conflict, its content is too large, or its content
//   is already published (an after-crash copy of published content counts
//   as published; a normal copy only when the published one was normal).
// - A "capacity" pause holds the queue until a staging folder carries a
//   server upload to finish (a trash or a smaller catalogue lifts the
//   pause itself); a future retry time is waited for.
// - The step asks whether it is still wanted before it starts and after
//   the upload; an upload that ended while it no longer was is dropped
//   unrecorded. A drop and an outcome's record are commits: they run
//   under the operation lock and the sign-in's lock, asked again there.
// - The outcome: a published snapshot is recorded and its entry removed
//   (run again at once); a failure is recorded with its retry class
//   (capacity for a full quota; no timed retry for a sign-in, consent or
//   cancelled failure and a 403; a back-off for every other failure, with
//   the answer's Retry-After).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/cloud_saves/host/upload_outcomes.hpp"
#include "blocks/cloud_saves/transfer/multipart_upload.hpp"
#include "core/payload/cloud_save_records.hpp"

namespace ridod::blocks::cloud_host {

inline constexpr std::chrono::seconds upload_step_retry_later{60};

// Held by the queue step across its upload, and by a manual upload.
std::mutex& automatic_upload_lock();

// Whether the bookkeeping lists the snapshot as skipped for a replacement
// conflict: it is neither queued nor uploaded again.
bool upload_skipped_for_replacement_conflict(const Progress& progress, std::string_view snapshot_id);

// Something changed that an automatic upload pass may take up: one wake-up
// of the cloud wake signal, on which the availability watcher waits.
void wake_cloud_upload_worker();

// The note an automatic upload carries: the entry's kind of run.
std::string_view automatic_save_note(const payload::Queued& entry);

// What an upload run gives: the published backup, or why not.
using UploadRunResult = Result<PublishedUpload, cloud_transfer::CloudBackupError>;

struct UploadStepNeighbours {
  // The session is the step's account and generation, cloud saves are
  // available, automatic backups on and consent given.
  std::function<bool()> still_wanted;
  // The entry's profile resolves, its install has a managed slot and its
  // folder is the entry's store.
  std::function<bool(const payload::Queued&)> entry_usable;
  // The entry's profile is still the current one of its install.
  std::function<bool(const payload::Queued&)> profile_current;
  // The upload of the entry with its note, on this thread.
  std::function<UploadRunResult(const payload::Queued&, std::string_view note)> upload;
  UploadClock clock = system_upload_clock();
  // Runs a drop or an outcome's record under the operation lock and the
  // sign-in's lock, the step still wanted and the entry's profile current;
  // false when refused (nothing run). Empty: the operation lock alone,
  // with the same two checks.
  std::function<bool(const payload::Queued&, const std::function<void()>& commit)> commit_hold;
};

// Seconds until the next step, none to wait for a wake.
std::optional<std::chrono::seconds> run_upload_queue_step(const std::filesystem::path& game_dir,
                                                         std::uint64_t account, const UploadStepNeighbours& neighbours);

// Records an automatic upload's outcome; the wait before the next step.
std::optional<std::chrono::seconds> record_automatic_upload_outcome(const std::filesystem::path& game_dir,
                                                                   const payload::Queued& entry,
                                                                   const UploadRunResult& result,
                                                                   const UploadClock& clock);

}  // namespace ridod::blocks::cloud_host
