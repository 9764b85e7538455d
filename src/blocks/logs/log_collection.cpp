/*
 * Turns a launch's log sources into redacted files plus a diagnosis of its exit code.
 * collect_game_logs_redacted sends each source to one of three readers, which all load bytes
 * through read_log_tail and hand back raw entries with a status. The raw entries are redacted
 * against one shared size cap, while unredacted copies of the entries marked as the current run's
 * are set aside as evidence. Classification comes last, because rules that ask for log evidence
 * search those copies, so every source must have been read by then.
 */
#include "blocks/logs/log_collection.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "core/diagnostics/log_redaction.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/unicode.hpp"
#include "platform/system.hpp"

namespace ridod::blocks::logs {

using content_rules::LogRoot;
using content_rules::ReadMode;

// Size and identity come from the opened file, so the range checks and the read concern the same
// handle. Without a range the whole file counts as the data.
Result<LogTail, IoError> read_log_tail(const std::filesystem::path& path, const std::optional<LogRange>& range,
                                       std::uint32_t budget) {
  auto opened = open_run_log_checked(path);
  if (!opened) return fail(std::move(opened).error());
  std::uint64_t start = 0;
  std::uint64_t end = opened->size;
  if (range) {
    // A range is used only on the file it was recorded for. A file shorter than the recorded end,
    // or a reversed range, is refused too; the latter keeps end - start below from wrapping
    // around.
    if (!same_log_identity(range->identity, opened->identity) || opened->size < range->end ||
        range->end < range->start) {
      return fail(IoError::custom(IoErrorKind::invalid_data, std::string(log_replaced_text)));
    }
    start = range->start;
    end = range->end;
  }
  // With a range of 100 to 1000 and a budget of 300, reading starts at 700; with a budget of 900
  // or more it starts at 100.
  const std::uint64_t from = end - start > budget ? end - budget : start;
  LogTail tail;
  tail.bytes.resize(static_cast<std::size_t>(end - from));
  if (from != 0) {
    if (auto moved = opened->file.seek(from); !moved) return fail(std::move(moved).error());
  }
  auto read = opened->file.read_full(std::as_writable_bytes(std::span(tail.bytes.data(), tail.bytes.size())));
  if (!read) return fail(std::move(read).error());
  // Fewer bytes than the size promised means the file shrank after it was opened, so the partial
  // text is not returned.
  if (*read != tail.bytes.size()) {
    return fail(IoError::custom(IoErrorKind::invalid_data, std::string(log_range_changed_text)));
  }
  // Only a budget cut can land inside a line; a recorded start above zero does not count as a cut.
  // A read of "lf\nnext\n" becomes "next\n", and one without any line feed becomes empty with cut
  // still set.
  if (from > start) {
    const auto newline = tail.bytes.find('\n');
    tail.bytes.erase(0, newline == std::string::npos ? tail.bytes.size() : newline + 1);
    tail.cut = true;
  }
  return tail;
}

// Matches on the whole shape of the source: data root, append mode, exactly one file name and one
// of two known directory and name pairs. Anything else gives none, and read_appended_source then
// reads nothing for that source.
std::optional<std::string> crash_log_relative_path(const LogSource& source) {
  if (source.rootId != LogRoot::dataRoot || source.readMode != ReadMode::append) return std::nullopt;
  if (source.fileNames.size() != 1) return std::nullopt;
  const std::string_view directory = content_rules::log_source_directory(source);
  if (directory == "7952987A" && source.fileNames[0] == "crashes.log") return "data/7952987A/crashes.log";
  if (directory.empty() && source.fileNames[0] == "stalls.log") return "data/stalls.log";
  return std::nullopt;
}

namespace {

// Header lines arrive with their line ending, and parse_decimal refuses any character that is not
// a digit, so the "\r\n" after the process id has to go first.
std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    const char c = text.back();
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') break;
    text.remove_suffix(1);
  }
  return text;
}

