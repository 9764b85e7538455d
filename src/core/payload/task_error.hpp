// The one vocabulary in which every block host refuses or fails a call
// (`TaskError`), the small error records that carry a code, the failure
// records that task states keep, and the other hosts' own code sets.
//
// `TaskError` is stored and compared by its position, so its order is
// fixed for good: invalid_params, not_permitted, unavailable, cancelled,
// busy, failed, offline, not_logged_in, not_installed.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/payload/task_indexed_enum.hpp"

namespace ridod::async {
enum class LockError;  // core/async/named_locks.hpp
}

namespace ridod::payload {

enum class TaskError : std::uint8_t {
  invalid_params,
  not_permitted,
  unavailable,
  cancelled,
  busy,
  failed,
  offline,
  not_logged_in,
  not_installed,
};
inline constexpr std::size_t task_error_count = 9;
const json::EnumTable<TaskError>& json_indexed_enum(json::Tag<TaskError>);

// The code word ("not_permitted").
std::string_view task_error_word(TaskError code);
// The code word as a JSON string value (`TaskError::code_value`).
json::Value task_error_code_value(TaskError code);
// Appends the code word in double quotes to JSON text being written.
void write_task_error_code(TaskError code, std::string& out);
// The code of a code word; any other text is the unknown-variant error
// listing the nine words in order.
json::JsonResult<TaskError> parse_task_error(std::string_view word);

// The texts the download host answers with (Chinese; unavailable and
// not_installed share one) and the managed host answers with (English).
std::string_view download_error_text(TaskError code);
std::string_view managed_error_text(TaskError code);

// A refused named lock, as a task error: busy stays busy, a lock table that
// can no longer be trusted is failed. A template only so that this header
// needs nothing of the asynchronous runtime; callers hold a LockError.
template <class E>
  requires std::same_as<E, async::LockError>
constexpr TaskError task_error_from_lock(E error) {
  return error == E::busy ? TaskError::busy : TaskError::failed;
}

// ---- The game page host's codes ------------------------------------------
enum class ErrorCode : std::uint8_t { not_permitted, invalid_params, path_too_long, not_installed, busy, cancelled, unavailable, failed };
const json::EnumTable<ErrorCode>& json_indexed_enum(json::Tag<ErrorCode>);
json::Value write_error_code_value(ErrorCode code);

// ---- The preferences host's codes -----------------------------------------
// Kept in a namespace of its own: other records name a different `Code`.
namespace preferences {
enum class Code : std::uint8_t { not_permitted, invalid_params, unavailable, failed };
const json::EnumTable<Code>& json_indexed_enum(json::Tag<Code>);
}  // namespace preferences

// ---- Error records of the hosts --------------------------------------------
struct ManagedBlockError {
  TaskError code = TaskError::failed;
  std::string message;
  std::optional<std::string> reason;  // left out when absent
  friend bool operator==(const ManagedBlockError&, const ManagedBlockError&) = default;
};
const json::RecordForm<ManagedBlockError>& json_record(json::Tag<ManagedBlockError>);
// The managed host's answer for a code: its English text, no reason.
ManagedBlockError managed_block_error(TaskError code, std::optional<std::string> reason = std::nullopt);
json::Value write_managed_block_error(const ManagedBlockError& error);

struct DownloadBlockError {
  TaskError code = TaskError::failed;
  std::string message;
  friend bool operator==(const DownloadBlockError&, const DownloadBlockError&) = default;
};
const json::RecordForm<DownloadBlockError>& json_record(json::Tag<DownloadBlockError>);
// The download host's answer for a code: its Chinese text.
DownloadBlockError download_block_error(TaskError code);

struct PreferencesBlockError {
  preferences::Code code = preferences::Code::failed;
  std::string message;
  friend bool operator==(const PreferencesBlockError&, const PreferencesBlockError&) = default;
};
const json::RecordForm<PreferencesBlockError>& json_record(json::Tag<PreferencesBlockError>);
json::Value write_preferences_block_error(const PreferencesBlockError& error);

// ---- Failures kept in task states --------------------------------------------
// Why a download failed.
enum class TransferReason : std::uint8_t { network, disk_full, integrity, source_changed, cache_io, revoked, transfer_failed };
const json::EnumTable<TransferReason>& json_indexed_enum(json::Tag<TransferReason>);
json::Value write_transfer_reason_value(TransferReason reason);
void write_transfer_reason(TransferReason reason, std::string& out);

// The failure of a download task: {"code", "reason"}.
struct TaskFailure {
  TaskError code = TaskError::failed;
  TransferReason reason = TransferReason::transfer_failed;
  friend bool operator==(const TaskFailure&, const TaskFailure&) = default;
};
const json::RecordForm<TaskFailure>& json_record(json::Tag<TaskFailure>);
json::Value write_download_failure_value(const TaskFailure& failure);

// The failure of a managed task: a code and the managed service's reason.
struct Failure {
  TaskError code = TaskError::failed;
  std::string reason;
  friend bool operator==(const Failure&, const Failure&) = default;
};
const json::RecordForm<Failure>& json_record(json::Tag<Failure>);

}  // namespace ridod::payload
