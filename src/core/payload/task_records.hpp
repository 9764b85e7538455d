// The task records of the block hosts, kind by kind: the state each kind
// lays flat into its snapshot (after "operationId" and "revision"), the
// small status enumerations that belong to them, and the value writers and
// state readers the hosts and the task service use.
//
// Every state member is written every time (an absent value as null), in
// the order declared here; on reading, members a kind does not list are
// skipped and only the kind's required members must be present.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/enum_identifiers.hpp"
#include "core/json/json.hpp"
#include "core/payload/config_payloads.hpp"
#include "core/payload/task_error.hpp"
#include "core/payload/task_indexed_enum.hpp"
#include "core/payload/task_snapshot.hpp"

namespace ridod::payload {

// ---- Status words ---------------------------------------------------------------
enum class DownloadStatus : std::uint8_t { queued, downloading, paused, verifying, ready, failed, cancelled };
const json::EnumTable<DownloadStatus>& json_indexed_enum(json::Tag<DownloadStatus>);
json::Value write_download_status_value(DownloadStatus status);
void write_download_status(DownloadStatus status, std::string& out);

enum class CacheClearStatus : std::uint8_t { clearing, succeeded, partial };
const json::EnumTable<CacheClearStatus>& json_indexed_enum(json::Tag<CacheClearStatus>);
json::Value write_cache_clear_status_value(CacheClearStatus status);
void write_cache_clear_status(CacheClearStatus status, std::string& out);

// The cache a clean-up clears (`CacheScope`, declared with the other
// enumeration identifiers): appended quoted, and read from JSON text.
void write_cache_scope(CacheScope scope, std::string& out);
json::JsonResult<CacheScope> read_cache_scope(std::string_view text);

enum class ConfigTaskState : std::uint8_t { writing, recovery_pending, succeeded, partial, failed };
const json::EnumTable<ConfigTaskState>& json_indexed_enum(json::Tag<ConfigTaskState>);

// The managed intent words are the request intents (install, restore,
// enable, disable): `ManagedRequestIntent`.
using ManagedIntent = ManagedRequestIntent;

enum class ManagedTaskStatus : std::uint8_t { queued, awaiting_confirmation, writing, recovery_pending, succeeded, partial, failed, cancelled };
const json::EnumTable<ManagedTaskStatus>& json_indexed_enum(json::Tag<ManagedTaskStatus>);

enum class ManagedWaitReason : std::uint8_t { waiting_for_game_exit, plan_changed, confirmation_expired, session_changed };
const json::EnumTable<ManagedWaitReason>& json_indexed_enum(json::Tag<ManagedWaitReason>);

// Why an item of a managed write was left unprocessed.
enum class RestoreBlockerKind : std::uint8_t { external_change, missing_backup, protected_path };
const json::EnumTable<RestoreBlockerKind>& json_indexed_enum(json::Tag<RestoreBlockerKind>);

// ---- Configuration tasks: {status, error, result} ----------------------------------
// `Report` is the configuration change report (`ConfigReport`); the error is
// absent or {"code": "failed", "reason": …}.
template <class Report = ConfigReport>
struct TaskOutcome {
  ConfigTaskState status = ConfigTaskState::writing;
  std::optional<json::Value> error;
  std::optional<Report> result;
  friend bool operator==(const TaskOutcome&, const TaskOutcome&) = default;
};
template <class Report>
const json::RecordForm<TaskOutcome<Report>>& json_record(json::Tag<TaskOutcome<Report>>) {
  using T = TaskOutcome<Report>;
  static const auto declared = json::RecordForm<T>("TaskOutcome", json::Casing::camel, json::UnknownKeys::skip)
                               .field("status", &T::status)
                               .field("error", &T::error)
                               .field("result", &T::result);
  return declared;
}

// ---- Local save tasks: {status, result, error} --------------------------------------
struct SaveTaskState {
  std::string status;
  std::optional<json::Value> result;
  std::optional<json::Value> error;
  friend bool operator==(const SaveTaskState&, const SaveTaskState&) = default;
};
const json::RecordForm<SaveTaskState>& json_record(json::Tag<SaveTaskState>);

// ---- Cloud-save tasks: {status, doneBytes, totalBytes, error, result} ----------------
struct CloudSaveTaskState {
  std::string status;
  std::uint64_t done_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<json::Value> error;
  std::optional<json::Value> result;
  friend bool operator==(const CloudSaveTaskState&, const CloudSaveTaskState&) = default;
};
const json::RecordForm<CloudSaveTaskState>& json_record(json::Tag<CloudSaveTaskState>);

// ---- Managed tasks: {installId, intent, status, waitReason, error, result} -----------
// The counts every managed report carries, read from the report's object.
struct ManagedReportCounts {
  std::uint64_t changed_count = 0;
  std::uint64_t restored_count = 0;
  std::uint64_t kept_count = 0;
  std::map<std::string, std::vector<RestoreBlockerKind>> unprocessed;
  friend bool operator==(const ManagedReportCounts&, const ManagedReportCounts&) = default;
};
const json::RecordForm<ManagedReportCounts>& json_record(json::Tag<ManagedReportCounts>);
json::JsonResult<ManagedReportCounts> read_managed_report_counts(const json::Value& report);

template <class Report = json::Value>
struct ManagedTaskState {
  std::string install_id;
  ManagedIntent intent = ManagedIntent::install;
  ManagedTaskStatus status = ManagedTaskStatus::queued;
  std::optional<ManagedWaitReason> wait_reason;
  std::optional<Failure> error;
  std::optional<Report> result;
  friend bool operator==(const ManagedTaskState&, const ManagedTaskState&) = default;
};
template <class Report>
const json::RecordForm<ManagedTaskState<Report>>& json_record(json::Tag<ManagedTaskState<Report>>) {
  using T = ManagedTaskState<Report>;
  static const auto declared = json::RecordForm<T>("ManagedTaskState", json::Casing::camel, json::UnknownKeys::skip)
                               .field("install_id", &T::install_id)
                               .field("intent", &T::intent)
                               .field("status", &T::status)
                               .field("wait_reason", &T::wait_reason)
                               .field("error", &T::error)
                               .field("result", &T::result);
  return declared;
}

// ---- Download tasks: {artifactId, version, status, doneBytes, totalBytes, error} -----
// Also the download row a preview page sees (the same record without the
// envelope).
struct DownloadTaskState {
  std::string artifact_id;
  std::string version;
  DownloadStatus status = DownloadStatus::queued;
  std::uint64_t done_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<TaskFailure> error;
  friend bool operator==(const DownloadTaskState&, const DownloadTaskState&) = default;
};
const json::RecordForm<DownloadTaskState>& json_record(json::Tag<DownloadTaskState>);

// ---- Cache clean-up tasks: {status, removed, reason} ----------------------------------
// What a clean-up walk removed: {"files", "bytes", "skipped", "limited"}.
struct Tally {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint32_t skipped = 0;
  bool limited = false;
  friend bool operator==(const Tally&, const Tally&) = default;
};
const json::RecordForm<Tally>& json_record(json::Tag<Tally>);

struct CacheClearOutcome {
  CacheClearStatus status = CacheClearStatus::clearing;
  Tally removed;
  std::optional<std::string> reason;
  friend bool operator==(const CacheClearOutcome&, const CacheClearOutcome&) = default;
};
const json::RecordForm<CacheClearOutcome>& json_record(json::Tag<CacheClearOutcome>);

// ---- Log-export tasks: {status, fileCount, size} ----------------------------------------
struct TaskFileSummary {
  std::string status;
  std::uint64_t file_count = 0;
  std::uint64_t size = 0;
  friend bool operator==(const TaskFileSummary&, const TaskFileSummary&) = default;
};
const json::RecordForm<TaskFileSummary>& json_record(json::Tag<TaskFileSummary>);

// ---- Snapshots of each kind --------------------------------------------------------------
using ConfigTaskSnapshot = Snapshot<TaskOutcome<>>;
using SaveTaskSnapshot = Snapshot<SaveTaskState>;
using CloudSaveTaskSnapshot = Snapshot<CloudSaveTaskState>;
using ManagedTaskSnapshot = Snapshot<ManagedTaskState<>>;
using DownloadTaskSnapshot = Snapshot<DownloadTaskState>;
using CacheTaskSnapshot = Snapshot<CacheClearOutcome>;
using LogExportTaskSnapshot = Snapshot<TaskFileSummary>;

// The value forms pages receive (keys then in ascending byte order).
json::JsonResult<json::Value> write_config_task_value(const ConfigTaskSnapshot& task);
json::JsonResult<json::Value> write_cache_task_value(const CacheTaskSnapshot& task);
json::JsonResult<json::Value> write_cloud_save_task_value(const CloudSaveTaskSnapshot& task);
json::JsonResult<json::Value> write_save_task_value(const SaveTaskSnapshot& task);
json::JsonResult<json::Value> write_managed_task_value(const ManagedTaskSnapshot& task);
json::JsonResult<json::Value> write_download_task_value(const DownloadTaskSnapshot& task);
// Without the envelope.
json::JsonResult<json::Value> write_download_row_value(const DownloadTaskState& row);
json::JsonResult<json::Value> write_cache_cleanup_value(const CacheClearOutcome& outcome);

// A kind's state from the members left after the envelope was taken out.
// The configuration state reads its result as a typed report: a report with
// an unknown key or an unknown keep reason is refused.
json::JsonResult<TaskOutcome<>> read_config_task_outcome(PendingMembers members);
json::JsonResult<SaveTaskState> read_save_task_outcome(PendingMembers members);
json::JsonResult<CloudSaveTaskState> read_cloud_save_task_outcome(PendingMembers members);
json::JsonResult<ManagedTaskState<>> read_managed_task_outcome(PendingMembers members);
json::JsonResult<TaskFileSummary> read_log_export_outcome(PendingMembers members);

}  // namespace ridod::payload
