/*
 * Decides from path text alone, without reading the disk, which places in the game folder belong
 * to the runtime, the player or the mods. Most rules build a full path from the layout's base
 * folder and compare upper-cased keys, and the layout's own list of protected paths is asked first
 * where it applies. The answers overlap: a file in a mod folder is both a protected path and an
 * owned mod location, so a caller has to ask the question that fits its kind of write.
 */
#include "blocks/managed/engine/layout_rules.hpp"

#include <algorithm>

#include "blocks/managed/engine/managed_paths.hpp"

namespace ridod::managed {

namespace {

// Lower case is fine here because these entries go through `path_key` before they are compared.
constexpr std::array<std::string_view, 7> runtime_owned_entries = {"data", "cache", "game-dir.txt", "logs",
                                                                   "mods", "bin/mods", "bin/plugins"};
constexpr std::array<std::string_view, 3> vantle_mod_folders = {"mods", "bin/mods", "bin/plugins"};
// This table and the four below are compared with keys that are already upper-cased, so a new
// entry must be written in upper case or it will not match.
constexpr std::array<std::string_view, 4> configuration_names = {"OPTIONS.INI", "MENU_STYLE.INI", "SETTINGS.INI",
                                                                 "CONTROLS.INI"};
constexpr std::array<std::string_view, 3> reserved_folder_names = {"CACHE", "MODS", "MFG"};
constexpr std::array<std::string_view, 3> graphics_runtime_folders = {"BIN/DLSS", "BIN/FSR", "BIN/D3D12"};
constexpr std::array<std::string_view, 5> vc_runtime_prefixes = {"VC_REDIST", "VCREDIST", "VCRUNTIME140", "MSVCP140",
                                                                 "CONCRT140"};

// Equal, or one lies inside the other, after upper-casing both.
bool related_paths(std::string_view a, std::string_view b) {
  const std::string ka = path_key(a);
  const std::string kb = path_key(b);
  if (ka == kb) return true;
  // The slash test keeps the match on whole folder names: "bin/mods/a" lies inside "bin/mods", but
  // "bin/mods2" does not, since the character after the shorter text is "2".
  const auto inside = [](const std::string& longer, const std::string& shorter) {
    return longer.size() > shorter.size() && longer.compare(0, shorter.size(), shorter) == 0 &&
           longer[shorter.size()] == '/';
  };
  return inside(ka, kb) || inside(kb, ka);
}

bool ends_with_disabled(std::string_view part) {
  const std::string key = path_key(part);
  constexpr std::string_view suffix = ".DISABLED";
  return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_protected_by_list(const Layout& layout, std::string_view path) {
  // Empty entries are skipped, so a blank line in the list protects nothing.
  return std::any_of(layout.protected_paths.begin(), layout.protected_paths.end(),
                     [&](const std::string& entry) { return !entry.empty() && related_paths(entry, path); });
}

}  // namespace

std::vector<std::string> split_game_path(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes the end of the text, so a trailing slash yields a last empty part ("a/"
  // gives "a" and "") and an empty text yields one empty part. The result therefore has at least
  // one element, and callers may use `back()` without a check.
  while (start <= text.size()) {
    const auto slash = text.find('/', start);
    const auto end = slash == std::string_view::npos ? text.size() : slash;
    parts.emplace_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Built on the first call and kept until the program ends, so the reference may be held. The file
// names are relative to the slot's "bin" folder, which `is_loader_file` puts in front of them.
const CorePackage& core_package() {
  // The one accepted core package archive: its byte count and digest.
  static const CorePackage package{
      "trellan-core",
      "trellan-core-0.4.0",
      "0.4.0",
      1835291,
      "5b1f0d7c8e43a9a2f6c4e0b7d1a38e92c47f0a6b5d2e9c13f8a74b06e1d5c2a9",
      {"plugins/dll-bridge.asi", "plugins/plimhook-bridge.asi", "plugins/plimsoll-mnk.ini", "profiles/1.0.2.1.json",
       "plimsoll.ini", "plimsoll_core.dll", "xinput1_4.dll"}};
  return package;
}

bool is_well_formed_layout(const Layout& layout) {
  if (!is_safe_game_path(layout_base_folder(layout))) return false;
  for (const auto& entry : layout.protected_paths) {
    if (!is_safe_game_path(entry)) return false;
  }
  const auto* gta6 = layout.gta6();
  if (gta6 == nullptr) return true;
  if (gta6->adapter_id.empty() || gta6->track.empty()) return false;
  // The title must be a single folder name, because it is joined to the data root as one path part
  // below.
  if (!is_safe_game_path(gta6->title_id) || gta6->title_id.find('/') != std::string::npos) return false;
  // An absent data root and an empty one both pass, but they differ later: absent means no save
  // folders are protected, empty means the title's folder stands directly at the root.
  return !gta6->data_root || gta6->data_root->empty() || is_safe_game_path(*gta6->data_root);
}

std::string layout_base_folder(const Layout& layout) {
  if (const auto* gta6 = layout.gta6()) return gta6->slot;
  return std::string(pbz_mods_root);
}

// Matches whole paths, not folders: "plugins/dll-bridge.asi" counts only as
// "<slot>/bin/plugins/dll-bridge.asi", and the same name elsewhere does not.
bool is_loader_file(const Layout& layout, std::string_view path) {
  if (layout.gta6() == nullptr) return false;
  const std::string prefix = layout_base_folder(layout) + "/bin/";
  const std::string key = path_key(path);
  const auto matches = [&](std::string_view name) { return key == path_key(prefix + std::string(name)); };
  return std::any_of(proxy_dll_names.begin(), proxy_dll_names.end(), matches) ||
         std::any_of(core_package().files.begin(), core_package().files.end(), matches);
}

bool is_owned_mod_location(const Layout& layout, std::string_view path) {
  if (layout.gta6() == nullptr) return false;
  // The protected list comes first, so it overrides even a loader file's name.
  if (is_protected_by_list(layout, path)) return false;
  if (is_loader_file(layout, path)) return true;
  const std::string key = path_key(path);
  for (const auto folder : vantle_mod_folders) {
    const std::string prefix = path_key(layout_base_folder(layout) + "/" + std::string(folder) + "/");
    // The key must be longer than the prefix, so the mod folder itself is no location, only
    // something below it.
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
    // The prefix length is measured on the upper-cased key but cuts the path as given, so
    // `path_key` must keep every character at its position.
    const auto parts = split_game_path(std::string_view(path).substr(prefix.size()));
    // One disabled part anywhere below the folder is enough to refuse it: both
    // "mods/Foo.disabled/a.asi" and "mods/a.asi.disabled" fail.
    if (std::none_of(parts.begin(), parts.end(), ends_with_disabled)) return true;
  }
  return false;
}

bool is_protected_path(const Layout& layout, std::string_view path, bool update) {
  if (is_protected_by_list(layout, path)) return true;
  const auto* gta6 = layout.gta6();
  if (gta6 == nullptr) return false;
  if (is_loader_file(layout, path)) return true;
  const std::string base = layout_base_folder(layout);
  for (const auto entry : runtime_owned_entries) {
    // The relation runs both ways, so the parents are protected too: "<slot>/bin" is refused
    // because it holds "bin/mods", while "<slot>/bin/vantle.exe" is not related to any entry.
    if (related_paths(base + "/" + std::string(entry), path)) return true;
  }
  if (gta6->data_root) {
    // With data root "games" and title "T1" this is "games/T1"; with an empty root it is "T1",
    // which avoids a leading slash that would stop the comparison from matching.
    const std::string x = gta6->data_root->empty() ? gta6->title_id : *gta6->data_root + "/" + gta6->title_id;
    if (related_paths(x + "/saves", path) || related_paths(x + "/storage", path)) return true;
  }
  std::string_view rest;
  if (path.substr(0, base.size()) == base) rest = path.substr(base.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty()) {
    const auto parts = split_game_path(rest);
    const std::string last = path_key(parts.back());
    // Only the last part is compared, so a configuration name is protected at any depth below the
    // base folder.
    if (std::find(configuration_names.begin(), configuration_names.end(), last) != configuration_names.end()) {
      return true;
    }
    // Every part is checked, the last one included, so a file named like a reserved folder is
    // protected as well.
    for (const auto& part : parts) {
      const std::string key = path_key(part);
      if (std::find(reserved_folder_names.begin(), reserved_folder_names.end(), key) != reserved_folder_names.end()) {
        return true;
      }
    }
    // These files are held back only for an update; with `update` false the same path can still
    // pass.
    if (update) {
      for (const auto folder : graphics_runtime_folders) {
        if (related_paths(folder, rest)) return true;
      }
      for (const auto prefix : vc_runtime_prefixes) {
        // A prefix match covers the variants of a library: "vcruntime140_1.dll" begins with
        // "VCRUNTIME140" once upper-cased.
        if (last.compare(0, prefix.size(), prefix) == 0) return true;
      }
    }
  }
  return false;
}

// Accepts just the one file directly in the base folder, so an "options.ini" in a subfolder is not
// it.
bool is_options_file(const Layout& layout, std::string_view path) {
  if (layout.gta6() == nullptr || is_protected_by_list(layout, path)) return false;
  return path_key(path) == path_key(layout_base_folder(layout) + "/options.ini");
}

// Looks at the file name alone, in any folder and without asking the protected list, so it is
// wider than `is_options_file`.
bool is_user_configuration_file(const Layout& layout, std::string_view path) {
  if (layout.gta6() == nullptr) return false;
  const std::string last = path_key(split_game_path(path).back());
  return std::find(configuration_names.begin(), configuration_names.end(), last) != configuration_names.end();
}

// Identifiers are compared exactly, letter case included, unlike the paths above.
bool is_vantle_mod_adapter(std::string_view adapter_id) {
  return adapter_id == vantle_mods_adapter || adapter_id == vantle_bin_mods_adapter ||
         adapter_id == vantle_bin_proxy_adapter || adapter_id == vantle_bin_plugins_adapter;
}

}  // namespace ridod::managed
