// The on-disk queue of error reports waiting for upload.
//
// One file per waiting report ("reports/queue/<32 hex>.json", a `Disk`)
// and the state "reports/state.json" (a `Book`): per-fingerprint send
// windows, the index of waiting files, the hourly send budget, back-off
// after failed uploads and what was delivered. Every operation runs under
// the queue lock of the reports state and is given the current time in
// Unix seconds, so tests drive it with any clock. The limits are bounds,
// not hints: after every change at most 200 files and 5 MiB wait, and the
// maps of the state stay capped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commands/reports/model/queue_records.hpp"
#include "core/base/result.hpp"

namespace ridod::reports {

inline constexpr std::size_t queue_max_files = 200;
inline constexpr std::uint64_t queue_max_bytes = 5242880;
inline constexpr std::size_t queue_max_delivered = 2048;
inline constexpr std::size_t queue_max_sources = 4096;
inline constexpr std::size_t queue_max_windows = 2048;
inline constexpr std::size_t queue_entry_max_bytes = 65536;
inline constexpr std::size_t batch_max_reports = 20;
inline constexpr std::size_t batch_max_bytes = 524288;
inline constexpr std::int64_t hour_seconds = 3600;
inline constexpr std::int64_t resend_window_seconds = 86400;

inline constexpr std::string_view queue_state_invalid_text = "报告队列状态无效";
inline constexpr std::string_view queue_id_invalid_text = "报告编号无效";
inline constexpr std::string_view queue_entry_invalid_text = "报告格式无效";
inline constexpr std::string_view queue_fields_invalid_text = "报告字段无效";
inline constexpr std::string_view queue_entry_too_large_text = "报告超过大小上限";

// The queue bound to its folder ("reports" in the roaming data folder).
struct ReportQueue {
  std::filesystem::path reports_folder;
  Book book;
  std::filesystem::path queue_folder() const { return reports_folder / "queue"; }
  std::filesystem::path state_file() const { return reports_folder / "state.json"; }
  std::filesystem::path panic_file() const { return reports_folder / "panic.json"; }
};

enum class WindowContinues : bool { no, yes };

// What an upload came back with.
enum class TransportFailure : std::uint8_t { offline, invalid_address, too_large };
std::string_view transport_failure_name(TransportFailure failure);
struct HttpOutcome {
  int status = 0;
  std::optional<std::string> retry_after;
};
using UploadOutcome = std::variant<HttpOutcome, TransportFailure>;

struct BatchItem {
  std::string id;
  Report report;
};

bool is_queue_id(std::string_view text) noexcept;

Result<ReportQueue, std::string> open_report_queue(const std::filesystem::path& roaming_folder,
                                                   WindowContinues continues, std::int64_t now);
Result<void, std::string> write_report_queue_state(const ReportQueue& queue);
Result<Disk, std::string> read_report_queue_item(const ReportQueue& queue, std::string_view id);
Result<void, std::string> remove_queued_report(ReportQueue& queue, std::string_view id);
Result<void, std::string> drain_report_queue(ReportQueue& queue, std::int64_t now);
Result<void, std::string> trim_report_queue(ReportQueue& queue, std::int64_t now);
Result<void, std::string> clear_report_queue(ReportQueue& queue);
Result<void, std::string> write_report_to_queue(ReportQueue& queue, const Report& report, std::int64_t now,
                                                std::optional<std::string> source);
Result<std::vector<BatchItem>, std::string> take_report_batch(ReportQueue& queue, std::int64_t now);
Result<void, std::string> record_report_upload_result(ReportQueue& queue, const std::vector<BatchItem>& batch,
                                                      std::int64_t now, const UploadOutcome& outcome);
// The newest waiting reports, newest first by the time each id was first
// queued (equal times keep ascending id order). Of the first
// min(limit, 20) ids, a report that cannot be read is skipped but still
// counts, so one bad file never pulls in an older report.
inline constexpr std::size_t newest_reports_max = 20;
std::vector<Report> take_newest_queued_reports(const ReportQueue& queue, std::size_t limit);
std::optional<std::int64_t> retry_after_time(std::string_view header, std::int64_t now);

}  // namespace ridod::reports
