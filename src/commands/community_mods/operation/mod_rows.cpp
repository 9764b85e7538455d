#include "commands/community_mods/operation/mod_rows.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iostream>
#include <map>

namespace ridod::mod_operations {

using community_mods::ModAction;

std::string_view mod_block_reason_word(ModBlockReason reason) {
  static constexpr std::array<std::string_view, 16> words = {
      "gameRunning",       "consent",           "buildNotListed",    "unverified",
      "incompatible",      "conflict",          "externalFile",      "dependencyMissing",
      "dependencyVersion", "dependencyCycle",   "dependencyDisabled", "foreignRuntime",
      "foreignDwmapi",     "notIntegrated",     "needsLanternhallUpdate", "failed"};
  return words[static_cast<std::size_t>(reason)];
}

std::string_view mod_row_state_word(ModRowState state) {
  static constexpr std::array<std::string_view, 7> words = {"notInstalled", "disabled",  "active", "pending",
                                                            "unsupportedBuild", "blocked", "unknown"};
  return words[static_cast<std::size_t>(state)];
}

std::string_view mod_compatibility_word(ModCompatibility compatibility) {
  static constexpr std::array<std::string_view, 3> words = {"adapted", "incompatible", "unverified"};
  return words[static_cast<std::size_t>(compatibility)];
}

namespace {

std::optional<std::vector<std::uint64_t>> parse_dotted(std::string_view text) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('.', start);
    auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    parts.push_back(value);
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool contains_text(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const ModEntry* find_mod(const std::vector<ModEntry>& mods, std::string_view id) {
  for (const auto& m : mods) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

void set_block(ModStatusRow& row, ModRowState state, ModBlockReason reason, std::vector<std::string> related = {}) {
  row.state = state;
  row.reason = reason;
  row.related_mod_ids = std::move(related);
  row.effective = false;
}

bool mods_conflict(const ModEntry& a, const ModEntry& b) {
  auto names = [](const ModEntry& m, std::string_view id) {
    return std::any_of(m.conflicts.begin(), m.conflicts.end(), [&](const auto& c) { return c.mod_id == id; });
  };
  if (names(a, b.id) || names(b, a.id) || a.install.mod_folder == b.install.mod_folder) return true;
  std::set<std::string> paths;
  for (const auto& f : a.install.files) paths.insert(lower_ascii(a.install.mod_folder + "/" + f.path));
  return std::any_of(b.install.files.begin(), b.install.files.end(),
                     [&](const auto& f) { return paths.contains(lower_ascii(b.install.mod_folder + "/" + f.path)); });
}

}  // namespace

std::optional<int> compare_dotted_versions(std::string_view a, std::string_view b) {
  const auto x = parse_dotted(a);
  const auto y = parse_dotted(b);
  if (!x || !y) return std::nullopt;
  if (*x < *y) return -1;
  if (*y < *x) return 1;
  return 0;
}

namespace {

// A version as Semantic Versioning 2.0.0 orders it: the three numbers and
// the pre-release identifiers (the build part has no say in the order).
// Numbers are kept as their digits, so no length overflows.
struct SemanticVersion {
  std::array<std::string_view, 3> core;
  std::vector<std::string_view> pre_release;
};

bool all_digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_characters(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto end = text.find('.', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (const auto part : split_dots(text.substr(plus + 1))) {
      if (!identifier_characters(part)) return fail(std::string("invalid build metadata"));
    }
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (const auto part : split_dots(text.substr(dash + 1))) {
      if (!identifier_characters(part)) return fail(std::string("invalid pre-release identifier"));
      if (all_digits(part) && part.size() > 1 && part[0] == '0') {
        return fail(std::string("leading zero in a numeric pre-release identifier"));
      }
      v.pre_release.push_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto numbers = split_dots(text);
  if (numbers.size() != 3) return fail(std::string("expected major.minor.patch"));
  for (std::size_t i = 0; i < 3; ++i) {
    if (!all_digits(numbers[i])) return fail(std::string("version numbers must be digits"));
    if (numbers[i].size() > 1 && numbers[i][0] == '0') return fail(std::string("leading zero in a version number"));
    v.core[i] = numbers[i];
  }
  return v;
}

// Both without leading zeros: the longer is the larger.
int compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a == b ? 0 : (a < b ? -1 : 1);
}

int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (const int order = compare_numbers(a.core[i], b.core[i]); order != 0) return order;
  }
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    const auto x = a.pre_release[i];
    const auto y = b.pre_release[i];
    const bool x_number = all_digits(x);
    const bool y_number = all_digits(y);
    int order = 0;
    if (x_number && y_number) order = compare_numbers(x, y);
    else if (x_number != y_number) order = x_number ? -1 : 1;
    else order = x == y ? 0 : (x < y ? -1 : 1);
    if (order != 0) return order;
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace

bool is_catalog_version_newer(std::string_view installed, std::string_view offered) {
  auto a = parse_semantic_version(installed);
  auto b = parse_semantic_version(offered);
  if (!a || !b) {
    // Not an error of the mods: the row only offers no update.
    std::cerr << "[mods] version comparison skipped: installed=" << installed << ", catalog=" << offered << ": "
              << (!a ? a.error() : b.error()) << "\n";
    return false;
  }
  return compare_semantic_versions(*a, *b) < 0;
}

std::optional<ModBlockReason> check_mod_integration_gate(const ModEntry& entry, const Runtimes& runtimes,
                                                         std::string_view version) {
  if (entry.min_lanternhall) {
    const auto order = compare_dotted_versions(version, *entry.min_lanternhall);
    if (!order || *order < 0) return ModBlockReason::needs_lanternhall_update;
  }
  if (entry.runtime_requirements.size() != 1) return ModBlockReason::not_integrated;
  const auto& need = entry.runtime_requirements.front();
  const bool found = std::any_of(runtimes.begin(), runtimes.end(),
                                 [&](const auto& r) { return r.first == need.id && r.second == need.version; });
  if (!found) return ModBlockReason::not_integrated;
  return std::nullopt;
}

bool mod_requires_transitively(const std::vector<ModEntry>& mods, const std::string& from, const std::string& target,
                               std::set<std::string>& visited) {
  if (!visited.insert(from).second) return false;
  const auto* entry = find_mod(mods, from);
  if (entry == nullptr) return false;
  for (const auto& dep : entry->dependencies) {
    if (dep.kind != "required") continue;
    if (dep.mod_id == target) return true;
    if (mod_requires_transitively(mods, dep.mod_id, target, visited)) return true;
  }
  return false;
}

std::vector<ModStatusRow> resolve_mod_row_states(const RowInputs& in) {
  const auto& ctx = in.context;
  auto root_entry = [&](std::string_view id) -> const Entry* {
    for (const auto& e : in.root_entries) {
      if (e.mod_id == id) return &e;
    }
    return nullptr;
  };
  std::vector<ModStatusRow> rows;
  for (const auto& mod : in.mods) {
    ModStatusRow row;
    row.mod_id = mod.id;
    row.name = mod.name;
    const Entry* entry = root_entry(mod.id);
    if (ctx.build_id) {
      if (contains_text(mod.incompatible_builds, *ctx.build_id)) row.compatibility = ModCompatibility::incompatible;
      else if (contains_text(mod.builds, *ctx.build_id)) row.compatibility = ModCompatibility::adapted;
    }
    const auto gate = check_mod_integration_gate(mod, in.runtimes);
    row.reason = gate;
    if (entry != nullptr) {
      row.installed_version = entry->installed_version;
      row.desired_enabled = entry->desired_enabled;
      row.applied_enabled = entry->applied_enabled;
      row.pending_action = entry->pending_action;
      row.unverified_override = entry->unverified_override && ctx.build_id &&
                                entry->unverified_override->mod_version == entry->installed_version &&
                                entry->installed_version == mod.version &&
                                entry->unverified_override->buildid == *ctx.build_id;
      row.has_update = is_catalog_version_newer(entry->installed_version, mod.version);
      if (entry->desired_enabled) {
        if (gate) set_block(row, ModRowState::blocked, *gate);
        else if (!ctx.consent) set_block(row, ModRowState::blocked, ModBlockReason::consent);
        else if (ctx.inspection_state == 3) set_block(row, ModRowState::unsupported_build, ModBlockReason::build_not_listed);
        else if (ctx.inspection_state == 4) {
          set_block(row, ModRowState::blocked,
                    ctx.inspection_reason == 6 ? ModBlockReason::foreign_dwmapi : ModBlockReason::foreign_runtime);
        } else if (ctx.inspection_state == 5) {
          set_block(row, ModRowState::blocked, ModBlockReason::failed);
          row.os_code = ctx.inspection_os_code;
        } else if (!ctx.build_id) set_block(row, ModRowState::unknown, ModBlockReason::unverified);
        else if (row.compatibility == ModCompatibility::incompatible) {
          set_block(row, ModRowState::unsupported_build, ModBlockReason::incompatible);
        } else if (row.compatibility == ModCompatibility::adapted || row.unverified_override) {
          if (in.external_files.contains(mod.id)) {
            set_block(row, ModRowState::pending, ModBlockReason::external_file);
          } else {
            row.state = ModRowState::active;
            row.reason.reset();
            row.effective = true;
          }
        } else set_block(row, ModRowState::unsupported_build, ModBlockReason::unverified);
      } else if (entry->applied_enabled || entry->pending) {
        row.state = ModRowState::pending;
        if (ctx.game_running) row.reason = ModBlockReason::game_running;
      } else {
        row.state = entry->remove_requested ? ModRowState::pending : ModRowState::disabled;
        if (entry->remove_requested && ctx.game_running) row.reason = ModBlockReason::game_running;
      }
    }
    rows.push_back(std::move(row));
  }

  // Blockers: at most one per mod; conflicts replace dependency blockers.
  std::map<std::string, std::pair<ModBlockReason, std::vector<std::string>>> blockers;
  for (std::size_t i = 0; i < in.mods.size(); ++i) {
    if (!rows[i].desired_enabled) continue;
    const auto& mod = in.mods[i];
    for (const auto& dep : mod.dependencies) {
      if (dep.kind != "required" || blockers.contains(mod.id)) continue;
      std::set<std::string> visited;
      const Entry* dep_entry = root_entry(dep.mod_id);
      std::optional<ModBlockReason> reason;
      if (find_mod(in.mods, dep.mod_id) == nullptr) reason = ModBlockReason::dependency_missing;
      else if (mod_requires_transitively(in.mods, dep.mod_id, mod.id, visited)) reason = ModBlockReason::dependency_cycle;
      else if (dep_entry == nullptr) reason = ModBlockReason::dependency_missing;
      else if (std::any_of(in.root_entries.begin(), in.root_entries.end(), [&](const Entry& e) {
                 return e.mod_id == dep.mod_id && e.installed_version != dep.version;
               })) {
        reason = ModBlockReason::dependency_version;
      } else if (std::none_of(rows.begin(), rows.end(), [&](const ModStatusRow& r) {
                   return r.mod_id == dep.mod_id && r.desired_enabled;
                 })) {
        reason = ModBlockReason::dependency_disabled;
      }
      if (reason) blockers[mod.id] = {*reason, {dep.mod_id}};
    }
  }
  std::vector<std::size_t> effective;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].effective) effective.push_back(i);
  }
  for (const auto i : effective) {
    std::set<std::string> with;
    for (const auto j : effective) {
      if (i != j && mods_conflict(in.mods[i], in.mods[j])) with.insert(in.mods[j].id);
    }
    for (const auto& tool : ctx.tool_mods) {
      const bool named = std::any_of(in.mods[i].conflicts.begin(), in.mods[i].conflicts.end(),
                                     [&](const auto& c) { return c.mod_id == tool.name; });
      // The tool's mod lands in the runtime's mod folder under its folder
      // name: a mod of the same folder would take its place there.
      if (in.mods[i].install.mod_folder == tool.folder_name || named) with.insert(tool.name);
    }
    if (!with.empty()) blockers[in.mods[i].id] = {ModBlockReason::conflict, {with.begin(), with.end()}};
  }
  for (auto& row : rows) {
    const auto found = blockers.find(row.mod_id);
    if (row.effective && found != blockers.end()) {
      set_block(row, ModRowState::blocked, found->second.first, found->second.second);
    }
  }
  for (;;) {
    std::vector<std::pair<std::size_t, std::vector<std::string>>> collected;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].effective) continue;
      std::vector<std::string> missing;
      for (const auto& dep : in.mods[i].dependencies) {
        if (dep.kind != "required") continue;
        const bool ok_dep = std::any_of(rows.begin(), rows.end(),
                                        [&](const ModStatusRow& r) { return r.mod_id == dep.mod_id && r.effective; });
        if (!ok_dep) missing.push_back(dep.mod_id);
      }
      if (!missing.empty()) collected.emplace_back(i, std::move(missing));
    }
    if (collected.empty()) break;
    for (auto& [i, ids] : collected) set_block(rows[i], ModRowState::blocked, ModBlockReason::dependency_disabled, ids);
  }
  for (auto& row : rows) {
    if (!row.effective) continue;
    const Entry* entry = root_entry(row.mod_id);
    const bool waiting = !(row.applied_enabled && entry != nullptr && !entry->pending);
    if (waiting) {
      row.state = ModRowState::pending;
      if (entry != nullptr && entry->pending_external) row.reason = ModBlockReason::external_file;
      if (ctx.game_running) row.reason = ModBlockReason::game_running;
    }
  }
  return rows;
}

