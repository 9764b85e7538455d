#include "core/payload/task_records.hpp"

namespace ridod::payload {

namespace {

template <class E>
void append_quoted_identifier(const json::EnumTable<E>& table, E value, std::string& out) {
  out += '"';
  out += *table.identifier(value);  // status words need no escaping
  out += '"';
}

}  // namespace

const json::EnumTable<DownloadStatus>& json_indexed_enum(json::Tag<DownloadStatus>) {
  static const auto table = json::EnumTable<DownloadStatus>::sequential(
      "DownloadStatus", {"queued", "downloading", "paused", "verifying", "ready", "failed", "cancelled"});
  return table;
}

json::Value write_download_status_value(DownloadStatus status) {
  return json::Value(*json_indexed_enum(json::Tag<DownloadStatus>{}).identifier(status));
}

void write_download_status(DownloadStatus status, std::string& out) {
  append_quoted_identifier(json_indexed_enum(json::Tag<DownloadStatus>{}), status, out);
}

const json::EnumTable<CacheClearStatus>& json_indexed_enum(json::Tag<CacheClearStatus>) {
  static const auto table =
      json::EnumTable<CacheClearStatus>::sequential("CacheClearStatus", {"clearing", "succeeded", "partial"});
  return table;
}

json::Value write_cache_clear_status_value(CacheClearStatus status) {
  return json::Value(*json_indexed_enum(json::Tag<CacheClearStatus>{}).identifier(status));
}

void write_cache_clear_status(CacheClearStatus status, std::string& out) {
  append_quoted_identifier(json_indexed_enum(json::Tag<CacheClearStatus>{}), status, out);
}

void write_cache_scope(CacheScope scope, std::string& out) {
  append_quoted_identifier(json_enum(json::Tag<CacheScope>{}), scope, out);
}

json::JsonResult<CacheScope> read_cache_scope(std::string_view text) { return json::from_text<CacheScope>(text); }

const json::EnumTable<ConfigTaskState>& json_indexed_enum(json::Tag<ConfigTaskState>) {
  static const auto table = json::EnumTable<ConfigTaskState>::sequential(
      "ConfigTaskState", {"writing", "recovery_pending", "succeeded", "partial", "failed"});
  return table;
}

const json::EnumTable<ManagedTaskStatus>& json_indexed_enum(json::Tag<ManagedTaskStatus>) {
  static const auto table = json::EnumTable<ManagedTaskStatus>::sequential(
      "ManagedTaskStatus", {"queued", "awaiting_confirmation", "writing", "recovery_pending", "succeeded", "partial",
                            "failed", "cancelled"});
  return table;
}

const json::EnumTable<ManagedWaitReason>& json_indexed_enum(json::Tag<ManagedWaitReason>) {
  static const auto table = json::EnumTable<ManagedWaitReason>::sequential(
      "ManagedWaitReason", {"waiting_for_game_exit", "plan_changed", "confirmation_expired", "session_changed"});
  return table;
}

const json::EnumTable<RestoreBlockerKind>& json_indexed_enum(json::Tag<RestoreBlockerKind>) {
  static const auto table = json::EnumTable<RestoreBlockerKind>::sequential(
      "RestoreBlockerKind", {"external_change", "missing_backup", "protected_path"});
  return table;
}

const json::RecordForm<SaveTaskState>& json_record(json::Tag<SaveTaskState>) {
  static const auto declared = json::RecordForm<SaveTaskState>("SaveTaskState", json::Casing::camel, json::UnknownKeys::skip)
                               .field("status", &SaveTaskState::status)
                               .field("result", &SaveTaskState::result)
                               .field("error", &SaveTaskState::error);
  return declared;
}

const json::RecordForm<CloudSaveTaskState>& json_record(json::Tag<CloudSaveTaskState>) {
  static const auto declared =
      json::RecordForm<CloudSaveTaskState>("CloudSaveTaskState", json::Casing::camel, json::UnknownKeys::skip)
          .field("status", &CloudSaveTaskState::status)
          .field("done_bytes", &CloudSaveTaskState::done_bytes)
          .field("total_bytes", &CloudSaveTaskState::total_bytes)
          .field("error", &CloudSaveTaskState::error)
          .field("result", &CloudSaveTaskState::result);
  return declared;
}

const json::RecordForm<ManagedReportCounts>& json_record(json::Tag<ManagedReportCounts>) {
  static const auto declared =
      json::RecordForm<ManagedReportCounts>("Report", json::Casing::camel, json::UnknownKeys::skip)
          .field("changed_count", &ManagedReportCounts::changed_count)
          .field("restored_count", &ManagedReportCounts::restored_count)
          .field("kept_count", &ManagedReportCounts::kept_count)
          .field("unprocessed", &ManagedReportCounts::unprocessed);
  return declared;
}

json::JsonResult<ManagedReportCounts> read_managed_report_counts(const json::Value& report) {
  return json::from_buffered_value<ManagedReportCounts>(report);
}

const json::RecordForm<DownloadTaskState>& json_record(json::Tag<DownloadTaskState>) {
  static const auto declared =
      json::RecordForm<DownloadTaskState>("DownloadTaskState", json::Casing::camel, json::UnknownKeys::skip)
          .field("artifact_id", &DownloadTaskState::artifact_id)
          .field("version", &DownloadTaskState::version)
          .field("status", &DownloadTaskState::status)
          .field("done_bytes", &DownloadTaskState::done_bytes)
          .field("total_bytes", &DownloadTaskState::total_bytes)
          .field("error", &DownloadTaskState::error);
  return declared;
}

const json::RecordForm<Tally>& json_record(json::Tag<Tally>) {
  static const auto declared = json::RecordForm<Tally>("Tally", json::Casing::camel, json::UnknownKeys::skip)
                               .field("files", &Tally::files)
                               .field("bytes", &Tally::bytes)
                               .field("skipped", &Tally::skipped)
                               .field("limited", &Tally::limited);
  return declared;
}

const json::RecordForm<CacheClearOutcome>& json_record(json::Tag<CacheClearOutcome>) {
  static const auto declared =
      json::RecordForm<CacheClearOutcome>("CacheClearOutcome", json::Casing::camel, json::UnknownKeys::skip)
          .field("status", &CacheClearOutcome::status)
          .field("removed", &CacheClearOutcome::removed)
          .field("reason", &CacheClearOutcome::reason);
  return declared;
}

const json::RecordForm<TaskFileSummary>& json_record(json::Tag<TaskFileSummary>) {
  static const auto declared =
      json::RecordForm<TaskFileSummary>("TaskFileSummary", json::Casing::camel, json::UnknownKeys::skip)
          .field("status", &TaskFileSummary::status)
          .field("file_count", &TaskFileSummary::file_count)
          .field("size", &TaskFileSummary::size);
  return declared;
}

json::JsonResult<json::Value> write_config_task_value(const ConfigTaskSnapshot& task) { return snapshot_to_value(task); }
json::JsonResult<json::Value> write_cache_task_value(const CacheTaskSnapshot& task) { return snapshot_to_value(task); }
json::JsonResult<json::Value> write_cloud_save_task_value(const CloudSaveTaskSnapshot& task) {
  return snapshot_to_value(task);
}
json::JsonResult<json::Value> write_save_task_value(const SaveTaskSnapshot& task) { return snapshot_to_value(task); }
json::JsonResult<json::Value> write_managed_task_value(const ManagedTaskSnapshot& task) {
  return snapshot_to_value(task);
}
json::JsonResult<json::Value> write_download_task_value(const DownloadTaskSnapshot& task) {
  return snapshot_to_value(task);
}
json::JsonResult<json::Value> write_download_row_value(const DownloadTaskState& row) { return json::to_value(row); }
json::JsonResult<json::Value> write_cache_cleanup_value(const CacheClearOutcome& outcome) {
  return json::to_value(outcome);
}

json::JsonResult<TaskOutcome<>> read_config_task_outcome(PendingMembers members) {
  return read_task_state<TaskOutcome<>>(std::move(members));
}
json::JsonResult<SaveTaskState> read_save_task_outcome(PendingMembers members) {
  return read_task_state<SaveTaskState>(std::move(members));
}
json::JsonResult<CloudSaveTaskState> read_cloud_save_task_outcome(PendingMembers members) {
  return read_task_state<CloudSaveTaskState>(std::move(members));
}
json::JsonResult<ManagedTaskState<>> read_managed_task_outcome(PendingMembers members) {
  return read_task_state<ManagedTaskState<>>(std::move(members));
}
json::JsonResult<TaskFileSummary> read_log_export_outcome(PendingMembers members) {
  return read_task_state<TaskFileSummary>(std::move(members));
}

}  // namespace ridod::payload
