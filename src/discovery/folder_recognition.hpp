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
Probe probe_plain_entry(const std::filesystem::path& path, bool expect_directory);
Probe is_real_directory_path(const std::filesystem::path& path);
Probe marker_entry_exists(const std::filesystem::path& folder, std::string_view marker_path,
                          content_rules::MarkerKind kind);
std::optional<std::string> fixed_drive_path(std::string_view text);

MarkerCheck check_marker(const std::filesystem::path& folder, const content_rules::Marker& marker);
// The canonical folder when it passes the rule, else none.
std::optional<std::string> resolve_folder_by_rule(std::string_view folder, const content_rules::FolderRule& rule);
std::optional<std::string> normalize_install_root(std::string_view text);

}  // namespace ridod::discovery