void write_mod_status_rows(json::Writer& w, const std::vector<ModStatusRow>& rows) {
  w.begin_array();
  for (const auto& row : rows) {
    w.begin_object();
    w.key("modId");
    w.string(row.mod_id);
    if (row.name) {
      w.key("name");
      w.string(*row.name);
    }
    w.key("installedVersion");
    if (row.installed_version) w.string(*row.installed_version);
    else w.null();
    w.key("desiredEnabled");
    w.boolean(row.desired_enabled);
    w.key("appliedEnabled");
    w.boolean(row.applied_enabled);
    w.key("pendingAction");
    if (row.pending_action) w.string(community_mods::mod_action_word(*row.pending_action));
    else w.null();
    w.key("state");
    w.string(mod_row_state_word(row.state));
    w.key("reason");
    if (row.reason) w.string(mod_block_reason_word(*row.reason));
    else w.null();
    w.key("relatedModIds");
    w.begin_array();
    for (const auto& id : row.related_mod_ids) w.string(id);
    w.end_array();
    w.key("compatibility");
    w.string(mod_compatibility_word(row.compatibility));
    w.key("unverifiedOverride");
    w.boolean(row.unverified_override);
    w.key("hasUpdate");
    w.boolean(row.has_update);
    w.key("osCode");
    if (row.os_code) w.signed_int(*row.os_code);
    else w.null();
    w.end_object();
  }
  w.end_array();
}

std::string write_mod_status_rows_text(const std::vector<ModStatusRow>& rows) {
  json::Writer w;
  write_mod_status_rows(w, rows);
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("[]");
}

}  // namespace ridod::mod_operations