// Accepts an optional sign followed by digits only, and gives none for empty, malformed or
// overflowing text: "4294967296" does not fit a 32-bit unsigned id. The plus sign is removed by
// hand because std::from_chars does not accept one.
template <class Int>
std::optional<Int> parse_decimal(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Checking the digits here also refuses a second sign, as in "+-5", which std::from_chars would
  // read as a negative number.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative value fits.
  std::string signed_text = negative ? "-" + std::string(text) : std::string(text);
  Int value{};
  const auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (error != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

bool contains_first_chance(std::string_view line) { return line.find("first-chance exception") != std::string_view::npos; }

}  // namespace

// Walks the text line by line with one flag that says whether the current block belongs to the
// run. Text before the first header is dropped, since no header has claimed it.
std::string keep_run_crash_blocks(std::string_view text, std::uint32_t process_id, std::int64_t start_seconds,
                                  std::int64_t end_seconds) {
  constexpr std::string_view header_prefix = "unix time ";
  constexpr std::string_view process_marker = ", process ";
  std::string kept;
  bool in_block = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t newline = text.find('\n', at);
    const std::size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view line = text.substr(at, next - at);
    at = next;
    const std::string_view trimmed = trim_end(line);
    if (trimmed.starts_with(header_prefix)) {
      // Any header ends the block before it, even one that cannot be parsed, so a damaged header
      // never extends the previous block.
      in_block = false;
      const std::string_view rest = trimmed.substr(header_prefix.size());
      const std::size_t marker = rest.find(process_marker);
      if (marker != std::string_view::npos) {
        const auto time = parse_decimal<std::int64_t>(rest.substr(0, marker), true);
        const auto pid = parse_decimal<std::uint32_t>(rest.substr(marker + process_marker.size()), false);
        // Both time bounds are inclusive. For process 42 and a window of 1700 to 1800, the header
        // "unix time 1800, process 42" opens a block, while time 1801 or process 43 drops
        // everything up to the next header.
        in_block = time && pid && *pid == process_id && *time >= start_seconds && *time <= end_seconds;
      }
      if (in_block) kept.append(line);
      continue;
    }
    if (in_block && !contains_first_chance(line)) kept.append(line);
  }
  return kept;
}

// The cut falls at the start of the marker's line: "a\nb relaunch: started" gives "a\n", and a
// marker on the first line gives empty text. The result points into the caller's buffer and must
// not outlive it.
std::string_view cut_before_relaunch(std::string_view text) {
  const std::size_t found = text.find("relaunch: started");
  if (found == std::string_view::npos) return text;
  const std::size_t line_start = text.rfind('\n', found);
  return text.substr(0, line_start == std::string_view::npos ? 0 : line_start + 1);
}

namespace {

// Flooring keeps the nanosecond part between 0 and 999999999 for times before the epoch as well:
// half a second before it becomes -1 seconds and 500000000 nanoseconds.
payload::UtcTime utc_of(std::chrono::system_clock::time_point time) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  return payload::UtcTime{seconds.count(), static_cast<std::uint32_t>((since - seconds).count())};
}

// One text read for a source.
struct Entry {
  std::string raw;
  payload::UtcTime observed;
  bool cut = false;
  // Set only when the text can be tied to the run; only such entries can serve as evidence for
  // exit rules.
  bool current_run = false;
};

// The status starts as "unknown", so a reader that returns early without touching it reports just
// that.
struct SourceReading {
  std::string status = "unknown";
  std::vector<Entry> entries;
};

enum class SourceKind { host_log, appended_log, folder_log };

// The launch log root decides first, whatever the read mode says; the mode only separates the
// remaining roots.
SourceKind kind_of(const LogSource& source) {
  if (source.rootId == LogRoot::launchLog) return SourceKind::host_log;
  if (source.readMode == ReadMode::append) return SourceKind::appended_log;
  return SourceKind::folder_log;
}

// Only an absent file counts as "missing"; a replaced log or a failed read stays "unknown".
std::string status_of_read_error(const IoError& error) { return error.is_not_found() ? "missing" : "unknown"; }

