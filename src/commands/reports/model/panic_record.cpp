/*
 * Keeps the last-panic record beside the daily logs and gathers recent log text for reports.
 * write_panic_record replaces the record, discard_stale_panic_record removes an outdated one when
 * the sink is opened, and collect_recent_log_text appends a recent one after the log files. All of
 * them work through the sink's logs folder, and the texts they write or return are redacted with
 * the names the sink remembers. recent_log_excerpt cuts the collected text down to its end.
 */
#include "commands/reports/model/panic_record.hpp"

#include <algorithm>
#include <limits>

#include "core/json/json.hpp"
#include "core/log/diagnostics_files.hpp"
#include "core/log/log_text.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"

namespace ridod::reports {
namespace {

namespace stdfs = std::filesystem;

// The "at" of a record text: present when the text is a JSON object whose
// "at" is an integer in the signed 64-bit range.
std::optional<std::int64_t> panic_record_at(std::string_view bytes) {
  json::TextReader reader(bytes);
  auto value = reader.value();
  // Text after the JSON value makes the record unusable too, not just a broken value.
  if (!value || !reader.end() || !value->is_object()) return std::nullopt;
  const json::Value* at = value->as_object().find("at");
  if (at == nullptr) return std::nullopt;
  if (at->kind() == json::Kind::signed_int) return at->as_signed();
  // An unsigned value above the signed maximum is refused, since the cast would turn it into a
  // negative time.
  if (at->kind() == json::Kind::unsigned_int &&
      at->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(at->as_unsigned());
  }
  return std::nullopt;
}

// Stops at the smallest value instead of overflowing. Only a positive `b` is guarded, which fits
// the spans of days passed here.
std::int64_t saturating_minus(std::int64_t a, std::int64_t b) {
  if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
  return a - b;
}

std::string cut_text(std::string_view text, std::size_t cap) {
  return std::string(text::truncate_at_char_boundary(text, cap));
}

}  // namespace

Result<std::shared_ptr<log::LogSink>, std::string> open_log_sink_state(const stdfs::path& base_folder,
                                                                         std::int64_t now) {
  auto sink = log::open_log_sink(base_folder);
  if (!sink) return fail(std::move(sink).error());
  discard_stale_panic_record(**sink, now);
  return std::move(*sink);
}

void discard_stale_panic_record(const log::LogSink& sink, std::int64_t now) {
  const stdfs::path record = sink.logs_folder() / panic_record_file_name;
  if (auto bytes = log::read_diagnostics_file_capped(record, panic_record_read_cap)) {
    const auto at = panic_record_at(*bytes);
    // With `now` at 1000000 the limit is 395200: a record from 395200 stays, one from 395199 goes.
    // A time after `now` is kept here, though collect_recent_log_text leaves it out.
    if (!at || *at < saturating_minus(now, panic_record_keep_seconds)) (void)platform::remove_file(record);
  }
}

void write_panic_record(const log::LogSink& sink, std::int64_t at, std::string_view message,
                        std::optional<std::string_view> where) {
  std::vector<text::PathRedaction> redactions;
  std::string_view shown = message;
  if (auto names = sink.try_remembered_names()) {
    redactions = text::build_privacy_redactions(*names);
  } else {
    redactions = text::build_privacy_redactions({});
    // Without the names the message cannot be redacted properly, so a fixed text takes its place.
    shown = panic_busy_placeholder;
  }
  json::Writer writer;
  writer.begin_object();
  writer.key("at");
  writer.signed_int(at);
  writer.key("message");
  // Cut last, so the cap cannot split a name before the redaction has seen it.
  writer.string(cut_text(text::redact_text(redactions, log::remove_nul_bytes(shown)), panic_message_max_bytes));
  writer.key("where");
  if (where) {
    writer.string(cut_text(text::redact_text(redactions, log::remove_nul_bytes(*where)), panic_where_max_bytes));
  } else {
    writer.null();
  }
  writer.end_object();
  auto text = std::move(writer).finish();
  if (!text) return;
  (void)log::write_diagnostics_file_atomically(sink.logs_folder() / panic_record_file_name, *text);
}

Result<std::string, std::string> collect_recent_log_text(log::LogSink& sink, std::int64_t now, std::int64_t days) {
  auto held = sink.lock_appends();
  days = std::clamp<std::int64_t>(days, 1, 7);
  const stdfs::path& folder = sink.logs_folder();
  RIDOD_TRY_VOID(log::check_diagnostics_path(folder));
  // Today counts as one of the days: 1 gives the same date for `from` and `to`, 7 reaches back six
  // days before today.
  const std::string from = log::log_date_string(saturating_minus(now, (days - 1) * 86400));
  const std::string to = log::log_date_string(now);

  auto entries = platform::list_directory(folder);
  if (!entries) return fail(entries.error().display());
  std::vector<stdfs::path> taken;
  for (const auto& entry : *entries) {
    const stdfs::path path = folder / entry.name;
    const auto date = log::log_file_date(path);
    if (date && *date >= from && *date <= to) taken.push_back(path);
  }
  std::sort(taken.begin(), taken.end());

  std::string collected;
  for (const auto& path : taken) {
    auto bytes = log::read_diagnostics_file_capped(path, log::max_log_file_bytes);
    // One unreadable log file fails the whole collection, whereas an unreadable panic record below
    // is simply left out.
    if (!bytes) return fail(std::move(bytes).error());
    collected += text::lossy_utf8(*bytes);
  }
  if (auto bytes = log::read_diagnostics_file_capped(folder / panic_record_file_name, panic_record_read_cap)) {
    const auto at = panic_record_at(*bytes);
    // Measured in seconds, not calendar days: with `days` at 1 a record from yesterday evening can
    // still be included although yesterday's log file is not.
    if (at && *at >= saturating_minus(now, days * 86400) && *at <= now) collected += text::lossy_utf8(*bytes);
  }
  // Redacts the joined text in one pass, so lines written before a name was remembered are covered
  // as well.
  const auto redactions = text::build_privacy_redactions(sink.remembered_names());
  return text::redact_text(redactions, collected);
}

std::optional<ReportContext> read_redacted_report_context(const log::LogSink& sink) {
  // The names are copied under their reader lock; a std::shared_mutex is
  // never left broken, so the context is always available here.
  ReportContext context;
  context.redactions = text::build_privacy_redactions(sink.remembered_names());
  return context;
}

std::string recent_log_excerpt(log::LogSink& sink, std::int64_t now) {
  auto text = collect_recent_log_text(sink, now, 7);
  // A failed collection becomes an empty excerpt, so the caller sees no error and cannot tell it
  // from an empty log.
  if (!text) return {};
  return log::keep_last_log_lines(*text);
}

}  // namespace ridod::reports
