// The upload of a prepared archive ("backup.zip" of a staging folder, with
// its journal "upload.json" beside it) to the cloud, and what its answer
// means for the snapshot.
//
// What the unit promises:
// - Without a journal the catalogue is read first: an empty archive, or
//   one larger than the account's limits, is "BACKUP_TOO_LARGE"; a game
//   without its slot for full-save archives "BACKUP_STORAGE_UNAVAILABLE";
//   no room is "BACKUP_QUOTA_EXCEEDED" for a manual upload, while an
//   automatic one replaces the oldest unpinned automatic backup (the
//   newest normal one is kept) found in at most eight pages (a ninth page
//   is "BACKUP_STORAGE_UNAVAILABLE").
// - A journal continues the upload it names, with the same keys.
// - A new journal takes the archive's verification from the prepared
//   archive's `verified` when the file still matches it (size, time and
//   SHA-256); otherwise the upload reads the archive to verify it.
// - An expired upload's journal is deleted (after asking the gate), so the
//   next run starts anew.
// - A replacement refused as a state conflict: when the journal names no
//   server upload it is deleted (after asking the gate) and the refusal is
//   an ordinary failure, so that the next run plans again; with a server
//   upload it is the replacement conflict, and the journal stays for the
//   withdrawal.
// - A snapshot counts as published only when the answer confirms the
//   archive sent: a ready catalogue item of the game and kind with the
//   note, size and digest sent, or a ready status with a well-formed id.
//   Any other answer is "BACKUP_UPLOAD_NOT_READY" (still registering): the
//   journal stays and the next run asks again.
// - Staging folders no queue entry owns are withdrawn at the server first
//   and removed once their upload is gone, ready or cancelled; any other
//   phase, or a failed withdrawal, keeps the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "blocks/cloud_saves/control/client.hpp"
#include "blocks/cloud_saves/host/upload_outcomes.hpp"
#include "blocks/cloud_saves/transfer/journal.hpp"
#include "blocks/cloud_saves/transfer/multipart_upload.hpp"

namespace ridod::blocks::cloud_host {

inline constexpr std::uint32_t upload_catalog_page_limit = 8;

struct PreparedArchive {
  std::filesystem::path staging;  // holds "backup.zip" and "upload.json"
  std::uint64_t size = 0;
  std::string sha256;
  // What the bundle proved of "backup.zip" in its one pass over it, when it
  // was built in this run: a new upload journal starts from it instead of
  // reading the archive again. Never stored: a reused archive has none.
  std::optional<cloud_transfer::VerifiedArchive> verified;
};

struct UploadRunOrder {
  const cloud_control::CloudControlClient& control;
  cloud_transfer::ObjectStoreAccess store;
  PreparedArchive archive;
  cloud_control::UploadOrigin origin = cloud_control::UploadOrigin::auto_;
  std::string note;
  cloud_transfer::CloudTransferContext context;
  // The current time as RFC 3339 text (the published time of a status).
  std::function<std::string()> now_text;
  // Handed every catalogue page the plan reads (the catalogue summary).
  std::function<void(const cloud_control::CatalogPage&)> on_catalog;
};

// The backup an automatic upload replaces when the game's quota is full.
std::optional<cloud_control::CatalogItem> pick_backup_to_replace(const std::vector<cloud_control::CatalogItem>& items,
                                                                 std::string_view game_key);

// What the completion answer must confirm of the archive sent.
struct UploadAnswerCheck {
  std::string game_key;
  std::string note;
  std::uint64_t size = 0;
  std::string sha256;
};
// The published backup the answer confirms (a status's time is now);
// none while it is still registering or names another archive.
std::optional<PublishedUpload> confirm_upload_answer(const UploadAnswerCheck& check,
                                                     const cloud_control::UploadResult& answer,
                                                     const std::function<std::string()>& now_text);

// The upload and its confirmation.
cloud_transfer::CloudBackupResult<PublishedUpload> start_cloud_upload(const UploadRunOrder& order);

// Withdraws the uploads of unowned staging folders and removes those that
// are done; true when a folder had to be kept.
Result<bool, cloud_transfer::CloudBackupError> withdraw_orphan_uploads(const cloud_control::CloudControlClient& control,
                                                                       const std::filesystem::path& game_dir,
                                                                       const cloud_control::OperationGate& gate);

std::string current_upload_time_text();

}  // namespace ridod::blocks::cloud_host
