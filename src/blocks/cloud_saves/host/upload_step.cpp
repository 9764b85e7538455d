/*
 * Works the upload queue one entry at a time: the first entry that passes the filters decides the
 * whole call, which ends in a drop, a wait or an upload. The queue and the bookkeeping are read
 * from the game folder again on each call, so nothing but the upload lock is shared in memory.
 * Drops and outcome records go through one commit helper that asks again whether the step still
 * stands. A returned zero means run again at once, a positive value is a wait, and none means only
 * a wake starts the next step.
 */
#include "blocks/cloud_saves/host/upload_step.hpp"

#include <algorithm>

#include "blocks/cloud_saves/control/save_tags.hpp"
#include "blocks/cloud_saves/host/cloud_commit.hpp"
#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "commands/cloud_save_settings/cloud_save_settings.hpp"

namespace ridod::blocks::cloud_host {
namespace {

namespace stdfs = std::filesystem;
using cloud_control::ControlErrorClass;
using cloud_transfer::CloudBackupError;

// A published record without the normal flag counts as not normal. With digest D published that
// way, an after-crash entry D is dropped here, while a normal entry D still goes up.
bool step_already_published(const Progress& progress, const payload::Queued& entry) {
  if (progress.last_published_tree != entry.digest) return false;
  return !entry.normal || progress.last_published_normal.value_or(false);
}

bool step_oversized(const Progress& progress, const payload::Queued& entry) {
  return progress.oversized &&
         std::find(progress.oversized->begin(), progress.oversized->end(), entry.digest) != progress.oversized->end();
}

// A listing that cannot be read counts as no server upload, so a capacity pause then stays in
// force.
bool step_has_server_upload(const stdfs::path& game_dir) {
  auto folders = list_unqueued_upload_folders(game_dir);
  if (!folders) return false;
  return std::any_of(folders->begin(), folders->end(), [](const UnqueuedFolder& f) { return f.upload_id.has_value(); });
}

// The retry class of a failure: none, a capacity pause, or the back-off.
enum class StepRetryClass : std::uint8_t { none, capacity, retry };
// The order of the tests matters: a service answer with status 403 gives none even when its reason
// is "quota_exceeded", because the status is looked at first. The control part is read only for
// the two kinds tested here.
StepRetryClass step_retry_class(const CloudBackupError& error, std::string_view reason) {
  if (reason == "not_logged_in" || reason == "consent_required") return StepRetryClass::none;
  if (error.kind == CloudBackupError::Kind::control || error.kind == CloudBackupError::Kind::refused) {
    const auto kind = error.control.kind;
    if (kind == ControlErrorClass::superseded || kind == ControlErrorClass::invalid_request) return StepRetryClass::none;
    if (kind == ControlErrorClass::service && error.control.status == 403) return StepRetryClass::none;
  }
  if (reason == "quota_exceeded") return StepRetryClass::capacity;
  return StepRetryClass::retry;
}

// The cap of 2^30 seconds comes before the signed cast, so a huge count cannot turn into a
// negative wait; 90 stays 90.
std::optional<std::chrono::seconds> step_wait_of(std::optional<std::uint64_t> seconds) {
  if (!seconds) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*seconds, 1u << 30)));
}

// Runs the commit as the step's neighbours hold it; false when refused.
bool step_commit(const UploadStepNeighbours& n, const payload::Queued& entry, const std::function<void()>& commit) {
  // A given holder replaces the lock and both checks below, so it has to make them itself.
  // Otherwise the lock comes first and the questions after it, so that the answers still hold when
  // the commit runs.
  if (n.commit_hold) return n.commit_hold(entry, commit);
  std::lock_guard operation(cloud_operation_lock());
  if (!n.still_wanted || !n.still_wanted() || !n.profile_current || !n.profile_current(entry)) return false;
  commit();
  return true;
}

}  // namespace

// Items of the wrong shape are passed over one by one, so a malformed item does not hide a valid
// one after it.
bool upload_skipped_for_replacement_conflict(const Progress& progress, std::string_view snapshot_id) {
  if (!progress.skipped_uploads || !progress.skipped_uploads->is_array()) return false;
  const auto& items = progress.skipped_uploads->as_array();
  return std::any_of(items.begin(), items.end(), [&](const json::Value& item) {
    if (!item.is_object()) return false;
    const auto* id = item.as_object().find("snapshotId");
    const auto* reason = item.as_object().find("reason");
    return id && reason && id->is_string() && reason->is_string() && id->as_string() == snapshot_id &&
           reason->as_string() == "replacement_conflict";
  });
}

std::mutex& automatic_upload_lock() {
  static std::mutex lock;
  return lock;
}

void wake_cloud_upload_worker() { cloud_settings::CloudWakeSignal::instance().wake(); }

// The normal flag wins: an entry with both flags set gets the normal tag.
std::string_view automatic_save_note(const payload::Queued& entry) {
  if (entry.normal) return cloud_control::normal_save_tag;
  if (entry.unobserved) return cloud_control::unobserved_save_tag;
  return cloud_control::after_crash_save_tag;
}

