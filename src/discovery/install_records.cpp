/*
 * Turns what the separate sources find into install records, merges records for the same folder
 * and writes them as JSON. The rule helpers check a folder or manifest against the disk and hand
 * back normalized paths, which a source puts into a record together with its region hint, label
 * and evidence. add_or_merge_install then folds the record into the caller's list, using
 * install_source_rank to settle conflicts. The machine passed along supplies the context for path
 * keys and registry reads; apart from the JSON declaration, nothing is kept between calls.
 */
#include "discovery/install_records.hpp"

#include "core/json/json.hpp"
#include "discovery/steam_library.hpp"

namespace ridod::discovery {
namespace records_detail {

// Both test-client rules in this code, the merge here and test_client_label, depend on these two
// key spellings, so a new test region has to be added in both.
bool is_test_client(const GameInstallView& r) {
  return r.region_hint && (r.region_hint->key == "alpha" || r.region_hint->key == "beta");
}

}  // namespace records_detail


const json::RecordForm<GameInstallView>& json_record(json::Tag<GameInstallView>) {
  static constexpr json::FieldOptions left_out_when_none{.skip_if_none = true};
  // Built on the first call and shared afterwards, so the returned reference stays valid. The
  // order of the field calls is the order of the keys in the text.
  static const auto declared = json::RecordForm<GameInstallView>("GameInstallView")
                                   .field("path", &GameInstallView::path)
                                   .field("label", &GameInstallView::label, left_out_when_none)
                                   .field("source", &GameInstallView::source)
                                   .field("evidence", &GameInstallView::evidence)
                                   .field("region_hint", &GameInstallView::region_hint, left_out_when_none)
                                   .field("platform_name", &GameInstallView::platform_name, left_out_when_none)
                                   .field("exe", &GameInstallView::exe, left_out_when_none)
                                   .field("note", &GameInstallView::note, left_out_when_none)
                                   .field("launch", &GameInstallView::launch, left_out_when_none);
  return declared;
}

namespace records_detail {

// A value that can't be written becomes an empty string, not "[]" or "{}", so a caller that needs
// valid JSON must test for empty text.
template <class T>
std::string record_text(const T& value) {
  auto text = json::to_json_text(value);
  return text ? std::move(*text) : std::string();
}

}  // namespace records_detail

// Appends to the text already in out and does not clear it.
void write_game_install_json(const GameInstallView& install, std::string& out) {
  out += records_detail::record_text(install);
}

std::string write_game_installs_json(const std::vector<GameInstallView>& installs) {
  return records_detail::record_text(installs);
}

std::string write_game_leads_json(const std::vector<GameLeadView>& leads) { return records_detail::record_text(leads); }

// A lower number wins a merge. A source not named here gets 4, which places it behind a shortcut
// but still ahead of a default path.
int install_source_rank(std::string_view source) {
  if (source == "steam" || source == "vkplay") return 0;
  if (source == "epic" || source == "purple" || source == "wegame" || source == "registry") return 1;
  if (source == "process") return 2;
  if (source == "shortcut") return 3;
  if (source == "defaultPath") return 5;
  return 4;
}

// Keeps one record per path key, with the path spelling of the record that came first. Which other
// fields survive depends on source rank, except for test clients, and evidence from both records
// is collected. A record without a path is dropped.
void add_or_merge_install(const DiscoveryMachine& machine, std::vector<GameInstallView>& list,
                          GameInstallView n) {
  if (n.path.empty()) return;
  const std::string path_key = install_path_key(machine, n.path);
  GameInstallView* existing = nullptr;
  for (auto& e : list) {
    if (install_path_key(machine, e.path) == path_key) {
      existing = &e;
      break;
    }
  }
  if (existing == nullptr) {
    list.push_back(std::move(n));
    return;
  }
  GameInstallView& e = *existing;
  struct Deciding {
    std::optional<FinderKeyBasis> region_hint;
    std::optional<std::string> platform_name;
    std::optional<std::string> label;
  };
  // Copied before the merge below overwrites e. When both records are test clients, the new one
  // decides.
  std::optional<Deciding> deciding;
  if (records_detail::is_test_client(n)) {
    deciding = Deciding{n.region_hint, n.platform_name, n.label};
  } else if (records_detail::is_test_client(e)) {
    deciding = Deciding{e.region_hint, e.platform_name, e.label};
  }
  // Equal ranks take the else branch, so the earlier record keeps its values. Example: a "process"
  // record (2) followed by a "registry" one (1) takes over the new source and whichever optional
  // fields the new record has; a later "shortcut" (3) just fills gaps.
  if (install_source_rank(n.source) < install_source_rank(e.source)) {
    e.source = n.source;
    if (n.region_hint) e.region_hint = n.region_hint;
    if (n.exe) e.exe = n.exe;
    if (n.platform_name) e.platform_name = n.platform_name;
    if (n.launch) e.launch = n.launch;
  } else {
    if (!e.region_hint) e.region_hint = n.region_hint;
    if (!e.platform_name) e.platform_name = n.platform_name;
    if (!e.launch) e.launch = n.launch;
    if (!e.exe) e.exe = n.exe;
  }
  // Rank plays no part for note and label: the first one present stays.
  if (!e.note) e.note = n.note;
  if (!e.label) e.label = n.label;
  // Restores the three fields as a set, empty ones included, so they are not mixed from two
  // clients. If a "steam" record meets a "registry" record with region "beta", the source stays
  // "steam" while region, platform name and label come from the "beta" record.
  if (deciding) {
    e.region_hint = deciding->region_hint;
    e.platform_name = deciding->platform_name;
    e.label = deciding->label;
  }
  // An equal row is added once, so repeating a merge does not lengthen the evidence, and the order
  // of first appearance is kept.
  for (auto& entry : n.evidence) {
    bool held = false;
    for (const auto& have : e.evidence) {
      if (have == entry) {
        held = true;
        break;
      }
    }
    if (!held) e.evidence.push_back(std::move(entry));
  }
}

// A platform named by the rule takes precedence over the name derived from its kind; other kinds
// without a platform have no display name.
std::optional<std::string> source_display_name(const content_rules::FinderRule& rule) {
  if (rule.platform) return rule.platform;
  if (rule.kind == "epic") return std::string("Epic");
  if (rule.kind == "vkplay") return std::string("VK Play");
  if (rule.kind == "purple") return std::string("PURPLE");
  if (rule.kind == "wegame") return std::string("WeGame");
  if (rule.kind == "steam") return std::string("Steam");
  return std::nullopt;
}

std::optional<FinderKeyBasis> lostark_region_from_user_option(std::string_view text) {
  auto region = read_lostark_region(text);
  if (!region) return std::nullopt;
  return FinderKeyBasis{std::move(region->first), std::move(region->second)};
}

// The region found in the installed game's own settings beats the one written in the rule. An
// empty folder, an unreadable file or a text without a region falls through to the rule's hint,
// whose basis is the label, or the kind when the label is empty.
std::optional<FinderKeyBasis> rule_region_hint(const content_rules::FinderRule& rule, std::string_view install_folder) {
  if (rule.region_probe && *rule.region_probe == "lostarkUserOption" && !install_folder.empty()) {
    const auto file = std::filesystem::path(std::string(install_folder)) / "EFGame" / "Config" / "UserOption.xml";
    if (auto text = read_text_file(file)) {
      if (auto hint = lostark_region_from_user_option(*text)) return hint;
    }
  }
  if (!rule.region_hint) return std::nullopt;
  return FinderKeyBasis{*rule.region_hint, rule.label.empty() ? rule.kind : rule.label};
}

// Gives a label just for test-client rules; for other rules the label serves as the basis of the
// region hint instead.
std::optional<std::string> test_client_label(const content_rules::FinderRule& rule) {
  if (rule.region_hint && (*rule.region_hint == "alpha" || *rule.region_hint == "beta") && !rule.label.empty()) {
    return rule.label;
  }
  return std::nullopt;
}

FinderEvidence uninstall_evidence(const UninstallEntry& entry) {
  if (entry.display_name.empty()) return {"卸载信息", entry.key_name};
  return {"卸载信息", entry.key_name + " \u00B7 " + entry.display_name};
}

FinderEvidence shortcut_evidence(std::string_view shortcut_path) { return {"快捷方式", std::string(shortcut_path)}; }

void add_shortcut_evidence_rows(const std::vector<std::string>& shortcut_paths,
                                std::vector<FinderEvidence>& evidence) {
  for (const auto& path : shortcut_paths) evidence.push_back(shortcut_evidence(path));
}

// The key must come from install_path_key on the same machine, since a plain folder path may not
// compare equal. Candidates are taken by value so that the match can be moved out.
std::optional<SteamAppInstall> find_manifest_for_folder_key(const DiscoveryMachine& machine,
                                                           std::vector<SteamAppInstall> candidates,
                                                           std::string_view folder_key) {
  for (auto& candidate : candidates) {
    if (install_path_key(machine, candidate.folder) == folder_key) return std::move(candidate);
  }
  return std::nullopt;
}

// Accepts raw text such as a registry value: outer whitespace and quotes are removed before the
// path is normalized. The folder, the required program and the root markers must then all pass,
// otherwise there is no result.
std::optional<RuleInstallRoot> resolve_rule_install_root(const DiscoveryMachine& machine, std::string_view text,
                                                         const content_rules::FinderRule& rule) {
  const std::string trimmed = strip_outer_quotes(trim_unicode(text));
  if (trimmed.empty()) return std::nullopt;
  const std::string folder = normalize_install_path(machine, trimmed);
  if (folder.empty() || !is_existing_directory(folder)) return std::nullopt;
  std::optional<std::string> exe;
  if (rule.exe) {
    const auto file = join_rule_path(folder, *rule.exe);
    if (!is_existing_file(file)) return std::nullopt;
    exe = file.string();
  }
  // The list is a choice in order of preference: with {"a.exe", "b.exe"} and just "b.exe" on disk,
  // "b.exe" is reported. The found file replaces the one from rule.exe, which nevertheless had to
  // exist to get this far.
  if (!rule.exes.empty()) {
    exe.reset();
    for (const auto& name : rule.exes) {
      const auto file = join_rule_path(folder, name);
      if (is_existing_file(file)) {
        exe = file.string();
        break;
      }
    }
    if (!exe) return std::nullopt;
  }
  if (!any_root_marker_exists(folder, rule.root_markers)) return std::nullopt;
  RuleInstallRoot root{normalize_install_path(machine, folder), std::nullopt};
  if (exe) root.exe = normalize_install_path(machine, *exe);
  return root;
}

std::optional<std::string> read_rule_registry_value(const DiscoveryMachine& machine, std::string_view hive,
                                                    std::string_view subkey, std::string_view value_name) {
  // Hive names are compared in upper case, in their long or short form; a hive other than these
  // two gives none without a registry read.
  const std::string upper = upper_ascii(hive);
  platform::RegistryRoot root;
  if (upper == "HKEY_LOCAL_MACHINE" || upper == "HKLM") {
    root = platform::RegistryRoot::local_machine;
  } else if (upper == "HKEY_CURRENT_USER" || upper == "HKCU") {
    root = platform::RegistryRoot::current_user;
  } else {
    return std::nullopt;
  }
  auto values = read_registry_string_values(machine, root, subkey, {std::string(value_name)});
  if (values.empty()) return std::nullopt;
  return values.front();
}

// Looks for the app's manifest in each library and returns the installs in library order, so an
// app present in two libraries gives two entries. A library without a usable manifest is skipped
// and does not end the search.
std::vector<SteamAppInstall> find_steam_app_installs(const DiscoveryMachine& machine,
                                                     const std::vector<std::string>& libraries,
                                                     std::string_view app_id) {
  std::vector<SteamAppInstall> installs;
  for (const auto& library : libraries) {
    const auto manifest =
        std::filesystem::path(library) / "steamapps" / ("appmanifest_" + std::string(app_id) + ".acf");
    auto text = read_text_file(manifest);
    if (!text) continue;
    auto dirs = find_app_manifest_value(*text, "installdir");
    if (dirs.empty() || dirs.front().empty()) continue;
    // The folder name stays below "common": a manifest cannot point the
    // install anywhere else.
    if (dirs.front() == ".." || dirs.front().find("..\\") != std::string::npos ||
        dirs.front().find("../") != std::string::npos || dirs.front().ends_with("..") ||
        dirs.front().front() == '/' || dirs.front().front() == '\\') {
      continue;
    }
    const auto folder = join_rule_path(std::filesystem::path(library) / "steamapps" / "common", dirs.front());
    // A manifest can remain after its game folder is gone, so the folder itself must exist.
    if (!is_existing_directory(folder)) continue;
    installs.push_back(
        {normalize_install_path(machine, folder.string()), normalize_install_path(machine, manifest.string())});
  }
  return installs;
}

// Narrows the manifest finds to folders that pass the rule's root markers; a rule without an app
// id finds nothing.
std::vector<SteamAppInstall> steam_app_installs_for_rule(const DiscoveryMachine& machine,
                                                         const content_rules::FinderRule& rule,
                                                         const std::vector<std::string>& libraries) {
  if (!rule.app_id) return {};
  auto installs = find_steam_app_installs(machine, libraries, *rule.app_id);
  std::erase_if(installs, [&](const SteamAppInstall& i) { return !any_root_marker_exists(i.folder, rule.root_markers); });
  return installs;
}

}  // namespace ridod::discovery
