#include "blocks/cloud_saves/transfer/multipart_upload.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <span>
#include <system_error>
#include <vector>

#include "blocks/cloud_saves/control/backup_errors.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "core/crypto/digests.hpp"
#include "core/crypto/random_id.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::cloud_transfer {
namespace {

using cloud_control::CloudUploadPhase;
using cloud_control::ControlErrorClass;
using cloud_control::FinalCodes;
using Kind = CloudBackupError::Kind;

CloudBackupError superseded() { return CloudBackupError::of_control(ControlPlaneError::of(ControlErrorClass::superseded)); }

bool live(const CloudTransferContext& context) { return context.gate && context.gate(); }

CloudBackupError from_transfer(TransferError error) {
  if (auto* code = std::get_if<std::string>(&error)) return CloudBackupError::of_code(*code);
  return CloudBackupError::of_control(std::get<ControlPlaneError>(std::move(error)));
}

CloudBackupResult<std::string> new_key() {
  auto key = crypto::random_hex_id();
  if (!key) return fail(CloudBackupError::of_code(storage_unavailable_code));
  return std::move(*key);
}

CloudBackupResult<void> save(const CloudTransferContext& context, const std::filesystem::path& path,
                             const UploadCheckpoint& journal) {
  auto saved = persist_upload_checkpoint(context, path, journal);
  if (saved) return ok;
  if (auto* control = std::get_if<ControlPlaneError>(&saved.error())) return fail(CloudBackupError::of_control(*control));
  return fail(CloudBackupError::of_code(backup_error_code_for_io_error(std::get<IoError>(saved.error()))));
}

CloudBackupResult<void> report_upload_progress(const CloudTransferContext& context, std::string_view stage,
                                               std::uint64_t done, std::uint64_t total) {
  if (!context.progress) return ok;
  auto told = context.progress(stage, done, total);
  if (!told) return fail(from_transfer(std::move(told).error()));
  return ok;
}

cloud_control::CloudUploadRequest request_of_journal(const UploadCheckpoint& journal,
                                                     const cloud_control::CloudUploadRequest& request) {
  cloud_control::CloudUploadRequest body;
  body.size_bytes = request.size_bytes;
  body.sha256 = request.sha256;
  body.format = request.format;
  body.origin = journal.origin;
  body.note = journal.note;
  body.replaces = journal.replaces;
  body.replace_state_version = journal.replace_state_version;
  body.retention_notice_version = journal.retention_notice_version;
  return body;
}

bool matches(const UploadCheckpoint& journal, const cloud_control::CloudUploadRequest& request) {
  return journal.origin == request.origin && journal.note == request.note && journal.replaces == request.replaces &&
         journal.replace_state_version == request.replace_state_version &&
         journal.retention_notice_version == request.retention_notice_version;
}

void apply_plan(UploadCheckpoint& journal, const cloud_control::UploadPlan& plan) {
  journal.upload_id = plan.upload_id;
  journal.part_size_bytes = plan.part_size_bytes;
  journal.part_count = plan.part_count;
}

std::uint64_t part_length(std::uint32_t number, std::uint64_t part_size, std::uint64_t total) {
  const std::uint64_t begin = static_cast<std::uint64_t>(number - 1) * part_size;
  if (begin >= total) return 0;
  return std::min(part_size, total - begin);
}

// A batch's parts read from the archive, each with its Content-MD5 and
// CRC-64: taken while the bytes are read, or ahead of the batch's turn.
// The upload keeps one batch and reads every batch into it, each part into
// the string its position held in the batch before: the strings keep their
// memory, so a part of 32 MiB is not faulted in and zeroed page by page
// anew for every part.
struct PartBatch {
  struct Part {
    std::uint32_t number = 0;
    std::string bytes;
    PartDigests digests;
  };
  std::vector<Part> parts;
};

std::uint64_t part_offset(std::uint32_t number, std::uint64_t part_size) {
  return static_cast<std::uint64_t>(number - 1) * part_size;
}

// Reads the parts of `numbers` into `batch`, replacing what it held; no
// put may still be sending from it. `ahead`, when it holds the digests of
// every part of `numbers`, spares the hashing: the bytes are only read.
CloudBackupResult<void> read_part_batch(platform::File& archive, std::span<const std::uint32_t> numbers,
                                        std::uint64_t part_size, std::uint64_t total,
                                        const std::vector<PartDigests>& ahead, PartBatch& batch) {
  const bool known = ahead.size() == numbers.size();
  // Only the last batch is shorter; the parts it drops give their memory back.
  batch.parts.resize(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    auto& part = batch.parts[i];
    part.number = numbers[i];
    const auto offset = part_offset(part.number, part_size);
    const auto length = part_length(part.number, part_size, total);
    if (known) {
      auto read = read_upload_part_bytes_into(archive, offset, length, part.bytes);
      if (!read) return fail(from_transfer(std::move(read).error()));
      part.digests = ahead[i];
      continue;
    }
    auto digests = read_upload_part_into(archive, offset, length, part.bytes);
    if (!digests) return fail(from_transfer(std::move(digests).error()));
    part.digests = std::move(*digests);
  }
  return ok;
}

// The digests of the next batch, taken while the last part of this one
// goes up. Any failure leaves none: the batch is then read and hashed in
// its turn, where the failure is met again and reported.
std::vector<PartDigests> digest_part_batch_ahead(platform::File& archive, std::span<const std::uint32_t> numbers,
                                                 std::uint64_t part_size, std::uint64_t total) {
  std::vector<PartDigests> digests;
  for (const auto number : numbers) {
    auto digest = digest_upload_part(archive, part_offset(number, part_size), part_length(number, part_size, total));
    if (!digest) return {};
    digests.push_back(std::move(*digest));
  }
  return digests;
}

// Puts a part on a thread of its own while this one hashes the next batch
// from the archive through a small buffer of its own. The request sends
// from the part's string in the batch, which is not read into again before
// the put has returned. Without a thread to spare the put runs here, before
// any hashing ahead.
TransferResult<void> put_part_while(const ObjectStoreAccess& store, const cloud_control::SignedPart& signed_part,
                                    const PartBatch::Part& part, const std::function<void()>& meanwhile) {
  const auto put = [&] {
    return put_signed_part(store.client, signed_part, PartDigest{part.number, part.digests.content_md5, part.digests.crc64},
                           std::string_view(part.bytes), store.bucket_host);
  };
  std::future<TransferResult<void>> sent;
  try {
    sent = std::async(std::launch::async, put);
  } catch (const std::system_error&) {
    auto done = put();
    if (done && meanwhile) meanwhile();
    return done;
  }
  if (meanwhile) meanwhile();
  return sent.get();
}

struct Run {
  const cloud_control::CloudControlClient& control;
  const ObjectStoreAccess& store;
  const std::filesystem::path& archive_path;
  const std::filesystem::path& journal_path;
  const cloud_control::CloudUploadRequest& request;
  const CloudTransferContext& context;
  UploadCheckpoint journal;
  // The builder's verification of the archive; only a new journal takes it.
  std::optional<VerifiedArchive> proven;

