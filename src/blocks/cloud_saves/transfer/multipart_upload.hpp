// One archive upload to the cloud driven from its journal: the upload is
// created under one idempotency key, the archive goes up in signed parts,
// and the upload is completed under a second key. "upload.json" beside the
// archive is the only truth, so a run cut at any point (the process killed,
// the power lost, the account changed) continues from what is on disk and
// never repeats a request under a new key.
//
// What it promises:
// - No journal: new keys are written before anything is sent. A journal
//   that disagrees with the request (origin, note, replacement, retention
//   notice) is "BACKUP_STATE_CONFLICT" and is left untouched; "Abandon" is
//   "BACKUP_UPLOAD_CANCELING" on every run; "Restart" withdraws the server's
//   upload first and starts again with new keys.
// - A create that leaves the journal reusable is `refused`; the terminal
//   refusals (quota, and on a first attempt size and consent) delete the
//   journal so the next attempt starts with new keys.
// - Parts are sent only when missing at the server, in ascending order, in
//   batches of at most 8 parts and 32 MiB, read from the descriptor that was
//   verified; its size and modification time are read again before every
//   batch and a change is "BACKUP_OBJECT_INVALID". A new journal may start
//   from the verification the archive's builder proved (see below).
// - Each part is read once with its Content-MD5 and CRC-64 taken in the
//   same pass. While the last part of a batch goes up (on a thread of its
//   own), the next batch is hashed through a small buffer and later only
//   read: parts still go up one after the other and one batch of part data
//   is held at a time. Bytes that changed since they were hashed do not
//   match their Content-MD5 and the store refuses them
//   ("BACKUP_OBJECT_INVALID").
// - The gate is asked before every request and every journal write; false
//   ends the run as `control` superseded with nothing written.
// - Nothing is retried, logged or shown: every failure goes to the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/cloud_saves/control/client.hpp"
#include "blocks/cloud_saves/transfer/journal.hpp"
#include "core/http/client.hpp"

namespace ridod::cloud_transfer {

struct CloudBackupError {
  enum class Kind : std::uint8_t { control, refused, replace_conflict, code };
  Kind kind = Kind::code;
  ControlPlaneError control;  // control and refused
  std::string code;           // code

  static CloudBackupError of_code(std::string_view code) { return {Kind::code, {}, std::string(code)}; }
  static CloudBackupError of_control(ControlPlaneError error) { return {Kind::control, std::move(error), {}}; }
  static CloudBackupError of_refusal(ControlPlaneError error) { return {Kind::refused, std::move(error), {}}; }
  friend bool operator==(const CloudBackupError&, const CloudBackupError&) = default;
};

template <class T>
using CloudBackupResult = Result<T, CloudBackupError>;

inline constexpr std::string_view upload_canceling_code = "BACKUP_UPLOAD_CANCELING";
inline constexpr std::string_view upload_expired_code = "BACKUP_UPLOAD_EXPIRED";
inline constexpr std::string_view upload_not_ready_code = "BACKUP_UPLOAD_NOT_READY";
inline constexpr std::string_view consent_required_code = "BACKUP_CONSENT_REQUIRED";
inline constexpr std::string_view state_conflict_code = "BACKUP_STATE_CONFLICT";

// Whether a journal without a withdrawal is restarted anyway; the program
// always continues.
enum class UploadRestart : std::uint8_t { continue_journal, restart };

// The object store the parts go to.
struct ObjectStoreAccess {
  const http::Client& client;
  std::string bucket_host;  // empty: the built one
};

// Drives one upload from the journal at `journal_path` to its end. The
// request carries the archive's size and SHA-256 and what the upload is.
// `proven` is what the archive's builder proved of the file in its own pass
// over it (`measure_backup_file`): a run that starts a new journal takes
// it as the archive's verification when the file still has its size and
// time and the request its SHA-256, instead of reading the whole archive
// again; otherwise, and for a journal that already exists, the archive is
// verified as ever.
CloudBackupResult<cloud_control::UploadResult> run_multipart_upload(
    const cloud_control::CloudControlClient& control, const ObjectStoreAccess& store,
    const std::filesystem::path& archive_path, const std::filesystem::path& journal_path,
    const cloud_control::CloudUploadRequest& request, UploadRestart restart, const CloudTransferContext& context,
    const std::optional<VerifiedArchive>& proven = std::nullopt);

// Withdraws an upload at the server: its status, or none when the server
// no longer knows it.
CloudBackupResult<std::optional<cloud_control::UploadStatus>> cancel_cloud_upload(
    const cloud_control::CloudControlClient& control, std::string_view upload_id);

// The parts a batch may hold for a part size: ⌊32 MiB / size⌋, 1 to 8.
std::uint32_t upload_batch_size(std::uint64_t part_size);

}  // namespace ridod::cloud_transfer
