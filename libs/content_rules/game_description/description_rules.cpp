/*
 * Decides whether the texts, download artifacts, log sources and exit-code rules of a game
 * description are well formed. The small text predicates at the top are the building blocks; the
 * artifact check and the log check call them field by field and stop at the first failure. A log
 * source is not judged freely: it has to fit a row of a fixed table, found by game key, root,
 * directory and read mode. Exit rules are checked after the sources, because a rule may refer to a
 * source by its id. Duplicates are found with sets of views into the caller's data, which live for
 * one call.
 */
#include "content_rules/game_description/description_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "content_rules/address_rules.hpp"
#include "content_rules/identifier_rules.hpp"
#include "content_rules/text_basics.hpp"
#include "core/http/url.hpp"

namespace ridod::content_rules {
namespace {

using json::max_safe_integer;

bool is_lower_alnum(char c) noexcept { return is_ascii_lower(c) || is_ascii_digit(c); }

bool is_hex_digit(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Non-empty "."-separated identifiers of ASCII letters, digits and "-".
bool is_dotted_identifiers(std::string_view text) noexcept {
  if (text.empty()) return false;
  return all_segments(text, ".", [](std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
      return is_ascii_letter(c) || is_ascii_digit(c) || c == '-';
    });
  });
}

std::string slashes_folded(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

// ---- Text rules ---------------------------------------------------------------

bool is_clean_text(std::string_view text) noexcept { return !is_blank(text) && !has_control_char(text); }

// The limit counts characters, not bytes, so 128 three-byte characters (384 bytes) still pass.
bool is_clean_display_text(std::string_view text) noexcept { return is_clean_text(text) && count_chars(text) <= 128; }

bool is_description_id(std::string_view text) noexcept {
  // The empty test has to come first, since front() and back() of an empty view are undefined.
  if (text.empty() || text.size() > 64 || text.front() == '-' || text.back() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

bool is_game_key(std::string_view text) noexcept {
  // Neither form contains the other: "6a-b" passes as a description id, "aBc" through the second
  // form. A key with capitals may have 32 bytes at most, an id 64.
  if (is_description_id(text)) return true;
  if (text.empty() || text.size() > 32 || !is_ascii_lower(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); });
}

bool is_version_triple(std::string_view text) noexcept {
  int parts = 0;
  // Parts are counted during the walk and compared afterwards: "1.2" has two sound parts and still
  // fails. Leading zeros are accepted, so "01.2.3" passes.
  const bool each = all_segments(text, ".", [&](std::string_view part) {
    ++parts;
    if (part.empty()) return false;
    std::uint64_t value = 0;
    for (char c : part) {
      if (!is_ascii_digit(c)) return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Testing after each digit also prevents overflow: value is below 2^53 before the next step,
      // and ten times that plus 9 is far below 2^64.
      if (value > max_safe_integer) return false;
    }
    return true;
  });
  return each && parts == 3;
}

bool is_tool_version(std::string_view text) noexcept {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::string_view before = text;
  // The build metadata is cut off before the search for "-", because it may hold hyphens itself.
  // "v1.2.3-rc.1+b-5" loses the "v", then "b-5", then "rc.1", and leaves "1.2.3". Searching for
  // "-" first would misread "1.2.3+b-5" as having a pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!is_dotted_identifiers(text.substr(plus + 1))) return false;
    before = text.substr(0, plus);
  }
  const std::size_t minus = before.find('-');
  if (minus != std::string_view::npos) {
    if (!is_dotted_identifiers(before.substr(minus + 1))) return false;
    before = before.substr(0, minus);
  }
  return is_version_triple(before);
}

bool is_marker_path(std::string_view text) noexcept {
  if (text.find('%') != std::string_view::npos) return false;
  // Only the copy under test is folded; the caller's text keeps its separators, so code that
  // compares marker paths has to fold them again.
  return is_portable_relative_path(slashes_folded(text));
}

bool is_exe_file_name(std::string_view text) noexcept {
  // The length test refuses a bare ".exe", which has no name before the extension.
  if (text.size() <= 4 || text.find_first_of("/\\") != std::string_view::npos) return false;
  return is_marker_path(text) && ends_with_ascii_ci(text, ".exe");
}

bool is_secure_url(std::string_view text) {
  if (text.size() < 8 || !ascii_iequals(text.substr(0, 8), "https://")) return false;
  if (text.find_first_of("#\\") != std::string_view::npos) return false;
  return is_https_url(text);
}

bool is_tool_view_name(std::string_view text) noexcept {
  if (text.empty() || text.size() > 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

bool is_xml_key_segment(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64 || !is_ascii_letter(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; });
}

std::string_view last_path_component(std::string_view path) noexcept {
  // The result is a view into the argument. A path ending in a separator, such as "a/b/", gives an
  // empty component, which is_exe_file_name then refuses.
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// ---- Download artifacts ---------------------------------------------------------

namespace {

bool is_artifact_url(std::string_view url) {
  // next_char moves i past the character it returns, so the loop has no step of its own.
  for (std::size_t i = 0; i < url.size();) {
    const char32_t c = next_char(url, i);
    if (is_white_space(c) || is_control_char(c) || c == U'\\') return false;
  }
  constexpr std::string_view prefix = "https://";
  if (!url.starts_with(prefix)) return false;
  const std::string_view rest = url.substr(prefix.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  const auto parsed = http::parse_url(url);
  if (!parsed || parsed->host.empty()) return false;
  return parsed->username.empty() && parsed->password.empty() && !parsed->fragment;
}

// The last label decides whether the URL host parser takes a host for an
// IPv4 address: all digits, or "0x" and hexadecimal digits.
bool looks_like_ipv4_tail(std::string_view label) noexcept {
  // all_of is true for an empty range, so without the first test an empty label would count as a
  // number.
  if (!label.empty() && std::all_of(label.begin(), label.end(), is_ascii_digit)) return true;
  if (label.starts_with("0x")) {
    // A bare "0x" leaves an empty range and so counts as numeric too. Testing the lower-case
    // prefix is enough, because is_redirect_host has already refused capitals.
    return std::all_of(label.begin() + 2, label.end(), [](char c) { return is_hex_digit(c); });
  }
  return false;
}

bool is_redirect_host(std::string_view entry) {
  if (entry.find('.') == std::string_view::npos) return false;
  const bool labels_ok = all_segments(entry, ".", [](std::string_view label) {
    return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
           std::all_of(label.begin(), label.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
  });
  if (!labels_ok) return false;
  // The dot is known to exist from the first test, so rfind cannot fail here. "a.b.7" and
  // "a.b.0x1f" are refused, while "7.b.a" goes on to the parser because its last label is not
  // numeric.
  if (looks_like_ipv4_tail(entry.substr(entry.rfind('.') + 1))) return false;
  // The host parser must give back the entry unchanged (lower case, ASCII,
  // international names already in their ASCII form).
  const auto parsed = http::parse_url("https://" + std::string(entry) + "/");
  return parsed && parsed->host == entry;
}

}  // namespace

std::optional<std::string_view> find_invalid_download_artifact_field(const DownloadArtifact& a) {
  if (!is_clean_text(a.artifactId) || !is_clean_text(a.version)) return "artifacts.identity";
  // A resource may have any clean format name; an artifact of another purpose has to be a zip.
  if (!is_clean_text(a.format) || (a.purpose != ArtifactPurpose::resource && a.format != "zip")) {
    return "artifacts.format";
  }
  if (!is_artifact_url(a.url)) return "artifacts.url";
  // Insertion reports a repeated host as a failure. Plain byte comparison is enough, since
  // is_redirect_host lets through lower-case entries alone. An empty host list is accepted.
  std::set<std::string_view> hosts;
  for (const std::string& host : a.redirectHosts) {
    if (!is_redirect_host(host) || !hosts.insert(host).second) return "artifacts.redirectHosts";
  }
  if (a.size < 1 || a.size > max_safe_integer) return "artifacts.size";
  if (!is_lower_hex_sha256(a.sha256)) return "artifacts.sha256";
  const UpstreamLicense& licence = a.upstreamLicense;
  if (!is_clean_text(licence.source) || !is_clean_text(licence.evidenceUrl) ||
      !is_clean_text(licence.redistribution)) {
    return "artifacts.upstreamLicense";
  }
  for (const ComponentLicense& c : licence.bundledComponents) {
    if (!is_clean_text(c.name) || !is_clean_text(c.version) || !is_clean_text(c.evidenceUrl) ||
        !is_clean_text(c.redistribution)) {
      return "artifacts.upstreamLicense.bundledComponents";
    }
  }
  // The archive hash and the repackage note belong together: both absent, or both present and
  // sound on a zip. One without the other fails, and so does a resource in another format that
  // carries the pair.
  const bool neither = !a.sourceArchiveSha256 && !licence.repackage;
  const bool both_sound = a.sourceArchiveSha256 && licence.repackage && a.format == "zip" &&
                          is_lower_hex_sha256(*a.sourceArchiveSha256) && is_clean_text(*licence.repackage);
  if (!neither && !both_sound) return "artifacts.sourceArchiveSha256";
  return std::nullopt;
}

// ---- Log sources and exit-code rules ---------------------------------------------

namespace {

// One permitted shape of log source. The first name_count entries of names are in use; searches
// have to stop there so that the unused slots are not taken for permitted names.
struct LogTemplate {
  std::string_view game_key;
  LogRoot root;
  std::string_view directory;
  ReadMode mode;
  std::array<std::string_view, 3> names;
  std::size_t name_count;
};

// The names must be forms that LogSource::matches_file_name understands: a leading "*", the one
// launch-log pattern, or a plain name. A star elsewhere in a new name would be compared literally.
// check_log_source also reads names[0] to tell single-file rows from wildcard rows, so the order
// within a row matters.
constexpr std::array<LogTemplate, 8> log_templates = {{
    {"gta6", LogRoot::launchLog, "", ReadMode::tail, {"gta6-launch-*.log"}, 1},
    {"gta6", LogRoot::dataRoot, "7952987A", ReadMode::append, {"crashes.log"}, 1},
    {"gta6", LogRoot::dataRoot, "", ReadMode::append, {"stalls.log"}, 1},
    {"gta6", LogRoot::vantleRoot, "logs", ReadMode::tail, {"play.log"}, 1},
    {"pbz", LogRoot::localAppData, "VevidovORO/Saved/Logs", ReadMode::tail, {"*.log"}, 1},
    {"pbz", LogRoot::localAppData, "VevidovORO/Saved/PBZCrashes", ReadMode::tail, {"*.log", "*.txt", "*.xml"}, 3},
    {"pbz", LogRoot::localAppData, "VevidovORO/Saved/Krash", ReadMode::tail, {"*.log", "*.txt", "*.xml"}, 3},
    {"pbz", LogRoot::gameRoot, "platform/steam/ue4ss", ReadMode::tail, {"UE4SS.log"}, 1},
}};

const LogTemplate* find_template(std::string_view game_key, const LogSource& source) {
  const std::string_view directory = log_source_directory(source);
  for (const LogTemplate& t : log_templates) {
    // Directories are compared byte for byte after trailing slashes are dropped: "logs/" finds the
    // "logs" row, "Logs" does not.
    if (t.game_key == game_key && t.root == source.rootId && t.directory == directory && t.mode == source.readMode) {
      return &t;
    }
  }
  return nullptr;
}

bool is_frame_offset(std::string_view text) noexcept {
  // 18 bytes are "0x" and 16 hexadecimal digits, the most a 64-bit offset needs; 3 bytes leave at
  // least one digit.
  if (!text.starts_with("0x") || text.size() < 3 || text.size() > 18) return false;
  return std::all_of(text.begin() + 2, text.end(), [](char c) { return is_hex_digit(c); });
}

bool check_log_source(std::string_view game_key, const LogSource& s) {
  if (!is_valid_rule_id(s.sourceId)) return false;
  if (s.maxFiles < 1 || s.maxFiles > 12 || s.maxBytes < 1 || s.maxBytes > 65536 || s.maxDepth > 2) return false;
  if (s.fileNames.empty() || s.fileNames.size() > 3) return false;
  const LogTemplate* t = find_template(game_key, s);
  if (t == nullptr) return false;
  // A row whose first name does not begin with "*." describes a single file, so exactly one file
  // and no descent are allowed. The launch-log pattern falls under this as well, because its star
  // is not in front.
  if (!t->names[0].starts_with("*.") && (s.maxFiles != 1 || s.maxDepth != 0)) return false;
  std::set<std::string_view> seen;
  for (const std::string& name : s.fileNames) {
    // A source may list some of the row's names, but each has to be spelled exactly as in the
    // table, even though file names are later matched without regard to case.
    const auto end = t->names.begin() + static_cast<std::ptrdiff_t>(t->name_count);
    if (std::find(t->names.begin(), end, std::string_view(name)) == end) return false;
    if (!seen.insert(name).second) return false;
  }
  return true;
}

bool check_exit_rule(const ExitRule& rule, const std::set<std::string_view>& source_ids) {
  // The range covers both readings of a 32-bit exit code: -1 and 4294967295 are the same bits and
  // both pass.
  if (rule.code < -2147483648LL || rule.code > 4294967295LL) return false;
  if (!is_clean_display_text(rule.zh) || !is_clean_display_text(rule.action)) return false;
  if (rule.matchLog) {
    // The ids come from the same version's sources, so a rule cannot refer to a source of another
    // version.
    if (!source_ids.contains(rule.matchLog->sourceId)) return false;
    if (!is_clean_display_text(rule.matchLog->fragment)) return false;
    if (rule.matchLog->stage && !is_valid_rule_id(*rule.matchLog->stage)) return false;
  }
  if (rule.firstFrameOffsets.size() > 16) return false;
  return std::all_of(rule.firstFrameOffsets.begin(), rule.firstFrameOffsets.end(),
                     [](const std::string& offset) { return is_frame_offset(offset); });
}

}  // namespace

std::string_view log_source_directory(const LogSource& source) {
  // The view points into the source, which has to outlive it. A directory made of slashes alone
  // becomes empty.
  std::string_view directory = source.relativeDirectory;
  while (directory.ends_with('/')) directory.remove_suffix(1);
  return directory;
}

bool LogSource::matches_file_name(std::string_view file_name) const {
  for (const std::string& pattern : fileNames) {
    if (pattern == "gta6-launch-*.log") {
      const std::string lower = ascii_lower(file_name);
      // The fixed parts take 12 and 4 bytes, so the star may stand for nothing: "gta6-launch-.log"
      // matches.
      if (lower.size() >= 16 && lower.starts_with("gta6-launch-") && lower.ends_with(".log")) return true;
    } else if (pattern.starts_with('*')) {
      // Dropping the star leaves the required ending: "*.log" becomes ".log" and matches
      // "Game.LOG".
      if (ends_with_ascii_ci(file_name, std::string_view(pattern).substr(1))) return true;
    } else if (ascii_iequals(file_name, pattern)) {
      return true;
    }
  }
  return false;
}

bool check_version_logs(std::string_view game_key, std::span<const LogSource> sources,
                        std::span<const ExitRule> rules) {
  if (sources.size() > 8 || rules.size() > 64) return false;
  // Filled completely before the first exit rule is looked at, so rules may refer to sources in
  // any order.
  std::set<std::string_view> source_ids;
  for (const LogSource& source : sources) {
    if (!check_log_source(game_key, source)) return false;
    if (!source_ids.insert(source.sourceId).second) return false;
  }
  std::set<std::string_view> diagnoses;
  for (const ExitRule& rule : rules) {
    if (rule.code < -2147483648LL || rule.code > 4294967295LL) return false;
    // Diagnosis ids are unique within a version, whereas exit codes may repeat, for instance to
    // tell causes apart by log fragment.
    if (!is_valid_rule_id(rule.diagnosisId) || !diagnoses.insert(rule.diagnosisId).second) return false;
    if (!check_exit_rule(rule, source_ids)) return false;
  }
  return true;
}

}  // namespace ridod::content_rules
