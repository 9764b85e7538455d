#include "blocks/cloud_saves/transfer/checkpointed_download.hpp"

#include <optional>

#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "core/crypto/random_id.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/system.hpp"
#include "platform/fs.hpp"

namespace ridod::cloud_transfer {
namespace {

using cloud_control::ControlErrorClass;

TransferError code(std::string_view text) { return TransferError(std::string(text)); }
TransferError storage(const IoError& error) { return code(backup_error_code_for_io_error(error)); }
TransferError stopped() { return TransferError(ControlPlaneError::of(ControlErrorClass::superseded)); }
bool stop_asked(const CloudTransferContext& context) { return context.gate && !context.gate(); }

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<void, TransferError> report(const CloudTransferContext& context, std::string_view stage, std::uint64_t done,
                                   std::uint64_t total) {
  if (!context.progress) return ok;
  return context.progress(stage, done, total);
}

Result<void, TransferError> store(const std::filesystem::path& path, const DownloadCheckpoint& checkpoint,
                                  const CloudTransferContext& context) {
  if (stop_asked(context)) return fail(stopped());
  if (auto written = write_download_checkpoint(path, checkpoint); !written) return fail(storage(written.error()));
  return ok;
}

}  // namespace

TransferResult<DownloadedObject> download_backup_with_checkpoint(const cloud_control::CloudControlClient& control,
                                                                 const http::Client& client,
                                                                 const std::filesystem::path& checkpoint_path,
                                                                 const std::filesystem::path& object_path,
                                                                 std::string_view backup_id,
                                                                 const CloudTransferContext& context,
                                                                 std::string_view bucket_host) {
  // 1. The checkpoint, fresh ones written before their key is used.
  DownloadCheckpoint checkpoint;
  if (platform::metadata_no_follow(checkpoint_path)) {
    auto read = read_checkpoint_record<DownloadCheckpoint>(checkpoint_path);
    if (!read) return fail(storage(read.error()));
    checkpoint = std::move(*read);
  } else {
    auto key = crypto::random_hex_id();
    if (!key) return fail(code(storage_unavailable_code));
    checkpoint.backup_id = std::string(backup_id);
    checkpoint.request_key = std::move(*key);
    RIDOD_TRY_VOID(store(checkpoint_path, checkpoint, context));
    platform::crash_point(crash_download_after_fresh_checkpoint);
  }
  // 2. The checkpoint belongs to this backup.
  if (checkpoint.backup_id != backup_id) return fail(code(object_invalid_code));
  // 3. The start, once.
  std::optional<cloud_control::DownloadPlan> in_hand;
  if (!checkpoint.download_id) {
    auto plan = control.request_download(backup_id, checkpoint.request_key);
    if (!plan) return fail(TransferError(std::move(plan).error()));
    if (!plan->size_bytes || *plan->size_bytes < 1 || *plan->size_bytes > max_backup_object_bytes ||
        !plan->sha256 || !is_lower_hex(*plan->sha256, 64) || !plan->backup_id || *plan->backup_id != backup_id ||
        !is_lower_hex(plan->download_id, 32)) {
      return fail(code(object_invalid_code));
    }
    checkpoint.download_id = plan->download_id;
    checkpoint.size = *plan->size_bytes;
    checkpoint.sha256 = *plan->sha256;
    RIDOD_TRY_VOID(store(checkpoint_path, checkpoint, context));
    if (plan->url) in_hand = std::move(*plan);
  }
  // 4. What is held already.
  std::uint64_t held = 0;
  if (platform::metadata_no_follow(object_path)) {
    auto status = fs::stat_trusted_backup_path(object_path);
    if (!status) return fail(storage(status.error()));
    if (status->is_directory()) return fail(code(object_invalid_code));
    held = status->size;
  }
  // 5. Within the object.
  if (checkpoint.size < 1 || checkpoint.size > max_backup_object_bytes || held > checkpoint.size)
    return fail(code(object_invalid_code));
  // 6. The transfer of what is missing.
  if (held < checkpoint.size) {
    RIDOD_TRY_VOID(report(context, "downloading", held, checkpoint.size));
    cloud_control::DownloadPlan plan;
    bool resuming = false;
    if (in_hand && held == 0) {
      plan = std::move(*in_hand);
    } else {
      in_hand.reset();
      auto key = crypto::random_hex_id();
      if (!key) return fail(code(storage_unavailable_code));
      auto resumed = control.resume_download(*checkpoint.download_id, held, *key);
      if (!resumed) return fail(TransferError(std::move(resumed).error()));
      if (resumed->download_id != *checkpoint.download_id) return fail(code(object_invalid_code));
      plan = std::move(*resumed);
      resuming = held > 0;
    }
    auto file = platform::File::open(object_path, {platform::OpenMode::append, true, false});
    if (!file) return fail(storage(file.error()));
    auto moved = download_backup_object(client, plan, held, checkpoint.size, resuming, *file, context, bucket_host);
    (void)file->close();
    if (!moved) return fail(std::move(moved).error());
  }
  // 7. and 8. The archive as announced, or gone.
  RIDOD_TRY_VOID(report(context, "verifying", checkpoint.size, checkpoint.size));
  auto digest = digest_backup_file(object_path);
  if (!digest) return fail(storage(digest.error()));
  if (digest->size != checkpoint.size || digest->sha256 != checkpoint.sha256) {
    if (stop_asked(context)) return fail(stopped());
    if (auto removed = platform::remove_file(object_path); !removed) return fail(storage(removed.error()));
    return fail(code(object_invalid_code));
  }
  // 9.
  if (stop_asked(context)) return fail(stopped());
  return DownloadedObject{checkpoint.sha256, checkpoint.size};
}

}  // namespace ridod::cloud_transfer
