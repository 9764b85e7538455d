/*
 * Writes down how an upload ended: failures and successes go into "progress.json", and finished or
 * hopeless entries leave "pending.json" together with their staging folder. An error is first
 * reduced to a reason word, and that word with the optional pause decides in
 * `record_upload_failure` whether the entry is dropped, backed off or held. Each recording reads
 * the state, changes it in memory and writes it back under one hold of `cloud_state_file_lock()`,
 * so concurrent recordings do not lose each other's fields. Progress is written before an entry is
 * taken off the queue, and the removal takes the lock for itself.
 */
#include "blocks/cloud_saves/host/upload_outcomes.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <random>

#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/json.hpp"
#include "platform/system.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks::cloud_host {
namespace {

namespace stdfs = std::filesystem;
using cloud_control::ControlErrorClass;
using cloud_transfer::CloudBackupError;

// Indexed by the failures counted before the current one; `upload_backoff_seconds` stays on the
// last step for higher counts.
constexpr std::array<std::uint64_t, 4> upload_backoff_table = {60, 300, 1800, 7200};

// The retry record as "progress.json" writes it.
json::Value outcome_retry_value(std::optional<RetryPause> pause, std::uint32_t failures) {
  json::Object retry;
  // Without a pause the key is still written, as null, which `retry_pause_of` reads back as no
  // pause.
  retry.insert_or_assign("paused",
                         pause ? json::Value(*pause == RetryPause::capacity ? "capacity" : "other") : json::Value());
  retry.insert_or_assign("failures", json::Value(static_cast<std::int64_t>(failures)));
  return json::Value(std::move(retry));
}

// A missing, malformed or differently typed count reads as 0, so a damaged record restarts the
// back-off at its first step instead of blocking the recording. The cap of 255 is applied before
// narrowing, so a huge stored number cannot wrap to a small one.
std::uint32_t outcome_failures_of(const Progress& progress) {
  if (!progress.retry || !progress.retry->is_object()) return 0;
  const auto* failures = progress.retry->as_object().find("failures");
  if (!failures || failures->kind() != json::Kind::unsigned_int) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(failures->as_unsigned(), 255));
}

// The caller must already hold the state file lock, since this replaces the whole file with a
// state read earlier. The text is built before the disk is touched, so a progress that cannot be
// serialised leaves the old file as it was.
Result<void, std::string> outcome_write_progress(const stdfs::path& game_dir, const Progress& progress) {
  auto text = progress_file_text(progress);
  if (!text) return fail(std::move(text).error());
  if (!platform::make_directories(game_dir)) return fail("cannot create " + game_dir.string());
  auto written = fs::write_file_atomically(game_dir / "progress.json", *text);
  if (!written) return fail(written.error().display());
  return {};
}

// The entry's staging folder, removed only along plain folders.
void outcome_remove_own_folder(const stdfs::path& game_dir, std::string_view snapshot_id) {
  // The id becomes a path component of a recursive delete, so anything but 32 lower-case hex
  // digits is ignored; an id like ".." never reaches the join.
  if (!is_lower_hex_32(snapshot_id)) return;
  auto folder = fs::join_checked_relative_path(game_dir, snapshot_id);
  if (!folder || fs::check_path_chain_plain_dirs(*folder) != fs::PathChainState::complete) return;
  std::error_code ec;
  // Errors are dropped on purpose of the signature: the queue file is already settled when this
  // runs, and a folder left behind does not make the removal fail.
  stdfs::remove_all(*folder, ec);
}

std::string_view outcome_code_text(const CloudBackupError& error) {
  if (error.kind == CloudBackupError::Kind::code) return error.code;
  return error.control.code;
}

}  // namespace

