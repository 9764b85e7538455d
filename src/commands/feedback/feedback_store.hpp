// The feedback store: every feedback the user sends, kept on disk until it
// is delivered and afterwards as history.
//
// Under the roaming data folder, "feedback/history/<id>.json" holds one
// record per feedback (every state) and "feedback/queue/<id>.zip" the
// diagnostics package while the feedback waits for upload. The store hands
// out local ids that never repeat and never go backwards (the creation time
// in milliseconds, raised past the newest id on disk, then 32 random hex
// digits), allows five creations an hour, and keeps the queue within five
// packages, 50 MiB and seven days: a package over a limit is deleted and
// its record says why ("queueLimit", "expired") instead of vanishing.
//
// Every public operation holds one process-wide lock for its whole run, so
// the send command, the delivery pipeline and the list never interleave
// their file work. Records are written whole through a flushed temporary
// sibling; an operation that fails part-way leaves what it wrote, and the
// prune and the start-up recovery bring the folders back into line. Records
// are never deleted; unreadable ones are skipped by every listing and their
// packages go at the next prune.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/diagnostics_package.hpp"
#include "core/base/result.hpp"
#include "core/json/enum_identifiers.hpp"
#include "core/json/value.hpp"

namespace ridod::feedback {

using FeedbackCategory = payload::LanternhallLocalizationKind;
using FeedbackDeliveryState = payload::FeedbackDeliveryState;
enum class FeedbackDropReason : std::uint8_t { queue_limit, expired, rejected };

inline constexpr std::string_view store_id_invalid_text = "反馈编号不合规";
inline constexpr std::string_view staging_id_invalid_text = "诊断编号不合规";
inline constexpr std::string_view record_format_text = "反馈记录格式不正确";
inline constexpr std::string_view record_id_mismatch_text = "反馈记录编号不一致";
inline constexpr std::string_view package_too_large_text = "诊断包超过 20 MB";
inline constexpr std::string_view hourly_limit_text = "每小时最多发送 5 次反馈";
inline constexpr std::string_view time_invalid_text = "反馈时间无效";

inline constexpr std::uint64_t record_read_cap = 1048576;
inline constexpr std::uint64_t package_size_limit = 20000000;
inline constexpr std::size_t queue_count_limit = 5;
inline constexpr std::uint64_t queue_bytes_limit = 52428800;
inline constexpr std::int64_t queue_age_limit = 604800;
inline constexpr std::size_t hourly_creation_limit = 5;
inline constexpr std::size_t list_length = 50;

// The manifest kept in a summary: the package's own, with its schema.
using StoredManifest = diagnostics::SchemaManifest;

struct Upload {
  std::string url;
  std::string expires_at;
  friend bool operator==(const Upload&, const Upload&) = default;
};

struct Summary {
  std::string local_id;
  std::optional<std::string> feedback_id;
  std::string at;  // RFC 3339 UTC, whole seconds, "Z"
  FeedbackCategory category = FeedbackCategory::lanternhall;
  FeedbackDeliveryState status = FeedbackDeliveryState::queued;
  std::optional<FeedbackDropReason> reason;
  std::optional<StoredManifest> manifest;
};

struct Record {
  Summary summary;
  std::int64_t at = 0;
  json::Value post;
  std::optional<Upload> upload;
  std::uint32_t attempt = 0;
  std::int64_t next_attempt = 0;
  bool anonymous_retry_used = false;
};

// JSON forms (compact, keys in declared order).
std::string_view drop_reason_name(FeedbackDropReason reason);
std::string write_summary_text(const Summary& summary);
std::string write_record_text(const Record& record);
Result<Record, std::string> read_record_text(std::string_view text);
json::Value manifest_value(const StoredManifest& manifest);
Result<StoredManifest, std::string> read_manifest_value(const json::Value& value);

// 20 decimal digits, "-", 32 hexadecimal digits (either case).
bool is_valid_feedback_id(std::string_view id);

std::filesystem::path feedback_record_path_unchecked(const std::filesystem::path& base, std::string_view id);
Result<std::filesystem::path, std::string> feedback_package_path(const std::filesystem::path& base,
                                                                 std::string_view id);

Result<Record, std::string> create_feedback_record(const std::filesystem::path& base, FeedbackCategory category,
                                                   std::int64_t now);
Result<void, std::string> store_feedback_package(const std::filesystem::path& base, const Record& record,
                                                 std::string_view package, std::int64_t now);
Result<Record, std::string> load_feedback_record(const std::filesystem::path& base, std::string_view id);
Result<void, std::string> update_feedback_record(const std::filesystem::path& base, const Record& record);
Result<void, std::string> finish_feedback_record(const std::filesystem::path& base, const Record& record);
Result<Record, std::string> strip_feedback_account(const std::filesystem::path& base, const Record& record);
Result<std::vector<std::string>, std::string> due_feedback_ids(const std::filesystem::path& base, std::int64_t now);
Result<std::vector<std::string>, std::string> recover_feedback_queue(const std::filesystem::path& base);
Result<std::vector<Summary>, std::string> list_feedback_summaries(const std::filesystem::path& base,
                                                                  std::int64_t now);
Result<void, std::string> remove_feedback_staging_dir(const std::filesystem::path& local_base, std::string_view id);

// The queue limit decision, apart from the files: given the queued
// packages (id, creation time, size), the ids to drop, expired ones first.
struct QueuedPackage {
  std::string id;
  std::int64_t at = 0;
  std::uint64_t size = 0;
};
std::vector<std::string> select_queue_drops(std::vector<QueuedPackage> entries, std::int64_t now);

// How many of the ids were created within the hour before `now`.
std::size_t count_recent_feedback(const std::vector<std::string>& ids, std::int64_t now);

}  // namespace ridod::feedback
