// Steam's installations, library folders and app manifests, and the art
// Steam keeps in its library cache.
//
// Steam's key/value text (library lists, "appmanifest_<id>.acf") is read by
// one flat pair scanner: quoted key then quoted value, nesting by braces
// not followed, so a key of any depth is found and a damaged file yields
// the pairs before the damage. Steam installations come from the registry
// as a Windows Steam client records them (through the Wine prefix) and, on
// this system, from the native Steam client's own roots (~/.steam/root,
// ~/.local/share/Steam and the Flatpak location), so a player's Linux
// library, Proton games included, is found. The order, merging and
// duplicate rules are the same for both.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "discovery/path_helpers.hpp"

namespace ridod::discovery {

// A quoted string after white space: the string and the rest after the
// closing quote; none when the text does not start with a quote or ends
// before the closing one.
std::optional<std::pair<std::string, std::string_view>> read_vdf_quoted_string(std::string_view text);
// The next quoted key directly followed by a quoted value: key, value and
// the rest; none at the end of the scan.
std::optional<std::tuple<std::string, std::string, std::string_view>> next_vdf_pair(std::string_view text);
// Every value whose key equals `key` without regard to ASCII case, in text
// order.
std::vector<std::string> find_app_manifest_value(std::string_view manifest, std::string_view key);
// The folder values of a library folder file: "path" values first, then the
// drive-path values of numbered keys (the older form).
std::vector<std::string> library_folder_values(std::string_view text);

// The normalised path lowercased in ASCII.
std::string install_path_key(const DiscoveryMachine& machine, std::string_view path);

// Non-empty trimmed strings of a registry key, in the order of the names.
std::vector<std::string> read_registry_string_values(const DiscoveryMachine& machine, platform::RegistryRoot root,
                                                     std::string_view subkey,
                                                     const std::vector<std::string>& names);

// Steam roots from the registry, then the native client's roots that
// exist; duplicates by path key removed, first seen kept.
std::vector<std::string> find_steam_roots(const DiscoveryMachine& machine);
// Each root, then the folders its library folder files list; duplicates
// removed; only folders holding "steamapps".
std::vector<std::string> list_steam_library_folders(const DiscoveryMachine& machine,
                                                    const std::vector<std::string>& roots);
// Keeps, in order, the folders that hold a "steamapps" directory.
void keep_steam_libraries_with_steamapps(std::vector<std::string>& folders);

// The library cache of one Steam installation: the flat file, then
// "<id>/library_<kind>.jpg", then the first other regular file of the
// app's subfolder (not .bak or .tmp).
std::optional<std::filesystem::path> find_steam_librarycache_art(const std::filesystem::path& cache_folder,
                                                                 std::string_view app_id, std::string_view kind);
std::optional<std::filesystem::path> find_steam_hero_art(const DiscoveryMachine& machine, std::string_view app_id);
std::optional<std::filesystem::path> find_steam_header_art(const DiscoveryMachine& machine, std::string_view app_id);

}  // namespace ridod::discovery