  CloudBackupResult<void> write() { return save(context, journal_path, journal); }

  CloudBackupResult<void> rekey() {
    auto create = new_key();
    if (!create) return fail(std::move(create).error());
    auto complete = new_key();
    if (!complete) return fail(std::move(complete).error());
    journal.create_key = std::move(*create);
    journal.complete_key = std::move(*complete);
    return ok;
  }

  // The create request; a refusal is classed, the journal deleted for the
  // terminal ones.
  CloudBackupResult<cloud_control::UploadPlan> create(bool resumed_without_upload_id, bool terminal_deletes) {
    if (!live(context)) return fail(superseded());
    auto plan = control.create_upload(request_of_journal(journal, request), journal.create_key);
    if (plan) {
      if (!check_upload_plan(*plan, request.size_bytes)) return fail(CloudBackupError::of_code(object_invalid_code));
      return std::move(*plan);
    }
    const ControlPlaneError error = std::move(plan).error();
    // A resumed upload the service accepted once is ended by its quota only.
    const auto codes = resumed_without_upload_id ? FinalCodes::quota_only : FinalCodes::all;
    if (journal.origin == cloud_control::UploadOrigin::auto_ && journal.replaces && error.status == 409 &&
        error.code == state_conflict_code) {
      return fail(CloudBackupError{Kind::replace_conflict, error, {}});
    }
    if (cloud_control::backup_error_allows_retry(error, codes)) return fail(CloudBackupError::of_refusal(error));
    if (cloud_control::backup_error_is_final(error, codes) && terminal_deletes) {
      if (!live(context)) return fail(superseded());
      if (auto removed = platform::remove_file(journal_path); !removed && removed.error().kind() != IoErrorKind::not_found) {
        return fail(CloudBackupError::of_code(backup_error_code_for_io_error(removed.error())));
      }
    }
    return fail(CloudBackupError::of_control(error));
  }

