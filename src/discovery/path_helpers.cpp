/*
 * Gathers what discovery needs to know of the machine and turns Windows path text into native
 * paths. read_discovery_machine fills a machine step by step, later steps using the home folder
 * and prefix found earlier, and hands it out as const. Install paths go through
 * normalize_install_path, which cleans the text, maps a drive path component by component and
 * resolves links; the folder climbs and the ini lookup build on its result. The file readers and
 * name matchers need no machine. The set of paths already logged is kept between calls under a
 * mutex.
 */
#include "discovery/path_helpers.hpp"

#include <unicode/uchar.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <span>

#include "core/log/log.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"

namespace ridod::discovery {
namespace path_detail {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise. Its result points into
  // the environment, so the value is copied before returning.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // A value that is not valid UTF-8 counts as unset, so callers receive only valid text.
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The Windows user folder of the prefix: the one folder under
// drive_c/users that is not "Public", else the login name.
std::string find_wine_user(const std::filesystem::path& prefix) {
  auto entries = platform::list_directory(prefix / "drive_c" / "users");
  if (entries) {
    for (const auto& e : *entries) {
      // With several user folders, the first in listing order is taken.
      if (e.type == platform::FileType::directory && e.name != "Public" && e.name != "public") return e.name;
    }
  }
  if (auto user = process_env("USER")) return *user;
  return "user";
}

// Finds `name` in `folder`: the exact spelling when it exists, else the
// first entry equal to it without regard to ASCII case.
std::optional<std::string> match_component(const std::filesystem::path& folder, std::string_view name) {
  // Trying the exact spelling first makes it win where a folder holds both "Bin" and "bin", and
  // saves listing the folder.
  if (path_exists(folder / std::string(name))) return std::string(name);
  auto entries = platform::list_directory(folder);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (equals_ignore_ascii_case(e.name, name)) return e.name;
  }
  return std::nullopt;
}

// The compact form of a name already trimmed and lower-cased.
std::string compact_name(std::string_view lowered) {
  std::string out;
  std::size_t i = 0;
  while (i < lowered.size()) {
    const std::size_t at = i;
    // On success `i` has moved past the character and `at` still marks its start, so the append
    // below copies all its bytes. An undecodable byte is dropped.
    auto cp = text::next_utf8_scalar(lowered, i);
    if (!cp) {
      ++i;
      continue;
    }
    // "my-game 2.0" becomes "mygame20".
    if (u_isUWhiteSpace(static_cast<UChar32>(*cp)) || *cp == U'-' || *cp == U'.' || *cp == U'_') continue;
    out.append(lowered, at, i - at);
  }
  return out;
}

// The last component of a path text after "\" or "/".
std::string_view last_component(std::string_view path) {
  // Text ending in a separator gives an empty component; file_name_in_list allows for that.
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace path_detail

using namespace path_detail;

std::optional<std::string> DiscoveryMachine::env_var(std::string_view name) const {
  // The function may be unset in a machine built by hand, and calling an empty std::function
  // throws.
  if (environment) {
    if (auto value = environment(name)) return value;
  }
  if (!wine_prefix) return std::nullopt;
  const std::string user_root = "C:\\users\\" + wine_user;
  // The prefix's names match in any letter case, while the environment above was asked with the
  // name as spelled.
  const std::string key = lower_ascii(name);
  if (key == "userprofile") return user_root;
  if (key == "public") return std::string("C:\\users\\Public");
  if (key == "appdata") return user_root + "\\AppData\\Roaming";
  if (key == "localappdata") return user_root + "\\AppData\\Local";
  if (key == "programdata" || key == "allusersprofile") return std::string("C:\\ProgramData");
  if (key == "programfiles" || key == "programw6432") return std::string("C:\\Program Files");
  if (key == "programfiles(x86)") return std::string("C:\\Program Files (x86)");
  if (key == "systemdrive") return std::string("C:");
  if (key == "windir" || key == "systemroot") return std::string("C:\\windows");
  return std::nullopt;
}

std::optional<std::string> process_environment(std::string_view name) { return process_env(name); }

std::shared_ptr<const DiscoveryMachine> read_discovery_machine() { return read_discovery_machine(process_env); }

std::shared_ptr<const DiscoveryMachine> read_discovery_machine(const EnvironmentLookup& environment) {
  auto machine = std::make_shared<DiscoveryMachine>();
  machine->environment = environment;
  if (auto home = environment("HOME")) machine->home = *home;
  std::optional<std::filesystem::path> prefix;
  // An empty WINEPREFIX counts as unset. One that names no existing folder leaves the machine
  // without a prefix; ~/.wine is not tried in its place.
  if (auto configured = environment("WINEPREFIX"); configured && !configured->empty()) {
    prefix = std::filesystem::path(*configured);
  } else if (!machine->home.empty()) {
    prefix = machine->home / ".wine";
  }
  if (prefix && is_existing_directory(*prefix)) {
    machine->wine_prefix = prefix;
    machine->wine_user = find_wine_user(*prefix);
  }
  // The program's own hives, in its local data folder.
  std::optional<std::filesystem::path> own;
  // A relative XDG_DATA_HOME is passed over, since the hives' place would then depend on the
  // working directory.
  if (auto data = environment("XDG_DATA_HOME"); data && !data->empty() && data->front() == '/') {
    own = std::filesystem::path(*data) / "com.ridod.tidewell" / "registry";
  } else if (!machine->home.empty()) {
    own = machine->home / ".local" / "share" / "com.ridod.tidewell" / "registry";
  }
  // Discovery and the tools read the uninstall entries a Windows program of
  // the prefix may have just written: while its server runs they come from
  // the server, through the view every reader of the process shares.
  machine->registry =
      platform::Registry::load(machine->wine_prefix, own, platform::WineServerView::live_uninstall_entries);
  return machine;
}

// "C:/Games/" becomes "C:\Games", "C:\" becomes "C:", and text made only of separators becomes
// empty.
std::string clean_path_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

bool is_windows_drive_path(std::string_view text) {
  if (text.size() < 2 || text[1] != ':') return false;
  const char letter = fold(text[0]);
  if (letter < 'a' || letter > 'z') return false;
  // "C:game" is not accepted: on Windows it is relative to the drive's current folder, which is
  // not known here.
  return text.size() == 2 || text[2] == '\\' || text[2] == '/';
}

std::optional<std::filesystem::path> map_windows_path(const DiscoveryMachine& machine, std::string_view text) {
  if (!machine.wine_prefix || !is_windows_drive_path(text)) return std::nullopt;
  const char letter = fold(text[0]);
  const std::filesystem::path prefix = *machine.wine_prefix;
  std::optional<std::filesystem::path> drive;
  // The letter was folded, so "D:\x" looks for the link "d:".
  const std::filesystem::path link = prefix / "dosdevices" / (std::string(1, letter) + ":");
  if (auto resolved = platform::canonicalize(link); resolved && is_existing_directory(*resolved)) {
    drive = *resolved;
  } else if (letter == 'c' && is_existing_directory(prefix / "drive_c")) {
    // The prefix's own drive resolved to its real place, as the drive
    // links are: a prefix moved to another disk and linked back is read
    // where it lies, and only links below its drive are refused.
    if (auto real = platform::canonicalize(prefix / "drive_c"); real && is_existing_directory(*real)) drive = *real;
  }
  if (!drive) return std::nullopt;
  std::filesystem::path out = *drive;
  // While true, each component is matched against the disk. After the first one without a match,
  // the rest is appended as spelled, so a path that does not exist yet still maps: with "Games" on
  // disk but no "New" in it, "C:\games\New\a" ends in "Games/New/a".
  bool resolving = true;
  const std::string rest = clean_path_text(text.substr(2));
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = rest.find('\\', start);
    if (end == std::string::npos) end = rest.size();
    const std::string_view piece = std::string_view(rest).substr(start, end - start);
    start = end + 1;
    // Doubled separators and "." add nothing to the path.
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // ".." stops at the drive's root, as on Windows: "C:\..\..\a" gives "a" directly below the
      // drive folder. The step works on the path text and looks up no link.
      if (out != *drive) out = out.parent_path();
      continue;
    }
    if (resolving) {
      if (auto found = match_component(out, piece)) {
        out /= *found;
        continue;
      }
      resolving = false;
    }
    out /= std::string(piece);
  }
  return out;
}

