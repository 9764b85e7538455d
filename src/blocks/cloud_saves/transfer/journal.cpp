/*
 * Turns the transfer journals into JSON text and back, and guards both directions. A read passes
 * the path and size checks of `read_checkpoint_bytes`, then the parser in the header's template;
 * `read_transfer_checkpoint` adds the upload journal's own rules on top. A write serialises the
 * whole record first, so one that cannot be serialised leaves the file on disk untouched.
 * `persist_upload_checkpoint` puts the gate ahead of an upload write, while
 * `write_download_checkpoint` asks no gate, so that check rests with its caller.
 */
#include "blocks/cloud_saves/transfer/journal.hpp"

#include <array>

#include "core/fs/path_safety.hpp"
#include "core/log/diagnostics_files.hpp"
#include "platform/fs.hpp"

namespace ridod::cloud_transfer {

std::string backup_error_code_for_io_error(const IoError& error) {
  return error.kind() == IoErrorKind::storage_full ? std::string(disk_full_code) : std::string(storage_unavailable_code);
}

const json::EnumTable<TransferRecoveryChoice>& json_enum(json::Tag<TransferRecoveryChoice>) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the record forms below work the same way.
  static const auto table = json::EnumTable<TransferRecoveryChoice>(
      "TransferRecoveryChoice", {{"Restart", TransferRecoveryChoice::restart}, {"Abandon", TransferRecoveryChoice::abandon}});
  return table;
}

const json::RecordForm<FileTime>& json_record(json::Tag<FileTime>) {
  static const auto declared = json::RecordForm<FileTime>("SystemTime", json::Casing::snake, json::UnknownKeys::skip)
                                   .field("secs_since_epoch", &FileTime::secs_since_epoch)
                                   .field("nanos_since_epoch", &FileTime::nanos_since_epoch);
  return declared;
}

std::optional<FileTime> file_time_of(std::chrono::system_clock::time_point time) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // This has to precede the unsigned casts: a count of -1 would otherwise give 0 seconds and
  // 4294967295 nanoseconds.
  if (since < 0) return std::nullopt;
  // 1'500'000'000 becomes 1 second and 500'000'000 nanoseconds. The nanoseconds stay below a
  // billion, so two equal times compare equal field by field.
  return FileTime{static_cast<std::uint64_t>(since / 1'000'000'000),
                  static_cast<std::uint32_t>(since % 1'000'000'000)};
}

const json::RecordForm<VerifiedArchive>& json_record(json::Tag<VerifiedArchive>) {
  static const auto declared = json::RecordForm<VerifiedArchive>("VerifiedArchive", json::Casing::snake, json::UnknownKeys::skip)
                                   .field("size", &VerifiedArchive::size)
                                   .field("sha256", &VerifiedArchive::sha256)
                                   .field("modified", &VerifiedArchive::modified)
                                   .field("crc64", &VerifiedArchive::crc64);
  return declared;
}

const json::RecordForm<UploadCheckpoint>& json_record(json::Tag<UploadCheckpoint>) {
  // The order of these calls is the key order in the file. A member added to the struct but not
  // listed here would be lost between runs, and a new required one would make journals already on
  // disk unreadable.
  static const auto declared =
      json::RecordForm<UploadCheckpoint>("UploadCheckpoint", json::Casing::snake, json::UnknownKeys::skip)
          .field("create_key", &UploadCheckpoint::create_key)
          .field("upload_id", &UploadCheckpoint::upload_id)
          .field("part_size_bytes", &UploadCheckpoint::part_size_bytes)
          .field("part_count", &UploadCheckpoint::part_count)
          .field("complete_key", &UploadCheckpoint::complete_key)
          .field("origin", &UploadCheckpoint::origin)
          .field("note", &UploadCheckpoint::note)
          .field("replaces", &UploadCheckpoint::replaces)
          .field("replace_state_version", &UploadCheckpoint::replace_state_version)
          .field("retention_notice_version", &UploadCheckpoint::retention_notice_version)
          .field("cancellation", &UploadCheckpoint::cancellation)
          .field("verified", &UploadCheckpoint::verified);
  return declared;
}

const json::RecordForm<DownloadCheckpoint>& json_record(json::Tag<DownloadCheckpoint>) {
  // `download_id` is optional because the checkpoint is first written before the service has named
  // a download.
  static const auto declared =
      json::RecordForm<DownloadCheckpoint>("DownloadCheckpoint", json::Casing::snake, json::UnknownKeys::skip)
          .field("backup_id", &DownloadCheckpoint::backup_id)
          .field("request_key", &DownloadCheckpoint::request_key)
          .field("download_id", &DownloadCheckpoint::download_id)
          .field("size", &DownloadCheckpoint::size)
          .field("sha256", &DownloadCheckpoint::sha256);
  return declared;
}

Result<std::string, IoError> read_checkpoint_bytes(const std::filesystem::path& path) {
  const auto invalid = [](std::string_view text) { return IoError::custom(IoErrorKind::invalid_data, std::string(text)); };
  // Checked ahead of the metadata call, which looks at the last entry without following it but
  // says nothing of a link among the parent folders.
  if (auto refused = fs::refuse_link_or_reparse_path(path); !refused) {
    // A system error is passed on with its kind; a link on the way is not.
    if (refused.error().detail.os_code) return fail(fs::status_as_io_error(refused.error(), IoErrorKind::other));
    return fail(invalid(untrusted_backup_path_text));
  }
  auto status = platform::metadata_no_follow(path);
  // The kind must survive here: `read_transfer_checkpoint` takes not_found to mean that there is
  // no journal yet.
  if (!status) return fail(std::move(status).error());
  // A file of exactly 524288 bytes still passes.
  if (status->is_directory() || status->is_link_or_reparse() || status->size > checkpoint_cap) {
    return fail(invalid(invalid_checkpoint_text));
  }
  auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, true, false});
  if (!file) return fail(std::move(file).error());
  // One byte more than the cap, so growth after the size check shows: a full-sized file reads
  // 524288 bytes, a longer one 524289 and is refused below.
  std::string bytes(checkpoint_cap + 1, '\0');
  auto read = file->read_full(std::span<std::byte>(reinterpret_cast<std::byte*>(bytes.data()), bytes.size()));
  if (!read) return fail(std::move(read).error());
  if (*read > checkpoint_cap) return fail(invalid(checkpoint_exceeds_limit_text));
  // Cuts off the zero padding, so that the parser gets only what the file held.
  bytes.resize(*read);
  return bytes;
}