// Picks the base folder for the source's root, then appends the source's directory through the
// checked join. An unset or empty base gives none, so a relative directory is never resolved
// against the working directory.
std::optional<std::filesystem::path> resolve_log_source_folder(const LogInstallContext& context,
                                                               const LogSource& source) {
  std::optional<std::filesystem::path> base;
  switch (source.rootId) {
    case LogRoot::launchLog:
      if (context.runtime_root) base = *context.runtime_root / "data" / "logs";
      break;
    case LogRoot::dataRoot:
      if (context.runtime_root) base = *context.runtime_root / "data";
      break;
    case LogRoot::vantleRoot:
      // Without a runtime root this source falls back to the game root, unlike the two data
      // folders above, which then have no base.
      base = context.runtime_root ? *context.runtime_root : context.game_root;
      break;
    case LogRoot::localAppData:
      base = context.local_app_data;
      break;
    case LogRoot::gameRoot:
      base = context.game_root;
      break;
  }
  if (!base || base->empty()) return std::nullopt;
  const std::string_view directory = content_rules::log_source_directory(source);
  if (!directory.empty()) {
    auto joined = fs::join_checked_relative_path(*base, directory);
    if (!joined) return std::nullopt;
    return std::move(*joined);
  }
  // A source without a directory skips the checked join, so the base itself is tested for links
  // here.
  if (!fs::refuse_link_or_reparse_path(*base)) return std::nullopt;
  return base;
}

struct FoundFile {
  std::filesystem::path path;
  std::chrono::system_clock::time_point modified;
};

// False once the entry cap stopped the whole search.
bool find_log_files(const std::filesystem::path& folder, const LogSource& source, std::uint8_t depth,
                    std::size_t& examined, std::vector<FoundFile>& found) {
  // A linked or unlistable folder is skipped by returning true, which lets the search go on with
  // its siblings; false would end it everywhere.
  if (!fs::refuse_link_or_reparse_path(folder)) return true;
  auto listing = platform::list_directory(folder);
  if (!listing) return true;
  for (const auto& entry : *listing) {
    // The count is shared through the reference by all levels of the recursion and includes
    // folders, links and files that do not match. Files found before the cap stay in the result.
    if (examined >= folder_search_entry_cap) return false;
    ++examined;
    const auto path = folder / entry.name;
    if (entry.type == platform::FileType::symlink) continue;
    if (entry.type == platform::FileType::directory) {
      // The source's own folder is depth 0, so a maxDepth of 1 reaches its direct subfolders and
      // no further.
      if (depth < source.maxDepth && !find_log_files(path, source, static_cast<std::uint8_t>(depth + 1), examined, found)) {
        return false;
      }
      continue;
    }
    if (!text::is_valid_utf8(entry.name) || !source.matches_file_name(entry.name)) continue;
    if (!fs::refuse_link_or_reparse_path(path)) continue;
    auto status = platform::metadata_no_follow(path);
    if (!status || !status->is_regular()) continue;
    found.push_back(FoundFile{path, status->modified});
  }
  return true;
}

SourceReading read_folder_source(const LogInstallContext& context, const LogSource& source) {
  SourceReading reading;
  auto folder = resolve_log_source_folder(context, source);
  if (!folder) return reading;
  auto status = platform::metadata_no_follow(*folder);
  if (!status || !status->is_directory()) {
    reading.status = "missing";
    return reading;
  }
  std::size_t examined = 0;
  std::vector<FoundFile> files;
  (void)find_log_files(*folder, source, 0, examined, files);
  // Newest files come first, and the stable sort keeps files with equal times in the order they
  // were found.
  std::stable_sort(files.begin(), files.end(),
                   [](const FoundFile& a, const FoundFile& b) { return a.modified > b.modified; });
  // The limit counts attempts, not successes: with maxFiles at 3 and one unreadable file among the
  // newest three, two entries come back and the fourth file is not tried.
  const std::size_t tries = std::min<std::size_t>(files.size(), source.maxFiles);
  for (std::size_t i = 0; i < tries; ++i) {
    auto tail = read_log_tail(files[i].path, std::nullopt, source.maxBytes);
    if (!tail) continue;
    // Nothing ties a file found by searching to this run, so it is shown with its modification
    // time but never used as evidence.
    reading.entries.push_back(Entry{std::move(tail->bytes), utc_of(files[i].modified), tail->cut, false});
  }
  reading.status = reading.entries.empty() ? "missing" : "present";
  return reading;
}

