/*
 * Judges folders and markers by walking a path from its root one component at a time, so a link in
 * the middle is noticed as well as one at the end. The Probe functions answer no for an absent
 * entry and error for a failed look, while check_marker separates a missing marker from one that
 * can't be judged. Folder text enters through fixed_drive_path, passes a directory chain check and
 * leaves in canonical form from normalize_install_root or resolve_folder_by_rule. No state is kept
 * between calls, so an answer describes the disk at the moment of the call.
 */
#include "discovery/folder_recognition.hpp"

#include <algorithm>
#include <array>

#include "core/json/json.hpp"
#include "core/text/unicode.hpp"
#include "discovery/file_texts.hpp"
#include "discovery/path_helpers.hpp"
#include "platform/fs.hpp"
#include "platform/mounts.hpp"

namespace ridod::discovery {
namespace recognition_detail {

// Separates "not there" from "could not look": callers turn true into Probe::no or
// MarkerCheck::missing, and false into Probe::error or MarkerCheck::unusable.
bool is_not_found(const IoError& error) { return error.os_code() == 2 || error.os_code() == 3; }

// The relative components of a marker path; none when one is empty, "." or
// "..", or holds a colon.
std::optional<std::vector<std::string>> marker_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find_first_of("\\/", start);
    const std::string_view piece = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Both slashes separate, so "Bin\app.xml" gives {"Bin", "app.xml"}. An empty text, a leading
    // or trailing slash and a doubled slash each produce an empty piece and refuse the whole path,
    // which also means a returned list has at least one component; check_marker relies on that
    // when it calls back().
    if (piece.empty() || piece == "." || piece == ".." || piece.find(':') != std::string_view::npos) return std::nullopt;
    out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Every folder from the root down to `path` is a directory and not a link.
bool real_directory_chain(const std::filesystem::path& path) {
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    auto status = platform::metadata_no_follow(current);
    if (!status || !status->is_directory()) return false;
  }
  return true;
}

// The text test runs first, so the folder walk is skipped for relative text, dot components and
// removable mounts.
bool real_directory_chain_on_fixed_drive(std::string_view text) {
  auto fixed = fixed_drive_path(text);
  return fixed && real_directory_chain(*fixed);
}

}  // namespace recognition_detail

using namespace recognition_detail;

// Compares the whole component, so "Windows" is forbidden while "Windows Games" is not.
bool is_forbidden_folder_name(std::string_view component) {
  static constexpr std::array<std::string_view, 5> names{"windows", "programdata", "windowsapps", "$recycle.bin",
                                                         "System Volume Information"};
  return std::any_of(names.begin(), names.end(),
                     [component](std::string_view name) { return equals_ignore_ascii_case(component, name); });
}

bool has_forbidden_folder_name(const std::filesystem::path& path) {
  for (const auto& part : path) {
    const std::string piece = part.string();
    // The root and empty or dot pieces are not folder names, so they are passed over instead of
    // compared.
    if (piece == "/" || piece == "." || piece == ".." || piece.empty()) continue;
    if (is_forbidden_folder_name(piece)) return true;
  }
  return false;
}

Probe probe_plain_entry(const std::filesystem::path& path, bool expect_directory) {
  auto status = platform::metadata_no_follow(path);
  if (!status) return is_not_found(status.error()) ? Probe::no : Probe::error;
  // Tested before the type, so a link is refused whichever kind of entry the caller expects.
  if (status->is_link_or_reparse()) return Probe::no;
  if (status->is_directory() != expect_directory) return Probe::no;
  return Probe::yes;
}

// The first component that does not answer yes decides the result, so a caller can tell a path
// that is absent or a link (no) from one that could not be examined (error).
Probe is_real_directory_path(const std::filesystem::path& path) {
  if (!path.is_absolute() || has_forbidden_folder_name(path)) return Probe::no;
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    const Probe probe = probe_plain_entry(current, true);
    if (probe != Probe::yes) return probe;
  }
  return Probe::yes;
}

