#include "blocks/managed/library/artifact_library.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "blocks/managed/library/install_plans.hpp"
#include "content_rules/game_description/description_reader.hpp"
#include "content_rules/game_description/description_rules.hpp"
#include "core/http/url.hpp"

namespace ridod::managed {

namespace {

constexpr std::array<std::string_view, 10> artifact_keys = {
    "artifactId", "version", "purpose", "format", "url", "redirectHosts", "size", "sha256", "upstreamLicense",
    "sourceArchiveSha256"};

bool is_artifact_key(std::string_view key) {
  return std::find(artifact_keys.begin(), artifact_keys.end(), key) != artifact_keys.end();
}

// Decodes one UTF-8 code point at `at`; a malformed byte reads as itself.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  char32_t point = byte;
  if (byte >= 0xF0) {
    length = 4;
    point = byte & 0x07;
  } else if (byte >= 0xE0) {
    length = 3;
    point = byte & 0x0F;
  } else if (byte >= 0xC0) {
    length = 2;
    point = byte & 0x1F;
  }
  if (length == 1 || at + length > text.size()) {
    ++at;
    return byte;
  }
  for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += length;
  return point;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_https_image_url(std::string_view text) {
  const auto url = http::parse_url(text);
  return url && url->scheme == "https" && !url->host.empty() && url->username.empty() && url->password.empty() &&
         !url->fragment;
}

bool unique_plain_texts(const std::vector<std::string>& texts, std::set<std::string>& seen) {
  for (const auto& text : texts) {
    if (!is_plain_text(text) || !seen.insert(text).second) return false;
  }
  return true;
}

// Steps 9 to 16 of an item's checks: the declaration's own fields.
bool declaration_fields_pass(const payload::Declaration& d) {
  std::set<std::string> builds;
  std::set<std::string> incompatible;
  if (!unique_plain_texts(d.builds, builds) || !unique_plain_texts(d.incompatible_builds, incompatible)) return false;
  for (const auto& build : builds) {
    if (incompatible.contains(build)) return false;
  }
  std::set<std::string> ids;
  for (const auto& dependency : d.dependencies) {
    if (!ids.insert(dependency.item_id).second || !is_library_identifier(dependency.item_id) ||
        dependency.item_id == d.item_id || !is_plain_text(dependency.version)) {
      return false;
    }
  }
  std::set<std::string> groups;
  for (const auto& group : d.exclusive_groups) {
    if (!groups.insert(group.group_id).second || !is_library_identifier(group.group_id)) return false;
  }
  ids.clear();
  for (const auto& conflict : d.conflicts) {
    if (!ids.insert(conflict.item_id).second || !is_library_identifier(conflict.item_id) ||
        conflict.item_id == d.item_id || (conflict.reason && !is_plain_text(*conflict.reason))) {
      return false;
    }
  }
  for (const auto& hotkey : d.hotkeys) {
    if (!is_plain_text(hotkey.key) || !is_library_identifier(hotkey.scope)) return false;
  }
  std::set<std::pair<std::string, std::string>> requirements;
  for (const auto& requirement : d.runtime_requirements) {
    if (!is_library_identifier(requirement.id) || !is_plain_text(requirement.version) ||
        !requirements.emplace(requirement.id, requirement.version).second) {
      return false;
    }
  }
  for (const auto& image : d.images) {
    if (!is_https_image_url(image.url) || image.size < 1 || image.size > max_page_bytes ||
        !is_lower_hex_sha256(image.sha256) || image.width == 0 || image.height == 0) {
      return false;
    }
  }
  for (const auto* text : {&d.title, &d.summary, &d.category_id, &d.description}) {
    if (*text && (*text)->find('\0') != std::string::npos) return false;
  }
  return true;
}

bool has_plan_with(const payload::Declaration& d, std::string_view adapter_id) {
  return std::any_of(d.install_plans.begin(), d.install_plans.end(),
                     [&](const payload::InstallSegment& plan) { return plan.adapter_id == adapter_id; });
}

// Steps 17 and 18: what the game supports and where the plans lead. An
// empty answer is a candidate's placements; a code otherwise.
std::variant<std::vector<std::string>, std::string_view> check_game_support(std::string_view game_key,
                                                                             const Layout& layout,
                                                                             const content_rules::DownloadArtifact& artifact,
                                                                             const payload::Declaration& d) {
  if (game_key == "gta6") {
    const bool vantle_only = std::all_of(d.install_plans.begin(), d.install_plans.end(),
                                         [](const payload::InstallSegment& plan) { return is_vantle_mod_adapter(plan.adapter_id); });
    const Artifact identity{artifact.artifactId, artifact.version, artifact.sha256};
    const bool runtimes = std::all_of(d.runtime_requirements.begin(), d.runtime_requirements.end(),
                                      [](const payload::RuntimeRequirement& r) { return r.id == "vantle"; });
    if (!vantle_only || !runtimes || !is_permitted_proxy_item(d.item_id, identity, artifact.size, d.install_plans)) {
      return rejected_unsupported_adapter;
    }
  } else if (!d.runtime_requirements.empty()) {
    return rejected_unsupported_adapter;
  }
  auto entries = resolve_install_plans(layout, d.install_plans, PlanPurpose::install);
  if (!entries) {
    return entries.error().is_conflict(ManagedConflictKind::unsupported_adapter) ? rejected_unsupported_adapter
                                                                                 : rejected_invalid_artifact;
  }
  std::vector<std::string> placements;
  placements.reserve(entries->size());
  for (auto& entry : *entries) placements.push_back(std::move(entry.path));
  return placements;
}

}  // namespace

bool is_library_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool is_plain_text(std::string_view text) {
  bool visible = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const char32_t c = next_code_point(text, at);
    if (is_control(c) && !is_unicode_space(c)) return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    if (!is_unicode_space(c)) visible = true;
  }
  return visible;
}

