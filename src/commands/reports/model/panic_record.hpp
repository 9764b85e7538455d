// The last-panic record and the recent log text.
//
// "panic-last.json" in the logs folder remembers the last panic the program
// handled: {"at":<unix seconds>,"message":"...","where":"..."|null}, both
// texts without NUL characters, redacted, and cut at a character boundary
// (1024 and 2048 bytes). Each panic replaces it atomically; opening the log
// sink state of a folder deletes a record that is not usable or older than
// seven days. Writing it never waits on a lock of the sink: a panic may
// come from a thread that holds one.
//
// `collect_recent_log_text` joins the daily log files of the last days
// (oldest first) and a recent panic record into one redacted text, holding
// the sink's append lock for the whole read so no line is added meanwhile.
//
// `read_redacted_report_context` and `recent_log_excerpt` are what reports
// take from the log context: the redaction list built from the remembered
// names, and the last 50 lines (16384 bytes) of the last week's log text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/log/log_sink.hpp"
#include "core/text/redaction.hpp"

namespace ridod::reports {

inline constexpr std::string_view panic_record_file_name = "panic-last.json";
inline constexpr std::uint64_t panic_record_read_cap = 20480;
inline constexpr std::int64_t panic_record_keep_seconds = 604800;
inline constexpr std::size_t panic_message_max_bytes = 1024;
inline constexpr std::size_t panic_where_max_bytes = 2048;
// Exactly 25 bytes: what the record says when the log context was busy.
inline constexpr std::string_view panic_busy_placeholder = "panic while context busy.";
static_assert(panic_busy_placeholder.size() == 25);

// Opens the sink of `base_folder`/logs (see log::open_log_sink) and deletes
// a panic record there that is not JSON, has no integer "at" or whose "at"
// lies more than seven days before `now`. A record that cannot be read
// (missing, too large, not a file) is left alone.
Result<std::shared_ptr<log::LogSink>, std::string> open_log_sink_state(const std::filesystem::path& base_folder,
                                                                         std::int64_t now);

// The deletion step of open_log_sink_state, for a sink opened elsewhere.
void discard_stale_panic_record(const log::LogSink& sink, std::int64_t now);

// Replaces the panic record; every failure is swallowed.
void write_panic_record(const log::LogSink& sink, std::int64_t at, std::string_view message,
                        std::optional<std::string_view> where);

// The daily log files dated within the last `days` (clamped to 1..7) up to
// `now`, then the panic record when its "at" lies within
// [now - days*86400, now], all redacted. Fails when the folder cannot be
// checked or listed or one chosen file cannot be read within 5 MiB.
Result<std::string, std::string> collect_recent_log_text(log::LogSink& sink, std::int64_t now, std::int64_t days);

struct ReportContext {
  std::vector<text::PathRedaction> redactions;
  std::string extra_text;
};
// The redaction list over the sink's remembered names; none only when the
// names cannot be read.
std::optional<ReportContext> read_redacted_report_context(const log::LogSink& sink);

// The last 50 lines (at most 16384 bytes) of the last seven days' log text;
// empty when it cannot be collected.
std::string recent_log_excerpt(log::LogSink& sink, std::int64_t now);

}  // namespace ridod::reports
