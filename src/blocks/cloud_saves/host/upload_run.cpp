/*
 * Turns a prepared archive into a published backup. start_cloud_upload takes its request from the
 * journal, or from the catalogue when there is none, hands it to the multipart upload and accepts
 * the answer only after confirm_upload_answer. When the quota is full, the plan names a backup to
 * replace through pick_backup_to_replace. withdraw_orphan_uploads clears up staging folders that
 * have left the queue. The gate is asked again before local files are deleted and before success
 * is reported, as the order may lapse during the server calls.
 */
#include "blocks/cloud_saves/host/upload_run.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "blocks/cloud_saves/control/save_tags.hpp"
#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "core/base/utc_time.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks::cloud_host {
namespace {

namespace stdfs = std::filesystem;
using cloud_control::ArchiveKind;
using cloud_control::CatalogItem;
using cloud_control::CatalogPage;
using cloud_control::CloudBackupState;
using cloud_control::CloudUploadPhase;
using cloud_control::CloudUploadRequest;
using cloud_control::UploadOrigin;
using cloud_transfer::CloudBackupError;
using cloud_transfer::CloudBackupResult;

// The subtraction cannot wrap, while a + b could: with a two below the maximum and b = 5 the
// result is the maximum, so an overflowing sum never looks small enough to fit a quota.
std::uint64_t run_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A closed gate is reported as a superseded control error, not as a backup code.
CloudBackupError run_cancelled() {
  return CloudBackupError::of_control(cloud_control::ControlPlaneError::of(cloud_control::ControlErrorClass::superseded));
}

// An empty gate counts as open.
bool run_gate_open(const cloud_transfer::CloudTransferContext& context) { return !context.gate || context.gate(); }

// Deletes the journal after asking the gate.
CloudBackupResult<void> run_delete_journal(const stdfs::path& journal, const cloud_transfer::CloudTransferContext& context) {
  if (!run_gate_open(context)) return fail(run_cancelled());
  // A journal that is already gone counts as deleted.
  if (auto removed = platform::remove_file(journal); !removed && removed.error().kind() != IoErrorKind::not_found)
    return fail(CloudBackupError::of_code(cloud_transfer::backup_error_code_for_io_error(removed.error())));
  return ok;
}

// The plan of a new upload, from the catalogue.
CloudBackupResult<CloudUploadRequest> run_plan_upload(const UploadRunOrder& order) {
  CloudUploadRequest request;
  request.size_bytes = order.archive.size;
  request.sha256 = order.archive.sha256;
  request.origin = order.origin;
  request.note = order.note;
  auto first = order.control.list_snapshots(false, std::nullopt);
  if (!first) return fail(CloudBackupError::of_control(std::move(first).error()));
  if (order.on_catalog) order.on_catalog(*first);
  // The upload is made under the retention notice the catalogue shows.
  if (first->retention_notice) request.retention_notice_version = first->retention_notice->version;
  const auto& quota = first->quota;
  // Checked before any replacement is considered, since making room cannot help an archive that is
  // over a limit by itself.
  if (order.archive.size == 0 || order.archive.size > quota.max_bytes || order.archive.size > quota.max_object_bytes)
    return fail(CloudBackupError::of_code("BACKUP_TOO_LARGE"));
  const cloud_control::ArchiveQuota* slot = nullptr;
  // The quota counts only if it is for this game; otherwise slot stays null and the plan fails.
  if (first->game_quota && first->game_quota->game_key == order.control.game_key()) {
    for (const auto& kind : first->game_quota->by_archive_kind) {
      if (kind.archive_kind == ArchiveKind::ludusavi_full_zip) {
        slot = &kind;
        break;
      }
    }
  }
  if (!slot) return fail(CloudBackupError::of_code(cloud_transfer::storage_unavailable_code));
  // Added in 64 bits so that two large 32-bit counts cannot wrap, then capped. Reserved places
  // count as taken: 3 used and 1 reserved of 5 leave room, of 4 they do not.
  const std::uint64_t count = std::min<std::uint64_t>(
      static_cast<std::uint64_t>(slot->used_count) + slot->reserved_count, std::numeric_limits<std::uint32_t>::max());
  const std::uint64_t bytes = run_saturating_add(run_saturating_add(quota.used_bytes, quota.reserved_bytes), order.archive.size);
  // The count excludes this upload, hence the strict comparison; the bytes include it, so an exact
  // fit passes: 70 used, 10 reserved and 20 new against 100.
  if (count < slot->max_count && bytes <= quota.max_bytes) return request;
  if (order.origin != UploadOrigin::auto_) return fail(CloudBackupError::of_code("BACKUP_QUOTA_EXCEEDED"));
  std::vector<CatalogItem> items = first->items;
  std::optional<std::string> cursor = first->next_cursor;
  std::uint32_t further = 0;
  // The first page and seven more may be used: a ninth page means the
  // catalogue is too long to choose from, whether or not it ends there.
  while (true) {
    // Tested before the cursor so that a catalogue ending on its ninth page is refused too. The
    // first page is not counted: after eight pages further is 7, and a ninth is still read and
    // handed to on_catalog before it makes further 8.
    if (further == upload_catalog_page_limit) return fail(CloudBackupError::of_code(cloud_transfer::storage_unavailable_code));
    if (!cursor) break;
    auto page = order.control.list_snapshots(false, cursor);
    if (!page) return fail(CloudBackupError::of_control(std::move(page).error()));
    if (order.on_catalog) order.on_catalog(*page);
    ++further;
    items.insert(items.end(), page->items.begin(), page->items.end());
    cursor = page->next_cursor;
  }
  auto replaced = pick_backup_to_replace(items, order.control.game_key());
  if (!replaced) return fail(CloudBackupError::of_code("BACKUP_QUOTA_EXCEEDED"));
  request.replaces = replaced->backup_id;
  request.replace_state_version = replaced->state_version;
  return request;
}

// The request a journal continues with.
CloudUploadRequest run_request_of_journal(const UploadRunOrder& order, const cloud_transfer::UploadCheckpoint& journal) {
  // The replacement and the notice version come from the journal, not from a new plan, so the
  // continued upload repeats the choice it began with. The catalogue is not read on this path.
  CloudUploadRequest request;
  request.size_bytes = order.archive.size;
  request.sha256 = order.archive.sha256;
  request.origin = order.origin;
  request.note = order.note;
  request.replaces = journal.replaces;
  request.replace_state_version = journal.replace_state_version;
  request.retention_notice_version = journal.retention_notice_version;
  return request;
}

}  // namespace