  // Step 4's restart: withdraw whatever the server holds, then new keys.
  CloudBackupResult<std::optional<cloud_control::UploadStatus>> restart() {
    if (!live(context)) return fail(superseded());
    journal.cancellation = TransferRecoveryChoice::restart;
    RIDOD_TRY_VOID(write());
    if (!journal.upload_id) {
      auto plan = create(false, false);
      if (!plan) {
        auto error = std::move(plan).error();
        // Here the journal always stays; a terminal refusal is passed on.
        if (error.kind == Kind::control && cloud_control::backup_error_allows_retry(error.control, FinalCodes::quota_only)) {
          error.kind = Kind::refused;
        }
        return fail(std::move(error));
      }
      apply_plan(journal, *plan);
      RIDOD_TRY_VOID(write());
    }
    auto withdrawn = cancel_cloud_upload(control, *journal.upload_id);
    if (!withdrawn) return fail(std::move(withdrawn).error());
    if (*withdrawn) {
      if ((*withdrawn)->state == CloudUploadPhase::canceling) return fail(CloudBackupError::of_code(upload_canceling_code));
      if ((*withdrawn)->state != CloudUploadPhase::canceled) return std::move(*withdrawn);
    }
    RIDOD_TRY_VOID(rekey());
    journal.upload_id.reset();
    journal.part_size_bytes = 0;
    journal.part_count = 0;
    journal.cancellation.reset();
    RIDOD_TRY_VOID(write());
    platform::crash_point("cloud_upload_rekeyed");
    return std::optional<cloud_control::UploadStatus>{};
  }