Probe marker_entry_exists(const std::filesystem::path& folder, std::string_view marker_path,
                          content_rules::MarkerKind kind) {
  auto parts = marker_components(marker_path);
  if (!parts) return Probe::no;
  std::filesystem::path current = folder;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    current /= (*parts)[i];
    // Tests the accumulated path, so a forbidden name in the starting folder refuses the marker
    // too, not just one inside the marker path.
    if (has_forbidden_folder_name(current)) return Probe::no;
    const bool last = i + 1 == parts->size();
    // Components before the last must be directories whatever the marker kind: for the file marker
    // "Data/game.pak", "Data" is probed as a directory and "game.pak" as a file.
    const bool expect_directory = !last || kind == content_rules::MarkerKind::directory;
    const Probe probe = probe_plain_entry(current, expect_directory);
    if (probe != Probe::yes) return probe;
  }
  return Probe::yes;
}

std::optional<std::string> fixed_drive_path(std::string_view text) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  for (char c : text) {
    // The unsigned cast matters for UTF-8 names: where char is signed, the bytes 0xC3 0xA9 of "é"
    // would be negative, fall below 0x20 and be refused as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || u < 0x20 || u == 0x7F) return std::nullopt;
  }
  const std::filesystem::path path{std::string(text)};
  for (const auto& part : path) {
    if (part == "." || part == "..") return std::nullopt;
  }
  if (platform::is_on_removable_mount(path)) return std::nullopt;
  // Returns the text as given, not a cleaned or resolved form; callers that need the canonical
  // path resolve it themselves.
  return std::string(text);
}

// Missing is kept for the final entry. For "Bin/app.xml", an absent "Bin" gives unusable, while a
// present "Bin" without "app.xml" gives missing. A link or an entry of the wrong kind is unusable,
// and a marker without a content test matches as soon as the kind fits.
MarkerCheck check_marker(const std::filesystem::path& folder, const content_rules::Marker& marker) {
  auto parts = marker_components(marker.path);
  if (!parts) return MarkerCheck::unusable;
  std::filesystem::path entry = folder;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    entry /= (*parts)[i];
    auto status = platform::metadata_no_follow(entry);
    if (!status || !status->is_directory()) return MarkerCheck::unusable;
  }
  entry /= parts->back();
  auto status = platform::metadata_no_follow(entry);
  if (!status) return is_not_found(status.error()) ? MarkerCheck::missing : MarkerCheck::unusable;
  if (status->is_link_or_reparse()) return MarkerCheck::unusable;
  const bool want_directory = marker.kind == content_rules::MarkerKind::directory;
  if (status->is_directory() != want_directory) return MarkerCheck::unusable;
  if (!marker.contentMatch) return MarkerCheck::match;
  // Refuses a large file before it is opened; the capped read below still applies the limit, since
  // the file can grow after its metadata was read.
  if (status->size > xml_marker_file_cap) return MarkerCheck::unusable;
  // Opened without following a link; a FIFO or device is refused unread.
  auto bytes = read_file_bytes_capped(entry, xml_marker_file_cap, LinkPolicy::refuse);
  // The entry may have vanished since the metadata read, so a failed read looks again to tell
  // missing from unreadable.
  if (!bytes) return path_exists(entry) ? MarkerCheck::unusable : MarkerCheck::missing;
  const auto& xml = marker.contentMatch->xml_text;
  switch (check_xml_marker_content(*bytes, xml.keyPath, xml.expected)) {
    case XmlMarkerOutcome::match: return MarkerCheck::match;
    case XmlMarkerOutcome::differs: return MarkerCheck::differs;
    case XmlMarkerOutcome::unusable: return MarkerCheck::unusable;
  }
  return MarkerCheck::unusable;
}

bool has_slot_marker(const std::filesystem::path& folder) {
  return platform::metadata_no_follow(folder / std::string(slot_marker_name)).has_value();
}

