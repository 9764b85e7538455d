#include "discovery/steam_library.hpp"

#include <set>

#include "platform/fs.hpp"

namespace ridod::discovery {
namespace steam_detail {

void add_unique(const DiscoveryMachine& machine, std::vector<std::string>& out, std::set<std::string>& keys,
                const std::string& path) {
  if (path.empty()) return;
  if (keys.insert(install_path_key(machine, path)).second) out.push_back(path);
}

std::vector<std::string> art_roots(const DiscoveryMachine& machine) { return find_steam_roots(machine); }

std::optional<std::filesystem::path> find_art(const DiscoveryMachine& machine, std::string_view app_id,
                                              std::string_view kind) {
  for (const auto& root : art_roots(machine)) {
    const auto cache = std::filesystem::path(root) / "appcache" / "librarycache";
    if (auto found = find_steam_librarycache_art(cache, app_id, kind)) return found;
  }
  return std::nullopt;
}

}  // namespace steam_detail

using namespace steam_detail;

std::string install_path_key(const DiscoveryMachine& machine, std::string_view path) {
  return lower_ascii(normalize_install_path(machine, path));
}

std::vector<std::string> read_registry_string_values(const DiscoveryMachine& machine, platform::RegistryRoot root,
                                                     std::string_view subkey,
                                                     const std::vector<std::string>& names) {
  std::vector<std::string> out;
  if (!machine.registry.key_exists(root, subkey)) return out;
  for (const auto& name : names) {
    auto value = machine.registry.read_string(root, subkey, name);
    if (!value) continue;
    std::string trimmed = trim_unicode(*value);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

std::vector<std::string> find_steam_roots(const DiscoveryMachine& machine) {
  using platform::RegistryRoot;
  std::vector<std::string> values;
  auto add = [&](RegistryRoot root, std::string_view key, std::vector<std::string> names) {
    for (auto& v : read_registry_string_values(machine, root, key, names)) values.push_back(std::move(v));
  };
  add(RegistryRoot::current_user, "Software\\Valve\\Steam", {"SteamPath", "InstallPath"});
  add(RegistryRoot::local_machine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", {"InstallPath", "SteamPath"});
  add(RegistryRoot::local_machine, "SOFTWARE\\Valve\\Steam", {"InstallPath", "SteamPath"});
  // The native client: its own link to the active installation, the
  // default folder and the Flatpak one.
  if (!machine.home.empty()) {
    for (const char* rel : {".steam/root", ".local/share/Steam", ".var/app/com.valvesoftware.Steam/.local/share/Steam"}) {
      const auto folder = machine.home / rel;
      if (is_existing_directory(folder)) values.push_back(folder.string());
    }
  }
  std::vector<std::string> roots;
  std::set<std::string> keys;
  for (const auto& v : values) {
    const std::string normalised = normalize_install_path(machine, v);
    add_unique(machine, roots, keys, normalised);
  }
  return roots;
}

std::vector<std::string> list_steam_library_folders(const DiscoveryMachine& machine,
                                                    const std::vector<std::string>& roots) {
  std::vector<std::string> candidates;
  for (const auto& root : roots) {
    candidates.push_back(root);
    for (const char* rel : {"steamapps/libraryfolders.vdf", "config/libraryfolders.vdf"}) {
      auto text = read_text_file(std::filesystem::path(root) / rel);
      if (!text) continue;
      for (const auto& value : library_folder_values(*text)) {
        candidates.push_back(normalize_install_path(machine, value));
      }
    }
  }
  std::vector<std::string> folders;
  std::set<std::string> keys;
  for (const auto& c : candidates) add_unique(machine, folders, keys, c);
  keep_steam_libraries_with_steamapps(folders);
  return folders;
}

void keep_steam_libraries_with_steamapps(std::vector<std::string>& folders) {
  std::erase_if(folders,
                [](const std::string& f) { return !is_existing_directory(std::filesystem::path(f) / "steamapps"); });
}

std::optional<std::filesystem::path> find_steam_librarycache_art(const std::filesystem::path& cache_folder,
                                                                 std::string_view app_id, std::string_view kind) {
  const std::string id(app_id);
  const std::string named = "library_" + std::string(kind) + ".jpg";
  const std::string flat = kind == "header" ? id + "_header.jpg" : id + "_" + named;
  const auto sub = cache_folder / id;
  if (is_existing_file(sub / named)) return sub / named;
  if (is_existing_file(cache_folder / flat)) return cache_folder / flat;
  // The current client keeps each picture one level deeper, in a folder
  // named by the picture's hash.
  auto entries = platform::list_directory(sub);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    const auto candidate = sub / e.name / named;
    if (is_existing_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_steam_hero_art(const DiscoveryMachine& machine, std::string_view app_id) {
  return find_art(machine, app_id, "hero");
}

std::optional<std::filesystem::path> find_steam_header_art(const DiscoveryMachine& machine, std::string_view app_id) {
  return find_art(machine, app_id, "header");
}

}  // namespace ridod::discovery