bool first_unmapped_report(const std::string& path_text) {
  // Every rescan meets the same paths again: each is logged once per run
  // (up to a bound, after which nothing more is logged).
  static std::mutex mutex;
  static std::set<std::string> reported;
  constexpr std::size_t most_reported = 512;
  // One lock covers both the test and the insertion, so two threads cannot both get true for the
  // same path.
  std::lock_guard lock(mutex);
  if (reported.size() >= most_reported || reported.contains(path_text)) return false;
  reported.insert(path_text);
  return true;
}

std::string normalize_install_path(const DiscoveryMachine& machine, std::string_view text) {
  if (text.empty()) return {};
  std::filesystem::path native;
  if (text.front() == '/') {
    // Trailing slashes go, but the size check in the loop keeps "/" itself.
    std::string cleaned(text);
    while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
    native = cleaned;
  } else {
    const std::string cleaned = clean_path_text(text);
    if (cleaned.empty()) return {};
    // Relative and network paths fail here as well as unknown drives, because only the "X:" form
    // is mapped.
    auto mapped = map_windows_path(machine, cleaned);
    if (!mapped) {
      if (first_unmapped_report(cleaned)) {
        log::write_log_line("[discovery] path not mapped to this machine: " + cleaned);
      }
      return {};
    }
    native = std::move(*mapped);
  }
  // Resolving can fail, for example when the path does not exist; the unresolved path is then
  // still useful to callers that climb to a parent.
  if (auto resolved = platform::canonicalize(native)) return resolved->string();
  return native.string();
}