// Walks from the root, so a marker in "/games" rules out "/games/a/b" as well. A path that is not
// made of real directories is reported as not free.
bool is_slot_marker_free(const std::filesystem::path& path) {
  if (is_real_directory_path(path) != Probe::yes) return false;
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (has_slot_marker(current)) return false;
  }
  return true;
}

bool is_local_fixed_folder(const std::filesystem::path& path) {
  // Stricter than fixed_drive_path, which refuses removable mounts; here the disk must also count
  // as local and fixed. The mount is tested before the folders are walked.
  if (!path.is_absolute() || !platform::is_on_local_fixed_disk(path)) return false;
  return is_real_directory_path(path) == Probe::yes;
}

// Returns the folder text exactly as the file states it. Nothing here tests that it exists or may
// be used, so that remains with the caller.
std::optional<LaunchLibrary> read_launch_library(const std::filesystem::path& tool_data_folder) {
  if (is_real_directory_path(tool_data_folder) != Probe::yes) return std::nullopt;
  if (marker_entry_exists(tool_data_folder, "launch-library.json", content_rules::MarkerKind::file) != Probe::yes) {
    return std::nullopt;
  }
  auto bytes = read_file_bytes_capped(tool_data_folder / "launch-library.json", launch_library_cap, LinkPolicy::refuse);
  if (!bytes) return std::nullopt;
  auto value = json::from_text<json::Value>(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Object& object = value->as_object();
  const json::Value* game = object.find("game");
  if (game == nullptr || !game->is_string()) return std::nullopt;
  LaunchLibrary library{game->as_string(), false};
  // A missing or non-string "game" discards the library, but a missing or non-boolean flag just
  // leaves confirm at false.
  if (const json::Value* confirm = object.find("game_confirmation_required"); confirm != nullptr && confirm->is_bool()) {
    library.confirm = confirm->as_bool();
  }
  return library;
}

// Accepts a path that contains links, because it resolves them first. The resolved path is then
// tested again: a link on a fixed disk can lead to a removable mount, which the test of the
// original text would not reveal. Text that is not valid UTF-8 after resolving gives none.
std::optional<std::string> normalize_install_root(std::string_view text) {
  auto fixed = fixed_drive_path(text);
  if (!fixed) return std::nullopt;
  auto canonical = platform::canonicalize(*fixed);
  if (!canonical || !text::is_valid_utf8(canonical->string())) return std::nullopt;
  if (!real_directory_chain_on_fixed_drive(canonical->string())) return std::nullopt;
  return canonical->string();
}

// Unlike normalize_install_root, refuses a folder reached through a link before anything is
// resolved. The groups in anyOf are alternatives, and the markers inside one group must all match:
// with {{A, B}, {C}}, a folder holding just C passes and one holding just A does not. A rule
// without groups accepts no folder.
std::optional<std::string> resolve_folder_by_rule(std::string_view folder, const content_rules::FolderRule& rule) {
  if (!real_directory_chain_on_fixed_drive(folder)) return std::nullopt;
  if (rule.anyOf.empty()) return std::nullopt;
  const std::filesystem::path root{std::string(folder)};
  bool passed = false;
  for (const auto& group : rule.anyOf) {
    bool all = true;
    for (const auto& marker : group) {
      if (check_marker(root, marker) != MarkerCheck::match) {
        all = false;
        break;
      }
    }
    if (all) {
      passed = true;
      break;
    }
  }
  if (!passed) return std::nullopt;
  for (const auto& marker : rule.exclude) {
    // An exclude marker rejects the folder on a full match; one that is missing or whose content
    // differs leaves the folder accepted.
    if (check_marker(root, marker) == MarkerCheck::match) return std::nullopt;
  }
  auto canonical = platform::canonicalize(root);
  if (!canonical || !text::is_valid_utf8(canonical->string())) return std::nullopt;
  return fixed_drive_path(canonical->string());
}

}  // namespace ridod::discovery