// Control-plane classes are decided first; a service error other than 401 falls out of the switch
// and is judged by its code text. For example, status 503 with "RATE_LIMITED" gives
// "rate_limited", while status 401 with the same code gives "not_logged_in".
std::string map_cloud_backup_error_code(const CloudBackupError& error) {
  if (error.kind == CloudBackupError::Kind::replace_conflict) return "unavailable";
  if (error.kind != CloudBackupError::Kind::code) {
    switch (error.control.kind) {
      case ControlErrorClass::not_signed_in: return "not_logged_in";
      case ControlErrorClass::superseded:
      case ControlErrorClass::invalid_request: return "unavailable";
      case ControlErrorClass::network: return "network";
      case ControlErrorClass::no_service: return "not_offered";
      case ControlErrorClass::service:
        if (error.control.status == 401) return "not_logged_in";
        break;
    }
  }
  const auto code = outcome_code_text(error);
  // "too_large" and "integrity" are the words `record_upload_failure` treats as permanent, so
  // changing them here changes whether an entry is retried. Keep the array size equal to the rows:
  // a spare element would be a pair of empty views and would match an empty code.
  static const std::array<std::pair<std::string_view, std::string_view>, 14> words = {{
      {"OFFLINE", "network"},
      {"NETWORK_ERROR", "network"},
      {"DISK_FULL", "storage_unavailable"},
      {"STORAGE_UNAVAILABLE", "storage_unavailable"},
      {"BACKUP_STORAGE_UNAVAILABLE", "storage_unavailable"},
      {"RATE_LIMITED", "rate_limited"},
      {"BACKUP_TOO_LARGE", "too_large"},
      {"BACKUP_CAPACITY_FULL", "capacity_full"},
      {"BACKUP_SIZE_MISMATCH", "integrity"},
      {"BACKUP_OBJECT_INVALID", "integrity"},
      {"BACKUP_QUOTA_EXCEEDED", "quota_exceeded"},
      {"BACKUP_CONSENT_REQUIRED", "consent_required"},
      {"BACKUP_UPLOAD_NOT_READY", "registering"},
      {"BACKUP_NOT_OFFERED", "not_offered"},
  }};
  for (const auto& [text, word] : words) {
    if (code == text) return std::string(word);
  }
  return "unavailable";
}

std::uint64_t upload_backoff_seconds(std::uint32_t failures) {
  // Failures 0, 1, 2 and 3 give 60, 300, 1800 and 7200; 4 and above are clamped to index 3, which
  // also keeps the access in range.
  return upload_backoff_table[std::min<std::uint32_t>(failures, 3)];
}

UploadClock system_upload_clock() {
  return UploadClock{
      [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
      },
      [](std::uint64_t bound) -> std::uint64_t {
        std::random_device source;
        std::uniform_int_distribution<std::uint64_t> draw(0, bound);
        return draw(source);
      }};
}

// Reads back what `outcome_retry_value` wrote. An unknown word counts as no pause.
std::optional<RetryPause> retry_pause_of(const Progress& progress) {
  if (!progress.retry || !progress.retry->is_object()) return std::nullopt;
  const auto* paused = progress.retry->as_object().find("paused");
  if (!paused || !paused->is_string()) return std::nullopt;
  if (paused->as_string() == "capacity") return RetryPause::capacity;
  if (paused->as_string() == "other") return RetryPause::other;
  return std::nullopt;
}

Result<bool, std::string> record_oversized_snapshot_again(const stdfs::path& game_dir, std::string_view tree_digest) {
  // Held from the read to the write, so the digest cannot leave the list in between.
  std::lock_guard lock(cloud_state_file_lock());
  auto progress = read_cloud_progress(game_dir);
  if (!progress) return fail(std::move(progress).error());
  const auto& listed = progress->oversized;
  if (!listed || std::find(listed->begin(), listed->end(), tree_digest) == listed->end()) return false;
  // Only the reason word changes; the retry record, retry time and list keep their values.
  progress->upload_failure = std::string("too_large");
  RIDOD_TRY_VOID(outcome_write_progress(game_dir, *progress));
  return true;
}

