/*
 * Finds GTA6 data folders that belong to other programs and gives the page random ids for them
 * instead of paths. A listing gathers possible folders from environment variables and small
 * launcher files, filters them by checks on disk, then registers the survivors in a shared table
 * under its mutex. A later lookup exchanges an id for the folder, its identity and its hold. A
 * folder picked by hand skips the table but goes through the same identity, overlap and rebase
 * checks. The disk work of a listing is done before the mutex is taken, so a slow drive does not
 * block lookups.
 */
#include "blocks/saves/local/import_sources.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "blocks/saves/local/gta6_save_library.hpp"
#include "core/base/utc_time.hpp"
#include "core/crypto/random_id.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/text_reader.hpp"
#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"
#include "saves/snapshot/save_profiles.hpp"

namespace ridod::blocks::saves_local {

namespace {

namespace stdfs = std::filesystem;
using payload::TaskError;
using saves::SaveError;
using E = saves::SaveErrorKind;

// Both arrays are indexed by the numeric value of `ImportKind`, so their order must follow the
// enum: kind 2 is "cobbet" in the reply's "kind" and "Cobbet" in its label. A new kind needs an
// entry in both, and a larger `per_kind` in `list_import_sources`.
constexpr std::string_view import_kind_words[] = {"vantle", "fennick", "cobbet", "quenby"};
constexpr std::string_view import_kind_names[] = {"Vantle", "Fennick", "Cobbet", "Quenby"};

// A place to look, not a finding: the folder may be missing or unusable until
// `list_import_sources` has checked it.
struct ImportCandidate {
  ImportKind kind;
  stdfs::path folder;
};

// Folds A to Z only and compares other bytes exactly, so the result does not depend on the locale:
// "7952987a" equals "7952987A".
bool import_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result is a view into `text`, so the caller's string must outlive it.
std::string_view import_trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

IoError import_invalid(std::string text) { return IoError::custom(IoErrorKind::invalid_input, std::move(text)); }

// The lines of a launcher file in order: a line ends at a line feed, a
// carriage return before it dropped, each trimmed, empty ones skipped; at
// most 128 (a 129th sets `limited` and ends the file). `take` answers
// true to stop reading (the rest of the file is then not looked at).
void walk_import_lines(std::string_view text, bool& limited, const std::function<bool(std::string_view)>& take) {
  std::size_t start = 0;
  std::size_t taken = 0;
  // `start` may equal the size: after a final line feed one empty line is looked at and skipped,
  // and the walk ends because `end` is the size.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = import_trim(line);
    if (!line.empty()) {
      // Tested before counting, so exactly 128 non-empty lines pass without setting `limited`.
      if (taken == import_source_line_limit) {
        limited = true;
        return;
      }
      ++taken;
      if (take(line)) return;
    }
    if (end == text.size()) return;
    start = end + 1;
  }
}

std::vector<std::string> import_lines(std::string_view text, bool& limited) {
  std::vector<std::string> lines;
  walk_import_lines(text, limited, [&](std::string_view line) {
    lines.emplace_back(line);
    return false;
  });
  return lines;
}

// {"install_dir","saves_dir"}: other keys skipped, a repeated key or any
// other failure leaves both empty; an array of up to two strings is read
// in that order.
std::pair<std::string, std::string> read_fennick_settings(const std::optional<std::string>& text) {
  if (!text) return {};
  json::TextReader reader(*text);
  auto parsed = reader.value(json::DuplicateKeys::refuse);
  // `end` refuses text after the first value, so a file with trailing content counts as a failure
  // and is not half used.
  if (!parsed || !reader.end()) return {};
  if (parsed->is_array()) {
    const auto& array = parsed->as_array();
    // An array such as ["D:/fennick", "E:/saves"] gives the install folder, then the saves folder;
    // with one element the second stays empty.
    if (array.size() > 2) return {};
    std::string fields[2];
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (!array[i].is_string()) return {};
      fields[i] = array[i].as_string();
    }
    return {fields[0], fields[1]};
  }
  if (!parsed->is_object()) return {};
  std::string install_dir;
  std::string saves_dir;
  for (const auto& [key, value] : parsed->as_object()) {
    if (key != "install_dir" && key != "saves_dir") continue;
    // A known key with a value that is no string also discards what the other key already gave.
    if (!value.is_string()) return {};
    (key == "install_dir" ? install_dir : saves_dir) = value.as_string();
  }
  return {install_dir, saves_dir};
}

