// The record a pending automatic backup leaves before its game starts, and
// the installation record of a VevidovORO installation.
//
// - `PendingBackup` is one file of "local-saves/pending-backups": which
//   installation, slot, save scope and profile the backup belongs to, the
//   processes that own the saves, and, as the run goes on, its launch
//   time, how it ended and when a failed attempt is retried. Written as
//   compact JSON in declared key order; optional values are left out when
//   none (never null) and the process list when empty. Read from an
//   object (unknown and repeated keys refused) or an array of 12 to 14
//   values in declared order.
// - `PbzInstallation` is one file of "local-saves/pbz/installations",
//   written only when its compact text changes (`write_file_atomically`).
// - Both are read back only as regular files of at most 65536 bytes, and
//   a record that parses is used only when its values pass the loader's
//   checks (`accept_pending_backup`, `accept_pbz_installation`); anything
//   else counts as no record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "blocks/foundation/task_kinds.hpp"
#include "core/json/json.hpp"
#include "core/payload/cloud_save_records.hpp"
#include "core/payload/permission_approval.hpp"
#include "core/payload/task_scope.hpp"
#include "games/save_sync_records.hpp"

namespace ridod::saves {

inline constexpr std::uint64_t pending_backup_cap = 65536;
inline constexpr std::string_view pbz_game_key = "pbz";
inline constexpr std::string_view pbz_save_member_path = "VevidovORO/Saved/SaveGames/Steam";
inline constexpr std::string_view pbz_process_name = "PBZ.exe";

// How the run a backup belongs to ended: "normal", "after_crash",
// "unobserved".
enum class SaveExitKind : std::uint8_t { normal = 0, after_crash = 1, unobserved = 2 };
const json::EnumTable<SaveExitKind>& json_enum(json::Tag<SaveExitKind>);

// Why the last backup attempt failed: "disk_full", "file_in_use", "other".
enum class BackupRetryReason : std::uint8_t { disk_full = 0, file_in_use = 1, other = 2 };
const json::EnumTable<BackupRetryReason>& json_enum(json::Tag<BackupRetryReason>);

// The two words in their own forms: the JSON string value, appended to a
// text as a quoted JSON string, and read from JSON text, which takes the
// word as a string or as an object whose one key is the word with null as
// its value (anything else, or another word, is refused with the JSON
// reader's error).
json::Value retry_reason_code_value(BackupRetryReason reason);
void write_retry_reason_json(std::string& out, BackupRetryReason reason);
json::JsonResult<BackupRetryReason> read_retry_reason(std::string_view text);
void write_save_exit_kind_json(std::string& out, SaveExitKind kind);
json::JsonResult<SaveExitKind> read_save_exit_kind(std::string_view text);

struct BackupRetry {
  BackupRetryReason reason = BackupRetryReason::other;
  std::uint8_t attempts = 0;
  payload::UtcTime next_at;
  friend bool operator==(const BackupRetry&, const BackupRetry&) = default;
};
const json::RecordForm<BackupRetry>& json_record(json::Tag<BackupRetry>);

// Where a loaded copy of a record was read from (`load_pending_backup`):
// its live place, its frozen folder's "pending.json" or an outcome marker;
// empty for a record built in memory. It belongs to the copy, not to the
// record: it is never written, and two copies of one record are equal
// wherever they were read.
struct PendingReadPlace {
  std::filesystem::path file;
  friend bool operator==(const PendingReadPlace&, const PendingReadPlace&) { return true; }
};

struct PendingBackup {
  std::optional<BackupRetry> retry;
  std::optional<SaveExitKind> exit;
  std::optional<payload::UtcTime> launched_at;
  std::string key;
  payload::Scope scope;
  std::string store_key;
  std::filesystem::path installation;
  std::filesystem::path slot;
  std::optional<std::filesystem::path> profile_root;
  std::optional<blocks::ProfileToken> profile_token;
  std::optional<payload::CloudOrigin> profile_origin;
  payload::VersionSaveSync declaration;
  std::optional<std::uint64_t> cloud_account;
  std::vector<std::string> processes;
  PendingReadPlace read_from;
  friend bool operator==(const PendingBackup&, const PendingBackup&) = default;
};
const json::RecordForm<PendingBackup>& json_record(json::Tag<PendingBackup>);

struct PbzInstallation {
  std::filesystem::path root;
  std::string id;
  payload::VersionSaveSync declaration;
  std::vector<std::string> processes;
  friend bool operator==(const PbzInstallation&, const PbzInstallation&) = default;
};
const json::RecordForm<PbzInstallation>& json_record(json::Tag<PbzInstallation>);

json::JsonResult<std::string> write_pending_backup_text(const PendingBackup& pending);
json::JsonResult<PendingBackup> read_pending_backup_record(std::string_view text);
json::JsonResult<std::string> write_pbz_installation_text(const PbzInstallation& installation);
json::JsonResult<PbzInstallation> read_pbz_installation_record(std::string_view text);

// The given names with "PBZ.exe", sorted by bytes, each once.
std::vector<std::string> canonical_process_list(std::vector<std::string> names);

// The file name of a record's live place: "pbz-" + store key + ".json"
// for VevidovORO; for GTA6 the SHA-256 of the profile root's path (the
// slot's without one) + ".json".
std::string live_pending_backup_name(const PendingBackup& pending);
// The file name of an installation record: the SHA-256 of the root's path
// + ".json".
std::string pbz_installation_name(const std::filesystem::path& root);

// Whether a record read from `file` may be used: its values and its place,
// the whole path compared component by component with the places it may
// have in `folder` (the data folder's "local-saves/pending-backups"): the
// live name, "pending.json" of the "frozen-" + key folder, or an
// "unprotected-…-" + key copy.
bool accept_pending_backup(const PendingBackup& pending, const std::filesystem::path& folder,
                           const std::filesystem::path& file);
bool accept_pbz_installation(const PbzInstallation& installation, const std::filesystem::path& file);

// A record file of the pending-backups `folder` read whole (regular, at
// most 65536 bytes, no link on its path) and accepted, carrying the path
// it was read from (`read_from`); none for anything else.
std::optional<PendingBackup> load_pending_backup(const std::filesystem::path& folder,
                                                 const std::filesystem::path& file);
std::optional<PbzInstallation> load_pbz_installation(const std::filesystem::path& file);

// Whether "local-saves/pbz/installations" of the local data folder is a
// chain of plain folders holding at least one record that loads (above)
// at its own place; false also when it cannot be listed.
bool pbz_installation_record_exists(const std::filesystem::path& local_data_folder);

// "local-saves/pbz/installations/" + `pbz_installation_name(root)` in the
// local data folder.
std::filesystem::path pbz_installation_record_path(const std::filesystem::path& local_data_folder,
                                                   const std::filesystem::path& root);
// Stores the installation record of its root when its compact text differs
// from the bytes on disk (an unchanged record keeps its file and time); a
// record the loader would refuse is not written. Answers whether the disk
// now holds it; callers go on either way.
bool refresh_pbz_installation_record(const std::filesystem::path& local_data_folder,
                                     const PbzInstallation& installation);

}  // namespace ridod::saves
