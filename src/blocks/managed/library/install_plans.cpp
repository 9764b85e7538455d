#include "blocks/managed/library/install_plans.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "blocks/managed/engine/managed_paths.hpp"

namespace ridod::managed {

namespace {

constexpr std::array<std::string_view, 2> refused_gta6_names = {"2B-OPTIONAL-DEFENDER-EXCLUSION-RUNASADMIN.BAT",
                                                                "INSTALL-UPDATE.TXT"};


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
  const auto name = path_key(split_game_path(relative).back());
  return std::any_of(proxy_dll_names.begin(), proxy_dll_names.end(),
                     [&](std::string_view proxy) { return path_key(proxy) == name; });
}

}  // namespace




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
        const auto name = path_key(split_game_path(relative).back());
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
