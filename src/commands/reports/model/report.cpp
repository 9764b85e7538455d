/*
 * Gives the report records their JSON forms and checks whether a report may be kept. Text goes
 * through the json library, which uses the tables and forms declared here and the codec for a
 * tool's code at the end. Reading and field checking are separate steps: a text that parses can
 * still fail report_fields_valid, so a caller that keeps reports has to run both. A tool's report
 * takes its own path, because its code may be a string or a number and is also handed back as
 * text.
 */
#include "commands/reports/model/report.hpp"

#include <array>
#include <limits>

#include "core/base/utc_time.hpp"

namespace ridod::reports {
namespace {

// The position of a name is the numeric value of its Kind, so this order must follow the enum.
// Kind::js_error has value 1 and gives "jsError"; inserting a kind in one place only would shift
// the names after it.
constexpr std::array<std::string_view, 7> kind_names{"panic",           "jsError",         "uncleanExit", "opFailed",
                                                     "toolExitedEarly", "toolSpawnFailed", "toolReport"};

bool is_identifier_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// The value indexes the table directly, so kind must be a declared enumerator.
std::string_view kind_name(Kind kind) noexcept { return kind_names[static_cast<std::size_t>(kind)]; }

// Compares byte for byte, so "jserror" does not match "jsError". On a miss the error lists the
// names from the same table, in enum order.
Result<Kind, std::string> match_report_kind(std::string_view name) {
  for (std::size_t i = 0; i < kind_names.size(); ++i) {
    if (kind_names[i] == name) return static_cast<Kind>(i);
  }
  std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < kind_names.size(); ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(kind_names[i]) + "`";
  }
  return fail(std::move(text));
}

const json::EnumTable<Kind>& json_enum(json::Tag<Kind>) {
  // The names come from kind_names, so the JSON form, kind_name and match_report_kind cannot drift
  // apart in spelling.
  static const json::EnumTable<Kind> table("Kind", {{kind_names[0], Kind::panic},
                                                    {kind_names[1], Kind::js_error},
                                                    {kind_names[2], Kind::unclean_exit},
                                                    {kind_names[3], Kind::op_failed},
                                                    {kind_names[4], Kind::tool_exited_early},
                                                    {kind_names[5], Kind::tool_spawn_failed},
                                                    {kind_names[6], Kind::tool_report}});
  return table;
}

const json::RecordForm<Os>& json_record(json::Tag<Os>) {
  static const auto declared =
      json::RecordForm<Os>("Os").field("version", &Os::version).field("arch", &Os::arch);
  return declared;
}

const json::RecordForm<Game>& json_record(json::Tag<Game>) {
  // An absent region leaves its key out of the text instead of writing null.
  static const auto declared = json::RecordForm<Game>("Game")
                                   .field("key", &Game::key)
                                   .field("region", &Game::region, {.skip_if_none = true});
  return declared;
}

const json::RecordForm<Report>& json_record(json::Tag<Report>) {
  constexpr json::FieldOptions opt{.skip_if_none = true};
  // The order of these calls is the order of keys in the written text. Fields given opt lose their
  // key when empty; the others are always written.
  static const auto declared = json::RecordForm<Report>("Report")
                                   .field("schema", &Report::schema)
                                   .field("app", &Report::app)
                                   .field("version", &Report::version)
                                   .field("commit", &Report::commit)
                                   .field("channel", &Report::channel)
                                   .field("os", &Report::os)
                                   .field("kind", &Report::kind)
                                   .field("op", &Report::op, opt)
                                   .field("code", &Report::code, opt)
                                   .field("message", &Report::message)
                                   .field("where", &Report::where, opt)
                                   .field("log_tail", &Report::log_tail, opt)
                                   .field("game", &Report::game, opt)
                                   .field("at", &Report::at)
                                   .field("install_id", &Report::install_id)
                                   .field("fingerprint", &Report::fingerprint)
                                   .field("occurrences", &Report::occurrences);
  return declared;
}

const json::RecordForm<ToolReport>& json_record(json::Tag<ToolReport>) {
  constexpr json::FieldOptions opt{.skip_if_none = true};
  // Repeats the keys of Report up to "at" but binds code to the Code type. install_id, fingerprint
  // and occurrences are not listed, so a tool's file that carries one of them fails as having an
  // unknown key.
  static const auto declared = json::RecordForm<ToolReport>("ToolReport")
                                   .field("schema", &ToolReport::schema)
                                   .field("app", &ToolReport::app)
                                   .field("version", &ToolReport::version)
                                   .field("commit", &ToolReport::commit)
                                   .field("channel", &ToolReport::channel)
                                   .field("os", &ToolReport::os)
                                   .field("kind", &ToolReport::kind)
                                   .field("op", &ToolReport::op, opt)
                                   .field("code", &ToolReport::code, opt)
                                   .field("message", &ToolReport::message)
                                   .field("where", &ToolReport::where, opt)
                                   .field("log_tail", &ToolReport::log_tail, opt)
                                   .field("game", &ToolReport::game, opt)
                                   .field("at", &ToolReport::at);
  return declared;
}

std::string write_report_text(const Report& report) {
  // Every field of the record has a writable form, so the writer cannot fail.
  return json::to_json_text(report).value();
}

json::Value report_to_value(const Report& report) { return json::to_value(report).value(); }

Result<Report, std::string> read_report_text(std::string_view text) {
  auto read = json::from_text<Report>(text);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

Result<ReadToolReport, std::string> read_tool_report(std::string_view bytes) {
  auto read = json::from_text<ToolReport>(bytes);
  if (!read) {
    // A code of no accepted form is told by its own text alone.
    if (read.error().message() == untagged_code_text) return fail(std::string(untagged_code_text));
    return fail(read.error().display());
  }
  // The report is moved into out first, so the code text has to be taken from out.report and no
  // longer from read. With no code, code_text stays empty.
  ReadToolReport out{std::move(*read), std::nullopt};
  if (out.report.code) out.code_text = out.report.code->text();
  return out;
}

// A string comes back unchanged and a number in decimal, so the string "12" and the number 12 give
// the same text.
std::string Code::text() const {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::to_string(std::get<std::int64_t>(value));
}

// Counts bytes and accepts ASCII only, so a name with an accented letter is refused.
bool is_report_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!is_identifier_byte(c)) return false;
  }
  return true;
}

