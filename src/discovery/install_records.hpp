// Install records and their merge, region hints and the rule-level helpers
// the sources share.
//
// Every source describes what it finds as a GameInstallView and hands it
// to `add_or_merge_install`, which keeps one record per install folder
// (compared by path key) and lets the source of lower rank win, except that
// a test-client record (region "alpha" or "beta") keeps its region hint,
// platform name and label whatever the ranks say.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content_rules/finder_rules.hpp"
#include "discovery/path_helpers.hpp"
#include "games/game_lead_forms.hpp"

namespace ridod::discovery {

using FinderEvidence = games::LeadEvidence;
using games::FinderKeyBasis;
using games::LaunchTargetView;
using GameLeadView = games::GameLeadRecord;

struct GameInstallView {
  std::string path;
  std::optional<std::string> label;
  std::string source;
  std::vector<FinderEvidence> evidence;
  std::optional<FinderKeyBasis> region_hint;
  std::optional<std::string> platform_name;
  std::optional<std::string> exe;
  std::optional<std::string> note;
  std::optional<LaunchTargetView> launch;
  friend bool operator==(const GameInstallView&, const GameInstallView&) = default;
};

// Declared once: keys in this order, absent optional keys left out.
const json::RecordForm<GameInstallView>& json_record(json::Tag<GameInstallView>);

// Compact JSON text with the keys in the record's order; absent keys left
// out.
void write_game_install_json(const GameInstallView& install, std::string& out);
std::string write_game_installs_json(const std::vector<GameInstallView>& installs);
std::string write_game_leads_json(const std::vector<GameLeadView>& leads);

struct UninstallEntry {
  std::string key_name;
  std::string display_name;
  std::string install_location;
};

struct ShortcutEntry {
  std::string path;
  std::string name;
  std::string target;
  FoldedName folded;  // `name` as the shortcut rules compare it
};

int install_source_rank(std::string_view source);
void add_or_merge_install(const DiscoveryMachine& machine, std::vector<GameInstallView>& list,
                          GameInstallView install);

std::optional<std::string> source_display_name(const content_rules::FinderRule& rule);
std::optional<FinderKeyBasis> rule_region_hint(const content_rules::FinderRule& rule, std::string_view install_folder);
// The region of a Lost Ark settings file's text, when it names one.
std::optional<FinderKeyBasis> lostark_region_from_user_option(std::string_view text);
std::optional<std::string> test_client_label(const content_rules::FinderRule& rule);
FinderEvidence uninstall_evidence(const UninstallEntry& entry);
FinderEvidence shortcut_evidence(std::string_view shortcut_path);
// One shortcut row per path, appended in the order given.
void add_shortcut_evidence_rows(const std::vector<std::string>& shortcut_paths,
                                std::vector<FinderEvidence>& evidence);

struct RuleInstallRoot {
  std::string folder;
  std::optional<std::string> exe;
};
std::optional<RuleInstallRoot> resolve_rule_install_root(const DiscoveryMachine& machine, std::string_view text,
                                                         const content_rules::FinderRule& rule);
std::optional<std::string> read_rule_registry_value(const DiscoveryMachine& machine, std::string_view hive,
                                                    std::string_view subkey, std::string_view value_name);

struct SteamAppInstall {
  std::string folder;
  std::string manifest;
};
std::vector<SteamAppInstall> find_steam_app_installs(const DiscoveryMachine& machine,
                                                     const std::vector<std::string>& libraries,
                                                     std::string_view app_id);
// The first candidate whose install folder has `folder_key` (an
// `install_path_key`), compared byte for byte; the candidates before it
// are dropped.
std::optional<SteamAppInstall> find_manifest_for_folder_key(const DiscoveryMachine& machine,
                                                           std::vector<SteamAppInstall> candidates,
                                                           std::string_view folder_key);
std::vector<SteamAppInstall> steam_app_installs_for_rule(const DiscoveryMachine& machine,
                                                         const content_rules::FinderRule& rule,
                                                         const std::vector<std::string>& libraries);

}  // namespace ridod::discovery
