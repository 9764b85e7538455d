#include "core/payload/task_error.hpp"

#include <array>

namespace ridod::payload {

std::string variant_index_expectation(std::size_t count) {
  return "variant index 0 <= i < " + std::to_string(count);
}

namespace {

constexpr std::array<std::string_view, task_error_count> task_error_words = {
    "invalid_params", "not_permitted", "unavailable", "cancelled", "busy",
    "failed",         "offline",       "not_logged_in", "not_installed",
};

constexpr std::array<std::string_view, task_error_count> download_texts = {
    "下载参数无效", "下载权限不足", "下载任务暂不可用", "下载已取消", "任务正在处理",
    "下载操作失败", "下载服务离线", "登录后下载",       "下载任务暂不可用",
};

constexpr std::array<std::string_view, task_error_count> managed_texts = {
    "invalid managed operation parameters",
    "managed operation is outside this permission scope",
    "managed operation is unavailable",
    "managed operation was cancelled",
    "managed installation is busy",
    "managed operation failed",
    "managed operation requires a network connection",
    "managed operation requires a signed-in account",
    "there is no verified installation",
};

std::size_t index_of(TaskError code) { return static_cast<std::size_t>(code); }

}  // namespace

const json::EnumTable<TaskError>& json_indexed_enum(json::Tag<TaskError>) {
  static const auto table = json::EnumTable<TaskError>::sequential(
      "TaskError", {task_error_words[0], task_error_words[1], task_error_words[2], task_error_words[3],
                    task_error_words[4], task_error_words[5], task_error_words[6], task_error_words[7],
                    task_error_words[8]});
  return table;
}

std::string_view task_error_word(TaskError code) { return task_error_words[index_of(code)]; }

json::Value task_error_code_value(TaskError code) { return json::Value(task_error_word(code)); }

void write_task_error_code(TaskError code, std::string& out) {
  out += '"';
  out += task_error_word(code);  // the words need no escaping
  out += '"';
}

json::JsonResult<TaskError> parse_task_error(std::string_view word) {
  return json_indexed_enum(json::Tag<TaskError>{}).match(word);
}

std::string_view download_error_text(TaskError code) { return download_texts[index_of(code)]; }
std::string_view managed_error_text(TaskError code) { return managed_texts[index_of(code)]; }

const json::EnumTable<ErrorCode>& json_indexed_enum(json::Tag<ErrorCode>) {
  static const auto table = json::EnumTable<ErrorCode>::sequential(
      "ErrorCode",
      {"not_permitted", "invalid_params", "path_too_long", "not_installed", "busy", "cancelled", "unavailable", "failed"});
  return table;
}

json::Value write_error_code_value(ErrorCode code) {
  return json::Value(*json_indexed_enum(json::Tag<ErrorCode>{}).identifier(code));
}

namespace preferences {
const json::EnumTable<Code>& json_indexed_enum(json::Tag<Code>) {
  static const auto table =
      json::EnumTable<Code>::sequential("Code", {"not_permitted", "invalid_params", "unavailable", "failed"});
  return table;
}
}  // namespace preferences

const json::RecordForm<ManagedBlockError>& json_record(json::Tag<ManagedBlockError>) {
  static const auto declared = json::RecordForm<ManagedBlockError>("ManagedBlockError")
                               .field("code", &ManagedBlockError::code)
                               .field("message", &ManagedBlockError::message)
                               .field("reason", &ManagedBlockError::reason, {.skip_if_none = true});
  return declared;
}

ManagedBlockError managed_block_error(TaskError code, std::optional<std::string> reason) {
  return ManagedBlockError{code, std::string(managed_error_text(code)), std::move(reason)};
}

json::Value write_managed_block_error(const ManagedBlockError& error) {
  // Nothing in the record can fail to write.
  return std::move(json::to_value(error)).value();
}

const json::RecordForm<DownloadBlockError>& json_record(json::Tag<DownloadBlockError>) {
  static const auto declared = json::RecordForm<DownloadBlockError>("DownloadBlockError")
                               .field("code", &DownloadBlockError::code)
                               .field("message", &DownloadBlockError::message);
  return declared;
}

DownloadBlockError download_block_error(TaskError code) {
  return DownloadBlockError{code, std::string(download_error_text(code))};
}

const json::RecordForm<PreferencesBlockError>& json_record(json::Tag<PreferencesBlockError>) {
  static const auto declared = json::RecordForm<PreferencesBlockError>("PreferencesBlockError")
                               .field("code", &PreferencesBlockError::code)
                               .field("message", &PreferencesBlockError::message);
  return declared;
}

json::Value write_preferences_block_error(const PreferencesBlockError& error) {
  return std::move(json::to_value(error)).value();
}

const json::EnumTable<TransferReason>& json_indexed_enum(json::Tag<TransferReason>) {
  static const auto table = json::EnumTable<TransferReason>::sequential(
      "Reason", {"network", "disk_full", "integrity", "source_changed", "cache_io", "revoked", "transfer_failed"});
  return table;
}

json::Value write_transfer_reason_value(TransferReason reason) {
  return json::Value(*json_indexed_enum(json::Tag<TransferReason>{}).identifier(reason));
}

void write_transfer_reason(TransferReason reason, std::string& out) {
  out += '"';
  out += *json_indexed_enum(json::Tag<TransferReason>{}).identifier(reason);
  out += '"';
}

// Both failure records skip keys they do not list and read the array
// [code, reason] as well.
const json::RecordForm<TaskFailure>& json_record(json::Tag<TaskFailure>) {
  static const auto declared = json::RecordForm<TaskFailure>("TaskFailure", json::Casing::camel, json::UnknownKeys::skip)
                               .field("code", &TaskFailure::code)
                               .field("reason", &TaskFailure::reason);
  return declared;
}

json::Value write_download_failure_value(const TaskFailure& failure) {
  return std::move(json::to_value(failure)).value();
}

const json::RecordForm<Failure>& json_record(json::Tag<Failure>) {
  static const auto declared = json::RecordForm<Failure>("Failure", json::Casing::camel, json::UnknownKeys::skip)
                               .field("code", &Failure::code)
                               .field("reason", &Failure::reason);
  return declared;
}

}  // namespace ridod::payload