  CloudBackupResult<cloud_control::UploadResult> parts(const cloud_control::UploadStatus& status) {
    const std::uint64_t size = request.size_bytes;
    auto archive = open_upload_archive(archive_path);
    if (!archive) return fail(from_transfer(std::move(archive).error()));
    auto crc = verify_upload_archive(*archive, context, journal, journal_path, size, request.sha256, proven);
    if (!crc) return fail(from_transfer(std::move(crc).error()));
    platform::crash_point("cloud_upload_verified");
    const auto verified = journal.verified;

    const cloud_control::UploadPlan plan{*journal.upload_id, CloudUploadPhase::uploading, journal.part_size_bytes,
                                         journal.part_count};
    if (!check_upload_plan(plan, size)) return fail(CloudBackupError::of_code(object_invalid_code));
    std::vector<std::uint32_t> received = status.received_part_numbers;
    for (const auto n : received) {
      if (n < 1 || n > journal.part_count) return fail(CloudBackupError::of_code(object_invalid_code));
    }
    std::sort(received.begin(), received.end());
    received.erase(std::unique(received.begin(), received.end()), received.end());
    std::uint64_t done = 0;
    for (const auto n : received) done += part_length(n, journal.part_size_bytes, size);
    RIDOD_TRY_VOID(report_upload_progress(context, "uploading", done, size));

    std::vector<std::uint32_t> missing;
    for (std::uint32_t n = 1; n <= journal.part_count; ++n) {
      if (!std::binary_search(received.begin(), received.end(), n)) missing.push_back(n);
    }
    const std::uint32_t batch_size = upload_batch_size(journal.part_size_bytes);
    const auto batch_at = [&](std::size_t next) {
      return std::span<const std::uint32_t>(missing).subspan(next, std::min<std::size_t>(batch_size, missing.size() - next));
    };
    std::vector<PartDigests> ahead;
    PartBatch batch;
    for (std::size_t next = 0; next < missing.size(); next += batch_size) {
      if (!live(context)) return fail(superseded());
      RIDOD_TRY_VOID(report_upload_progress(context, "uploading", done, size));
      // The descriptor read is the one verified; a file changed in place
      // since then is not this upload's archive any more.
      auto now = archive->metadata();
      if (!now) return fail(CloudBackupError::of_code(backup_error_code_for_io_error(now.error())));
      if (!verified || now->size != verified->size || file_time_of(now->modified) != verified->modified) {
        return fail(CloudBackupError::of_code(object_invalid_code));
      }
      // One batch of part data is held at a time: the next is read only
      // after this one has gone up, into the same memory, and each part's
      // request sends from it rather than from a copy. Its digests may have
      // been taken while the previous batch went up; the store checks the
      // bytes sent against them, and the descriptor was checked again above.
      auto read = read_part_batch(*archive, batch_at(next), journal.part_size_bytes, size, ahead, batch);
      ahead.clear();
      if (!read) return fail(std::move(read).error());
      const auto count = batch.parts.size();
      std::vector<cloud_control::PartDigest> digests;
      for (const auto& part : batch.parts) {
        digests.push_back(cloud_control::PartDigest{part.digests.content_md5, part.number});
      }
      if (!live(context)) return fail(superseded());
      auto sign_key = new_key();
      if (!sign_key) return fail(std::move(sign_key).error());
      auto signed_parts = control.sign_upload_parts(*journal.upload_id, digests, *sign_key);
      if (!signed_parts) return fail(CloudBackupError::of_control(std::move(signed_parts).error()));
      auto& list = signed_parts->parts;
      std::sort(list.begin(), list.end(),
                [](const cloud_control::SignedPart& a, const cloud_control::SignedPart& b) { return a.part_number < b.part_number; });
      if (list.size() != count) return fail(CloudBackupError::of_code(object_invalid_code));
      const std::size_t following = next + batch_size;
      for (std::size_t i = 0; i < count; ++i) {
        RIDOD_TRY_VOID(report_upload_progress(context, "uploading", done, size));
        if (!live(context)) return fail(superseded());
        // While the batch's last part goes up, the next batch is hashed
        // (the parts go up one after the other; only the hashing overlaps).
        std::function<void()> meanwhile;
        if (i + 1 == count && following < missing.size()) {
          meanwhile = [&] { ahead = digest_part_batch_ahead(*archive, batch_at(following), journal.part_size_bytes, size); };
        }
        // The signed list is in part order as the batch is, so entry i must
        // sign part i; `put_signed_part` refuses any other number.
        auto put = put_part_while(store, list[i], batch.parts[i], meanwhile);
        if (!put) return fail(from_transfer(std::move(put).error()));
        done += part_length(list[i].part_number, journal.part_size_bytes, size);
        platform::crash_point("cloud_upload_part_put");
      }
    }
    batch = PartBatch{};  // the parts' memory is not held through the completion
    RIDOD_TRY_VOID(report_upload_progress(context, "saving", size, size));
    if (!live(context)) return fail(superseded());
    auto result = control.complete_upload(*journal.upload_id,
                                          cloud_control::CloudUploadCheck{size, request.sha256, *crc},
                                          journal.complete_key);
    if (!result) return fail(CloudBackupError::of_control(std::move(result).error()));
    platform::crash_point("cloud_upload_completed");
    return std::move(*result);
  }

