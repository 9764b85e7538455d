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

// The library cache of one Steam installation: "<id>/library_<kind>.jpg",
// then the flat file ("<id>_header.jpg", "<id>_library_<kind>.jpg"), then
// "<id>/<entry>/library_<kind>.jpg" for each entry of the app's folder.
std::optional<std::filesystem::path> find_steam_librarycache_art(const std::filesystem::path& cache_folder,
                                                                 std::string_view app_id, std::string_view kind);
std::optional<std::filesystem::path> find_steam_hero_art(const DiscoveryMachine& machine, std::string_view app_id);
std::optional<std::filesystem::path> find_steam_header_art(const DiscoveryMachine& machine, std::string_view app_id);

}  // namespace ridod::discovery
