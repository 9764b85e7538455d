// The one gate into the report queue and the roads to it: the front end's
// captures, the program's own failed operations and the report files that
// external tools leave in their folders under the local data folder.
//
// Admission fills in the installation identifier, sanitizes and
// fingerprints the report (the whole report passes the privacy redaction:
// message, stack, log tail, tool texts), checks the field rules and stores
// it; nothing is admitted while reporting is off or once the exit flush has
// begun.
#pragma once

#include <optional>
#include <string>

#include "commands/reports/model/report.hpp"
#include "commands/reports/reports_state.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::reports {

inline constexpr std::string_view capture_kind_invalid_text = "错误报告来源无效";
inline constexpr std::string_view report_fields_invalid_text = "错误报告字段无效";
inline constexpr std::string_view reports_paused_text = "错误报告暂时暂停";
inline constexpr std::string_view tool_reports_cleanup_failed_text = "工具报告没能清理干净";

struct CaptureGame {
  std::string key;
  std::optional<std::string> region;
};

// The front end's capture argument (also built for failed operations).
struct Capture {
  Kind kind = Kind::js_error;
  std::optional<std::string> op;
  std::optional<std::string> code;
  std::string message;
  std::optional<std::string> where;
  std::optional<CaptureGame> game;
  std::optional<std::string> game_dir;
};
const json::RecordForm<CaptureGame>& json_record(json::Tag<CaptureGame>);
const json::RecordForm<Capture>& json_record(json::Tag<Capture>);

// A front-end capture checked and tied to the collection window it was
// filed in: the generation is read when the command arrives, so a capture
// that waits in the blocking pool while reporting is switched off and on
// again stays out of the window the switch just emptied.
struct PendingCapture {
  ReportsState* state = nullptr;
  Capture capture;
  std::uint64_t generation = 0;
};
// The command's part on its own thread: the kind must be "jsError" or
// "opFailed", the state must exist, and the generation is read now.
Result<PendingCapture, std::string> begin_report_capture(ReportsState* state, Capture capture);
// The part for the blocking pool: `capture_error_report` with the
// generation read at the start.
Result<void, std::string> finish_report_capture(const PendingCapture& pending);
// Both at once, for a caller already off the command's thread.
Result<void, std::string> report_capture(ReportsState* state, const Capture& capture);

// Checks sizes, remembers a plausible game folder, logs the capture, and
// admits a report when reporting is on and `generation` is still the value
// the caller read.
//
// A front-end capture's log line names kind, operation and code only; a
// failed operation of the program's own logs "error kind=… op=… code=…"
// with the message (redacted like every line) before the admission and the
// same line without it after a successful admission.
enum class CaptureOrigin : std::uint8_t { front_end, program };
Result<void, std::string> capture_error_report(ReportsState& state, const Capture& capture,
                                               std::uint64_t generation,
                                               CaptureOrigin origin = CaptureOrigin::front_end);

// A failed operation of the program, as the failing code tells it.
struct FailedOperation {
  std::string op;
  std::optional<std::string> code;
  std::string message;
  std::optional<std::string> game_key;  // the game concerned, region unknown
  std::optional<std::string> game_dir;  // remembered for redaction when plausible
};
// Where in the program a failed operation is filed: the calling file and
// line, filled at the call site by the compiler's builtins (the standard's
// source_location is not there with every compiler this tree builds with).
struct SourcePosition {
  const char* file = "";
  unsigned line = 0;
  static constexpr SourcePosition current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return SourcePosition{file, line};
  }
};

// The "opFailed" capture of a failed operation; "where" is the calling
// source file (from its "src/" folder on, else its bare name, so no build
// machine's folder travels) and line, joined by ":".
Capture failed_operation_capture(FailedOperation failure, SourcePosition where);
// Files a failed operation into `state`: the same body as the front end's
// captures, with the generation of the moment. Failures are dropped: filing
// never fails the operation that files.
void queue_error_report_into(ReportsState& state, FailedOperation failure,
                             SourcePosition where = SourcePosition::current());
// The same into the process's state; nothing before it is set up.
void queue_error_report(FailedOperation failure, SourcePosition where = SourcePosition::current());
// Adds a game folder to the names the log and the reports hide, as a filed
// report naming it would, so that lines written before any report already
// hide it; a folder that is not a plausible one, or a call before reporting
// is set up, adds nothing.
void remember_game_folder(std::string_view dir);

Result<void, std::string> admit_error_report(ReportsState& state, Report report, std::optional<std::string> source);

// The tool report folders under the local data folder.
Result<void, std::string> collect_tool_reports(ReportsState& state);
Result<void, std::string> discard_tool_reports(const std::filesystem::path& local_folder);
bool tool_report_matches_tool(const ToolReport& report, std::string_view tool_id);

}  // namespace ridod::reports