Result<std::optional<UploadCheckpoint>, std::string> read_transfer_checkpoint(const std::filesystem::path& path) {
  auto read = read_checkpoint_record<UploadCheckpoint>(path);
  if (!read) {
    const auto kind = read.error().kind();
    if (kind == IoErrorKind::not_found) return std::optional<UploadCheckpoint>();
    // A damaged journal must not look like an absent one, because `run_multipart_upload` answers
    // an absent one with new keys and a new upload.
    if (kind == IoErrorKind::invalid_data) return fail(std::string(object_invalid_code));
    return fail(backup_error_code_for_io_error(read.error()));
  }
  auto checkpoint = std::move(*read);
  if (checkpoint.verified) {
    auto& t = checkpoint.verified->modified;
    // 10 seconds with 2'500'000'000 nanoseconds gives a carry of 2 and ends as 12 seconds and
    // 500'000'000. Without this the time could not equal one from `file_time_of`, which the upload
    // compares it with before each batch.
    const std::uint64_t carry = t.nanos_since_epoch / 1'000'000'000u;
    // Tested before the addition, which would otherwise wrap round to a time near zero.
    if (t.secs_since_epoch > UINT64_MAX - carry) return fail(std::string(object_invalid_code));
    t.secs_since_epoch += carry;
    t.nanos_since_epoch %= 1'000'000'000u;
  }
  return std::optional<UploadCheckpoint>(std::move(checkpoint));
}

Result<std::string, std::string> write_upload_checkpoint_text(const UploadCheckpoint& checkpoint) {
  auto text = json::to_json_text(checkpoint);
  if (!text) return fail(text.error().display());
  return std::move(*text);
}

Result<void, IoError> write_upload_checkpoint(const std::filesystem::path& path, const UploadCheckpoint& checkpoint) {
  auto text = write_upload_checkpoint_text(checkpoint);
  if (!text) return fail(IoError::custom(IoErrorKind::other, text.error()));
  auto written = log::write_diagnostics_file_atomically(path, *text);
  // The cause survives only in the text. With the kind set to other,
  // `backup_error_code_for_io_error` gives the storage-unavailable code.
  if (!written) return fail(IoError::custom(IoErrorKind::other, written.error()));
  return ok;
}

Result<void, IoError> write_download_checkpoint(const std::filesystem::path& path, const DownloadCheckpoint& checkpoint) {
  auto text = json::to_json_text(checkpoint);
  if (!text) return fail(IoError::custom(IoErrorKind::other, text.error().display()));
  auto written = log::write_diagnostics_file_atomically(path, *text);
  if (!written) return fail(IoError::custom(IoErrorKind::other, written.error()));
  return ok;
}

Result<void, std::variant<IoError, ControlPlaneError>> persist_upload_checkpoint(const CloudTransferContext& context,
                                                                                  const std::filesystem::path& path,
                                                                                  const UploadCheckpoint& checkpoint) {
  using Failure = std::variant<IoError, ControlPlaneError>;
  // An empty gate counts as closed, so a context without one cannot write the journal.
  if (!context.gate || !context.gate()) {
    return fail(Failure(ControlPlaneError::of(cloud_control::ControlErrorClass::superseded)));
  }
  // The host's writer replaces only the file write; the gate above applies to it too.
  auto written = context.journal_writer ? context.journal_writer(path, checkpoint) : write_upload_checkpoint(path, checkpoint);
  // Callers tell the two failures apart by the variant's type: a control-plane error here means
  // the gate was closed, an I/O error that the write itself failed.
  if (!written) return fail(Failure(std::move(written).error()));
  return ok;
}

}  // namespace ridod::cloud_transfer
