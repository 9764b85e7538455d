/*
 * Turns error captures and the report files of separate tools into queued reports. Front-end
 * captures pass through begin_report_capture and finish_report_capture, program failures through
 * failed_operation_capture, and both meet in capture_error_report; tool files enter through
 * collect_tool_reports. Both routes end in admit_error_report, which redacts, validates and
 * queues. Locks are taken in the order feature_lock, queue_lock, install_id_lock, and new code
 * must keep to it. The generation read when a capture begins decides later whether it may still be
 * queued.
 */
#include "commands/reports/capture.hpp"

#include <algorithm>

#include "commands/reports/model/finish.hpp"
#include "core/base/utc_time.hpp"
#include "core/crypto/sha256.hpp"
#include "core/log/diagnostics_files.hpp"
#include "core/log/log.hpp"
#include "core/log/log_sink.hpp"
#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"

namespace ridod::reports {
namespace {

namespace stdfs = std::filesystem;

// The limit holds for the message and for `where` separately, so a capture with 40000 bytes in
// each passes.
constexpr std::size_t capture_text_max_bytes = 65536;
constexpr std::size_t game_dir_max_bytes = 1024;
constexpr std::size_t max_listed_entries = 4096;
constexpr std::size_t max_tool_reports = 50;
constexpr std::uint64_t tool_report_read_cap = 65536;

// A folder the redaction may learn: an absolute path of valid UTF-8 without
// quotes or control characters, C1 (U+0080 to U+009F) included.
bool is_plausible_game_dir(std::string_view dir) {
  return dir.size() <= game_dir_max_bytes && text::is_safe_absolute_path_argument(dir);
}

// The id becomes a folder name below "reports". Dots, slashes and capitals are refused, so an id
// such as ".." cannot lead out of that folder.
bool is_tool_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_tool_file_name(std::string_view name) {
  if (name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// The status is taken without following links, so a link or a folder under this name stays where
// it is. Failures are dropped; a file that could not be removed is met again by the next
// collection.
void remove_report_file_quietly(const stdfs::path& path) {
  if (!log::check_diagnostics_path(path)) return;
  auto status = platform::metadata_no_follow(path);
  if (status && status->is_regular()) (void)platform::remove_file(path);
}

// The sorted paths of at most 4096 entries of a folder.
Result<std::vector<stdfs::path>, std::string> listed_paths(const stdfs::path& folder) {
  auto entries = platform::list_directory(folder);
  if (!entries) return fail(entries.error().display());
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    // The cap is applied in listing order, before the sort, and bounds the work on a crowded
    // folder.
    if (names.size() >= max_listed_entries) break;
    names.push_back(entry.name);
  }
  // process_tool_folder relies on this order: it keeps the names at the end and drops those at the
  // start.
  std::sort(names.begin(), names.end());
  std::vector<stdfs::path> out;
  for (const auto& name : names) out.push_back(folder / name);
  return out;
}

// Unlike the quiet removal, a file that cannot be deleted ends the run with an error, so the
// caller learns that reports remain. Subfolders and links are skipped, and one call handles no
// more entries than listed_paths returns.
Result<void, std::string> delete_files_in(const stdfs::path& folder) {
  auto paths = RIDOD_TRY(listed_paths(folder));
  for (const auto& path : paths) {
    if (!log::check_diagnostics_path(path)) continue;
    auto status = platform::metadata_no_follow(path);
    if (!status || !status->is_regular()) continue;
    if (!platform::remove_file(path)) return fail(std::string(tool_reports_cleanup_failed_text));
  }
  return ok;
}

// Only the version and the system fields are redacted here. Message, `where` and log tail are
// copied unchanged, so the result must go through finish_error_report with the same redactions
// before it is used.
Report report_from_tool(const ReadToolReport& read, std::string_view tool_id,
                        std::span<const text::PathRedaction> redactions) {
  const ToolReport& t = read.report;
  Report r;
  r.schema = 1;
  r.app = std::string(tool_id);
  r.version = text::redact_text(redactions, t.version);
  r.commit = t.commit;
  r.channel = t.channel;
  r.os = Os{text::redact_text(redactions, t.os.version), text::redact_text(redactions, t.os.arch)};
  r.kind = t.kind;
  r.op = t.op;
  r.code = read.code_text;
  r.message = t.message;
  r.where = t.where;
  r.log_tail = t.log_tail;
  r.game = t.game;
  // Fractions of a second are dropped, so a time of 10:20:30.75Z is written as 10:20:30Z.
  if (auto at = parse_rfc3339(t.at)) r.at = format_rfc3339(UtcTime{at->seconds, 0}, UtcSuffix::z);
  r.occurrences = 1;
  return r;
}

// Files that are too old, badly named, unreadable or not matching the tool are deleted and the
// loop goes on, so one bad file does not hold up the others. The only failure returned is that of
// listing the folder. The caller holds feature_lock.
Result<void, std::string> process_tool_folder(ReportsState& state, const stdfs::path& folder, const ToolEntry& tool,
                                              std::uint64_t since_ns) {
  auto paths = RIDOD_TRY(listed_paths(folder));
  std::vector<stdfs::path> reports;
  for (auto& path : paths) {
    if (path.extension() == ".json") reports.push_back(std::move(path));
  }
  // With 53 reports `first` is 3: entries 0 to 2 are deleted unread and entries 3 to 52 are
  // handled. With 50 or fewer it is 0, and the comparison also keeps the unsigned subtraction from
  // wrapping.
  std::size_t first = reports.size() > max_tool_reports ? reports.size() - max_tool_reports : 0;
  for (std::size_t i = 0; i < first; ++i) remove_report_file_quietly(reports[i]);
  for (std::size_t i = first; i < reports.size(); ++i) {
    const stdfs::path& path = reports[i];
    auto status = platform::metadata_no_follow(path);
    // Linux keeps no creation time the program can rely on: the last
    // change stands for it, which only makes an old file look newer.
    const auto made = status ? std::chrono::duration_cast<std::chrono::nanoseconds>(status->modified.time_since_epoch()).count() : 0;
    // A file exactly as old as `since` counts as too old. Zero and negative times are ruled out
    // before the cast, which would otherwise turn a negative time into a huge one that passes as
    // new.
    if (!status || made <= 0 || static_cast<std::uint64_t>(made) <= since_ns) {
      remove_report_file_quietly(path);
      continue;
    }
    const std::string name = path.filename().string();
    if (text::is_valid_utf8(name) && !is_tool_file_name(name)) {
      remove_report_file_quietly(path);
      continue;
    }
    auto bytes = log::read_diagnostics_file_capped(path, tool_report_read_cap);
    if (!bytes) {
      remove_report_file_quietly(path);
      continue;
    }
    auto read = read_tool_report(*bytes);
    // A report that names a game must name the one this tool belongs to; a report without a game
    // is accepted.
    if (!read || !tool_report_matches_tool(read->report, tool.id) ||
        (read->report.game && read->report.game->key != tool.game_key)) {
      remove_report_file_quietly(path);
      continue;
    }
    // The digest covers the raw file, so the same name with new content gives a different source
    // text.
    const std::string source = tool.id + ":" + name + ":" + crypto::sha256_hex(*bytes);
    remember_install_ledger_roots(state);
    const auto redactions = text::build_privacy_redactions(state.sink->remembered_names());
    Report report = report_from_tool(*read, tool.id, redactions);
    finish_error_report(report, redactions);
    if (!report_fields_valid(report)) continue;
    // The file goes only once admission succeeds, so a report refused while the queue is closing
    // stays for a later collection. If reporting was switched off in the meantime, admission also
    // returns ok and the file is removed.
    if (admit_error_report(state, std::move(report), source)) remove_report_file_quietly(path);
  }
  return ok;
}

}  // namespace

const json::RecordForm<CaptureGame>& json_record(json::Tag<CaptureGame>) {
  static const auto declared =
      json::RecordForm<CaptureGame>("Game").field("key", &CaptureGame::key).field("region", &CaptureGame::region);
  return declared;
}

// game_dir is read like the other fields but is not copied into the report; capture_error_report
// uses it only to extend the names that redaction knows.
const json::RecordForm<Capture>& json_record(json::Tag<Capture>) {
  static const auto declared = json::RecordForm<Capture>("Capture")
                                   .field("kind", &Capture::kind)
                                   .field("op", &Capture::op)
                                   .field("code", &Capture::code)
                                   .field("message", &Capture::message)
                                   .field("where", &Capture::where)
                                   .field("game", &Capture::game)
                                   .field("game_dir", &Capture::game_dir);
  return declared;
}

// Only these two kinds may come in this way. The generation is noted now, so that a change between
// begin and finish can be noticed later.
Result<PendingCapture, std::string> begin_report_capture(ReportsState* state, Capture capture) {
  if (capture.kind != Kind::js_error && capture.kind != Kind::op_failed) {
    return fail(std::string(capture_kind_invalid_text));
  }
  if (state == nullptr) return fail(std::string(reports_not_initialised_text));
  const std::uint64_t generation = state->generation.load();
  return PendingCapture{state, std::move(capture), generation};
}

// The pending capture holds a plain pointer, so the state must outlive it.
Result<void, std::string> finish_report_capture(const PendingCapture& pending) {
  return capture_error_report(*pending.state, pending.capture, pending.generation);
}

Result<void, std::string> report_capture(ReportsState* state, const Capture& capture) {
  return finish_report_capture(RIDOD_TRY(begin_report_capture(state, capture)));
}

// Oversized or invalid captures fail before anything is logged. Valid ones are logged even when
// reporting is off; the switch and the generation decide only about the queue.
Result<void, std::string> capture_error_report(ReportsState& state, const Capture& capture, std::uint64_t generation,
                                               CaptureOrigin origin) {
  std::lock_guard feature(state.feature_lock);
  // The folder is remembered before any check can return, because the redactions are built from
  // the remembered names. An implausible folder is ignored without failing the capture.
  if (capture.game_dir && is_plausible_game_dir(*capture.game_dir)) {
    log::remember_unique_name_ci(*state.sink, *capture.game_dir);
  }
  const bool game_ok =
      !capture.game || game_fields_valid(Game{capture.game->key, capture.game->region});
  if (capture.message.size() > capture_text_max_bytes ||
      (capture.where && capture.where->size() > capture_text_max_bytes) || !game_ok) {
    return fail(std::string(report_fields_invalid_text));
  }
  // The comparison is made under feature_lock. If the number moved from 4 to 5 since the capture
  // began, the capture is out of date.
  const bool current = state.generation.load() == generation;
  // The kind in its display form: "OpFailed" for the word "opFailed".
  std::string kind_display(kind_name(capture.kind));
  if (!kind_display.empty() && kind_display[0] >= 'a' && kind_display[0] <= 'z') kind_display[0] -= 'a' - 'A';
  const std::string program_line = "error kind=" + kind_display +
                                   " op=" + capture.op.value_or("unknown") + " code=" + capture.code.value_or("unknown");
  if (origin == CaptureOrigin::program) {
    (void)log::append_daily_log(*state.sink, unix_now_seconds(), program_line + " " + capture.message, current);
  } else {
    // A front-end capture's line carries no free text beyond the operation
    // and code: the message and stack go only into the sanitized report.
    log::write_log_line("[reports] captured " + std::string(kind_name(capture.kind)) +
                        (capture.op ? " op=" + *capture.op : std::string()) +
                        (capture.code ? " code=" + *capture.code : std::string()));
  }
  // Being switched off or out of date is no error for the caller, who gets ok although nothing was
  // queued.
  if (!state.reporting_on() || !current) return ok;
  Report report = fill_error_report_header(state, capture.kind, capture.message);
  report.op = capture.op;
  report.code = capture.code;
  report.where = capture.where;
  if (capture.game) report.game = Game{capture.game->key, capture.game->region};
  RIDOD_TRY_VOID(admit_error_report(state, std::move(report), std::nullopt));
  // This second line is reached only after admission succeeded, and it leaves out the message.
  if (origin == CaptureOrigin::program) (void)log::append_daily_log(*state.sink, unix_now_seconds(), program_line, true);
  return ok;
}

Capture failed_operation_capture(FailedOperation failure, SourcePosition where) {
  Capture capture;
  capture.kind = Kind::op_failed;
  capture.op = std::move(failure.op);
  capture.code = std::move(failure.code);
  capture.message = std::move(failure.message);
  std::string_view file = where.file;
  // The last "/src/" decides: "/work/app/src/commands/a.cpp" is cut to "src/commands/a.cpp".
  // Without it only the file name stays, so "/work/b.cpp" gives "b.cpp". This keeps the build
  // machine's folders out of the report.
  if (const auto at = file.rfind("/src/"); at != std::string_view::npos) {
    file.remove_prefix(at + 1);
  } else if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  capture.where = std::string(file) + ":" + std::to_string(where.line);
  if (failure.game_key) capture.game = CaptureGame{std::move(*failure.game_key), std::nullopt};
  capture.game_dir = std::move(failure.game_dir);
  return capture;
}

// The result is dropped on purpose of the signature: callers are already handling a failure and
// get no second one. The generation is read at the call, so the capture is out of date only if the
// number changes before the lock is held.
void queue_error_report_into(ReportsState& state, FailedOperation failure, SourcePosition where) {
  (void)capture_error_report(state, failed_operation_capture(std::move(failure), where), state.generation.load(),
                             CaptureOrigin::program);
}

// Without an installed state the failure is dropped, so this may be called before reporting is set
// up.
void queue_error_report(FailedOperation failure, SourcePosition where) {
  if (ReportsState* state = installed_reports_state()) queue_error_report_into(*state, std::move(failure), where);
}

void remember_game_folder(std::string_view dir) {
  ReportsState* state = installed_reports_state();
  if (state == nullptr || !is_plausible_game_dir(dir)) return;
  std::lock_guard feature(state->feature_lock);
  log::remember_unique_name_ci(*state->sink, dir);
}

// The callers here hold feature_lock already. The switch is tested again under queue_lock, since
// it may have changed since the caller looked. Off gives ok without queueing, while closing gives
// an error, which lets the tool collection keep its file.
Result<void, std::string> admit_error_report(ReportsState& state, Report report, std::optional<std::string> source) {
  std::lock_guard queue(state.queue_lock);
  if (!state.reporting_on()) return ok;
  if (state.closing.load()) return fail(std::string(reports_paused_text));
  const std::string id = RIDOD_TRY(load_or_create_install_id(state.options.roaming_folder));
  report.install_id = id;
  {
    // The lock covers just the assignment, so readers of the id do not wait for the file work
    // around it.
    std::unique_lock lock(state.install_id_lock);
    state.install_id = id;
  }
  // The ledger roots come first, so that names added by this step are part of the redactions built
  // next. Validation follows redaction, because it must judge the text that is really queued.
  remember_install_ledger_roots(state);
  const auto redactions = text::build_privacy_redactions(state.sink->remembered_names());
  finish_error_report(report, redactions);
  if (!report_fields_valid(report)) return fail(std::string(report_fields_invalid_text));
  return write_report_to_queue(state.queue, report, unix_now_seconds(), std::move(source));
}

// The report must claim the id of the folder it was found in, so one tool cannot report under
// another's name. The time must parse as well, since report_from_tool would otherwise leave it
// unset.
bool tool_report_matches_tool(const ToolReport& report, std::string_view tool_id) {
  if (report.schema != 1 || report.app != tool_id || !is_report_identifier(report.app)) return false;
  if (report.game && !game_fields_valid(report.game)) return false;
  if (report.version.size() > 128 || report.commit.size() > 64 || report.os.version.size() > 128 ||
      report.os.arch.size() > 16) {
    return false;
  }
  if (report.channel != "stable" && report.channel != "test" && report.channel != "rc") return false;
  return parse_rfc3339(report.at).has_value();
}

// Nothing happens while the state is closing or when the reports folder is missing. A tool folder
// that cannot be listed ends the collection, and the tools after it wait for the next call.
Result<void, std::string> collect_tool_reports(ReportsState& state) {
  std::lock_guard feature(state.feature_lock);
  if (state.closing.load()) return ok;
  // With reporting off, waiting files are deleted, so they are not sent when it is switched on
  // again.
  if (!state.reporting_on()) return discard_tool_reports(state.options.local_folder);
  const stdfs::path reports = state.options.local_folder / "reports";
  RIDOD_TRY_VOID(log::check_diagnostics_path(reports));
  if (!platform::metadata_follow(reports)) return ok;
  std::vector<ToolEntry> tools;
  if (state.options.tools) tools = state.options.tools();
  for (const auto& tool : tools) {
    // The program's own id is skipped, so its folder is not handled as that of a tool.
    if (!is_tool_id(tool.id) || tool.id == program_app_id) continue;
    const stdfs::path folder = reports / tool.id;
    if (!log::check_diagnostics_path(folder)) continue;
    auto status = platform::metadata_no_follow(folder);
    if (!status || !status->is_directory()) continue;
    RIDOD_TRY_VOID(process_tool_folder(state, folder, tool, state.since.load()));
  }
  return ok;
}

// Goes by the folders found on disk, not by the list of tools, so reports of a tool no longer
// listed are deleted too. The folders themselves stay.
Result<void, std::string> discard_tool_reports(const stdfs::path& local_folder) {
  const stdfs::path reports = local_folder / "reports";
  RIDOD_TRY_VOID(log::check_diagnostics_path(reports));
  if (!platform::metadata_follow(reports)) return ok;
  auto entries = platform::list_directory(reports);
  if (!entries) return fail(entries.error().display());
  std::size_t seen = 0;
  for (const auto& entry : *entries) {
    if (++seen > max_listed_entries) break;
    if (!text::is_valid_utf8(entry.name) || !is_tool_id(entry.name)) continue;
    const stdfs::path folder = reports / entry.name;
    if (!log::check_diagnostics_path(folder)) continue;
    auto status = platform::metadata_no_follow(folder);
    if (!status || !status->is_directory()) continue;
    RIDOD_TRY_VOID(delete_files_in(folder));
  }
  return ok;
}

}  // namespace ridod::reports
