/*
 * Matches finder rules against the gathered environment, the disk and the registry, and produces
 * installs and, where only traces of a game remain, leads. find_installs_for_rule picks a finder
 * by the rule's kind, and find_installs_for_rules merges the records of all rules into one list.
 * Leads are worked out afterwards, because that list decides which of them are still worth
 * showing. FinderService supplies the rules in force and an environment reused for a few seconds,
 * each guarded by its own mutex. The free functions at the end all go through one service shared
 * by the process.
 */
#include "discovery/finders.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include "content_rules/builtin_finder_rules.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/writer.hpp"
#include "discovery/steam_library.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::discovery {
namespace finders_detail {

using content_rules::FinderRule;

// The text must be exactly one JSON value: anything left after it, as in "{} x", makes the whole
// text count as unreadable.
std::optional<json::Value> parse_json(std::string_view text) {
  json::TextReader reader(text);
  auto value = reader.value();
  if (!value || !reader.end()) return std::nullopt;
  return std::move(*value);
}

// A missing member and one that is not a string both give empty text, so callers need a single
// test for "not stated".
std::string member_text(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) return {};
  return trim_unicode(v->as_string());
}

LaunchTargetView steam_launch(std::string_view app_id) {
  return games::UrlTarget{"steam://rungameid/" + std::string(app_id)};
}

// Works in two passes: the first reads the manifests and keeps those that fit the rule and whose
// folder exists, the second checks the markers and builds the records. The rule must have a
// namespace, which find_installs_for_rule checks. A missing manifest folder simply means no
// installs.
std::vector<GameInstallView> epic_installs(const FinderRule& rule, const DiscoveryEnvironment& env) {
  const DiscoveryMachine& m = *env.machine;
  std::vector<GameInstallView> out;
  const std::string data = m.env_var("ProgramData").value_or("C:\\ProgramData");
  const std::string folder = normalize_install_path(m, data + "\\Epic\\EpicGamesLauncher\\Data\\Manifests");
  if (folder.empty()) return out;
  auto entries = platform::list_directory(folder);
  if (!entries) return out;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& e : *entries) {
    // Takes the part after the last dot, so "a.b.ITEM" is accepted and a name without a dot is
    // not.
    const std::size_t dot = e.name.find_last_of('.');
    if (dot == std::string::npos || !equals_ignore_ascii_case(std::string_view(e.name).substr(dot + 1), "item")) {
      continue;
    }
    const auto path = std::filesystem::path(folder) / e.name;
    auto text = read_text_file(path);
    if (!text) continue;
    auto value = parse_json(*text);
    if (!value || !value->is_object()) continue;
    const auto& o = value->as_object();
    if (!equals_ignore_ascii_case(member_text(o, "CatalogNamespace"), rule.namespace_.value_or(""))) continue;
    if (rule.catalog_item_id && !equals_ignore_ascii_case(member_text(o, "CatalogItemId"), *rule.catalog_item_id)) {
      continue;
    }
    // The main game's name is preferred to the manifest's own. The comparison is left out when the
    // manifest or the rule gives no name, so such a manifest is judged by its catalog ids alone.
    std::string app = member_text(o, "MainGameAppName");
    if (app.empty()) app = member_text(o, "AppName");
    if (!app.empty() && rule.app_name && !rule.app_name->empty() && !equals_ignore_ascii_case(app, *rule.app_name)) {
      continue;
    }
    const std::string location = member_text(o, "InstallLocation");
    if (location.empty()) continue;
    const std::string install = normalize_install_path(m, location);
    // A manifest can outlive its game, so the folder itself has to be there.
    if (install.empty() || !is_existing_directory(install)) continue;
    pairs.emplace_back(install, normalize_install_path(m, path.string()));
  }
  for (auto& [install, manifest] : pairs) {
    if (!any_root_marker_exists(install, rule.root_markers)) continue;
    GameInstallView r;
    r.path = install;
    r.source = "epic";
    r.evidence = {{"Epic 安装清单", manifest}};
    r.region_hint = rule_region_hint(rule, install);
    r.platform_name = source_display_name(rule);
    // The launch link needs the catalog item, so without it the install is listed with no launch
    // target. %3A is an encoded colon: namespace ns, item it and app ap give apps/ns%3Ait%3Aap.
    if (rule.catalog_item_id) {
      std::string url = "com.epicgames.launcher://apps/" + rule.namespace_.value_or("") + "%3A" + *rule.catalog_item_id;
      if (rule.app_name && !rule.app_name->empty()) url += "%3A" + *rule.app_name;
      url += "?action=launch&silent=true";
      r.launch = games::UrlTarget{url};
    }
    // Several manifests may name one folder; merging keeps them from showing up as separate
    // installs.
    add_or_merge_install(m, out, std::move(r));
  }
  return out;
}

