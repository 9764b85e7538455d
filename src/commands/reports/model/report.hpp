// The error report record: what one report of the program or of an
// external tool carries, its JSON forms, and the field rules a report must
// meet before it may be queued or sent.
//
// The record is written with its keys in declared order and optional keys
// left out when absent; it is read strictly (an unknown key, a key given
// twice or a missing required key fails the read). `ToolReport` is the form
// an external tool leaves in its report folder; the program reads it and
// never writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::reports {

enum class Kind : std::uint8_t {
  panic,
  js_error,
  unclean_exit,
  op_failed,
  tool_exited_early,
  tool_spawn_failed,
  tool_report,
};

// The kind's JSON name ("jsError").
std::string_view kind_name(Kind kind) noexcept;
// The kind with exactly that name, or the reader's "unknown variant" text.
Result<Kind, std::string> match_report_kind(std::string_view name);

struct Os {
  std::string version;
  std::string arch;
};

struct Game {
  std::string key;
  std::optional<std::string> region;
};

struct Report {
  std::uint8_t schema = 1;
  std::string app;
  std::string version;
  std::string commit;
  std::string channel;
  Os os;
  Kind kind = Kind::panic;
  std::optional<std::string> op;
  std::optional<std::string> code;
  std::string message;
  std::optional<std::string> where;
  std::optional<std::string> log_tail;
  std::optional<Game> game;
  std::string at;
  std::string install_id;
  std::string fingerprint;
  std::uint64_t occurrences = 1;
};

// The code a tool puts in its own report: a text, or a whole number that
// fits a signed 64-bit integer. The text form is tried first; any other
// value (a fraction, a boolean, an array, an object, a number beyond the
// signed range) fails with `untagged_code_text`. Written back as it came.
struct Code {
  std::variant<std::string, std::int64_t> value;
  // The code as report text: the string itself, a number in decimal.
  std::string text() const;
  friend bool operator==(const Code&, const Code&) = default;
};
inline constexpr std::string_view untagged_code_text = "data did not match any variant of untagged enum Code";

// A tool's own report file: the first fourteen keys of Report, with a
// `Code` for its code.
struct ToolReport {
  std::uint8_t schema = 1;
  std::string app;
  std::string version;
  std::string commit;
  std::string channel;
  Os os;
  Kind kind = Kind::tool_report;
  std::optional<std::string> op;
  std::optional<Code> code;
  std::string message;
  std::optional<std::string> where;
  std::optional<std::string> log_tail;
  std::optional<Game> game;
  std::string at;
};

const json::EnumTable<Kind>& json_enum(json::Tag<Kind>);
const json::RecordForm<Os>& json_record(json::Tag<Os>);
const json::RecordForm<Game>& json_record(json::Tag<Game>);
const json::RecordForm<Report>& json_record(json::Tag<Report>);
const json::RecordForm<ToolReport>& json_record(json::Tag<ToolReport>);

// Compact JSON text, keys in declared order. Cannot fail.
std::string write_report_text(const Report& report);
// The report as a JSON value (keys then in byte order), as uploads send it.
json::Value report_to_value(const Report& report);
// A whole text holding one Report.
Result<Report, std::string> read_report_text(std::string_view text);

// A whole tool report file: the object and nothing but white space around
// it. The code, when present, is a string or an integer in the signed
// 64-bit range; anything else fails with the untagged-code text. The code
// is handed back as text (an integer as its decimal form).
struct ReadToolReport {
  ToolReport report;
  std::optional<std::string> code_text;
};
Result<ReadToolReport, std::string> read_tool_report(std::string_view bytes);

// True for 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool is_report_identifier(std::string_view text) noexcept;
bool game_fields_valid(const std::optional<Game>& game) noexcept;
// Every rule of a report that may be kept; see the record's field table.
bool report_fields_valid(const Report& report);

}  // namespace ridod::reports

namespace ridod::json {
// The whole value is read once, then taken as a text or a signed 64-bit
// number; null is left to the optional around it (an absent code).
template <>
struct Codec<reports::Code> {
  static std::string expected();
  static JsonResult<reports::Code> read_text(TextReader& r);
  static JsonResult<reports::Code> read_value(Value& v, const ReadContext& ctx);
  static void write(Writer& w, const reports::Code& code);
};
}  // namespace ridod::json
