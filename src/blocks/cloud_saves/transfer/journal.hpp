// The transfer journals kept beside a cloud-save archive, so that an
// interrupted upload or download resumes the same control-plane session
// with the same idempotency keys, and a large archive is not verified twice.
//
// What it promises:
// - "upload.json" holds `UploadCheckpoint`, written compactly with its
//   twelve keys in order (absent values as null) and replaced atomically;
//   "download.json" holds `DownloadCheckpoint` the same way.
// - `read_checkpoint_record` is the one reader of every small record next
//   to a transfer: a path with a link on it is "untrusted backup path", a
//   folder, a link or more than 512 KiB is "invalid checkpoint", a file that
//   grew past the cap while read is "checkpoint exceeds limit", and a record
//   that does not parse carries the parser's message; all of kind invalid
//   data. Other failures keep their kind. The reader never repairs a file.
// - On reading, keys may come in any order, unknown keys are ignored, and a
//   repeated or missing required key is refused.
// - `read_transfer_checkpoint` tells no journal (none) from a damaged one
//   ("BACKUP_OBJECT_INVALID") and from storage failures ("DISK_FULL",
//   "BACKUP_STORAGE_UNAVAILABLE").
// - A journal write first asks the operation's gate: a gate that turned
//   false writes nothing and gives `Superseded`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "blocks/cloud_saves/control/client.hpp"
#include "core/base/io_error.hpp"
#include "core/json/json.hpp"

namespace ridod::cloud_transfer {

using cloud_control::ControlPlaneError;
using cloud_control::UploadOrigin;

inline constexpr std::string_view object_invalid_code = "BACKUP_OBJECT_INVALID";
inline constexpr std::string_view disk_full_code = "DISK_FULL";
inline constexpr std::string_view storage_unavailable_code = "BACKUP_STORAGE_UNAVAILABLE";
inline constexpr std::string_view network_error_code = "NETWORK_ERROR";

inline constexpr std::string_view untrusted_backup_path_text = "untrusted backup path";
inline constexpr std::string_view invalid_checkpoint_text = "invalid checkpoint";
inline constexpr std::string_view checkpoint_exceeds_limit_text = "checkpoint exceeds limit";
inline constexpr std::uint64_t checkpoint_cap = 524288;

// A failure of a transfer step: a cloud-backup code, or a control-plane
// error (`service` from the store's overload answers, `superseded`).
using TransferError = std::variant<std::string, ControlPlaneError>;
template <class T>
using TransferResult = Result<T, TransferError>;

// "DISK_FULL" for a full disk or quota, else "BACKUP_STORAGE_UNAVAILABLE".
std::string backup_error_code_for_io_error(const IoError& error);

enum class TransferRecoveryChoice : std::uint8_t { restart, abandon };
const json::EnumTable<TransferRecoveryChoice>& json_enum(json::Tag<TransferRecoveryChoice>);

// {"secs_since_epoch", "nanos_since_epoch"}; nanoseconds of a billion or
// more are carried into the seconds when read.
struct FileTime {
  std::uint64_t secs_since_epoch = 0;
  std::uint32_t nanos_since_epoch = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};
const json::RecordForm<FileTime>& json_record(json::Tag<FileTime>);
// None for a time before 1970 (which cannot be written).
std::optional<FileTime> file_time_of(std::chrono::system_clock::time_point time);

struct VerifiedArchive {
  std::uint64_t size = 0;
  std::string sha256;
  FileTime modified;
  std::uint64_t crc64 = 0;
  friend bool operator==(const VerifiedArchive&, const VerifiedArchive&) = default;
};
const json::RecordForm<VerifiedArchive>& json_record(json::Tag<VerifiedArchive>);

struct UploadCheckpoint {
  std::string create_key;
  std::optional<std::string> upload_id;
  std::uint64_t part_size_bytes = 0;
  std::uint32_t part_count = 0;
  std::string complete_key;
  UploadOrigin origin = UploadOrigin::manual;
  std::string note;
  std::optional<std::string> replaces;
  std::optional<std::uint64_t> replace_state_version;
  std::optional<std::string> retention_notice_version;
  std::optional<TransferRecoveryChoice> cancellation;
  std::optional<VerifiedArchive> verified;
  friend bool operator==(const UploadCheckpoint&, const UploadCheckpoint&) = default;
};
const json::RecordForm<UploadCheckpoint>& json_record(json::Tag<UploadCheckpoint>);

struct DownloadCheckpoint {
  std::string backup_id;
  std::string request_key;
  std::optional<std::string> download_id;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const DownloadCheckpoint&, const DownloadCheckpoint&) = default;
};
const json::RecordForm<DownloadCheckpoint>& json_record(json::Tag<DownloadCheckpoint>);

// The checks and the capped read of `read_checkpoint_record`, giving the
// bytes.
Result<std::string, IoError> read_checkpoint_bytes(const std::filesystem::path& path);

template <class T>
Result<T, IoError> read_checkpoint_record(const std::filesystem::path& path) {
  auto bytes = read_checkpoint_bytes(path);
  if (!bytes) return fail(std::move(bytes).error());
  auto parsed = json::from_text<T>(*bytes);
  if (!parsed) return fail(IoError::custom(IoErrorKind::invalid_data, parsed.error().display()));
  return std::move(*parsed);
}

// None when there is no journal; a code when it cannot be used.
Result<std::optional<UploadCheckpoint>, std::string> read_transfer_checkpoint(const std::filesystem::path& path);

// The compact bytes; fails for an origin that cannot be written.
Result<std::string, std::string> write_upload_checkpoint_text(const UploadCheckpoint& checkpoint);
// Serialised and written atomically; failures are I/O errors of kind other.
Result<void, IoError> write_upload_checkpoint(const std::filesystem::path& path, const UploadCheckpoint& checkpoint);
Result<void, IoError> write_download_checkpoint(const std::filesystem::path& path, const DownloadCheckpoint& checkpoint);

// What the host hands to every transfer step.
struct CloudTransferContext {
  cloud_control::OperationGate gate;
  // Replaces the journal write when given.
  std::function<Result<void, IoError>(const std::filesystem::path&, const UploadCheckpoint&)> journal_writer;
  // Stage text, bytes done, bytes in total; an error stops the transfer.
  std::function<Result<void, TransferError>(std::string_view, std::uint64_t, std::uint64_t)> progress;
};

// The one way "upload.json" is written: the gate first (false: nothing
// written, `Superseded`), then the host's writer or `write_upload_checkpoint`.
Result<void, std::variant<IoError, ControlPlaneError>> persist_upload_checkpoint(const CloudTransferContext& context,
                                                                                  const std::filesystem::path& path,
                                                                                  const UploadCheckpoint& checkpoint);

}  // namespace ridod::cloud_transfer