std::optional<std::uint64_t> record_upload_failure(const stdfs::path& game_dir, const payload::Queued& entry,
                                                   std::string_view reason, std::optional<RetryPause> pause,
                                                   std::optional<std::uint32_t> retry_after,
                                                   const UploadClock& clock) {
  // Taken once, before waiting for the lock, so the stored retry time counts from the failure and
  // not from when the lock came free.
  const std::int64_t now = clock.now_unix();
  const bool too_large = reason == "too_large";
  const bool integrity = reason == "integrity";
  std::optional<std::uint64_t> answer;
  {
    std::lock_guard lock(cloud_state_file_lock());
    auto progress = read_cloud_progress(game_dir);
    // Nothing was recorded, so the entry stays queued even for a permanent reason, and the caller
    // is told to wait the longest step.
    if (!progress) return upload_failure_fallback_wait;
    progress->upload_failure = std::string(reason);
    if (too_large) {
      auto list = progress->oversized.value_or(std::vector<std::string>{});
      // A digest already listed keeps its place, so repeating it does not make it newer.
      if (std::find(list.begin(), list.end(), entry.digest) == list.end()) list.push_back(entry.digest);
      // The oldest entries are at the front: with 33 in the list, the first is erased and 32 stay.
      if (list.size() > upload_record_list_cap) list.erase(list.begin(), list.end() - upload_record_list_cap);
      progress->oversized = std::move(list);
    }
    if (too_large || integrity) {
      if (integrity) {
        json::Array skipped;
        if (progress->skipped_uploads && progress->skipped_uploads->is_array())
          skipped = progress->skipped_uploads->as_array();
        // The id is cut before the comparison as well as before storing, so a longer id still
        // matches its own stored form and is not added twice.
        const std::string id = entry.snapshot_id.substr(0, 64);
        const bool listed = std::any_of(skipped.begin(), skipped.end(), [&](const json::Value& item) {
          if (!item.is_object()) return false;
          const auto* listed_id = item.as_object().find("snapshotId");
          return listed_id && listed_id->is_string() && listed_id->as_string() == id;
        });
        if (!listed) {
          skipped.push_back(json::Value(json::Object{{"snapshotId", json::Value(id)}, {"reason", json::Value("integrity")}}));
          if (skipped.size() > upload_record_list_cap)
            skipped.erase(skipped.begin(), skipped.end() - static_cast<std::ptrdiff_t>(upload_record_list_cap));
        }
        progress->skipped_uploads = json::Value(std::move(skipped));
      }
      // The retry record belongs to the game folder, not to one entry, so it is reset here;
      // otherwise the next entry would inherit the back-off of the one being dropped.
      progress->retry = outcome_retry_value(std::nullopt, 0);
      progress->retry_not_before.reset();
    } else if (!pause) {
      const auto failures = outcome_failures_of(*progress);
      const std::uint64_t step = upload_backoff_seconds(failures);
      // The server's wait can lengthen the step but not shorten it. With one earlier failure and a
      // Retry-After of 1000, the step is 300, the wait 1000 and the jitter at most 60, so the
      // total is 1000 to 1060 s and the count becomes 2.
      const std::uint64_t wait = retry_after ? std::max<std::uint64_t>(step, *retry_after) : step;
      const std::uint64_t jitter = clock.jitter(step / 5);
      const std::uint64_t total = wait + jitter;
      constexpr auto most = std::numeric_limits<std::int64_t>::max();
      // Compares against the room left above `now` instead of adding first, because signed
      // overflow would be undefined; a total that does not fit is stored as the largest time.
      progress->retry_not_before =
          total > static_cast<std::uint64_t>(most - std::max<std::int64_t>(now, 0)) ? most
                                                                                    : now + static_cast<std::int64_t>(total);
      progress->retry = outcome_retry_value(std::nullopt, std::min<std::uint32_t>(failures + 1, 255));
      answer = total;
    } else {
      // A pause keeps the count unchanged, so waiting for capacity does not push later back-off
      // steps up.
      const auto failures = outcome_failures_of(*progress);
      progress->retry = outcome_retry_value(pause, failures);
      if (retry_after) {
        progress->retry_not_before = now + static_cast<std::int64_t>(*retry_after);
        answer = *retry_after;
      } else {
        // Drops a time left by an earlier failure, which would otherwise look like a schedule for
        // this pause.
        progress->retry_not_before.reset();
      }
    }
    // Returning here also skips the removal below, so an entry never leaves the queue without its
    // reason on disk.
    if (!outcome_write_progress(game_dir, *progress)) return upload_failure_fallback_wait;
  }
  // Outside the block above because `remove_queued_upload` locks the same state file lock itself.
  // The 0 means there is nothing to wait for, as the entry is gone.
  if (too_large || integrity) {
    if (!remove_queued_upload(game_dir, entry, StagingSweep::own_folder)) return upload_failure_fallback_wait;
    return 0;
  }
  return answer;
}