// A machine without an `environment` function has no variables, which leaves a listing with no
// places to search, not with an error.
std::optional<std::string> import_env(const ImportMachine& machine, std::string_view name) {
  if (!machine.environment) return std::nullopt;
  auto value = machine.environment(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// With a mapper its answer is final. Without one the text is taken as a native path and must be
// absolute, since a relative one would depend on the working directory.
std::optional<stdfs::path> import_native(const ImportMachine& machine, std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (machine.native_path) return machine.native_path(text);
  stdfs::path path(text);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The candidates of one listing, in search order.
std::vector<ImportCandidate> gather_import_candidates(const ImportMachine& machine, bool& limited) {
  // The order decides how a folder is shown: `list_import_sources` keeps the first accepted route
  // to a folder and drops later ones by identity, so a folder reached as both vantle's and
  // quenby's is shown as vantle. Whether the final data folder exists is not tested here.
  std::vector<ImportCandidate> out;
  const auto local = import_env(machine, "LOCALAPPDATA");
  const auto roaming = import_env(machine, "APPDATA");
  const auto profile = import_env(machine, "USERPROFILE");
  const auto vantle_data = import_env(machine, "VANTLE_DATA_DIR");
  const auto quenby_data = import_env(machine, "QUENBY_DATA_DIR");
  auto quenby_home = import_env(machine, "QUENBY_HOME");
  // Drops only the environment variable; a QUENBY_HOME line in folders.txt is still read below.
  if (import_env(machine, "QUENBY_HOME_PICKED") == std::optional<std::string>("1")) quenby_home.reset();
  const auto local_path = local ? import_native(machine, *local) : std::nullopt;
  const std::string data_name(gta6_data_folder_name);

  if (vantle_data)
    if (auto p = import_native(machine, *vantle_data)) out.push_back({ImportKind::vantle, *p / data_name});
  if (local_path) out.push_back({ImportKind::vantle, *local_path / "vantle" / "data" / data_name});

  // Declared outside the block because the install folder serves again below, as a second root
  // beside the local "Fennick" folder.
  std::string install_dir;
  if (roaming) {
    if (auto p = import_native(machine, *roaming)) {
      auto [install, saves_dir] = read_fennick_settings(read_import_text_file(*p / "Fennick" / "settings.json"));
      install_dir = std::string(import_trim(install));
      const std::string_view trimmed = import_trim(saves_dir);
      if (!trimmed.empty())
        if (auto native = import_native(machine, trimmed))
          for (auto& folder : expand_fennick_saves_dir(*native)) out.push_back({ImportKind::fennick, folder});
    }
  }
  std::vector<stdfs::path> fennick_roots;
  if (local_path) fennick_roots.push_back(*local_path / "Fennick");
  if (!install_dir.empty())
    if (auto p = import_native(machine, install_dir)) fennick_roots.push_back(*p);
  for (const auto& root : fennick_roots) {
    const stdfs::path data = root / "data";
    if (!import_folder_identity(data)) continue;
    auto entries = platform::list_directory(data);
    if (!entries) continue;
    // Counts directory entries, not usable folders, and starts anew for each root, so two roots
    // can give 256 candidates. Entries without a data folder below them drop out at the listing's
    // identity check.
    std::size_t taken = 0;
    for (const auto& entry : *entries) {
      if (taken == import_source_folder_entry_limit) {
        limited = true;
        break;
      }
      ++taken;
      out.push_back({ImportKind::fennick, data / entry.name / data_name});
    }
  }

  if (local_path) {
    if (auto text = read_import_text_file(*local_path / "Cobbet" / "installs.txt")) {
      for (const auto& line : import_lines(*text, limited)) {
        auto folder = import_native(machine, line);
        if (!folder || !import_folder_identity(*folder)) continue;
        auto exists = [&](std::string_view relative) {
          const stdfs::path file = *folder / stdfs::path(relative);
          return import_folder_identity(file.parent_path()).has_value() && read_import_text_file(file).has_value();
        };
        if (!exists("launcher.ini") || !(exists("bin/vantle.exe") || exists("quenby/quenby.exe"))) continue;
        out.push_back({ImportKind::cobbet, *folder / "data" / data_name});
      }
    }
  }

  // Being set is enough: even a value that maps to no folder ends the search here, without the
  // quenby homes.
  if (quenby_data) {
    if (auto p = import_native(machine, *quenby_data)) out.push_back({ImportKind::quenby, *p / data_name});
    return out;
  }
  std::vector<stdfs::path> homes;
  if (quenby_home)
    if (auto p = import_native(machine, *quenby_home)) homes.push_back(*p);
  if (local_path) {
    if (auto text = read_import_text_file(*local_path / "quenby" / "folders.txt")) {
      // The first usable QUENBY_HOME line wins; the rest is not read.
      walk_import_lines(*text, limited, [&](std::string_view line) {
        // Splits at the first "=", so a path that contains one stays whole: "QUENBY_HOME = D:\a=b"
        // gives "D:\a=b".
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return false;
        if (import_trim(line.substr(0, eq)) != "QUENBY_HOME") return false;
        const std::string_view value = import_trim(line.substr(eq + 1));
        if (value.empty()) return false;
        if (auto p = import_native(machine, value)) homes.push_back(*p);
        // Ends the walk at the first such line with a value, whether or not it mapped to a folder.
        // Other non-empty lines before it count toward the 128, so a key further down is not found
        // and `limited` is set.
        return true;
      });
    }
    // Searched even when the file or the environment names another home; a repeat is removed by
    // identity in the listing.
    homes.push_back(*local_path / "quenby");
  }
  if (profile)
    if (auto p = import_native(machine, *profile)) homes.push_back(*p / "AppData" / "LocalLow" / "quenby");
  for (const auto& home : homes) out.push_back({ImportKind::quenby, home / "data" / data_name});
  return out;
}

// Which members of the set are there: the count, or an error for a folder
// that is not plain.
saves::SaveResult<std::size_t> import_present_members(const saves::SaveSet& set) {
  std::size_t present = 0;
  for (const auto& target : set.targets) {
    // An incomplete chain means that the member is absent and adds 0: with one member there and
    // the other absent, the answer is 1.
    const auto chain = fs::check_path_chain_plain_dirs(target.folder);
    if (chain == fs::PathChainState::unsafe) return fail(SaveError::of(E::integrity, "member folder unsafe"));
    present += chain == fs::PathChainState::complete ? 1 : 0;
  }
  return present;
}

// No time gives an empty JSON value, so a listed source has "latestAt" even when no latest time is
// known.
json::Value import_time_value(const std::optional<std::chrono::system_clock::time_point>& time) {
  if (!time) return json::Value();
  return json::Value(format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(*time), UtcSuffix::z));
}

}  // namespace

// The rules on the text come before any disk access. A ".." is refused because the folder it leads
// to depends on what the parts before it resolve to.
Result<FolderIdentity, IoError> import_folder_identity(const stdfs::path& path) {
  if (!path.is_absolute()) return fail(import_invalid("not an absolute folder"));
  for (const auto& part : path)
    if (part == "..") return fail(import_invalid("folder with .."));
  switch (fs::check_path_chain_plain_dirs(path)) {
    case fs::PathChainState::unsafe: return fail(import_invalid("not a plain folder chain"));
    case fs::PathChainState::incomplete:
      // Kept apart from the other refusals because `import_folders_overlap` goes on when its
      // second folder is missing, but fails on other errors.
      return fail(IoError::custom(IoErrorKind::not_found, "folder missing"));
    case fs::PathChainState::complete: break;
  }
  auto dir = platform::Dir::open(path);
  if (!dir) return fail(dir.error());
  // The identity is read from the opened folder and not by path again, so it belongs to what was
  // opened even if the path changes meanwhile.
  auto status = platform::metadata_of(*dir);
  if (!status) return fail(status.error());
  if (!status->is_directory()) return fail(import_invalid("not a folder"));
  return status->identity;
}

Result<bool, IoError> import_folders_overlap(const stdfs::path& a, const stdfs::path& b) {
  // Comparing text settles the plain cases without the disk. The added backslash keeps siblings
  // apart: "C:\data2" does not start with "C:\data\", while "C:\data\x" does.
  const std::string ta = text::normalize_windows_path_text(a.string());
  const std::string tb = text::normalize_windows_path_text(b.string());
  if (ta == tb || ta.starts_with(tb + "\\") || tb.starts_with(ta + "\\")) return true;
  // Identity finds what text cannot, such as one folder reached by two different paths. `a` must
  // exist; `b` may be missing, and then only its existing parents are compared with `a`.
  const FolderIdentity ia = RIDOD_TRY(import_folder_identity(a));
  std::optional<FolderIdentity> ib;
  if (auto found = import_folder_identity(b)) ib = *found;
  else if (!found.error().is_not_found()) return fail(found.error());
  // `a` is `b` or one of b's folders; or `b` is one of a's.
  auto chain_holds = [](const stdfs::path& path, const FolderIdentity& identity) -> Result<bool, IoError> {
    for (stdfs::path p = path; ; p = p.parent_path()) {
      auto status = platform::metadata_no_follow(p);
      if (!status) {
        // A missing part is passed over and the walk goes on with its parent, so an absent folder
        // inside the other one is still recognised. The root is its own parent, which ends the
        // walk.
        if (status.error().is_not_found()) {
          if (p == p.parent_path()) return false;
          continue;
        }
        return fail(status.error());
      }
      if (status->identity == identity) return true;
      if (p == p.parent_path()) return false;
    }
  };
  if (RIDOD_TRY(chain_holds(b, ia))) return true;
  if (ib && RIDOD_TRY(chain_holds(a, *ib))) return true;
  return false;
}

std::optional<std::string> read_import_text_file(const stdfs::path& path) {
  if (!import_folder_identity(path.parent_path())) return std::nullopt;
  auto opened = fs::open_file_under_root(path.parent_path(), path);
  if (!opened || opened->size > import_small_file_limit) return std::nullopt;
  // One byte more than the limit: the size was taken before the content is read, so a file that
  // has grown since fills 65537 bytes and is refused below instead of being cut short.
  std::string bytes(import_small_file_limit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto n = opened->file.read(std::as_writable_bytes(std::span<char>(bytes.data() + got, bytes.size() - got)));
    if (!n) return std::nullopt;
    // A read may give fewer bytes than asked for, so only 0 ends the loop.
    if (*n == 0) break;
    got += *n;
  }
  if (got > import_small_file_limit) return std::nullopt;
  bytes.resize(got);
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  while (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return bytes;
}

// The name alone decides; whether a result exists is left to the callers. ".../7952987A/saves"
// gives its parent, ".../7952987A" gives itself, and "/games/fen" gives
// "/games/fen/data/7952987A", then "/games/fen/7952987A". A "saves" folder under any other name
// gives none, since nothing ties it to GTA6.
std::vector<stdfs::path> expand_fennick_saves_dir(const stdfs::path& path) {
  const std::string last = path.filename().string();
  const std::string data_name(gta6_data_folder_name);
  if (import_iequals(last, "saves")) {
    const stdfs::path parent = path.parent_path();
    if (import_iequals(parent.filename().string(), data_name)) return {parent};
    return {};
  }
  if (import_iequals(last, data_name)) return {path};
  return {path / "data" / data_name, path / data_name};
}

saves::SaveResult<saves::SaveSet> rebase_save_set_onto_data_folder(const stdfs::path& data_folder,
                                                                   const saves::SaveSet& set) {
  if (set.game_key != "gta6" || !import_iequals(data_folder.filename().string(), gta6_data_folder_name))
    return fail(SaveError::of(E::integrity, "not a GTA6 data folder"));
  if (!import_folder_identity(data_folder)) return fail(SaveError::of(E::unavailable, "data folder unusable"));
  // Works on a copy, so the caller's set keeps its own folders. Only the last name of a member
  // folder is carried over: "/own/7952987A/storage" becomes "storage" below the new data folder.
  saves::SaveSet moved = set;
  for (auto& target : moved.targets) {
    const stdfs::path name = target.folder.filename();
    if (name.empty()) return fail(SaveError::of(E::unavailable, "member without a name"));
    target.folder = data_folder / name;
    // An absent member passes here, since a partial set may still be listed;
    // `import_present_members` counts what is there.
    if (fs::check_path_chain_plain_dirs(target.folder) == fs::PathChainState::unsafe)
      return fail(SaveError::of(E::integrity, "member folder unsafe"));
  }
  return moved;
}

Result<ImportFolder, PickedImportRefusal> resolve_picked_import_folder(const stdfs::path& picked,
                                                                       const stdfs::path& anchor,
                                                                       const saves::SaveSet& set) {
  if (!import_folder_identity(picked)) return fail(PickedImportRefusal::unusable);
  std::optional<ImportFolder> chosen;
  bool found_any = false;
  for (const auto& candidate : expand_fennick_saves_dir(picked)) {
    const auto chain = fs::check_path_chain_plain_dirs(candidate);
    if (chain == fs::PathChainState::unsafe) return fail(PickedImportRefusal::unusable);
    if (chain == fs::PathChainState::incomplete) continue;
    found_any = true;
    // Without members there is nothing to import, and without an own folder an overlap cannot be
    // ruled out, so the pick is refused.
    if (set.targets.empty() || anchor.empty()) return fail(PickedImportRefusal::unusable);
    auto overlap = import_folders_overlap(candidate, anchor);
    if (!overlap) return fail(PickedImportRefusal::io);
    if (*overlap) return fail(PickedImportRefusal::unusable);
    if (!rebase_save_set_onto_data_folder(candidate, set)) return fail(PickedImportRefusal::unusable);
    // The hold must come before the identity: a number read from a folder not yet held may not
    // stay with it.
    auto kept = platform::KeptEntry::hold(candidate);
    auto identity = import_folder_identity(candidate);
    if (!identity || !kept) return fail(PickedImportRefusal::io);
    // Reached by a second candidate that passed, as when both "data/7952987A" and "7952987A"
    // exist; taking either would be a guess.
    if (chosen) return fail(PickedImportRefusal::unusable);
    chosen = ImportFolder{candidate, *identity, std::move(*kept)};
  }
  if (!found_any || !chosen) return fail(PickedImportRefusal::nothing_found);
  return *chosen;
}

Result<json::Value, TaskError> list_import_sources(ImportSourceTable& table, const ImportSourceOwner& owner,
                                                   const ImportMachine& machine, const stdfs::path& anchor,
                                                   const saves::SaveSet& set,
                                                   const std::function<bool()>& page_current,
                                                   std::chrono::system_clock::time_point now) {
  if (owner.scope.game != "gta6") return fail(TaskError::not_permitted);
  if (!page_current()) return fail(TaskError::unavailable);
  bool limited = false;
  // Sources wait here without an id until the disk work is done and the page has been checked
  // again.
  struct Listed {
    json::Object object;
    ImportFolder folder;
  };
  std::vector<Listed> listed;
  std::vector<FolderIdentity> accepted;
  std::size_t per_kind[4] = {0, 0, 0, 0};
  for (const auto& candidate : gather_import_candidates(machine, limited)) {
    auto kept = platform::KeptEntry::hold(candidate.folder);
    auto identity = import_folder_identity(candidate.folder);
    if (!identity || !kept) continue;
    if (set.targets.empty() || anchor.empty()) continue;
    auto overlap = import_folders_overlap(candidate.folder, anchor);
    // An overlap that cannot be determined is treated like one, so the candidate is skipped.
    if (!overlap || *overlap) continue;
    auto moved = rebase_save_set_onto_data_folder(candidate.folder, set);
    if (!moved) continue;
    // Comes before the limit test, so another route to an accepted folder does not set `limited`.
    if (std::find(accepted.begin(), accepted.end(), *identity) != accepted.end()) continue;
    if (listed.size() == import_source_listing_limit) {
      limited = true;
      break;
    }
    SavesSummary summary;
    const stdfs::path saves_folder = candidate.folder / "saves";
    // Without a complete "saves" folder the summary keeps its defaults and the candidate stays in
    // play, as it may hold another member. A count that fails keeps the candidate too, but marks
    // the listing as limited.
    if (fs::check_path_chain_plain_dirs(saves_folder) == fs::PathChainState::complete) {
      if (auto counted = summarize_gta6_saves_folder(saves_folder)) {
        summary = *counted;
        if (summary.truncated) limited = true;
      } else {
        limited = true;
      }
    }
    auto present = import_present_members(*moved);
    if (!present || *present == 0) continue;
    std::string pair;
    // One of two members there gives "missing_pair" only when the set's `pair` is set; otherwise a
    // partial set is judged by its slots, like a whole one.
    if (*present == moved->targets.size() || !moved->pair) pair = summary.slot_count > 0 ? "ready" : "incomplete";
    else pair = "missing_pair";
    accepted.push_back(*identity);
    const auto kind = static_cast<std::size_t>(candidate.kind);
    // Numbered per kind and after the checks, so skipped candidates leave no gaps: "Vantle 1",
    // "Vantle 2", "Quenby 1".
    const std::string label = std::string(import_kind_names[kind]) + " " + std::to_string(++per_kind[kind]);
    json::Object object{{"kind", json::Value(import_kind_words[kind])},
                        {"label", json::Value(label)},
                        {"latestAt", import_time_value(summary.latest)},
                        {"pair", json::Value(pair)},
                        {"slotCount", json::Value(static_cast<std::uint64_t>(summary.slot_count))}};
    listed.push_back({std::move(object), ImportFolder{candidate.folder, *identity, std::move(*kept)}});
  }
  // The search can take a while and the page may be gone by now, so it is asked again before the
  // table is changed.
  if (!page_current()) return fail(TaskError::unavailable);
  json::Array sources;
  {
    std::lock_guard lock(table.mutex);
    // Runs before the size test below, so a page that lists again first frees its own places. With
    // 120 live entries of other pages and 20 new sources, 8 are registered and `limited` is set.
    std::erase_if(table.entries,
                  [&](const auto& item) { return now >= item.second.expires_at || item.second.owner == owner; });
    const auto expires = now + import_source_lifetime;
    for (auto& item : listed) {
      if (table.entries.size() >= import_source_table_limit) {
        limited = true;
        break;
      }
      auto id = crypto::random_hex_id();
      if (!id) return fail(TaskError::failed);
      item.object.insert_or_assign("sourceId", json::Value(*id));
      // The path stays in the table; the page's object gets only the id beside its label and
      // figures.
      table.entries.insert_or_assign(*id, ImportSourceEntry{owner, expires, item.folder.folder, item.folder.identity, item.folder.kept});
      sources.push_back(json::Value(std::move(item.object)));
    }
  }
  return json::Value(json::Object{{"limited", json::Value(limited)}, {"sources", json::Value(std::move(sources))}});
}

Result<ImportFolder, TaskError> find_import_source(ImportSourceTable& table, const ImportSourceOwner& owner,
                                                   payload::PermissionGroup group, std::string_view game_key,
                                                   std::string_view source_id,
                                                   const std::function<bool()>& page_current,
                                                   std::chrono::system_clock::time_point now) {
  // Asked before the mutex is taken, as in the listing, so the callback does not run under it.
  if (!page_current()) return fail(TaskError::unavailable);
  if (group != payload::PermissionGroup::save_read || game_key != "gta6") return fail(TaskError::not_permitted);
  if (!saves::is_lower_hex_32(source_id)) return fail(TaskError::invalid_params);
  std::lock_guard lock(table.mutex);
  auto found = table.entries.find(std::string(source_id));
  // The moment of expiry is already too late: an id registered at second 1000 is found at 1299 and
  // refused at 1300.
  if (found == table.entries.end() || now >= found->second.expires_at || !(found->second.owner == owner))
    return fail(TaskError::unavailable);
  // The copies keep the folder held after the mutex is released, even when a new listing drops the
  // entry.
  return ImportFolder{found->second.folder, found->second.identity, found->second.kept};
}

}  // namespace ridod::blocks::saves_local