Layout library_check_layout(std::string_view game_key) {
  Layout layout;
  if (game_key == "gta6") {
    layout.adapter = Gta6Adapter{"vantle", "Vantle", "gta6", std::nullopt, "7952987A"};
  } else {
    layout.adapter = PbzResources{};
  }
  return layout;
}

ArtifactLibrary build_artifact_library(std::string_view game_key, std::span<const json::Value> items,
                                       std::span<const content_rules::DownloadArtifact> game_artifacts) {
  ArtifactLibrary library;
  const Layout layout = library_check_layout(game_key);
  const bool gta6 = game_key == "gta6";

  std::set<std::string> seen_ids, duplicate_ids, seen_artifacts, duplicate_artifacts, game_ids;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const auto& object = item.as_object();
    if (const auto* id = object.find("itemId"); id && id->is_string() && !seen_ids.insert(id->as_string()).second) {
      duplicate_ids.insert(id->as_string());
    }
    if (const auto* id = object.find("artifactId");
        id && id->is_string() && !seen_artifacts.insert(id->as_string()).second) {
      duplicate_artifacts.insert(id->as_string());
    }
  }
  for (const auto& artifact : game_artifacts) game_ids.insert(artifact.artifactId);

  std::map<std::string, LibraryItem> candidates;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const auto* id_value = item.as_object().find("itemId");
    if (id_value == nullptr || !id_value->is_string() || !is_library_identifier(id_value->as_string())) continue;
    const std::string item_id = id_value->as_string();
    const auto refuse = [&](std::string_view code) {
      candidates.erase(item_id);
      library.rejected.insert_or_assign(item_id, std::string(code));
    };
    json::Object artifact_part, declaration_part;
    for (const auto& [key, value] : item.as_object()) {
      (is_artifact_key(key) ? artifact_part : declaration_part).insert_or_assign(key, value);
    }
    auto artifact = content_rules::read_download_artifact_value(json::Value(std::move(artifact_part)));
    if (!artifact || content_rules::find_invalid_download_artifact_field(*artifact) ||
        !is_library_identifier(artifact->artifactId) || artifact->purpose != content_rules::ArtifactPurpose::mod ||
        artifact->format != "zip" || artifact->size > max_library_artifact_size || duplicate_ids.contains(item_id) ||
        duplicate_artifacts.contains(artifact->artifactId) || game_ids.contains(artifact->artifactId) ||
        (gta6 && game_ids.contains(item_id))) {
      refuse(rejected_invalid_artifact);
      continue;
    }
    auto declaration = payload::read_declaration_value(json::Value(std::move(declaration_part)));
    if (!declaration || !declaration_fields_pass(*declaration)) {
      refuse(rejected_invalid_artifact);
      continue;
    }
    auto support = check_game_support(game_key, layout, *artifact, *declaration);
    if (const auto* code = std::get_if<std::string_view>(&support)) {
      refuse(*code);
      continue;
    }
    library.rejected.erase(item_id);
    candidates.insert_or_assign(item_id, LibraryItem{std::move(*artifact), std::move(*declaration),
                                                     std::move(std::get<std::vector<std::string>>(support))});
  }

  // Exclusive groups must agree on whether choosing none is allowed.
  std::map<std::string, bool> allow_none;
  std::set<std::string> inconsistent;
  for (const auto& [id, candidate] : candidates) {
    for (const auto& group : candidate.declaration.exclusive_groups) {
      const auto [kept, fresh] = allow_none.try_emplace(group.group_id, group.allow_none);
      if (!fresh && kept->second != group.allow_none) inconsistent.insert(group.group_id);
      kept->second = group.allow_none;
    }
  }
  for (auto it = candidates.begin(); it != candidates.end();) {
    const auto& groups = it->second.declaration.exclusive_groups;
    const bool declares = std::any_of(groups.begin(), groups.end(),
                                      [&](const payload::ExclusiveGroup& g) { return inconsistent.contains(g.group_id); });
    if (!declares) {
      ++it;
      continue;
    }
    library.rejected.insert_or_assign(it->first, std::string(rejected_invalid_artifact));
    it = candidates.erase(it);
  }

  // Dependencies: passes over the candidates until none becomes ready.
  while (!candidates.empty()) {
    std::vector<std::string> ready;
    for (const auto& [id, candidate] : candidates) {
      const auto& dependencies = candidate.declaration.dependencies;
      const bool met = std::all_of(dependencies.begin(), dependencies.end(), [&](const payload::LibraryDependency& dep) {
        const auto found = library.items.find(dep.item_id);
        return found != library.items.end() && found->second.artifact.version == dep.version;
      });
      if (met) ready.push_back(id);
    }
    if (ready.empty()) {
      for (const auto& entry : candidates) {
        library.rejected.insert_or_assign(entry.first, std::string(rejected_unresolved_conflict));
      }
      break;
    }
    for (const auto& id : ready) {
      auto node = candidates.extract(id);
      const auto& declaration = node.mapped().declaration;
      if (has_plan_with(declaration, vantle_bin_plugins_adapter)) {
        const bool loader = std::any_of(declaration.dependencies.begin(), declaration.dependencies.end(),
                                        [&](const payload::LibraryDependency& dep) {
                                          return has_plan_with(library.items.at(dep.item_id).declaration,
                                                               vantle_bin_proxy_adapter);
                                        });
        if (!loader) {
          library.rejected.insert_or_assign(id, std::string(rejected_unresolved_conflict));
          continue;
        }
      }
      library.items.insert(std::move(node));
    }
  }
  return library;
}