// The Steam libraries decide what is found. The registry lookup below only adds evidence, and an
// install without an uninstall entry is still returned.
std::vector<GameInstallView> steam_installs(const FinderRule& rule, const DiscoveryEnvironment& env) {
  const DiscoveryMachine& m = *env.machine;
  std::vector<GameInstallView> out;
  for (const auto& install : steam_app_installs_for_rule(m, rule, env.steam_libraries)) {
    GameInstallView r;
    r.path = install.folder;
    r.source = "steam";
    r.evidence = {{"Steam 应用清单", install.manifest}};
    r.region_hint = rule_region_hint(rule, install.folder);
    r.platform_name = source_display_name(rule);
    r.launch = steam_launch(*rule.app_id);
    const std::string folder_key = lower_ascii(install.folder);
    const std::pair<platform::RegistryRoot, std::string> keys[] = {
        {platform::RegistryRoot::current_user, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App "},
        {platform::RegistryRoot::local_machine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App "},
        {platform::RegistryRoot::local_machine,
         "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App "},
    };
    // Tries the user's key, then the two machine-wide ones. An entry that points to another folder
    // does not end the search; the first one that names this folder does.
    for (const auto& [root, base] : keys) {
      const std::string subkey = base + *rule.app_id;
      auto location = m.registry.read_string(root, subkey, "InstallLocation");
      if (!location) continue;
      if (lower_ascii(normalize_install_path(m, *location)) == folder_key) {
        r.evidence.push_back({"Steam 卸载项", subkey});
        break;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Goes by folder names under rail_apps and then lets the identity file object. The rule must have
// a product id, which find_installs_for_rule checks.
std::vector<GameInstallView> wegame_installs(const FinderRule& rule, const DiscoveryEnvironment& env) {
  const DiscoveryMachine& m = *env.machine;
  std::vector<GameInstallView> out;
  // The brackets belong to the search text: with product 12, a folder ending in "(123)" is not
  // taken.
  const std::string wanted = "(" + *rule.product_id + ")";
  for (const auto& wegame : env.wegame_folders) {
    const auto apps = std::filesystem::path(wegame) / "rail_apps";
    auto entries = platform::list_directory(apps);
    if (!entries) continue;
    std::vector<std::pair<std::string, bool>> found;
    for (const auto& e : *entries) {
      if (e.name.find(wanted) == std::string::npos) continue;
      const auto candidate = apps / e.name;
      if (!is_existing_directory(candidate)) continue;
      bool identified = false;
      // The identity file can only confirm or reject. If it is missing, unreadable or has no
      // game_id, the folder stays a candidate with identified left false.
      if (auto text = read_text_file(candidate / "rail_files" / "rail_game_identify.json")) {
        if (auto value = parse_json(*text); value && value->is_object()) {
          if (const json::Value* id = value->as_object().find("game_id")) {
            // Compared as JSON text without outer quotes, so the id may be written as 123 or as
            // "123". The continue leaves the whole folder, not just this check.
            if (strip_outer_quotes(json::to_text(*id)) != *rule.product_id) continue;
            identified = true;
          }
        }
      }
      if (!rule.root_markers.empty() && !any_root_marker_exists(candidate, rule.root_markers)) continue;
      found.emplace_back(normalize_install_path(m, candidate.string()), identified);
    }
    // Sorting makes the order of the records independent of the order in which the directory is
    // listed.
    std::sort(found.begin(), found.end());
    for (const auto& [folder, identified] : found) {
      GameInstallView r;
      r.path = folder;
      r.source = "wegame";
      r.evidence = {{"WeGame 游戏库", wegame}, {"产品号", *rule.product_id}};
      if (identified) r.evidence.push_back({"身份文件", "rail_files\\rail_game_identify.json"});
      r.region_hint = rule_region_hint(rule, folder);
      r.platform_name = source_display_name(rule);
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Starts from a running program and climbs to the game folder above it. With a Steam app id in the
// rule, only roots that are known Steam installs of that app are accepted.
std::vector<GameInstallView> process_installs(const FinderRule& rule, const DiscoveryEnvironment& env) {
  const DiscoveryMachine& m = *env.machine;
  std::vector<GameInstallView> out;
  std::vector<SteamAppInstall> steam;
  // Looked up once before the loop, as it does not depend on the process.
  if (rule.steam_app_id) steam = find_steam_app_installs(m, env.steam_libraries, *rule.steam_app_id);
  for (const auto& p : env.running_processes) {
    // An empty list of program names lets every process through; the tests below then have to do
    // the sorting.
    if (!rule.exes.empty() &&
        std::none_of(rule.exes.begin(), rule.exes.end(),
                     [&](const std::string& e) { return equals_ignore_ascii_case(e, p.name); })) {
      continue;
    }
    // Needs an absolute path on this system. Processes whose image could not be read carry no path
    // and drop out here.
    if (!p.image_path || p.image_path->empty() || p.image_path->front() != '/') continue;
    const std::filesystem::path image(*p.image_path);
    // The file must still exist and bear the name the process was listed under, apart from ASCII
    // case.
    if (!is_existing_file(image) || !equals_ignore_ascii_case(image.filename().string(), p.name)) continue;
    const std::string root = climb_to_marker_root(m, image.parent_path().string(), rule.root_markers);
    // Checked again after the climb, so that a climb which met no marker does not turn the
    // program's own folder into an install.
    if (!rule.root_markers.empty() && !any_root_marker_exists(root, rule.root_markers)) continue;
    const std::string exe = normalize_install_path(m, *p.image_path);
    GameInstallView r;
    r.path = root;
    r.source = "process";
    r.evidence = {{"正在运行的程序", exe}};
    if (rule.steam_app_id) {
      const std::string key = lower_ascii(normalize_install_path(m, root));
      auto match = std::find_if(steam.begin(), steam.end(),
                                [&](const SteamAppInstall& s) { return lower_ascii(s.folder) == key; });
      // A running copy outside the Steam libraries is not reported by this rule, even though its
      // markers fit.
      if (match == steam.end()) continue;
      r.evidence.push_back({"Steam 应用清单", match->manifest});
      r.platform_name = "Steam";
      // Launches through Steam and not through the program itself; the other branch starts the
      // program directly.
      r.launch = steam_launch(*rule.steam_app_id);
    } else {
      r.launch = games::ExeTarget{exe, {}};
    }
    r.label = test_client_label(rule);
    r.region_hint = rule_region_hint(rule, root);
    r.exe = exe;
    out.push_back(std::move(r));
  }
  return out;
}

// Gives at most one install. Hive, subkey and value name are dereferenced without a test, so the
// caller must have checked them.
std::vector<GameInstallView> registry_installs(const FinderRule& rule, const DiscoveryEnvironment& env) {
  const DiscoveryMachine& m = *env.machine;
  auto value = read_rule_registry_value(m, *rule.hive, *rule.subkey, *rule.value_name);
  if (!value) return {};
  auto root = resolve_rule_install_root(m, *value, rule);
  if (!root) return {};
  GameInstallView r;
  r.path = root->folder;
  r.source = "registry";
  r.evidence = {{"注册表", upper_ascii(*rule.hive) + "\\" + *rule.subkey + "\\" + *rule.value_name}};
  r.label = test_client_label(rule);
  r.region_hint = rule_region_hint(rule, root->folder);
  r.platform_name = source_display_name(rule);
  r.exe = root->exe;
  // The value may lead to a folder without a known program; such an install is listed but has no
  // launch target.
  if (root->exe) r.launch = games::ExeTarget{*root->exe, {}};
  return {std::move(r)};
}

// Sorts each shortcut whose name fits by its target: a Steam link, a VK Play link, a file or a
// folder. steam_app_ids holds the ids from the steam rules of the same rule list and limits which
// Steam links are believed.
std::vector<GameInstallView> shortcut_installs(const FinderRule& rule, const DiscoveryEnvironment& env,
                                               const std::vector<std::string>& steam_app_ids) {
  const DiscoveryMachine& m = *env.machine;
  std::vector<GameInstallView> out;
  const ShortcutNameRule names(rule);
  for (const auto& s : env.shortcuts) {
    if (!names.matches(s.folded) || file_name_in_list(s.target, rule.ignore_targets)) continue;
    const std::string target = trim_unicode(s.target);
    constexpr std::string_view steam_prefix = "steam://rungameid/";
    if (target.size() >= steam_prefix.size() && starts_with_ignore_ascii_case(target, steam_prefix)) {
      std::size_t end = steam_prefix.size();
      while (end < target.size() && target[end] >= '0' && target[end] <= '9') ++end;
      const std::string app_id = target.substr(steam_prefix.size(), end - steam_prefix.size());
      if (!app_id.empty()) {
        // A matching name is not enough, since a shortcut can be called anything; the id must
        // belong to this game as well.
        if (std::find(steam_app_ids.begin(), steam_app_ids.end(), app_id) == steam_app_ids.end()) continue;
        for (const auto& install : find_steam_app_installs(m, env.steam_libraries, app_id)) {
          GameInstallView r;
          r.path = install.folder;
          r.source = "steam";
          r.evidence = {shortcut_evidence(s.path), {"Steam 应用清单", install.manifest}};
          r.region_hint = rule_region_hint(rule, install.folder);
          r.platform_name = "Steam";
          r.launch = steam_launch(app_id);
          out.push_back(std::move(r));
        }
        // A Steam link ends here even when no install was found for it, so it is not tried as a
        // path afterwards.
        continue;
      }
    }
    // These links name a product, not a folder, and are used by find_vkplay_installs.
    if (vkplay_product_id_from_link(target)) continue;
    if (target.empty()) continue;
    const std::string native = normalize_install_path(m, target);
    if (native.empty()) continue;
    std::string root;
    std::optional<std::string> exe;
    // A file is taken as the program and the climb starts from its folder. A folder starts the
    // climb itself and leaves the program unknown. Anything else is gone and may become a
    // "targetMissing" lead instead.
    if (is_existing_file(native)) {
      const std::filesystem::path file(native);
      if (!file.has_parent_path()) continue;
      root = climb_to_marker_root(m, file.parent_path().string(), rule.root_markers);
      exe = native;
    } else if (is_existing_directory(native)) {
      root = climb_to_marker_root(m, native, rule.root_markers);
    } else {
      continue;
    }
    GameInstallView r;
    r.path = root;
    r.source = "shortcut";
    r.evidence = {shortcut_evidence(s.path)};
    r.region_hint = rule_region_hint(rule, root);
    r.platform_name = source_display_name(rule);
    r.exe = exe;
    // The launch target is the shortcut file, not the program it points to.
    r.launch = games::ShortcutTarget{s.path};
    out.push_back(std::move(r));
  }
  return out;
}

// The text of a lead's launch target used in its id.
std::string launch_text(const std::optional<LaunchTargetView>& launch) {
  // An id built from this ignores program arguments, so two targets that differ only there look
  // the same. The last line relies on the shortcut being the sole remaining alternative: std::get
  // throws for another.
  if (!launch) return {};
  if (const auto* u = std::get_if<games::UrlTarget>(&*launch)) return u->url;
  if (const auto* e = std::get_if<games::ExeTarget>(&*launch)) return e->exe;
  return std::get<games::ShortcutTarget>(*launch).path;
}

// A lead has no game folder to look into, so its region comes from the rule alone. The basis shown
// is the rule's label, or its kind when there is no label.
std::optional<FinderKeyBasis> plain_rule_region(const FinderRule& rule) {
  if (!rule.region_hint) return std::nullopt;
  return FinderKeyBasis{*rule.region_hint, rule.label.empty() ? rule.kind : rule.label};
}

// A place to search: root is the folder whose direct subfolders are tried as games, and launcher
// is the launcher program that goes with it, if known.
struct PurpleLaunch {
  std::string root;
  FinderEvidence evidence;
  std::optional<std::string> launcher;
};

// A found game before it becomes an install record. region is set only for finds from uninstall
// entries; otherwise the rule's own hint is used.
struct PurpleGame {
  std::string folder;
  std::string exe;
  FinderEvidence evidence;
  std::optional<std::string> launcher;
  std::optional<FinderKeyBasis> region;
};

// The id is taken from a file name and passed to the launcher as an argument, so only ASCII
// letters, digits and underscores are let through, and at least one of them.
bool is_version_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Cuts the key and display name into words of ASCII letters and digits and compares whole words:
// "Game_TW" gives game and tw, while "twin" is no match. If both tw and ww occur, tw wins.
std::optional<FinderKeyBasis> purple_region(const UninstallEntry& entry) {
  const std::string text = entry.key_name + " " + entry.display_name;
  bool tw = text.find("台") != std::string::npos;
  bool ww = false;
  std::size_t i = 0;
  while (i < text.size()) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    while (i < text.size() && !alnum(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && alnum(text[end])) ++end;
    const std::string_view token = std::string_view(text).substr(i, end - i);
    if (equals_ignore_ascii_case(token, "tw")) tw = true;
    if (equals_ignore_ascii_case(token, "ww")) ww = true;
    i = end;
  }
  const std::string basis = "卸载信息 " + entry.key_name;
  if (tw) return FinderKeyBasis{"tw", basis};
  if (ww) return FinderKeyBasis{"purple", basis};
  return std::nullopt;
}

}  // namespace finders_detail

using namespace finders_detail;
using content_rules::FinderRule;

// First collects roots from launcher shortcuts and fallback folders, then searches their
// subfolders, then adds games from "nc " uninstall entries, and last builds the records. The same
// game may turn up by several ways; the merge at the end joins them.
std::vector<GameInstallView> find_purple_installs(const FinderRule& rule, const DiscoveryEnvironment& env) {
  const DiscoveryMachine& m = *env.machine;
  std::vector<PurpleLaunch> launches;
  for (const auto& s : env.shortcuts) {
    auto root = purple_root_from_launcher_path(s.target);
    if (!root) continue;
    const std::string native_root = normalize_install_path(m, *root);
    if (native_root.empty()) continue;
    launches.push_back({native_root, shortcut_evidence(s.path), normalize_install_path(m, s.target)});
  }
  for (const auto& fallback : rule.fallback_roots) {
    const std::string root = normalize_install_path(m, expand_percent_env_vars(m, fallback));
    if (root.empty()) continue;
    std::optional<std::string> launcher;
    const auto file = std::filesystem::path(root) / "Purple" / "PurpleLauncher.exe";
    // The launcher is recorded only if its file exists. A fallback root without one is still
    // searched for games.
    if (is_existing_file(file)) launcher = normalize_install_path(m, file.string());
    launches.push_back({root, {"默认安装位置", root}, launcher});
  }
  std::vector<PurpleGame> games_found;
  for (const auto& launch : launches) {
    auto entries = platform::list_directory(launch.root);
    if (!entries) continue;
    for (const auto& e : *entries) {
      const auto entry = std::filesystem::path(launch.root) / e.name;
      if (!is_existing_directory(entry)) continue;
      // The first program path that exists settles the folder, so one folder gives one record per
      // root.
      for (const auto& rel : rule.exe_rels) {
        const auto exe = join_rule_path(entry, rel);
        if (!is_existing_file(exe)) continue;
        games_found.push_back({normalize_install_path(m, entry.string()), normalize_install_path(m, exe.string()),
                               launch.evidence, launch.launcher, std::nullopt});
        break;
      }
    }
  }
  // A second choice of launcher for games whose own folder has none beside it. Only the first
  // "purple_plaync" entry is looked at, whether or not it turns out usable.
  std::optional<std::string> launcher_fallback;
  for (const auto& u : env.uninstall_entries) {
    if (!equals_ignore_ascii_case(u.key_name, "purple_plaync")) continue;
    const std::string base = normalize_install_path(m, clean_path_text(u.install_location));
    if (!base.empty() && is_existing_file(std::filesystem::path(base) / "PurpleLauncher.exe")) {
      launcher_fallback = (std::filesystem::path(base) / "PurpleLauncher.exe").string();
    }
    break;
  }
  for (const auto& u : env.uninstall_entries) {
    // The space is part of the prefix, so a key such as "ncsoft" does not match.
    if (!starts_with_ignore_ascii_case(u.key_name, "nc ")) continue;
    const std::string location = normalize_install_path(m, clean_path_text(u.install_location));
    if (location.empty()) continue;
    for (const auto& rel : rule.exe_rels) {
      const auto exe = join_rule_path(location, rel);
      if (!is_existing_file(exe)) continue;
      std::optional<std::string> launcher;
      // Expects the launcher in a sibling folder: a game in /g/Game leads to
      // /g/Purple/PurpleLauncher.exe.
      const auto beside = std::filesystem::path(location).parent_path() / "Purple" / "PurpleLauncher.exe";
      if (is_existing_file(beside)) {
        launcher = beside.string();
      } else {
        launcher = launcher_fallback;
      }
      if (launcher) launcher = normalize_install_path(m, *launcher);
      games_found.push_back(
          {location, normalize_install_path(m, exe.string()), uninstall_evidence(u), launcher, purple_region(u)});
      break;
    }
  }
  std::vector<GameInstallView> out;
  for (auto& g : games_found) {
    // Only the launcher's command line needs the version id, so a game without one is still
    // listed.
    std::optional<std::string> version_id;
    if (auto entries = platform::list_directory(g.folder)) {
      for (const auto& e : *entries) {
        // The prefix has 12 characters and the suffix 4, so a name of 16 or fewer holds no id.
        // "VersionInfo_AB_1.xml" has 20 characters, and the 4 from position 12 on are AB_1.
        if (!e.name.starts_with("VersionInfo_") || !e.name.ends_with(".xml") || e.name.size() <= 16) continue;
        const std::string id = e.name.substr(12, e.name.size() - 16);
        if (is_version_id(id)) {
          version_id = id;
          break;
        }
      }
    }
    GameInstallView r;
    r.path = g.folder;
    r.source = "purple";
    r.evidence = {g.evidence};
    // What the uninstall entry says about the region goes before the rule's hint.
    r.region_hint = g.region ? g.region : rule_region_hint(rule, g.folder);
    r.platform_name = source_display_name(rule);
    r.exe = g.exe;
    // Both the launcher and the id are required; with one missing, the install carries no launch
    // target.
    if (version_id && g.launcher) r.launch = games::ExeTarget{*g.launcher, {"--game-id", *version_id}};
    add_or_merge_install(m, out, std::move(r));
  }
  return out;
}

// Candidates come from the uninstall entries and from the games folder in the launcher's settings.
// Shortcuts only add evidence to an install found that way; by themselves they lead to a lead, not
// an install.
std::vector<GameInstallView> find_vkplay_installs(const FinderRule& rule, const DiscoveryEnvironment& env) {
  if (!rule.product_id) return {};
  const DiscoveryMachine& m = *env.machine;
  const auto ini = game_center_ini_path(m);
  std::optional<std::string> games_folder;
  if (ini) games_folder = read_games_install_path(read_text_file(*ini).value_or(""));
  std::vector<std::string> shortcut_paths;
  for (const auto& s : env.shortcuts) {
    // Compares optionals: product_id is known to be set here, so a target that is no VK Play link
    // gives none and cannot match.
    if (vkplay_product_id_from_link(s.target) == rule.product_id) shortcut_paths.push_back(s.path);
  }
  std::vector<std::pair<std::string, FinderEvidence>> candidates;
  for (const auto& u : env.uninstall_entries) {
    if (equals_ignore_ascii_case(u.key_name, "gcgame_" + *rule.product_id)) {
      candidates.emplace_back(clean_path_text(u.install_location), uninstall_evidence(u));
    }
  }
  // Every entry of the games folder becomes a candidate, whatever game it holds. Only the program
  // path tested below tells them apart, so this way is closed to rules without one.
  if (rule.exe_rel && games_folder && ini) {
    const std::string folder = normalize_install_path(m, *games_folder);
    if (!folder.empty() && is_existing_directory(folder)) {
      if (auto entries = platform::list_directory(folder)) {
        for (const auto& e : *entries) {
          candidates.emplace_back((std::filesystem::path(folder) / e.name).string(),
                                  FinderEvidence{"VK Play GameCenter.ini", normalize_install_path(m, ini->string())});
        }
      }
    }
  }
  std::vector<GameInstallView> out;
  for (auto& [path, evidence] : candidates) {
    const std::string folder = normalize_install_path(m, path);
    if (folder.empty() || !is_existing_directory(folder)) continue;
    std::optional<std::string> exe;
    // Without a program path in the rule, the existing folder from the uninstall entry is proof
    // enough and exe stays empty.
    if (rule.exe_rel) {
      const auto file = join_rule_path(folder, *rule.exe_rel);
      if (!is_existing_file(file)) continue;
      exe = normalize_install_path(m, file.string());
    }
    GameInstallView r;
    r.path = folder;
    r.source = "vkplay";
    r.evidence = {evidence};
    add_shortcut_evidence_rows(shortcut_paths, r.evidence);
    r.region_hint = rule_region_hint(rule, folder);
    r.platform_name = source_display_name(rule);
    r.exe = exe;
    r.launch = games::UrlTarget{"vkplay://play/" + *rule.product_id};
    add_or_merge_install(m, out, std::move(r));
  }
  return out;
}

// Each listed path is expanded and then has to resolve to an install on disk, so a default path by
// itself proves nothing.
std::vector<GameInstallView> default_path_installs(const FinderRule& rule, const DiscoveryEnvironment& env) {
  const DiscoveryMachine& m = *env.machine;
  std::vector<GameInstallView> out;
  for (const auto& entry : rule.paths) {
    const std::string expanded = expand_percent_env_vars(m, entry);
    // A percent sign that is still there means a variable was not resolved, and the path would
    // point nowhere useful.
    if (expanded.find('%') != std::string::npos) continue;
    // Accepts a Windows drive path or an absolute path of this system. The empty test comes before
    // front(), which must not be called on an empty string.
    if (!is_windows_drive_path(expanded) && (expanded.empty() || expanded.front() != '/')) continue;
    auto root = resolve_rule_install_root(m, expanded, rule);
    if (!root) continue;
    GameInstallView r;
    r.path = root->folder;
    r.source = "defaultPath";
    r.evidence = {{"默认安装目录", root->folder}};
    r.label = test_client_label(rule);
    r.region_hint = rule_region_hint(rule, root->folder);
    r.platform_name = source_display_name(rule);
    r.exe = root->exe;
    if (root->exe) r.launch = games::ExeTarget{*root->exe, {}};
    out.push_back(std::move(r));
  }
  return out;
}

// The one place that checks the optional fields a finder dereferences: a new caller of those
// finders has to repeat the checks. A rule with a missing field or a kind not listed here gives no
// installs and no error.
std::vector<GameInstallView> find_installs_for_rule(const FinderRule& rule, const DiscoveryEnvironment& env,
                                                    const std::vector<std::string>& steam_app_ids) {
  const std::string& kind = rule.kind;
  if (kind == "epic") return rule.namespace_ ? epic_installs(rule, env) : std::vector<GameInstallView>{};
  if (kind == "steam") return rule.app_id ? steam_installs(rule, env) : std::vector<GameInstallView>{};
  if (kind == "vkplay") return find_vkplay_installs(rule, env);
  if (kind == "purple") return find_purple_installs(rule, env);
  if (kind == "wegame") return rule.product_id ? wegame_installs(rule, env) : std::vector<GameInstallView>{};
  if (kind == "process") return process_installs(rule, env);
  if (kind == "registry") {
    if (!rule.hive || !rule.subkey || !rule.value_name) return {};
    return registry_installs(rule, env);
  }
  if (kind == "shortcut") return shortcut_installs(rule, env, steam_app_ids);
  if (kind == "defaultPath") return default_path_installs(rule, env);
  return {};
}

std::vector<GameInstallView> find_installs_for_rules(const std::vector<FinderRule>& rules,
                                                     const DiscoveryEnvironment& env) {
  // Gathered from all rules before the first one runs, so a shortcut rule that stands ahead of the
  // steam rule still knows the app ids.
  std::vector<std::string> steam_ids;
  for (const auto& r : rules) {
    if (r.kind == "steam" && r.app_id) steam_ids.push_back(*r.app_id);
  }
  std::vector<GameInstallView> list;
  for (const auto& rule : rules) {
    for (auto& record : find_installs_for_rule(rule, env, steam_ids)) {
      // Merging over the whole list joins a folder found by rules of different kinds.
      add_or_merge_install(*env.machine, list, std::move(record));
    }
  }
  return list;
}

// Built from the content alone, so a later search gives the same lead the same id and
// find_lead_launch_target can find it again. A registry lead with the folder /games gets
// "registry:noGameFiles:/games:", the last part being empty without a launch target.
std::string lead_id(const GameLeadView& lead) {
  return lead.source + ":" + lead.reason + ":" + lead.pick_from.value_or("") + ":" + launch_text(lead.launch);
}

// With an equal id only new evidence is added. Label, region and the rest stay as the first lead
// had them.
void add_or_merge_lead(std::vector<GameLeadView>& list, GameLeadView lead) {
  lead.id = lead_id(lead);
  for (auto& have : list) {
    if (have.id != lead.id) continue;
    for (auto& e : lead.evidence) {
      if (std::find(have.evidence.begin(), have.evidence.end(), e) == have.evidence.end()) {
        have.evidence.push_back(std::move(e));
      }
    }
    return;
  }
  list.push_back(std::move(lead));
}

// Purple and VK Play rules give a lead when they find no install, shortcut rules when the target
// is gone, and registry rules when the value does not resolve. The installs found earlier are used
// only at the end, to drop leads they make needless.
std::vector<GameLeadView> find_game_leads_for_rules(const std::vector<FinderRule>& rules,
                                                    const DiscoveryEnvironment& env,
                                                    const std::vector<GameInstallView>& installs) {
  const DiscoveryMachine& m = *env.machine;
  std::vector<ShortcutNameRule> shortcut_rules;
  for (const auto& r : rules) {
    if (r.kind == "shortcut") shortcut_rules.emplace_back(r);
  }
  auto matches_any_shortcut_rule = [&](const FoldedName& name) {
    return std::any_of(shortcut_rules.begin(), shortcut_rules.end(),
                       [&](const ShortcutNameRule& r) { return r.matches(name); });
  };
  std::vector<GameLeadView> leads;
  for (const auto& rule : rules) {
    if (rule.kind == "purple") {
      // Runs the finder again because the question is whether this one rule found something, which
      // the merged install list does not tell.
      if (!find_purple_installs(rule, env).empty()) continue;
      std::vector<const ShortcutEntry*> launchers;
      for (const auto& s : env.shortcuts) {
        // The launcher path does not say which game is meant, so the shortcut's name must also fit
        // a shortcut rule of this game. Without such rules no Purple lead arises.
        if (purple_root_from_launcher_path(s.target) && matches_any_shortcut_rule(s.folded)) launchers.push_back(&s);
      }
      std::vector<const UninstallEntry*> records;
      for (const auto& u : env.uninstall_entries) {
        if (starts_with_ignore_ascii_case(u.key_name, "nc ") && matches_any_shortcut_rule(fold_name(u.display_name))) {
          records.push_back(&u);
        }
      }
      if (launchers.empty() && records.empty()) continue;
      GameLeadView lead;
      // Chooses the folder offered to the player: an existing launcher root first, then the
      // nearest existing folder of an uninstall entry. It may stay empty.
      for (const auto* s : launchers) {
        const std::string root = normalize_install_path(m, *purple_root_from_launcher_path(s->target));
        if (!root.empty() && is_existing_directory(root)) {
          lead.pick_from = root;
          break;
        }
      }
      if (!lead.pick_from) {
        for (const auto* u : records) {
          if (auto near = nearest_existing_folder(m, clean_path_text(u->install_location))) {
            lead.pick_from = near;
            break;
          }
        }
      }
      for (const auto* s : launchers) lead.evidence.push_back(shortcut_evidence(s->path));
      for (const auto* u : records) {
        lead.evidence.push_back(uninstall_evidence(*u));
        lead.evidence.push_back({"记录的目录", u->install_location});
      }
      lead.source = "purple";
      // An uninstall entry is the stronger trace: it shows the game was installed, so it decides
      // reason and label even when launcher shortcuts exist too.
      lead.reason = records.empty() ? "launcherOnly" : "noGameFiles";
      lead.label = records.empty() ? "PURPLE 启动器的快捷方式" : "PURPLE 的安装记录";
      if (!launchers.empty()) lead.launch = games::ShortcutTarget{launchers.front()->path};
      add_or_merge_lead(leads, std::move(lead));
    } else if (rule.kind == "vkplay" && rule.product_id) {
      if (!find_vkplay_installs(rule, env).empty()) continue;
      std::vector<const UninstallEntry*> records;
      for (const auto& u : env.uninstall_entries) {
        if (equals_ignore_ascii_case(u.key_name, "gcgame_" + *rule.product_id)) records.push_back(&u);
      }
      std::vector<const ShortcutEntry*> shortcuts;
      for (const auto& s : env.shortcuts) {
        // As in the finder, product_id is set here, so shortcuts that are no VK Play link cannot
        // match.
        if (vkplay_product_id_from_link(s.target) == rule.product_id) shortcuts.push_back(&s);
      }
      if (records.empty() && shortcuts.empty()) continue;
      GameLeadView lead;
      for (const auto* u : records) {
        if (auto near = nearest_existing_folder(m, clean_path_text(u->install_location))) {
          lead.pick_from = near;
          break;
        }
      }
      // Only when no uninstall entry led to an existing folder is the launcher's own games folder
      // offered.
      if (!lead.pick_from) {
        if (auto ini = game_center_ini_path(m)) {
          if (auto folder = read_games_install_path(read_text_file(*ini).value_or(""))) {
            const std::string native = normalize_install_path(m, *folder);
            if (!native.empty() && is_existing_directory(native)) lead.pick_from = native;
          }
        }
      }
      for (const auto* u : records) {
        lead.evidence.push_back(uninstall_evidence(*u));
        lead.evidence.push_back({"记录的目录", u->install_location});
      }
      for (const auto* s : shortcuts) lead.evidence.push_back(shortcut_evidence(s->path));
      lead.source = "vkplay";
      lead.reason = records.empty() ? "launcherOnly" : "noGameFiles";
      lead.label = records.empty() ? "VK Play 快捷方式" : "VK Play 的安装记录";
      lead.region_hint = plain_rule_region(rule);
      // The link needs nothing but the product id, so this lead can be launched even if only an
      // uninstall entry was found.
      lead.launch = games::UrlTarget{"vkplay://play/" + *rule.product_id};
      add_or_merge_lead(leads, std::move(lead));
    } else if (rule.kind == "shortcut") {
      const ShortcutNameRule names(rule);
      for (const auto& s : env.shortcuts) {
        if (!names.matches(s.folded)) continue;
        const std::string target = trim_unicode(s.target);
        // A target with "://" is a link and not a path, so it cannot be missing from the disk.
        if (target.empty() || target.find("://") != std::string::npos) continue;
        if (file_name_in_list(target, rule.ignore_targets)) continue;
        const std::string native = normalize_install_path(m, target);
        // A target that still exists is left to shortcut_installs; one that cannot be turned into
        // a path of this system counts as missing.
        if (!native.empty() && path_exists(native)) continue;
        GameLeadView lead;
        lead.source = "shortcut";
        lead.reason = "targetMissing";
        lead.label = "快捷方式「" + s.name + "」";
        lead.evidence = {shortcut_evidence(s.path), {"指向（已不在）", target}};
        lead.region_hint = plain_rule_region(rule);
        lead.pick_from = nearest_existing_folder(m, target);
        add_or_merge_lead(leads, std::move(lead));
      }
    } else if (rule.kind == "registry" && rule.hive && rule.subkey && rule.value_name) {
      auto value = read_rule_registry_value(m, *rule.hive, *rule.subkey, *rule.value_name);
      // A value that resolves has already produced an install. Only one that is present but leads
      // to no game becomes a lead.
      if (!value || resolve_rule_install_root(m, *value, rule)) continue;
      const std::string cleaned = clean_path_text(strip_outer_quotes(trim_unicode(*value)));
      GameLeadView lead;
      lead.source = "registry";
      lead.reason = "noGameFiles";
      lead.label = rule.label.empty() ? std::string("注册表记录") : rule.label + "的注册表记录";
      lead.evidence = {{"注册表", upper_ascii(*rule.hive) + "\\" + *rule.subkey + "\\" + *rule.value_name},
                       {"记录的目录", cleaned}};
      lead.region_hint = plain_rule_region(rule);
      lead.pick_from = nearest_existing_folder(m, cleaned);
      add_or_merge_lead(leads, std::move(lead));
    }
  }
  // Once something is found, a lead is kept only if it names a region no install covers. With an
  // install for tw, leads for tw and leads without a region go, while one for us stays. Purple
  // leads carry no region, so any install removes them.
  if (!leads.empty() && !installs.empty()) {
    std::erase_if(leads, [&](const GameLeadView& lead) {
      if (!lead.region_hint) return true;
      return std::any_of(installs.begin(), installs.end(), [&](const GameInstallView& i) {
        return i.region_hint && i.region_hint->key == lead.region_hint->key;
      });
    });
  }
  return leads;
}

// Gathers the environment once for the rules of all versions and then searches version by version.
// Results are merged within a version but not between versions, so one folder can appear more than
// once.
std::vector<GameInstallView> find_install_candidates_for_description(
    const content_rules::GameDescription& description, const std::shared_ptr<const DiscoveryMachine>& machine) {
  std::vector<FinderRule> gathered;
  for (const auto& version : description.versions) {
    for (const auto& rule : version.findRules.rules) {
      // Left out when deciding whether a search is needed at all: find_installs_for_rule has no
      // finder for this kind, so a description with nothing else returns early.
      if (rule.kind != "folderScan") gathered.push_back(rule);
    }
  }
  if (gathered.empty()) return {};
  // The key only fills the map's shape; the environment is collected for the rules in it.
  const FinderRuleMap model{{"description", gathered}};
  const auto env = collect_discovery_environment(machine, model);
  std::vector<GameInstallView> out;
  for (const auto& version : description.versions) {
    auto found = find_installs_for_rules(version.findRules.rules, env);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Rules in force and the shared environment

std::shared_ptr<const FinderRuleMap> built_in_finder_rules() {
  // Parsed on the first call and then shared. C++ guarantees that concurrent first calls
  // initialise a local static once.
  static const auto rules =
      std::make_shared<const FinderRuleMap>(content_rules::read_builtin_finder_rules(content_rules::builtin_finder_rules_text()));
  return rules;
}

// Replaces game by game, not rule by rule: a game named in the document loses all its built-in
// rules, and an empty list there leaves it with none.
FinderRuleMap lay_over_built_in(const FinderRuleMap& document) {
  FinderRuleMap out = *built_in_finder_rules();
  for (const auto& [key, rules] : document) out.insert_or_assign(key, rules);
  return out;
}

// An empty function object is replaced by the real machine reader or clock, so both members can be
// called without a test.
FinderService::FinderService(MachineSource machine, MonotonicNow now)
    : machine_(machine ? std::move(machine) : MachineSource([] { return read_discovery_machine(); })),
      now_(now ? std::move(now) : MonotonicNow(platform::monotonic_now)) {}

// The first fill wins; a later one changes nothing and returns false.
bool FinderService::fill_cached_rules(FinderRuleMap rules) {
  std::lock_guard lock(rules_mutex_);
  if (cached_) return false;
  cached_ = std::make_shared<const FinderRuleMap>(std::move(rules));
  return true;
}

bool FinderService::fill_remote_rules(FinderRuleMap rules) {
  std::lock_guard lock(rules_mutex_);
  if (remote_) return false;
  remote_ = std::make_shared<const FinderRuleMap>(std::move(rules));
  return true;
}

bool FinderService::has_cached_rules() const {
  std::lock_guard lock(rules_mutex_);
  return cached_ != nullptr;
}

// Remote rules go before cached ones, and those before the built-in ones. The shared pointer keeps
// the map alive after the lock is released, and the identity travels with it for the environment
// cache.
FinderRulesInForce FinderService::rules_in_force() const {
  std::lock_guard lock(rules_mutex_);
  if (remote_) return {remote_, FinderRulesIdentity::remote};
  if (cached_) return {cached_, FinderRulesIdentity::cached};
  return {built_in_finder_rules(), FinderRulesIdentity::built_in};
}

// The environment is built while the lock is held, so callers that arrive meanwhile wait and then
// share the result instead of scanning again.
std::shared_ptr<const DiscoveryEnvironment> FinderService::cached_discovery_environment(
    const FinderRulesInForce& rules) {
  std::lock_guard lock(environment_mutex_);
  const auto now = now_();
  // The cached environment is tied to the rules it was collected for, since the shortcuts it holds
  // depend on them. The rules pointer is only compared, not followed. The age is cut to whole
  // seconds, so 9.9 s counts as 9 and is reused, while 10 s causes a rebuild.
  if (environment_ && environment_identity_ == rules.identity && environment_rules_ == rules.rules.get() &&
      std::chrono::duration_cast<std::chrono::seconds>(now - environment_built_at_).count() <= 9) {
    return environment_;
  }
  environment_ = std::make_shared<const DiscoveryEnvironment>(collect_discovery_environment(machine_(), *rules.rules));
  environment_identity_ = rules.identity;
  environment_rules_ = rules.rules.get();
  // Uses the time taken before the scan, so a slow scan counts towards the age.
  environment_built_at_ = now;
  ++environments_built_;
  return environment_;
}

std::size_t FinderService::environments_built() const {
  std::lock_guard lock(environment_mutex_);
  return environments_built_;
}

// Returns a copy. An unknown game and one with an empty list both give none, which spares the
// callers the scan of the machine.
std::optional<std::vector<FinderRule>> FinderService::rules_of(const FinderRulesInForce& in_force,
                                                               std::string_view game_key) const {
  auto it = in_force.rules->find(std::string(game_key));
  if (it == in_force.rules->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Takes the rules in force once and uses them for both the lookup and the environment, so a fill
// that happens in between cannot mix two sets.
std::vector<GameInstallView> FinderService::find_game_install_candidates(std::string_view game_key) {
  if (game_key == "gta6") return {};
  const auto in_force = rules_in_force();
  auto rules = rules_of(in_force, game_key);
  if (!rules) return {};
  const auto env = cached_discovery_environment(in_force);
  return find_installs_for_rules(*rules, *env);
}

// Searches the installs first, as the leads are filtered against them.
std::vector<GameLeadView> FinderService::find_game_lead_candidates(std::string_view game_key) {
  if (game_key == "gta6") return {};
  const auto in_force = rules_in_force();
  auto rules = rules_of(in_force, game_key);
  if (!rules) return {};
  const auto env = cached_discovery_environment(in_force);
  const auto installs = find_installs_for_rules(*rules, *env);
  return find_game_leads_for_rules(*rules, *env, installs);
}

std::optional<LaunchTargetView> FinderService::find_install_launch_target(std::string_view game_key,
                                                                          std::string_view folder) {
  const auto machine = machine_();
  const std::string wanted = lower_ascii(normalize_install_path(*machine, folder));
  // A folder that cannot be normalised would give an empty key, so the search is not started for
  // it.
  if (wanted.empty()) return std::nullopt;
  for (const auto& install : find_game_install_candidates(game_key)) {
    // The first install of that folder decides, even if it has no launch target; the caller gets
    // none then as well.
    if (install_path_key(*machine, install.path) == wanted) return install.launch;
  }
  return std::nullopt;
}

// Runs the search again and compares ids. If the traces have changed since the id was handed out,
// for example the folder to pick from, it no longer matches and the result is none.
std::optional<LaunchTargetView> FinderService::find_lead_launch_target(std::string_view game_key,
                                                                       std::string_view lead) {
  for (const auto& l : find_game_lead_candidates(game_key)) {
    if (l.id == lead) return l.launch;
  }
  return std::nullopt;
}

std::optional<std::string> FinderService::read_steam_app_manifest_for_install(std::string_view game_key,
                                                                              std::string_view folder) {
  const auto in_force = rules_in_force();
  auto it = in_force.rules->find(std::string(game_key));
  if (it == in_force.rules->end()) return std::nullopt;
  const auto& rules = it->second;
  // Checked before the environment is fetched, so a game without steam rules does not cause a
  // scan.
  if (std::none_of(rules.begin(), rules.end(), [](const FinderRule& r) { return r.kind == "steam"; })) {
    return std::nullopt;
  }
  const auto env = cached_discovery_environment(in_force);
  const std::string wanted = install_path_key(*env->machine, folder);
  // Rule by rule: a rule without the folder, or whose manifest cannot be
  // read, passes on to the next one.
  for (const auto& rule : rules) {
    if (rule.kind != "steam") continue;
    auto installs = steam_app_installs_for_rule(*env->machine, rule, env->steam_libraries);
    // The installs are moved in because they are not needed afterwards; the result carries the
    // manifest path to read.
    const auto found = find_manifest_for_folder_key(*env->machine, std::move(installs), wanted);
    if (!found) continue;
    if (auto text = read_text_file(found->manifest)) return text;
  }
  return std::nullopt;
}

// Created on first use with the real machine reader and clock. The functions below share its rules
// and environment cache.
FinderService& finder_service() {
  static FinderService service;
  return service;
}

std::vector<GameInstallView> find_game_install_candidates(std::string_view game_key) {
  return finder_service().find_game_install_candidates(game_key);
}
std::vector<GameLeadView> find_game_lead_candidates(std::string_view game_key) {
  return finder_service().find_game_lead_candidates(game_key);
}
std::optional<LaunchTargetView> find_install_launch_target(std::string_view game_key, std::string_view folder) {
  return finder_service().find_install_launch_target(game_key, folder);
}
std::optional<LaunchTargetView> find_lead_launch_target(std::string_view game_key, std::string_view lead) {
  return finder_service().find_lead_launch_target(game_key, lead);
}
std::optional<std::string> read_steam_app_manifest_for_install(std::string_view game_key, std::string_view folder) {
  return finder_service().read_steam_app_manifest_for_install(game_key, folder);
}

}  // namespace ridod::discovery