// Needs a run with both a host log and its recorded range; otherwise the status stays "unknown".
// The range is what separates this run's output from the rest of the log.
SourceReading read_host_source(const LogInstallContext& context, const LogSource& source,
                               const std::optional<RunRecord>& run) {
  SourceReading reading;
  if (!run || !context.runtime_root || !run->host_log || !run->host_range) return reading;
  auto path = run_log_path(*context.runtime_root, *run->host_log);
  if (!path) return reading;
  auto tail = read_log_tail(*path, run->host_range, source.maxBytes);
  if (!tail) {
    reading.status = status_of_read_error(tail.error());
    return reading;
  }
  const std::string_view kept = cut_before_relaunch(tail->bytes);
  if (kept.empty()) return reading;
  // The kept view points into tail, hence the copy. A relaunch line in a dropped beginning would
  // go unseen, so a shortened host log is not marked as the current run's.
  reading.entries.push_back(Entry{std::string(kept), run->observed_at, tail->cut, !tail->cut});
  reading.status = "present";
  return reading;
}

// The recorded range is looked up by source id, and a run without one for this source leaves the
// status "unknown". Crash logs are filtered further by process and time, whereas a stall log keeps
// the whole range.
SourceReading read_appended_source(const LogInstallContext& context, const LogSource& source,
                                   const std::optional<RunRecord>& run) {
  SourceReading reading;
  if (!run || !context.runtime_root) return reading;
  auto relative = crash_log_relative_path(source);
  if (!relative) return reading;
  auto path = fs::join_checked_relative_path(*context.runtime_root, *relative);
  if (!path) return reading;
  auto range = run->append.find(source.sourceId);
  if (range == run->append.end()) return reading;
  const bool crash_log = std::find(source.fileNames.begin(), source.fileNames.end(), "crashes.log") !=
                         source.fileNames.end();
  // Without the run's process its crash entries cannot be told apart.
  if (crash_log && !run->process_id) return reading;
  auto tail = read_log_tail(*path, range->second, source.maxBytes);
  if (!tail) {
    reading.status = status_of_read_error(tail.error());
    return reading;
  }
  std::string kept = crash_log ? keep_run_crash_blocks(text::lossy_utf8(tail->bytes), *run->process_id,
                                                      run->started_at.seconds, run->observed_at.seconds)
                               : std::move(tail->bytes);
  if (kept.empty()) return reading;
  reading.entries.push_back(Entry{std::move(kept), run->observed_at, tail->cut, true});
  reading.status = "present";
  return reading;
}

// Either kind of condition keeps a rule out of the plain rules, even if the evidence can never be
// matched here.
bool is_evidence_rule(const ExitRule& rule) { return rule.matchLog || !rule.firstFrameOffsets.empty(); }

// Rules that name a stage or frame offsets never match here, because the collected texts are
// searched for a fragment only. The search goes line by line, so a fragment on a first-chance
// exception line does not count.
bool matches_exit_rule_evidence(const ExitRule& rule, const std::map<std::string, std::string>& current_texts) {
  if (!rule.matchLog || rule.matchLog->stage || !rule.firstFrameOffsets.empty()) return false;
  auto text = current_texts.find(rule.matchLog->sourceId);
  if (text == current_texts.end()) return false;
  std::string_view rest = text->second;
  while (true) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    if (!contains_first_chance(line) && line.find(rule.matchLog->fragment) != std::string_view::npos) return true;
    if (newline == std::string_view::npos) return false;
    rest.remove_prefix(newline + 1);
  }
}

// Rule codes may be written signed or as their unsigned 32-bit form.
bool same_exit_code(std::int64_t rule_code, std::int32_t exit_code) {
  // Converting both sides to unsigned 32 bits makes 2289696773 and -2005270523 equal, as both are
  // 0x887A0005.
  return static_cast<std::uint32_t>(rule_code) == static_cast<std::uint32_t>(exit_code);
}

// The first evidence rule that matches wins over any plain rule, wherever it stands in the list. A
// plain rule is used only when it is the single one for the code; two or more leave the exit
// "unknown".
void classify_exit(LaunchDiagnosisView& view, std::int32_t exit_code, const std::vector<ExitRule>& rules,
                   const std::map<std::string, std::string>& current_texts) {
  const ExitRule* chosen = nullptr;
  const ExitRule* plain = nullptr;
  std::size_t plain_count = 0;
  for (const auto& rule : rules) {
    if (!same_exit_code(rule.code, exit_code)) continue;
    if (is_evidence_rule(rule)) {
      if (chosen == nullptr && matches_exit_rule_evidence(rule, current_texts)) chosen = &rule;
    } else {
      ++plain_count;
      if (plain == nullptr) plain = &rule;
    }
  }
  if (chosen == nullptr && plain_count == 1) {
    chosen = plain;
    // The built-in graphics diagnosis takes the place of the plain rule's texts. It is not reached
    // when an evidence rule matched, or when no single plain rule lists the code.
    if (exit_code == device_removed_exit_code) {
      view.status = "classified";
      view.diagnosis_id = std::string(graphics_failure_id);
      view.diagnosis = std::string(graphics_failure_text);
      view.action = std::string(graphics_failure_action);
      return;
    }
  }
  if (chosen == nullptr) {
    view.status = "unknown";
    return;
  }
  view.status = "classified";
  view.diagnosis_id = chosen->diagnosisId;
  view.diagnosis = chosen->zh;
  view.action = chosen->action;
}

}  // namespace

