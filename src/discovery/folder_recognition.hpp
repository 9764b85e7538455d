// Whether a folder on this machine is a game's installation folder, and
// whether it may be looked at at all: forbidden folder names, plain entries
// (no links, never followed), markers inside the folder, the XML content
// test of a marker, and a game's folder rule.
//
// Everything reads the file system through metadata read without following
// links and files opened without following links, under size caps; nothing
// is written. On this system a "fixed drive" path is an absolute native
// path without "." or ".." components that does not lie on a mount of a
// removable block device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "content_rules/game_description/description_model.hpp"

namespace ridod::discovery {

enum class Probe : std::uint8_t { yes, no, error };
enum class MarkerCheck : std::uint8_t { match, missing, unusable, differs };

inline constexpr std::uint64_t xml_marker_file_cap = 262144;

// A whole component equal to "windows", "programdata", "windowsapps",
// "$recycle.bin" or "System Volume Information" (ASCII case folded).
bool has_forbidden_folder_name(const std::filesystem::path& path);
// One path component equal to one of those names.
bool is_forbidden_folder_name(std::string_view component);
Probe probe_plain_entry(const std::filesystem::path& path, bool expect_directory);
Probe is_real_directory_path(const std::filesystem::path& path);
Probe marker_entry_exists(const std::filesystem::path& folder, std::string_view marker_path,
                          content_rules::MarkerKind kind);
std::optional<std::string> fixed_drive_path(std::string_view text);

// The marker a managed copy of a GTA6 game folder carries; a folder that
// holds it, or lies below one that does, is never offered.
inline constexpr std::string_view slot_marker_name = ".ridod-gta6-slot.json";
// Whether `folder` holds an entry of that name (any kind, links not
// followed); an entry that cannot be examined counts as absent.
bool has_slot_marker(const std::filesystem::path& folder);
// `is_real_directory_path` gives yes and neither the path nor an ancestor
// holds the slot marker.
bool is_slot_marker_free(const std::filesystem::path& path);

// An absolute path whose mount is a local fixed disk (not removable, not on
// a USB, SD or MMC bus) and that passes `is_real_directory_path`.
bool is_local_fixed_folder(const std::filesystem::path& path);

// The game folder a tool of the maker names in its "launch-library.json"
// (at most 65536 bytes, a JSON object whose "game" is a string), with its
// "game_confirmation_required" flag (false unless a JSON boolean).
inline constexpr std::uint64_t launch_library_cap = 65536;
struct LaunchLibrary {
  std::string game_folder;
  bool confirm = false;
};
std::optional<LaunchLibrary> read_launch_library(const std::filesystem::path& tool_data_folder);

MarkerCheck check_marker(const std::filesystem::path& folder, const content_rules::Marker& marker);
// The canonical folder when it passes the rule, else none.
std::optional<std::string> resolve_folder_by_rule(std::string_view folder, const content_rules::FolderRule& rule);
std::optional<std::string> normalize_install_root(std::string_view text);

}  // namespace ridod::discovery