// A report without a game is valid, and so is a game without a region. A region that is present
// must be an identifier, so an empty string fails.
bool game_fields_valid(const std::optional<Game>& game) noexcept {
  if (!game) return true;
  if (!is_report_identifier(game->key)) return false;
  return !game->region || is_report_identifier(*game->region);
}

// Sizes are in bytes and each limit itself is still allowed: a message of 1024 bytes passes, one
// of 1025 does not. install_id and fingerprint are not looked at here; read_report_queue_item
// checks those two for entries read back from the queue.
bool report_fields_valid(const Report& report) {
  if (report.schema != 1) return false;
  if (!is_report_identifier(report.app)) return false;
  if (report.version.size() > 128 || report.commit.size() > 64) return false;
  if (report.channel != "stable" && report.channel != "test" && report.channel != "rc") return false;
  if (report.os.version.size() > 128 || report.os.arch.size() > 16) return false;
  if (!game_fields_valid(report.game)) return false;
  if (!parse_rfc3339(report.at)) return false;
  if (report.message.size() > 1024) return false;
  if (report.where && report.where->size() > 16384) return false;
  if (report.log_tail && report.log_tail->size() > 16384) return false;
  // A report stands for at least one occurrence, so zero is invalid.
  return report.occurrences != 0;
}

}  // namespace ridod::reports

namespace ridod::json {

std::string Codec<reports::Code>::expected() { return std::string(reports::untagged_code_text); }

// Takes the whole value off the reader before looking at its type, then decides in read_value, so
// both ways of reading accept the same codes.
JsonResult<reports::Code> Codec<reports::Code>::read_text(TextReader& r) {
  auto whole = r.value();
  if (!whole) return fail(std::move(whole).error());
  auto code = read_value(*whole, ReadContext{true});
  if (!code) return fail(r.fix(std::move(code).error()));
  return code;
}

// The string is moved out of v, so v must not be used for its text afterwards. Kind here is the
// JSON value kind of this namespace, not the report kind.
JsonResult<reports::Code> Codec<reports::Code>::read_value(Value& v, const ReadContext&) {
  if (v.is_string()) return reports::Code{std::move(v.as_string())};
  if (v.kind() == Kind::signed_int) return reports::Code{v.as_signed()};
  // Numbers held as unsigned are taken up to the signed maximum: 9223372036854775807 is accepted,
  // 9223372036854775808 falls through to the error.
  if (v.kind() == Kind::unsigned_int && v.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return reports::Code{static_cast<std::int64_t>(v.as_unsigned())};
  }
  // read_tool_report compares the message with this same constant to return it without the added
  // display text.
  return fail(custom_error(std::string(reports::untagged_code_text)));
}

// Keeps the form the code came in: the string "12" is written with quotes, the number 12 without.
void Codec<reports::Code>::write(Writer& w, const reports::Code& code) {
  if (const auto* text = std::get_if<std::string>(&code.value)) {
    w.string(*text);
  } else {
    w.signed_int(std::get<std::int64_t>(code.value));
  }
}

}  // namespace ridod::json
