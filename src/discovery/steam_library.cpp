/*
 * Finds Steam's folders on this machine and the art in its library cache. `find_steam_roots`
 * merges registry values and native folders into one list, `list_steam_library_folders` extends
 * such a list from the library files under each root, and the art lookups try the roots in turn.
 * Key/value text is read by calling `next_vdf_pair` in a loop on the rest it returns. No result is
 * stored here between calls, so each art lookup works out the roots anew. Order matters, since the
 * first of equal paths is the one kept.
 */
#include "discovery/steam_library.hpp"

#include <set>

#include "platform/fs.hpp"

namespace ridod::discovery {
namespace steam_detail {

bool is_vdf_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view skip_space(std::string_view text) {
  while (!text.empty() && is_vdf_space(text.front())) text.remove_prefix(1);
  return text;
}

// True for an empty text as well, since no character fails the test.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The separator is required: `D:\Games` and `d:/Games` pass, `D:` and `/mnt/games` do not.
bool is_drive_value(std::string_view value) {
  if (value.size() < 3) return false;
  const char c = value[0];
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter && value[1] == ':' && (value[2] == '\\' || value[2] == '/');
}

// `keys` decides equality while `out` keeps the path as given, so the first spelling survives. The
// two belong together: a set reused for a second list would drop paths that list has not seen.
void add_unique(const DiscoveryMachine& machine, std::vector<std::string>& out, std::set<std::string>& keys,
                const std::string& path) {
  if (path.empty()) return;
  if (keys.insert(install_path_key(machine, path)).second) out.push_back(path);
}

std::vector<std::string> art_roots(const DiscoveryMachine& machine) { return find_steam_roots(machine); }

// The first root with a match wins, even if that match is only the fallback file and a later root
// holds the exact name.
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

// The returned rest is a view into `text`, so the caller's buffer must outlive it; the string
// itself is an unescaped copy.
std::optional<std::pair<std::string, std::string_view>> read_vdf_quoted_string(std::string_view text) {
  text = skip_space(text);
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string out;
  std::size_t i = 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') return std::pair{std::move(out), text.substr(i + 1)};
    if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      const char e = text[i + 1];
      // A doubled backslash becomes one, so `"D:\\Games"` reads as `D:\Games`; an escape other
      // than n or t keeps just its second character.
      out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
      i += 2;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return std::nullopt;
}

std::optional<std::tuple<std::string, std::string, std::string_view>> next_vdf_pair(std::string_view text) {
  while (true) {
    const std::size_t quote = text.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    auto key = read_vdf_quoted_string(text.substr(quote));
    if (!key) return std::nullopt;
    const std::string_view after = skip_space(key->second);
    if (!after.empty() && after.front() == '"') {
      auto value = read_vdf_quoted_string(after);
      if (!value) return std::nullopt;
      return std::tuple{std::move(key->first), std::move(value->first), value->second};
    }
    // A key followed by `{` is dropped and the scan goes on inside the braces: `"apps" { "10" "5"
    // }` yields the pair 10 and 5. The text shrinks with each key, so the loop ends.
    text = key->second;
  }
}

std::vector<std::string> find_app_manifest_value(std::string_view manifest, std::string_view key) {
  std::vector<std::string> values;
  std::string_view rest = manifest;
  while (auto pair = next_vdf_pair(rest)) {
    auto& [k, v, next] = *pair;
    if (equals_ignore_ascii_case(k, key)) values.push_back(std::move(v));
    rest = next;
  }
  return values;
}

std::vector<std::string> library_folder_values(std::string_view text) {
  std::vector<std::string> paths;
  // Kept apart so that these follow the `path` values whatever the order in the text. The value is
  // tested too, because a numeric key need not name a folder: `"10" "5"` is passed over.
  std::vector<std::string> numbered;
  std::string_view rest = text;
  while (auto pair = next_vdf_pair(rest)) {
    auto& [k, v, next] = *pair;
    if (equals_ignore_ascii_case(k, "path")) {
      paths.push_back(v);
    } else if (all_digits(k) && is_drive_value(v)) {
      numbered.push_back(v);
    }
    rest = next;
  }
  paths.insert(paths.end(), numbered.begin(), numbered.end());
  return paths;
}

std::string install_path_key(const DiscoveryMachine& machine, std::string_view path) {
  return lower_ascii(normalize_install_path(machine, path));
}

// A missing key, a name without a value and a blank value are left out alike, so positions in the
// result do not match positions in `names`.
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
    // Runs only with a known home, since with an empty one these paths would be relative to the
    // current directory. Unlike the registry values, these are tested for existence.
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

// The filter runs last, so a root without `steamapps` still has its library files read: the root
// drops out, but the folders it lists can stay. Both files are read and merged.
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

// For app 10 and kind `hero` the tries are `10_library_hero.jpg`, `10/library_hero.jpg`, then the
// files in `10`; for kind `header` the flat name is `10_header.jpg`.
std::optional<std::filesystem::path> find_steam_librarycache_art(const std::filesystem::path& cache_folder,
                                                                 std::string_view app_id, std::string_view kind) {
  const std::string id(app_id);
  const std::string flat = kind == "header" ? id + "_header.jpg" : id + "_library_" + std::string(kind) + ".jpg";
  if (is_existing_file(cache_folder / flat)) return cache_folder / flat;
  const auto sub = cache_folder / id;
  const auto named = sub / ("library_" + std::string(kind) + ".jpg");
  if (is_existing_file(named)) return named;
  auto entries = platform::list_directory(sub);
  if (!entries) return std::nullopt;
  // This last try ignores the kind, so one file can answer for both hero and header. Which file
  // comes first depends on the order `list_directory` gives.
  for (const auto& e : *entries) {
    const std::string lowered = lower_ascii(e.name);
    if (lowered.ends_with(".bak") || lowered.ends_with(".tmp")) continue;
    if (is_existing_file(sub / e.name)) return sub / e.name;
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
