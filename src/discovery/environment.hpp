// The snapshot of machine facts that the finders match rules against:
// Steam library folders, shortcuts on the desktops and in the start menus,
// the uninstall entries of the registry, WeGame library folders on fixed
// drives and the running game processes. Gathered once and shared; never
// changed after it is built.
//
// On this system the Windows folders come from the environment first and
// then from the configured Wine prefix (its user folder, public desktop and
// start menus), and the player's own XDG desktop is scanned as well. The
// shortcut walk shares one budget of 20000 entries and stops eight levels
// below each start folder; links to folders are never walked into.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content_rules/finder_rules.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "discovery/install_records.hpp"
#include "discovery/path_helpers.hpp"

namespace ridod::discovery {

using FinderRuleMap = std::map<std::string, std::vector<content_rules::FinderRule>>;

struct RunningProcess {
  std::string name;                        // as the system reports it
  std::optional<std::string> image_path;   // none: the image cannot be read
  std::optional<std::uint32_t> session_id; // the owning user: same user, same session
  std::uint32_t process_id = 0;
};

// The running processes whose executable file name is one of `names`
// (full Unicode lowercase on both sides), in the order the system lists
// them. The name is the last component of the executable path; a process
// hosted by Wine or Proton is named by the Windows program it runs, its
// image path being that program mapped through its prefix. A process whose
// image cannot be read (another user's) is listed by its first argument's
// file name, without image path. No snapshot is taken for an empty list.
Result<std::vector<RunningProcess>, IoError> list_running_processes_by_name(const std::vector<std::string>& names);

struct RunningProcessEntry {
  std::string name;
  std::optional<std::string> image_path;
};

struct DiscoveryEnvironment {
  std::shared_ptr<const DiscoveryMachine> machine;
  std::vector<std::string> steam_libraries;
  std::vector<ShortcutEntry> shortcuts;
  std::vector<UninstallEntry> uninstall_entries;
  std::vector<std::string> wegame_folders;
  std::vector<RunningProcessEntry> running_processes;
};

// A folder the player's XDG user folders name ("DESKTOP", "DOWNLOAD",
// "DOCUMENTS" in "user-dirs.dirs"), else `fallback` in the home folder.
std::filesystem::path xdg_user_folder(const DiscoveryMachine& machine, std::string_view key_name,
                                      std::string_view fallback);

inline constexpr std::size_t shortcut_walk_budget = 20000;
inline constexpr int shortcut_walk_depth = 8;

DiscoveryEnvironment collect_discovery_environment(std::shared_ptr<const DiscoveryMachine> machine,
                                                   const FinderRuleMap& rules);
// The folders scanned for shortcuts, normalised, duplicates removed, only
// existing folders.
std::vector<std::string> shortcut_folders(const DiscoveryMachine& machine);
// Whether a shortcut just read is kept; asked once per shortcut, as the
// walk reads it.
using ShortcutKeep = std::function<bool(const ShortcutEntry&)>;
// The shortcuts of `folders` (each read as the walk comes to it, its target
// resolved) that `keep` keeps, every one when it is empty. A shortcut not
// kept is let go as soon as it is decided: a start menu at the walk's
// budget is never held whole, which left the heap of the thread that
// scanned it grown for the rest of the run.
std::vector<ShortcutEntry> scan_shortcuts(const DiscoveryMachine& machine, const std::vector<std::string>& folders,
                                          const ShortcutKeep& keep = {});
// Keeps the shortcuts some rule of `rules` can use: those whose name a
// shortcut rule names, and those whose target is a launcher the rules read
// by its target (a Purple launcher, a VK Play link). A player's start menus
// hold thousands of shortcuts no rule matches; the environment is held
// between searches, so it keeps only these.
ShortcutKeep keep_shortcuts_rules_use(const FinderRuleMap& rules);
std::vector<ShortcutEntry> keep_usable_shortcuts(std::vector<ShortcutEntry> shortcuts, const FinderRuleMap& rules);
std::vector<UninstallEntry> list_uninstall_entries(const DiscoveryMachine& machine);
// "WeGameApps" folders of the prefix's drives and of the fixed mount points.
std::vector<std::string> list_wegame_folders(const DiscoveryMachine& machine);
// The encoding of ANSI strings in shortcuts: the prefix's ANSI code page.
std::string_view shortcut_ansi_encoding(const DiscoveryMachine& machine);

}  // namespace ridod::discovery