json::Value build_library_view(std::string_view game_key, const content_rules::VerifiedLibrary& document,
                               std::span<const content_rules::DownloadArtifact> game_artifacts,
                               const std::map<std::string, InstalledLibraryItem>& installed) {
  json::Array rows;
  if (!installed.empty()) {
    const auto library = build_artifact_library(game_key, document.items, game_artifacts);
    for (const auto& [id, record] : installed) {
      const auto accepted = library.items.find(id);
      const bool current = accepted != library.items.end() && record.artifact &&
                           *record.artifact == accepted->second.identity();
      json::Object row;
      row.insert_or_assign("itemId", json::Value(id));
      row.insert_or_assign("version", json::Value(record.version));
      row.insert_or_assign("current", json::Value(current));
      rows.emplace_back(std::move(row));
    }
  }
  json::Object view;
  view.insert_or_assign("seq", json::Value(document.seq));
  view.insert_or_assign("issuedAt", json::Value(document.issued_at));
  view.insert_or_assign("items", json::Value(json::Array(document.items.begin(), document.items.end())));
  view.insert_or_assign("installed", json::Value(std::move(rows)));
  return json::Value(std::move(view));
}

bool declaration_accepts_runtime_version(const payload::Declaration& declaration,
                                         const std::optional<std::string>& version) {
  const auto& requirements = declaration.runtime_requirements;
  if (requirements.empty()) return true;
  if (!version) return false;
  return std::any_of(requirements.begin(), requirements.end(),
                     [&](const payload::RuntimeRequirement& requirement) { return requirement.version == *version; });
}

}  // namespace ridod::managed