// The queue step calls this inside its commit. A success that could not be recorded comes back
// after 60 s, not at once, which keeps a failing disk from causing a tight loop.
std::optional<std::chrono::seconds> record_automatic_upload_outcome(const stdfs::path& game_dir,
                                                                   const payload::Queued& entry,
                                                                   const UploadRunResult& result,
                                                                   const UploadClock& clock) {
  if (result) {
    if (!record_upload_success(game_dir, entry, *result)) return upload_step_retry_later;
    return std::chrono::seconds(0);
  }
  const auto reason = map_cloud_backup_error_code(result.error());
  std::optional<std::uint32_t> retry_after;
  if (result.error().kind != CloudBackupError::Kind::code) retry_after = result.error().control.retry_after_seconds;
  switch (step_retry_class(result.error(), reason)) {
    case StepRetryClass::none:
      return step_wait_of(record_upload_failure(game_dir, entry, reason, RetryPause::other, std::nullopt, clock));
    case StepRetryClass::capacity:
      return step_wait_of(record_upload_failure(game_dir, entry, reason, RetryPause::capacity, std::nullopt, clock));
    case StepRetryClass::retry: break;
  }
  // Only the back-off passes the server's retry time on, and it names no pause; the two classes
  // above name a pause and leave the retry time out.
  return step_wait_of(record_upload_failure(game_dir, entry, reason, std::nullopt, retry_after, clock));
}

std::optional<std::chrono::seconds> run_upload_queue_step(const stdfs::path& game_dir, std::uint64_t account,
                                                         const UploadStepNeighbours& n) {
  // An empty callback ends the step here, so the later calls of still_wanted need no test of their
  // own.
  if (!n.still_wanted || !n.still_wanted()) return std::nullopt;
  // Owned until the function returns, on every path. The calling thread must not hold this mutex
  // already, as trying a std::mutex its own thread owns is undefined.
  std::unique_lock upload_lock(automatic_upload_lock(), std::try_to_lock);
  if (!upload_lock.owns_lock()) return upload_step_retry_later;
  std::error_code ec;
  // Taken without following links, so a link at this place is not a regular file, and a failed
  // read of it is tried again in 60 s.
  const auto status = stdfs::symlink_status(game_dir / "pending.json", ec);
  if (status.type() == stdfs::file_type::not_found) return std::nullopt;
  auto queue = read_upload_queue(game_dir);
  if (!queue) {
    // A damaged queue waits for a wake; a passing fault tries again.
    const bool damaged = status.type() == stdfs::file_type::regular;
    return damaged ? std::nullopt : std::optional(upload_step_retry_later);
  }
  // Only the filters move on to the next entry; every path after them returns, so a waiting entry
  // is not overtaken by a later one.
  for (const auto& entry : *queue) {
    if (entry.account_id != account || !is_lower_hex_32(entry.snapshot_id)) continue;
    if (!n.entry_usable || !n.entry_usable(entry)) continue;
    if (!n.still_wanted() || !n.profile_current || !n.profile_current(entry)) return std::nullopt;
    auto progress = read_cloud_progress(game_dir);
    const Progress state = progress ? std::move(*progress) : Progress{};
    const bool conflict = upload_skipped_for_replacement_conflict(state, entry.snapshot_id);
    if (conflict || step_oversized(state, entry) || step_already_published(state, entry)) {
      bool removed = false;
      // The commit's return tells whether it ran, the captured flag whether the removal worked:
      // refused waits for a wake, failed tries again in 60 s.
      const bool held = step_commit(n, entry, [&] {
        removed = static_cast<bool>(
            remove_queued_upload(game_dir, entry, conflict ? StagingSweep::unowned_folders : StagingSweep::own_folder));
      });
      if (!held) return std::nullopt;
      return removed ? std::chrono::seconds(0) : upload_step_retry_later;
    }
    if (retry_pause_of(state) == RetryPause::capacity && !step_has_server_upload(game_dir)) return std::nullopt;
    // With now at 1000 and a retry time of 1090 the step asks for 90 s; a time equal to now goes
    // on to the upload.
    const std::int64_t now = n.clock.now_unix();
    if (state.retry_not_before && *state.retry_not_before > now)
      return std::chrono::seconds(*state.retry_not_before - now);
    if (!n.upload) return std::nullopt;
    auto result = n.upload(entry, automatic_save_note(entry));
    // The operation lock is not held by the step during the upload, so the sign-in or the profile
    // may have changed meanwhile.
    if (!n.still_wanted() || !n.profile_current(entry)) return std::nullopt;
    std::optional<std::chrono::seconds> wait;
    if (!step_commit(n, entry, [&] { wait = record_automatic_upload_outcome(game_dir, entry, result, n.clock); }))
      return std::nullopt;
    return wait;
  }
  return std::nullopt;
}

}  // namespace ridod::blocks::cloud_host