  CloudBackupResult<cloud_control::UploadResult> upload_step(bool resumed_without_upload_id) {
    RIDOD_TRY_VOID(report_upload_progress(context, "uploading", 0, request.size_bytes));
    if (!journal.upload_id) {
      {
        auto archive = open_upload_archive(archive_path);
        if (!archive) return fail(from_transfer(std::move(archive).error()));
        auto crc = verify_upload_archive(*archive, context, journal, journal_path, request.size_bytes, request.sha256,
                                         proven);
        if (!crc) return fail(from_transfer(std::move(crc).error()));
      }
      auto plan = create(resumed_without_upload_id, true);
      if (!plan) return fail(std::move(plan).error());
      apply_plan(journal, *plan);
      RIDOD_TRY_VOID(write());
      platform::crash_point("cloud_upload_planned");
    }
    if (!live(context)) return fail(superseded());
    auto status = control.get_upload_status(*journal.upload_id);
    if (!status) return fail(CloudBackupError::of_control(std::move(status).error()));
    if (status->upload_id != *journal.upload_id) return fail(CloudBackupError::of_code(object_invalid_code));
    switch (status->state) {
      case CloudUploadPhase::initializing: return fail(CloudBackupError::of_code(upload_not_ready_code));
      case CloudUploadPhase::canceling: return fail(CloudBackupError::of_code(upload_canceling_code));
      case CloudUploadPhase::canceled: return fail(CloudBackupError::of_code(upload_expired_code));
      case CloudUploadPhase::uploading: return parts(*status);
      default: return cloud_control::UploadResult(std::move(*status));
    }
  }
};

}  // namespace

std::uint32_t upload_batch_size(std::uint64_t part_size) {
  if (part_size == 0) return 1;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(max_part_size / part_size, 1, 8));
}

CloudBackupResult<cloud_control::UploadResult> run_multipart_upload(
    const cloud_control::CloudControlClient& control, const ObjectStoreAccess& store,
    const std::filesystem::path& archive_path, const std::filesystem::path& journal_path,
    const cloud_control::CloudUploadRequest& request, UploadRestart restart, const CloudTransferContext& context,
    const std::optional<VerifiedArchive>& proven) {
  auto read = read_transfer_checkpoint(journal_path);
  if (!read) return fail(CloudBackupError::of_code(read.error()));
  Run run{control, store, archive_path, journal_path, request, context, {}, std::nullopt};
  if (!*read) {
    // A journal that exists carries its own verification, or none: what
    // was proven of some archive before it is not its to trust.
    run.proven = proven;
    RIDOD_TRY_VOID(run.rekey());
    run.journal.origin = request.origin;
    run.journal.note = request.note;
    run.journal.replaces = request.replaces;
    run.journal.replace_state_version = request.replace_state_version;
    run.journal.retention_notice_version = request.retention_notice_version;
    if (!live(context)) return fail(superseded());
    RIDOD_TRY_VOID(run.write());
    platform::crash_point("cloud_upload_journal_created");
    return run.upload_step(false);
  }
  run.journal = std::move(**read);
  if (run.journal.cancellation == TransferRecoveryChoice::abandon) {
    return fail(CloudBackupError::of_code(upload_canceling_code));
  }
  if (run.journal.cancellation == TransferRecoveryChoice::restart || restart == UploadRestart::restart) {
    auto restarted = run.restart();
    if (!restarted) return fail(std::move(restarted).error());
    if (*restarted) return cloud_control::UploadResult(std::move(**restarted));
    if (!matches(run.journal, request)) return fail(CloudBackupError::of_code(state_conflict_code));
    return run.upload_step(false);
  }
  if (!matches(run.journal, request)) return fail(CloudBackupError::of_code(state_conflict_code));
  return run.upload_step(!run.journal.upload_id.has_value());
}

CloudBackupResult<std::optional<cloud_control::UploadStatus>> cancel_cloud_upload(
    const cloud_control::CloudControlClient& control, std::string_view upload_id) {
  auto key = new_key();
  if (!key) return fail(std::move(key).error());
  auto status = control.cancel_upload(upload_id, *key);
  if (!status && status.error().kind == ControlErrorClass::service && status.error().code == state_conflict_code) {
    status = control.get_upload_status(upload_id);
  }
  if (!status) {
    if (status.error().kind == ControlErrorClass::service && status.error().code == cloud_control::not_found_code) {
      return std::optional<cloud_control::UploadStatus>{};
    }
    return fail(CloudBackupError::of_control(std::move(status).error()));
  }
  if (status->upload_id != upload_id) return fail(CloudBackupError::of_code(object_invalid_code));
  return std::optional<cloud_control::UploadStatus>(std::move(*status));
}

}  // namespace ridod::cloud_transfer