// Works in one pass: replaced values go straight to the output and are not expanded again. "%%"
// gives "%", an unknown name keeps its percent signs, and a "%" without a partner is copied with
// the text after it.
std::string expand_percent_env_vars(const DiscoveryMachine& machine, std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('%', pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    const std::string_view name = text.substr(open + 1, close - open - 1);
    if (name.empty()) {
      out.push_back('%');
    } else if (auto value = machine.env_var(name)) {
      out.append(*value);
    } else {
      out.push_back('%');
      out.append(name);
      out.push_back('%');
    }
    pos = close + 1;
  }
  return out;
}

std::optional<std::string> read_file_bytes_capped(const std::filesystem::path& path, std::uint64_t cap,
                                                  LinkPolicy links) {
  platform::OpenOptions options;
  options.no_follow = links == LinkPolicy::refuse;
  auto file = platform::File::open(path, options);
  if (!file) return std::nullopt;
  // Measured through the open file, so the checks apply to the file that is read even if the path
  // is replaced meanwhile.
  auto status = file->metadata();
  if (!status || !status->is_regular() || status->size > cap) return std::nullopt;
  // One byte over the measured size tells a file that grew since it was
  // measured; such a file is not read (it may be being written).
  std::string bytes(static_cast<std::size_t>(status->size) + 1, '\0');
  std::size_t total = 0;
  while (total < bytes.size()) {
    // A read may deliver fewer bytes than asked for, so it is repeated until the buffer is full or
    // the file ends.
    auto count = file->read(std::as_writable_bytes(std::span(bytes)).subspan(total));
    if (!count) return std::nullopt;
    if (*count == 0) break;
    total += *count;
  }
  // For a measured size of 10 the buffer holds 11 bytes: reading 11 means the file grew and is
  // refused, while reading 8 means it shrank and those 8 are returned.
  if (total > status->size) return std::nullopt;
  bytes.resize(total);
  return bytes;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path, LinkPolicy links) {
  auto bytes = read_file_bytes_capped(path, discovery_text_file_cap, links);
  if (!bytes) return std::nullopt;
  return decode_text_file_bytes(*bytes);
}

bool is_existing_directory(const std::filesystem::path& path) {
  // Links are followed, so a link to a folder counts as a folder; a failed query answers no.
  auto status = platform::metadata_follow(path);
  return status && status->is_directory();
}

bool is_existing_file(const std::filesystem::path& path) {
  auto status = platform::metadata_follow(path);
  return status && status->is_regular();
}

// A link whose target is missing counts as not existing.
bool path_exists(const std::filesystem::path& path) { return platform::metadata_follow(path).has_value(); }

