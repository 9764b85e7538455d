#include "blocks/managed/library/install_plans.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "blocks/managed/engine/managed_paths.hpp"

namespace ridod::managed {

namespace {

constexpr std::array<std::string_view, 3> proxy_dll_names = {"xinput1_4.dll", "winmm.dll", "dxgi.dll"};
constexpr std::array<std::string_view, 7> runtime_owned_entries = {"data", "cache", "game-dir.txt", "logs",
                                                                   "mods", "bin/mods", "bin/plugins"};
constexpr std::array<std::string_view, 3> vantle_mod_folders = {"mods", "bin/mods", "bin/plugins"};
constexpr std::array<std::string_view, 4> configuration_names = {"OPTIONS.INI", "MENU_STYLE.INI", "SETTINGS.INI",
                                                                 "CONTROLS.INI"};
constexpr std::array<std::string_view, 3> reserved_folder_names = {"CACHE", "MODS", "MFG"};
constexpr std::array<std::string_view, 3> graphics_runtime_folders = {"BIN/DLSS", "BIN/FSR", "BIN/D3D12"};
constexpr std::array<std::string_view, 5> vc_runtime_prefixes = {"VC_REDIST", "VCREDIST", "VCRUNTIME140", "MSVCP140",
                                                                 "CONCRT140"};
constexpr std::array<std::string_view, 2> refused_gta6_names = {"2B-OPTIONAL-DEFENDER-EXCLUSION-RUNASADMIN.BAT",
                                                                "INSTALL-UPDATE.TXT"};

// Equal, or one lies inside the other, after upper-casing both.
bool related_paths(std::string_view a, std::string_view b) {
  const std::string ka = path_key(a);
  const std::string kb = path_key(b);
  if (ka == kb) return true;
  const auto inside = [](const std::string& longer, const std::string& shorter) {
    return longer.size() > shorter.size() && longer.compare(0, shorter.size(), shorter) == 0 &&
           longer[shorter.size()] == '/';
  };
  return inside(ka, kb) || inside(kb, ka);
}

std::vector<std::string> split_parts(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto slash = text.find('/', start);
    const auto end = slash == std::string_view::npos ? text.size() : slash;
    parts.emplace_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool ends_with_disabled(std::string_view part) {
  const std::string key = path_key(part);
  constexpr std::string_view suffix = ".DISABLED";
  return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_protected_by_list(const Layout& layout, std::string_view path) {
  return std::any_of(layout.protected_paths.begin(), layout.protected_paths.end(),
                     [&](const std::string& entry) { return !entry.empty() && related_paths(entry, path); });
}

std::string replace_backslashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The folder text an adapter puts between the base folder and the
// member's relative path.
std::string_view adapter_folder(std::string_view adapter_id) {
  if (adapter_id == vantle_mods_adapter) return "/mods/";
  if (adapter_id == vantle_bin_mods_adapter) return "/bin/mods/";
  if (adapter_id == vantle_bin_proxy_adapter) return "/bin/";
  if (adapter_id == vantle_bin_plugins_adapter) return "/bin/plugins/";
  if (adapter_id == d3d12_core_adapter) return "/bin/D3D12/";
  return "/";
}

bool is_proxy_dll_name(std::string_view name) {
  return std::find(proxy_dll_names.begin(), proxy_dll_names.end(), name) != proxy_dll_names.end();
}

bool is_proxy_dll_file_name(std::string_view relative) {
  const auto name = path_key(split_parts(relative).back());
  return std::any_of(proxy_dll_names.begin(), proxy_dll_names.end(),
                     [&](std::string_view proxy) { return path_key(proxy) == name; });
}

}  // namespace

bool is_vantle_mod_adapter(std::string_view adapter_id) {
  return adapter_id == vantle_mods_adapter || adapter_id == vantle_bin_mods_adapter ||
         adapter_id == vantle_bin_proxy_adapter || adapter_id == vantle_bin_plugins_adapter;
}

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

std::string layout_base_folder(const Layout& layout) {
  if (const auto* gta6 = layout.gta6()) return gta6->slot;
  return std::string(pbz_mods_root);
}

bool is_well_formed_layout(const Layout& layout) {
  if (!is_safe_game_path(layout_base_folder(layout))) return false;
  for (const auto& entry : layout.protected_paths) {
    if (!is_safe_game_path(entry)) return false;
  }
  const auto* gta6 = layout.gta6();
  if (gta6 == nullptr) return true;
  if (gta6->adapter_id.empty() || gta6->track.empty()) return false;
  if (!is_safe_game_path(gta6->title_id) || gta6->title_id.find('/') != std::string::npos) return false;
  return !gta6->data_root || gta6->data_root->empty() || is_safe_game_path(*gta6->data_root);
}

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
  if (is_protected_by_list(layout, path)) return false;
  if (is_loader_file(layout, path)) return true;
  const std::string key = path_key(path);
  for (const auto folder : vantle_mod_folders) {
    const std::string prefix = path_key(layout_base_folder(layout) + "/" + std::string(folder) + "/");
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
    const auto parts = split_parts(std::string_view(path).substr(prefix.size()));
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
    if (related_paths(base + "/" + std::string(entry), path)) return true;
  }
  if (gta6->data_root) {
    const std::string x = gta6->data_root->empty() ? gta6->title_id : *gta6->data_root + "/" + gta6->title_id;
    if (related_paths(x + "/saves", path) || related_paths(x + "/storage", path)) return true;
  }
  std::string_view rest;
  if (path.substr(0, base.size()) == base) rest = path.substr(base.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty()) {
    const auto parts = split_parts(rest);
    const std::string last = path_key(parts.back());
    if (std::find(configuration_names.begin(), configuration_names.end(), last) != configuration_names.end()) {
      return true;
    }
    for (const auto& part : parts) {
      const std::string key = path_key(part);
      if (std::find(reserved_folder_names.begin(), reserved_folder_names.end(), key) != reserved_folder_names.end()) {
        return true;
      }
    }
    if (update) {
      for (const auto folder : graphics_runtime_folders) {
        if (related_paths(folder, rest)) return true;
      }
      for (const auto prefix : vc_runtime_prefixes) {
        if (last.compare(0, prefix.size(), prefix) == 0) return true;
      }
    }
  }
  return false;
}

ManagedResult<std::vector<ManagedFileEntry>> resolve_install_plans(const Layout& layout,
                                                                   const std::vector<payload::InstallSegment>& plans,
                                                                   PlanPurpose purpose) {
  const auto invalid = [] { return fail(ManagedInstallError::of(ManagedInstallError::Kind::invalid_plan)); };
  const auto unsupported = [] { return fail(ManagedInstallError::conflict_of(ManagedConflictKind::unsupported_adapter)); };
  const auto protected_target = [] { return fail(ManagedInstallError::conflict_of(ManagedConflictKind::protected_path)); };
  const bool update = purpose == PlanPurpose::update_in_place;
  const auto* gta6 = layout.gta6();
  const std::string base = layout_base_folder(layout);
  if (plans.empty() || !is_safe_game_path(base)) return invalid();

  for (const auto& plan : plans) {
    const bool offered = gta6 == nullptr ? plan.adapter_id == pak_mods_adapter
                                         : plan.adapter_id == gta6->adapter_id || is_vantle_mod_adapter(plan.adapter_id) ||
                                               plan.adapter_id == d3d12_core_adapter;
    if (!offered || plan.mod_folder) return unsupported();
  }
  if (update && gta6 == nullptr) return unsupported();

  std::vector<ManagedFileEntry> entries;
  std::set<std::string> targets;
  std::map<std::string, std::set<std::string>> pak_kinds;  // upper-cased stem -> extensions
  for (const auto& plan : plans) {
    const bool vantle = is_vantle_mod_adapter(plan.adapter_id);
    if (vantle && (update || plan.source)) return unsupported();
    if (plan.adapter_id == d3d12_core_adapter &&
        (update || plan.files.size() != 1 || plan.files.front().path != "D3D12Core.dll")) {
      return unsupported();
    }
    if (plan.files.empty()) continue;
    if (plan.source && !is_safe_game_path(*plan.source)) return invalid();
    for (const auto& member : plan.files) {
      const std::string archive = replace_backslashes(member.archive_member);
      const std::string relative = vantle ? archive : plan.source ? *plan.source + "/" + member.path : member.path;
      if (!is_safe_game_path(member.path) || !is_safe_game_path(relative) || member.size > max_page_bytes ||
          !is_lower_hex_sha256(member.sha256) || archive != relative) {
        return invalid();
      }
      const std::string target = base + std::string(adapter_folder(plan.adapter_id)) + relative;
      if (vantle) {
        if (!is_owned_mod_location(layout, target)) return protected_target();
        const bool loader = is_loader_file(layout, target);
        if (plan.adapter_id == vantle_bin_proxy_adapter && !loader) return protected_target();
        // A plug-in never carries a proxy DLL's name, wherever it would lie.
        if (plan.adapter_id == vantle_bin_plugins_adapter && (loader || is_proxy_dll_file_name(relative))) {
          return protected_target();
        }
      }
      const std::string key = path_key(target);
      if (!targets.insert(key).second) return invalid();

      ManagedFileExpectation expectation;
      if (update) {
        if (!member.action) return invalid();
        if (!member.expected_old_sha256) {
          if (*member.action != payload::MemberAction::keep) return invalid();
          expectation.kind = ManagedFileExpectation::Kind::keep_existing;
        } else {
          if (*member.action != payload::MemberAction::replace || !is_lower_hex_sha256(*member.expected_old_sha256)) {
            return invalid();
          }
          expectation.kind = ManagedFileExpectation::Kind::replace_if_sha256;
          expectation.sha256 = *member.expected_old_sha256;
        }
      } else if (member.action || member.expected_old_sha256) {
        return invalid();
      }

      if (gta6 == nullptr) {
        const auto slash = key.rfind('/');
        const auto dot = key.rfind('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return invalid();
        const std::string extension = key.substr(dot + 1);
        if (extension != "PAK" && extension != "UTOC" && extension != "UCAS") return unsupported();
        pak_kinds[key.substr(0, dot)].insert(extension);
      } else {
        const auto name = path_key(split_parts(relative).back());
        if (std::find(refused_gta6_names.begin(), refused_gta6_names.end(), name) != refused_gta6_names.end()) {
          return protected_target();
        }
        if (update && expectation.kind == ManagedFileExpectation::Kind::replace_if_sha256 &&
            is_protected_path(layout, target, true)) {
          return protected_target();
        }
      }
      entries.push_back(ManagedFileEntry{target, member.archive_member, FileStamp{member.size, member.sha256},
                                         expectation, vantle});
    }
  }
  for (const auto& [stem, kinds] : pak_kinds) {
    const bool pak_alone = kinds == std::set<std::string>{"PAK"};
    const bool all_three = kinds.size() == 3;
    if (!pak_alone && !all_three) return invalid();
  }
  for (const auto& outer : targets) {
    const std::string folder = outer + "/";
    for (const auto& inner : targets) {
      if (inner.compare(0, folder.size(), folder) == 0) return invalid();
    }
  }
  return entries;
}

bool is_permitted_proxy_item(std::string_view item_id, const Artifact& artifact, std::uint64_t archive_size,
                             const std::vector<payload::InstallSegment>& plans) {
  const bool uses_proxy = std::any_of(plans.begin(), plans.end(), [](const payload::InstallSegment& plan) {
    return plan.adapter_id == vantle_bin_proxy_adapter;
  });
  if (!uses_proxy) return true;
  if (plans.size() != 1) return false;
  const auto& core = core_package();
  std::set<std::string> paths;
  bool proxy_named = false;
  for (const auto& member : plans.front().files) {
    if (!paths.insert(member.path).second) return false;
    if (is_proxy_dll_name(member.path)) proxy_named = true;
    if (member.archive_member != member.path) return false;
  }
  if (!proxy_named) return false;
  if (artifact.sha256 != core.archive_sha256 || item_id != core.item_id || archive_size != core.archive_size ||
      artifact.artifact_id != core.artifact_id || artifact.version != core.version) {
    return false;
  }
  return paths == std::set<std::string>(core.files.begin(), core.files.end());
}

}  // namespace ridod::managed
