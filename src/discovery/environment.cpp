/*
 * Collects the facts that the game-finding rules are matched against: Steam libraries, shortcuts,
 * uninstall entries, WeGame folders and running processes. collect_discovery_environment calls the
 * listing functions in turn, with the registry, variables and home folder coming from the
 * DiscoveryMachine and folders and processes from the platform layer. Gathering is best effort: an
 * unreadable folder, shortcut or process list means fewer results, not a failed collection. Folder
 * lists are normalised and freed of duplicates by a lower-cased key, the first spelling being
 * kept.
 */
#include "discovery/environment.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>

#include "core/text/unicode.hpp"
#include "discovery/shell_link.hpp"
#include "discovery/steam_library.hpp"
#include "platform/fs.hpp"
#include "platform/mounts.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"

namespace ridod::discovery {

// Takes the first line for the key that yields an absolute path, else the fallback under the home
// folder. With the home /home/u, XDG_DESKTOP_DIR="$HOME/Bureau" gives /home/u/Bureau.
std::filesystem::path xdg_user_folder(const DiscoveryMachine& machine, std::string_view key_name,
                                      std::string_view fallback) {
  // The lookup function may be unset, and calling an empty one would throw. A variable set to
  // nothing counts as unset too.
  const auto config = machine.environment ? machine.environment("XDG_CONFIG_HOME") : std::nullopt;
  const std::filesystem::path base = config && !config->empty() ? std::filesystem::path(*config) : machine.home / ".config";
  const std::string key = "XDG_" + std::string(key_name) + "_DIR=";
  if (auto text = read_text_file(base / "user-dirs.dirs")) {
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      // The last line may lack a newline.
      if (end == std::string::npos) end = text->size();
      const std::string line = trim_unicode(std::string_view(*text).substr(start, end - start));
      // Moved on before the line is judged, so that the `continue` below cannot loop on the same
      // line.
      start = end + 1;
      if (!line.starts_with(key)) continue;
      std::string value = strip_outer_quotes(std::string_view(line).substr(key.size()));
      if (value.starts_with("$HOME")) value = machine.home.string() + value.substr(5);
      // An empty or relative value is passed over, and a later line for the same key may still
      // supply the folder.
      if (!value.empty() && value.front() == '/') return value;
    }
  }
  return machine.home / fallback;
}

namespace environment_detail {

std::filesystem::path xdg_desktop(const DiscoveryMachine& machine) { return xdg_user_folder(machine, "DESKTOP", "Desktop"); }

// The walk hands each shortcut file to `visit` as it comes to it: a start
// menu of tens of thousands of files is never held as a list of names.
struct Walk {
  // Spent across the whole life of the Walk: scan_shortcuts uses one for all its folders, so a
  // huge first folder leaves less for the rest. Subfolders and files of other types cost one each
  // as well.
  std::size_t budget = shortcut_walk_budget;
  std::function<void(std::string path, std::string name)> visit;

  // False when the budget ran out.
  bool walk(const std::filesystem::path& folder, int depth) {
    // A folder that is too deep is skipped and its siblings are still visited; running out of
    // budget, in contrast, ends the walk at all levels.
    if (depth > shortcut_walk_depth) return true;
    auto entries = platform::list_directory(folder);
    // A folder that cannot be listed counts as empty.
    if (!entries) return true;
    for (const auto& e : *entries) {
      if (budget == 0) return false;
      --budget;
      const auto path = folder / e.name;
      if (e.type == platform::FileType::directory) {
        if (!walk(path, depth + 1)) return false;
        continue;
      }
      // The last dot splits the name: "Game.v2.lnk" has the stem "Game.v2" and the extension
      // "lnk".
      const std::size_t dot = e.name.find_last_of('.');
      if (dot == std::string::npos) continue;
      const std::string ext = lower_ascii(std::string_view(e.name).substr(dot + 1));
      if (ext != "lnk" && ext != "url") continue;
      const std::string stem = e.name.substr(0, dot);
      // A stem that is not valid UTF-8 is handed on as an empty name. The file still counts,
      // because its target may identify a game.
      visit(path.string(), text::is_valid_utf8(stem) ? trim_unicode(stem) : std::string());
    }
    return true;
  }
};

}  // namespace environment_detail