std::optional<PublishedUpload> confirm_upload_answer(const UploadAnswerCheck& check,
                                                     const cloud_control::UploadResult& answer,
                                                     const std::function<std::string()>& now_text) {
  if (const auto* item = std::get_if<CatalogItem>(&answer)) {
    if (item->state != CloudBackupState::ready || item->game_key != check.game_key ||
        item->archive_kind != ArchiveKind::ludusavi_full_zip || item->note != check.note ||
        item->size_bytes != check.size || item->sha256 != check.sha256 || !is_lower_hex_32(item->backup_id))
      return std::nullopt;
    // A catalogue item brings its own creation time; the status below is given the current time
    // instead.
    return PublishedUpload{item->backup_id, item->created_at};
  }
  const auto& status = std::get<cloud_control::UploadStatus>(answer);
  if (status.state != CloudUploadPhase::ready || !status.backup_id || !is_lower_hex_32(*status.backup_id))
    return std::nullopt;
  return PublishedUpload{*status.backup_id, now_text ? now_text() : current_upload_time_text()};
}

std::string current_upload_time_text() {
  return format_rfc3339(utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())),
                        UtcSuffix::z);
}

std::optional<CatalogItem> pick_backup_to_replace(const std::vector<CatalogItem>& items, std::string_view game_key) {
  // Points into the caller's items, which outlive the candidates; the parsed time is kept so that
  // dates are compared as times, not as text.
  struct Candidate {
    const CatalogItem* item;
    UtcTime created;
  };
  std::vector<Candidate> candidates;
  for (const auto& item : items) {
    if (item.game_key != game_key || item.archive_kind != ArchiveKind::ludusavi_full_zip ||
        item.state != CloudBackupState::ready || item.origin != UploadOrigin::auto_)
      continue;
    auto created = parse_rfc3339(item.created_at);
    // An item whose date cannot be read has no place in the order and is never chosen.
    if (!created) continue;
    candidates.push_back({&item, *created});
  }
  // Equal times are settled by backup id, so the choice does not depend on the catalogue's order.
  const auto older = [](const Candidate& a, const Candidate& b) {
    return a.created != b.created ? a.created < b.created : a.item->backup_id < b.item->backup_id;
  };
  const Candidate* protected_one = nullptr;
  for (const auto& c : candidates) {
    if (!cloud_control::is_normal_automatic_save_tag(c.item->note)) continue;
    // Pinned items take part here: a pinned newest normal save is the protected one, and older
    // unpinned normal saves may still be replaced.
    if (!protected_one || older(*protected_one, c)) protected_one = &c;
  }
  const Candidate* oldest = nullptr;
  for (const auto& c : candidates) {
    // Normal saves of days 1 and 2 and another automatic save of day 3 give day 1, as day 2 is
    // protected. A lone normal save gives no result, and the plan ends in a quota error.
    if (&c == protected_one || c.item->pinned) continue;
    if (!oldest || older(c, *oldest)) oldest = &c;
  }
  if (!oldest) return std::nullopt;
  return *oldest->item;
}