std::optional<std::string> diagnose_exit_code_without_logs(std::int32_t exit_code, const std::vector<ExitRule>& rules) {
  LaunchDiagnosisView view;
  classify_exit(view, exit_code, rules, {});
  return view.diagnosis_id;
}

std::optional<std::filesystem::path> find_log_source_folder(const LogInstallContext& context, const LogSource& source) {
  return resolve_log_source_folder(context, source);
}

CollectedGameLogs collect_game_logs_redacted(const LogInstallContext& context, const std::optional<RunRecord>& run,
                                             bool folder_search_allowed) {
  std::vector<std::string> game_paths;
  game_paths.push_back(context.game_root.string());
  if (context.runtime_root) game_paths.push_back(context.runtime_root->string());
  const auto redactions = text::build_privacy_redactions(game_paths);

  CollectedGameLogs out;
  std::uint64_t kept_total = 0;
  // Holds the unredacted texts by source id, for rule matching only; nothing from it is copied
  // into the result.
  std::map<std::string, std::string> current_texts;
  for (const auto& source : context.log_sources) {
    SourceReading reading;
    switch (kind_of(source)) {
      case SourceKind::folder_log:
        // When the search is not allowed, the source is still listed, with the status "unknown".
        if (folder_search_allowed) reading = read_folder_source(context, source);
        break;
      case SourceKind::host_log:
        reading = read_host_source(context, source, run);
        break;
      case SourceKind::appended_log:
        reading = read_appended_source(context, source, run);
        break;
    }
    std::size_t accepted = 0;
    for (auto& entry : reading.entries) {
      std::string redacted = diagnostics::redact_log_bytes(redactions, entry.raw);
      // kept_total never exceeds the cap, so the subtraction cannot wrap. An entry that does not
      // fit is skipped whole and a later, smaller one may still be kept: at 1000000 bytes kept,
      // 60000 more are refused but 40000 fit.
      if (redacted.empty() || redacted.size() > kept_log_bytes_cap - kept_total) continue;
      kept_total += redacted.size();
      ++accepted;
      if (entry.current_run) current_texts[source.sourceId] = text::lossy_utf8(entry.raw);
      bool shortened = false;
      LogSourceView item;
      item.source_id = source.sourceId;
      item.observed_at = entry.observed;
      // The view gets a possibly shortened text while the file keeps all of it, so this must run
      // before redacted is moved away below.
      item.text = evidence_text(redacted, shortened);
      item.truncated = entry.cut || shortened;
      item.current_run = entry.current_run;
      out.view.evidence.push_back(std::move(item));
      out.files.push_back(RedactedLogFile{"logs/" + source.sourceId + "-" + std::to_string(accepted) + ".log",
                                          std::move(redacted)});
    }
    // Entries that were read but all dropped turn "present" into "unknown"; without entries the
    // reader's own status stands.
    if (!reading.entries.empty()) reading.status = accepted > 0 ? "present" : "unknown";
    out.view.sources.push_back(LogSourceStatusView{source.sourceId, reading.status});
  }

  out.view.launch_operation_id = run ? std::optional<std::string>(run->operation) : std::nullopt;
  out.view.observed_at = run ? run->observed_at : utc_of(platform::wall_now());
  out.view.exit_code = run ? run->exit_code : std::nullopt;
  // Without an exit code there is nothing to classify, and the status only tells whether any log
  // was kept.
  if (out.view.exit_code) {
    classify_exit(out.view, *out.view.exit_code, context.exit_rules, current_texts);
  } else {
    out.view.status = out.files.empty() ? "no_logs" : "unknown";
  }
  return out;
}

}  // namespace ridod::blocks::logs