std::filesystem::path join_rule_path(const std::filesystem::path& folder, std::string_view relative) {
  std::filesystem::path out = folder;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = relative.size();
    // Empty pieces are skipped, so a leading or doubled separator does no harm: "\Bin\\a.exe" adds
    // "Bin/a.exe". No appended piece starts with a separator, which matters because appending an
    // absolute path would replace the folder.
    if (end > start) out /= std::string(relative.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> nearest_existing_folder(const DiscoveryMachine& machine, std::string_view path) {
  const std::string native = normalize_install_path(machine, path);
  if (native.empty()) return std::nullopt;
  std::filesystem::path current(native);
  while (true) {
    // Normalised again because a parent reached by the climb may itself be a link when the full
    // path could not be resolved.
    if (is_existing_directory(current)) return normalize_install_path(machine, current.string());
    // The root is its own parent, so without this check the loop would never end.
    if (!current.has_relative_path()) return std::nullopt;
    current = current.parent_path();
  }
}

bool any_root_marker_exists(const std::filesystem::path& folder, const std::vector<std::string>& markers) {
  // A rule without markers sets no condition, so each folder passes.
  if (markers.empty()) return true;
  for (const auto& marker : markers) {
    if (path_exists(join_rule_path(folder, marker))) return true;
  }
  return false;
}

std::string climb_to_marker_root(const DiscoveryMachine& machine, std::string_view path,
                                 const std::vector<std::string>& markers) {
  const std::string start = normalize_install_path(machine, path);
  if (markers.empty() || start.empty()) return start;
  std::filesystem::path current(start);
  // Tests the start folder and up to four parents: from "/g/a/b/c/d/e" the last one tested is
  // "/g/a". If no marker turns up, the start is returned, not the highest folder reached.
  for (int level = 0; level < 5; ++level) {
    if (any_root_marker_exists(current, markers)) return normalize_install_path(machine, current.string());
    if (!current.has_relative_path()) break;
    current = current.parent_path();
  }
  return start;
}

bool file_name_in_list(std::string_view path, const std::vector<std::string>& names) {
  std::string_view name = last_component(path);
  // Without a usable last component the whole text is compared instead.
  if (name.empty() || name == "..") name = path;
  for (const auto& candidate : names) {
    if (equals_ignore_ascii_case(name, candidate)) return true;
  }
  return false;
}

FoldedName fold_name(std::string_view name) {
  FoldedName folded{text::to_lower(trim_unicode(name)), {}};
  // Set in a second step because it is derived from the finished `lowered` text.
  folded.compact = compact_name(folded.lowered);
  return folded;
}

// Keeps folded copies of the names, so the rule need not outlive this object.
ShortcutNameRule::ShortcutNameRule(const content_rules::FinderRule& rule) : compact_match_(rule.compact_match) {
  names_.reserve(rule.names.size());
  for (const auto& candidate : rule.names) names_.push_back(fold_name(candidate));
}

bool ShortcutNameRule::matches(const FoldedName& name) const {
  for (const auto& candidate : names_) {
    if (name.lowered == candidate.lowered) return true;
  }
  // The looser comparison applies only where the rule allows it: "My-Game" and "my game" differ in
  // `lowered` but share the compact form "mygame".
  if (!compact_match_) return false;
  for (const auto& candidate : names_) {
    if (name.compact == candidate.compact) return true;
  }
  return false;
}

// Folds all the rule's names on each call; when testing many names, build one ShortcutNameRule and
// reuse it.
bool shortcut_name_matches_rule(std::string_view name, const content_rules::FinderRule& rule) {
  return ShortcutNameRule(rule).matches(fold_name(name));
}

std::optional<std::string> vkplay_product_id_from_link(std::string_view link) {
  const std::string text = lower_ascii(trim_unicode(link));
  constexpr std::string_view prefix = "vkplay://play/";
  if (text.size() < prefix.size() || !text.starts_with(prefix)) return std::nullopt;
  // Takes the run of digits and dots right after the prefix and ignores what follows: "0.12/run"
  // gives "0.12". With no such character there is no id.
  std::size_t end = prefix.size();
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  if (end == prefix.size()) return std::nullopt;
  return text.substr(prefix.size(), end - prefix.size());
}

std::optional<std::string> purple_root_from_launcher_path(std::string_view path) {
  const std::string text = trim_unicode(path);
  const std::size_t last = text.find_last_of("\\/");
  if (last == std::string::npos) return std::nullopt;
  if (!equals_ignore_ascii_case(std::string_view(text).substr(last + 1), "PurpleLauncher.exe")) return std::nullopt;
  // Finds the separator before the launcher's own folder, so the result is the folder above it:
  // "C:\Games\Purple\PurpleLauncher.exe" gives "C:\Games". The text stays in Windows form,
  // unmapped.
  const std::size_t folder = text.find_last_of("\\/", last == 0 ? 0 : last - 1);
  // "C:\PurpleLauncher.exe" has no second separator and gives none. The test for a leading
  // separator is needed because the search above would find that same separator again.
  if (folder == std::string::npos || last == 0) return std::nullopt;
  return text.substr(0, folder);
}

std::optional<std::filesystem::path> game_center_ini_path(const DiscoveryMachine& machine) {
  const std::string base = machine.env_var("LOCALAPPDATA").value_or("C:\\Users\\Default\\AppData\\Local");
  const std::string native = normalize_install_path(machine, base);
  if (native.empty()) return std::nullopt;
  // Only the base folder is mapped; whether the ini file exists is left to the caller.
  return std::filesystem::path(native) / "GameCenter" / "GameCenter.ini";
}

}  // namespace ridod::discovery