Result<std::vector<RunningProcess>, IoError> list_running_processes_by_name(const std::vector<std::string>& names) {
  std::vector<RunningProcess> out;
  // With nothing to look for, the process snapshot is not taken at all.
  if (names.empty()) return out;
  std::set<std::string> wanted;
  // Both sides are lower-cased, so a rule for "Game.exe" finds "game.EXE". Several processes of
  // one name are all listed.
  for (const auto& n : names) wanted.insert(text::to_lower(n));
  // The snapshot names a Wine-hosted process by the Windows program it
  // runs, so a game started through Wine or Proton is found like a native
  // one.
  auto snapshot = RIDOD_TRY(platform::snapshot_running_processes());
  for (auto& process : snapshot) {
    if (!wanted.contains(text::to_lower(process.name))) continue;
    RunningProcess entry;
    entry.name = std::move(process.name);
    if (process.image) entry.image_path = process.image->string();
    entry.session_id = process.user_id;
    entry.process_id = process.pid;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string_view shortcut_ansi_encoding(const DiscoveryMachine& machine) {
  auto acp = machine.registry.read_string(platform::RegistryRoot::local_machine,
                                          "System\\CurrentControlSet\\Control\\Nls\\CodePage", "ACP");
  // Stays in force when the value is missing, out of range or not wholly a number: "936" selects
  // 936, but "936x" leaves 1252. Checking `ptr` against the end is what catches the trailing text.
  std::uint32_t code_page = 1252;
  if (acp) {
    const std::string t = trim_unicode(*acp);
    std::uint32_t parsed = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
    if (ec == std::errc() && ptr == t.data() + t.size()) code_page = parsed;
  }
  return ansi_encoding_for_code_page(code_page);
}

// Lists existing folders in the order of the candidates below, which matters because the scan
// shares one budget among them.
std::vector<std::string> shortcut_folders(const DiscoveryMachine& machine) {
  const std::string profile = machine.env_var("USERPROFILE").value_or("");
  const std::string pub = machine.env_var("PUBLIC").value_or("");
  const std::string appdata = machine.env_var("APPDATA").value_or("");
  const std::string program_data = machine.env_var("ProgramData").value_or("");
  std::vector<std::string> texts{profile + "\\Desktop",
                                 profile + "\\OneDrive\\Desktop",
                                 profile + "\\OneDrive\\桌面",
                                 pub + "\\Desktop",
                                 appdata + "\\Microsoft\\Windows\\Start Menu\\Programs",
                                 program_data + "\\Microsoft\\Windows\\Start Menu\\Programs"};
  if (auto desktop = machine.registry.read_string(
          platform::RegistryRoot::current_user,
          "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders", "Desktop")) {
    // The registry text may hold variables such as %USERPROFILE%, which must be expanded before
    // the path can be normalised.
    texts.push_back(expand_percent_env_vars(machine, *desktop));
  }
  if (!machine.home.empty()) texts.push_back(environment_detail::xdg_desktop(machine).string());
  std::vector<std::string> folders;
  std::set<std::string> keys;
  for (const auto& t : texts) {
    // A Windows folder built from an unset variable starts with "\" and
    // names nothing on this system.
    if (t.empty() || t.front() == '\\') continue;
    const std::string normalised = normalize_install_path(machine, t);
    // The key is remembered before the folder is looked up, so a missing folder named twice is
    // checked on disk once.
    if (normalised.empty() || !keys.insert(lower_ascii(normalised)).second) continue;
    if (is_existing_directory(normalised)) folders.push_back(normalised);
  }
  return folders;
}

std::vector<ShortcutEntry> scan_shortcuts(const DiscoveryMachine& machine, const std::vector<std::string>& folders,
                                          const ShortcutKeep& keep) {
  // Read from the registry once, before the walk, instead of for each shortcut.
  const std::string encoding(shortcut_ansi_encoding(machine));
  std::vector<ShortcutEntry> shortcuts;
  // The same file reached through two of the folders (a desktop named both
  // by the profile and by the XDG folders) is listed once. Only the kept
  // paths are remembered: a path not kept is not kept the second time
  // either, since the decision reads the same file.
  std::set<std::string> seen;
  environment_detail::Walk walk;
  walk.visit = [&](std::string path, std::string name) {
    std::string lowered = lower_ascii(path);
    // Checked before the file is opened, so a kept shortcut is not read again.
    if (seen.contains(lowered)) return;
    std::string target;
    if (lowered.ends_with(".url")) {
      // A file that cannot be read or parsed keeps an empty target and can still be kept for its
      // name.
      if (auto text = read_text_file(path)) target = read_url_shortcut_target(*text);
    } else if (auto bytes = read_file_bytes_capped(path, discovery_text_file_cap)) {
      if (auto facts = read_shell_link(*bytes, encoding)) target = shell_link_target(*facts);
    }
    // Must come before the name is moved into the entry; `lowered` was likewise made before the
    // path is moved.
    FoldedName folded = fold_name(name);
    ShortcutEntry entry{std::move(path), std::move(name), std::move(target), std::move(folded)};
    // An empty `keep` accepts all shortcuts.
    if (keep && !keep(entry)) return;
    seen.insert(std::move(lowered));
    shortcuts.push_back(std::move(entry));
  };
  for (const auto& folder : folders) {
    // The budget is spent, so the remaining folders are left out while the shortcuts already found
    // are returned.
    if (!walk.walk(folder, 0)) break;
  }
  shortcuts.shrink_to_fit();
  return shortcuts;
}

// The name rules are gathered once and moved into the returned function, so a scan does not search
// the whole rule map for each file.
ShortcutKeep keep_shortcuts_rules_use(const FinderRuleMap& rules) {
  std::vector<ShortcutNameRule> names;
  for (const auto& [game, list] : rules) {
    for (const auto& rule : list) {
      if (rule.kind == "shortcut") names.emplace_back(rule);
    }
  }
  return [names = std::move(names)](const ShortcutEntry& s) {
    // These targets identify a game by themselves, so such a shortcut is kept whatever its name
    // and whether or not a name rule exists.
    if (purple_root_from_launcher_path(s.target) || vkplay_product_id_from_link(s.target)) return true;
    return std::any_of(names.begin(), names.end(), [&](const ShortcutNameRule& rule) { return rule.matches(s.folded); });
  };
}

// Applies the test that scan_shortcuts can use during the walk to a list that is already in
// memory.
std::vector<ShortcutEntry> keep_usable_shortcuts(std::vector<ShortcutEntry> shortcuts, const FinderRuleMap& rules) {
  const ShortcutKeep keep = keep_shortcuts_rules_use(rules);
  std::erase_if(shortcuts, [&](const ShortcutEntry& s) { return !keep(s); });
  shortcuts.shrink_to_fit();
  return shortcuts;
}

// Reads the user's own key, then the machine's two, of which WOW6432Node holds the 32-bit
// programs. A program registered under two of them appears twice.
std::vector<UninstallEntry> list_uninstall_entries(const DiscoveryMachine& machine) {
  using platform::RegistryRoot;
  const std::pair<RegistryRoot, const char*> roots[] = {
      {RegistryRoot::current_user, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
      {RegistryRoot::local_machine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
      {RegistryRoot::local_machine, "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
  };
  std::vector<UninstallEntry> entries;
  for (const auto& [root, key] : roots) {
    for (const auto& name : machine.registry.list_subkeys(root, key)) {
      const std::string subkey = std::string(key) + "\\" + name;
      auto location = machine.registry.read_string(root, subkey, "InstallLocation");
      // Trimmed first, so that quotes with blanks around them stand at the ends and can be
      // stripped.
      const std::string cleaned = strip_outer_quotes(trim_unicode(location.value_or("")));
      // Without an install folder the entry leads to no place to look, so it is dropped.
      if (cleaned.empty()) continue;
      entries.push_back({name, machine.registry.read_string(root, subkey, "DisplayName").value_or(""), cleaned});
    }
  }
  return entries;
}

std::vector<std::string> list_wegame_folders(const DiscoveryMachine& machine) {
  std::vector<std::string> folders;
  std::set<std::string> keys;
  // Existence is tested before the path is normalised, and drives and mounts that lead to the same
  // normalised path are listed once.
  auto add = [&](const std::string& path) {
    if (path.empty() || !is_existing_directory(path)) return;
    const std::string normalised = normalize_install_path(machine, path);
    if (keys.insert(lower_ascii(normalised)).second) folders.push_back(normalised);
  };
  if (machine.wine_prefix) {
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      const auto link = *machine.wine_prefix / "dosdevices" / (std::string(1, letter) + ":");
      // Letters without a link in the prefix are skipped, except for c, which is tried regardless.
      if (!path_exists(link) && letter != 'c') continue;
      if (auto mapped = map_windows_path(machine, std::string(1, letter) + ":\\WeGameApps")) add(mapped->string());
    }
  }
  // Runs with or without a Wine prefix, so a WeGameApps folder at the root of a mounted drive is
  // found either way.
  for (const auto& mount : platform::list_fixed_mount_points()) add((mount / "WeGameApps").string());
  return folders;
}

DiscoveryEnvironment collect_discovery_environment(std::shared_ptr<const DiscoveryMachine> machine,
                                                   const FinderRuleMap& rules) {
  DiscoveryEnvironment env;
  // Copied, not moved, because the calls below still read through `machine`.
  env.machine = machine;
  env.steam_libraries = list_steam_library_folders(*machine, find_steam_roots(*machine));
  env.shortcuts = scan_shortcuts(*machine, shortcut_folders(*machine), keep_shortcuts_rules_use(rules));
  env.uninstall_entries = list_uninstall_entries(*machine);
  env.wegame_folders = list_wegame_folders(*machine);
  std::vector<std::string> exes;
  for (const auto& [game, list] : rules) {
    for (const auto& rule : list) {
      if (rule.kind == "process") exes.insert(exes.end(), rule.exes.begin(), rule.exes.end());
    }
  }
  // Several games may name the same program, so repeats are removed; unique drops neighbours only,
  // hence the sort first.
  std::sort(exes.begin(), exes.end());
  exes.erase(std::unique(exes.begin(), exes.end()), exes.end());
  // On failure the process list stays empty and the other facts are still returned. From each
  // process just the name and image path are passed on.
  if (auto processes = list_running_processes_by_name(exes)) {
    for (auto& p : *processes) env.running_processes.push_back({std::move(p.name), std::move(p.image_path)});
  }
  return env;
}

}  // namespace ridod::discovery