Result<void, std::string> remove_queued_upload(const stdfs::path& game_dir, const payload::Queued& entry,
                                               StagingSweep sweep) {
  {
    std::lock_guard lock(cloud_state_file_lock());
    auto queue = read_upload_queue(game_dir);
    if (!queue) return fail(queue.error());
    const auto before = queue->size();
    payload::take_off_queued_entry(*queue, entry.snapshot_id, entry.normal);
    // An entry that was not found leaves the file unwritten, so removing twice succeeds and the
    // folder cleanup still runs.
    if (queue->size() != before) {
      auto text = payload::write_pending_queue(*queue);
      if (!text) return fail(text.error().display());
      auto written = fs::write_file_atomically(game_dir / "pending.json", *text);
      // Leaves before any folder is touched: an entry still in the file keeps its staged archive.
      if (!written) return fail(written.error().display());
    }
    if (sweep == StagingSweep::own_folder) {
      // Another entry of the other kind may hold the same snapshot.
      const bool still_owned = std::any_of(queue->begin(), queue->end(), [&](const payload::Queued& left) {
        return left.snapshot_id == entry.snapshot_id;
      });
      if (!still_owned) outcome_remove_own_folder(game_dir, entry.snapshot_id);
      return {};
    }
  }
  auto unowned = list_unqueued_upload_folders(game_dir);
  // The entry is already off the queue, so a failed listing or sweep is not reported as a failed
  // removal.
  if (!unowned) return {};
  std::vector<std::string> idle;
  for (const auto& folder : *unowned) {
    // A folder with an upload id is kept, since its journal is what still names the upload on the
    // server.
    if (!folder.upload_id) idle.push_back(folder.snapshot_id);
  }
  (void)remove_unqueued_upload_folders(game_dir, idle);
  return {};
}

Result<void, std::string> record_published_upload(const stdfs::path& game_dir, std::string_view tree_digest,
                                                  bool normal, const PublishedUpload& published) {
  std::lock_guard lock(cloud_state_file_lock());
  auto progress = read_cloud_progress(game_dir);
  if (!progress) return fail(progress.error());
  progress->last_cloud_id = published.backup_id;
  progress->last_upload_at = published.uploaded_at;
  // The digest and the kind are set together, as both describe the same published content.
  progress->last_published_tree = std::string(tree_digest);
  progress->last_published_normal = normal;
  if (progress->oversized) std::erase(*progress->oversized, std::string(tree_digest));
  progress->dismissed_cloud_id.reset();
  progress->upload_failure.reset();
  progress->retry_not_before.reset();
  // Zeroes the failures too, so the next failure starts again at 60 s.
  progress->retry = outcome_retry_value(std::nullopt, 0);
  return outcome_write_progress(game_dir, *progress);
}

Result<void, std::string> record_upload_success(const stdfs::path& game_dir, const payload::Queued& entry,
                                                const PublishedUpload& published) {
  // If this write fails the entry stays queued with its folder, and the success is not half
  // recorded.
  if (auto written = record_published_upload(game_dir, entry.digest, entry.normal, published); !written) return written;
  platform::crash_point(crash_upload_after_success_write);
  return remove_queued_upload(game_dir, entry, StagingSweep::own_folder);
}

}  // namespace ridod::blocks::cloud_host