CloudBackupResult<PublishedUpload> start_cloud_upload(const UploadRunOrder& order) {
  if (!run_gate_open(order.context)) return fail(run_cancelled());
  const stdfs::path journal_path = order.archive.staging / "upload.json";
  const stdfs::path archive_path = order.archive.staging / "backup.zip";
  auto journal = cloud_transfer::read_transfer_checkpoint(journal_path);
  // An unreadable journal ends the run and stays in place; planning anew could start a second
  // upload beside the one it names.
  if (!journal) return fail(CloudBackupError::of_code(journal.error()));
  CloudUploadRequest request;
  if (*journal) {
    request = run_request_of_journal(order, **journal);
  } else {
    auto planned = run_plan_upload(order);
    if (!planned) return fail(std::move(planned).error());
    request = std::move(*planned);
  }
  auto answer = cloud_transfer::run_multipart_upload(order.control, order.store, archive_path, journal_path, request,
                                                     cloud_transfer::UploadRestart::continue_journal, order.context,
                                                     order.archive.verified);
  if (!answer) {
    auto error = std::move(answer).error();
    if (error.kind == CloudBackupError::Kind::code && error.code == cloud_transfer::upload_expired_code) {
      if (auto removed = run_delete_journal(journal_path, order.context); !removed) return fail(removed.error());
      return fail(std::move(error));
    }
    if (error.kind == CloudBackupError::Kind::replace_conflict) {
      // A stale replacement with no upload at the server: plan again next
      // time instead of repeating it for ever.
      auto kept = cloud_transfer::read_transfer_checkpoint(journal_path);
      if (kept && (!*kept || !(*kept)->upload_id)) {
        if (auto removed = run_delete_journal(journal_path, order.context); !removed) return fail(removed.error());
        return fail(CloudBackupError::of_refusal(error.control));
      }
    }
    return fail(std::move(error));
  }
  auto published = confirm_upload_answer(
      UploadAnswerCheck{order.control.game_key(), order.note, order.archive.size, order.archive.sha256}, *answer,
      order.now_text);
  if (!published) return fail(CloudBackupError::of_code(cloud_transfer::upload_not_ready_code));
  // The upload may be complete at the server by now, yet a closed gate still reports it cancelled;
  // the journal is not deleted here.
  if (!run_gate_open(order.context)) return fail(run_cancelled());
  return std::move(*published);
}

Result<bool, CloudBackupError> withdraw_orphan_uploads(const cloud_control::CloudControlClient& control,
                                                       const stdfs::path& game_dir,
                                                       const cloud_control::OperationGate& gate) {
  auto folders = list_unqueued_upload_folders(game_dir);
  if (!folders) return false;
  bool kept = false;
  std::vector<std::string> done;
  for (const auto& folder : *folders) {
    // No upload was recorded, so the folder can go without asking the server.
    if (!folder.upload_id) {
      done.push_back(folder.snapshot_id);
      continue;
    }
    auto status = cloud_transfer::cancel_cloud_upload(control, *folder.upload_id);
    // A successful answer without a status means no upload is left there.
    if (status && (!*status || (*status)->state == CloudUploadPhase::ready ||
                   (*status)->state == CloudUploadPhase::canceled)) {
      done.push_back(folder.snapshot_id);
    } else {
      kept = true;
    }
  }
  // Asked after the server calls and before the first deletion; a refusal leaves the folders for a
  // later run.
  if (gate && !gate()) return fail(run_cancelled());
  if (auto removed = remove_unqueued_upload_folders(game_dir, done); !removed)
    return fail(CloudBackupError::of_code(cloud_transfer::storage_unavailable_code));
  return kept;
}

}  // namespace ridod::blocks::cloud_host
