/*
 * Turns the text printed by the save tool into a verdict or a list of names. Both public readers
 * first pass one shared gate that checks the length, parses the outer frame and refuses reported
 * errors or a second game. The value under the game stays raw JSON until the game's name has
 * matched, and only then is it bound to a typed record. The single-backup check works on the names
 * that the listing reader returns. Nothing is kept between calls except the record forms, which
 * are built on first use.
 */
#include "saves/tool/save_tool_answers.hpp"

#include <algorithm>
#include <set>

namespace ridod::saves {

namespace {

SaveToolError answers_refused(std::string detail) {
  return SaveToolError{SaveToolErrorKind::integrity, std::nullopt, std::move(detail)};
}

// The frame around the per-game values; other keys are skipped.
struct AnswerReport {
  // Absent and JSON null both count as no errors; a value of another kind, even an empty object,
  // refuses the whole answer.
  std::optional<json::Value> errors;
  std::map<std::string, json::Value> games;
};
const json::RecordForm<AnswerReport>& json_record(json::Tag<AnswerReport>) {
  static const auto d = json::RecordForm<AnswerReport>("Report", json::Casing::camel, json::UnknownKeys::skip)
                            .field("errors", &AnswerReport::errors, json::FieldOptions{.defaulted = true})
                            .field("games", &AnswerReport::games);
  return d;
}

SaveToolResult<AnswerReport> answers_read_report(std::string_view answer) {
  // The cap comes before parsing, so an oversized answer costs no parse. Exactly 8388608 bytes
  // still pass; one more is refused.
  if (answer.size() > save_tool_answer_cap) return fail(answers_refused("answer over 8 MiB"));
  auto report = json::from_text<AnswerReport>(answer);
  if (!report) return fail(answers_refused("answer unreadable: " + report.error().display()));
  if (report->errors && !report->errors->is_null()) return fail(answers_refused("the tool reports errors"));
  // Zero games pass this gate on purpose: each caller decides what an empty answer means. At most
  // one entry remains, so callers may look at the first one alone.
  if (report->games.size() > 1) return fail(answers_refused("more than one game"));
  return std::move(*report);
}

// True for empty text as well; the caller passes slices of fixed length, so that case does not
// arise there.
bool answers_all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const json::RecordForm<ReportFile>& json_record(json::Tag<ReportFile>) {
  static const auto d = json::RecordForm<ReportFile>("ReportFile", json::Casing::camel, json::UnknownKeys::skip)
                            .field("failed", &ReportFile::failed, json::FieldOptions{.defaulted = true})
                            .field("ignored", &ReportFile::ignored, json::FieldOptions{.defaulted = true})
                            .field("error", &ReportFile::error, json::FieldOptions{.defaulted = true})
                            .field("bytes", &ReportFile::bytes)
                            .field("original_path", &ReportFile::original_path, json::FieldOptions{.defaulted = true})
                            .field("redirected_path", &ReportFile::redirected_path,
                                   json::FieldOptions{.defaulted = true});
  return d;
}

const json::RecordForm<Operative>& json_record(json::Tag<Operative>) {
  static const auto d = json::RecordForm<Operative>("Operative", json::Casing::camel, json::UnknownKeys::skip)
                            .field("decision", &Operative::decision)
                            .field("registry", &Operative::registry)
                            .field("files", &Operative::files);
  return d;
}

const json::RecordForm<StoredBackup>& json_record(json::Tag<StoredBackup>) {
  static const auto d = json::RecordForm<StoredBackup>("StoredBackup", json::Casing::camel, json::UnknownKeys::skip)
                            .field("name", &StoredBackup::name);
  return d;
}

const json::RecordForm<Stored>& json_record(json::Tag<Stored>) {
  static const auto d = json::RecordForm<Stored>("Stored", json::Casing::camel, json::UnknownKeys::skip)
                            .field("backups", &Stored::backups);
  return d;
}

SaveToolResult<void> check_save_tool_backup_report(std::string_view answer, std::string_view game_name,
                                                   const ExpectedToolFiles& expected) {
  auto report = RIDOD_TRY(answers_read_report(answer));
  // An empty report is right only when no file was expected. This test must also come before the
  // first entry is dereferenced below.
  if (report.games.empty()) {
    if (!expected.empty()) return fail(answers_refused("no game reported"));
    return ok;
  }
  const auto& [name, value] = *report.games.begin();
  if (name != game_name) return fail(answers_refused("another game reported: " + name));
  auto game = json::from_value<Operative>(value);
  if (!game) return fail(answers_refused("game report unreadable: " + game.error().display()));
  if (game->decision != "Processed") return fail(answers_refused("game not processed"));
  if (!game->registry.empty()) return fail(answers_refused("registry entries reported"));
  // Equal counts plus the lookup of each reported path prove the two sets equal, because map keys
  // are unique. With a and b expected, a report of a alone fails here, and a report of a and c
  // fails at the lookup of c. No separate search for missing files is needed.
  if (game->files.size() != expected.size()) return fail(answers_refused("another number of files"));
  for (const auto& [path, file] : game->files) {
    const auto want = expected.find(path);
    if (want == expected.end()) return fail(answers_refused("unexpected file " + path));
    if (file.failed || file.ignored || file.error || file.redirected_path)
      return fail(answers_refused("file failed, ignored or redirected: " + path));
    if (file.bytes != want->second.bytes) return fail(answers_refused("file of another size: " + path));
    // Two optionals are compared, so an expectation without an original path requires that the
    // report names none either.
    if (file.original_path != want->second.original_path) return fail(answers_refused("file of another origin: " + path));
  }
  return ok;
}

SaveToolResult<std::vector<std::string>> read_save_tool_backup_listing(std::string_view answer,
                                                                       std::string_view game_name) {
  auto report = RIDOD_TRY(answers_read_report(answer));
  std::vector<std::string> names;
  // A game without backups is a valid, empty listing, not a refusal.
  if (report.games.empty()) return names;
  const auto& [name, value] = *report.games.begin();
  if (name != game_name) return fail(answers_refused("another game listed: " + name));
  auto stored = json::from_value<Stored>(value);
  if (!stored) return fail(answers_refused("listing unreadable: " + stored.error().display()));
  std::set<std::string> seen;
  for (const auto& backup : stored->backups) {
    if (!is_save_tool_backup_name(backup.name)) return fail(answers_refused("not a backup name: " + backup.name));
    // The insertion reports false for a name already seen. The set only detects repeats; the
    // vector keeps the order.
    if (!seen.insert(backup.name).second) return fail(answers_refused("backup listed twice: " + backup.name));
    names.push_back(backup.name);
  }
  return names;
}

// Checks the shape, not the calendar. For "backup-20250102T030405Z.zip" the head is cut off, the
// next 16 characters are "20250102T030405Z" with T at index 8 and Z at index 15, and ".zip" is
// left over.
bool is_save_tool_backup_name(std::string_view name) {
  constexpr std::string_view head = "backup-";
  if (!name.starts_with(head)) return false;
  std::string_view rest = name.substr(head.size());
  // Guards the fixed indexes used below, which would otherwise run past a short name.
  if (rest.size() < 16) return false;
  const std::string_view stamp = rest.substr(0, 16);
  if (!answers_all_digits(stamp.substr(0, 8)) || stamp[8] != 'T' || !answers_all_digits(stamp.substr(9, 6)) || stamp[15] != 'Z')
    return false;
  rest = rest.substr(16);
  return rest == ".zip" || rest == "-diff.zip";
}

SaveToolResult<std::string> single_full_backup(const std::vector<std::string>& names) {
  // Refuses none as well as several, which also makes the access to the first name valid.
  if (names.size() != 1) return fail(answers_refused("not exactly one backup"));
  if (names.front().ends_with("-diff.zip")) return fail(answers_refused("a differential backup"));
  return names.front();
}

}  // namespace ridod::saves
