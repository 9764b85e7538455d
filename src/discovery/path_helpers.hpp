// The machine that discovery reads, and the small path and text helpers
// every source shares.
//
// Launchers, Steam, the registry and shortcuts give Windows path texts
// ("C:\Program Files (x86)\Steam"). Here they are mapped to native paths
// through the configured Wine prefix's drive table (its "dosdevices"
// folder: "c:" leads to "drive_c", other letters as their links say), with
// each component matched without regard to letter case where the exact
// spelling does not exist, as Wine itself resolves names. A Windows path
// that maps to nothing is dropped (an empty normalised path) with a log
// line. Native paths pass through unchanged. The pure text rules (cleaning,
// %NAME% expansion, the name matchers) keep working on the Windows text.
//
// Nothing here reports an error: a failure gives an absent value, an empty
// text or the answer no. Outside text files are read under a cap, never
// through a FIFO or device, so a hostile file cannot stall or exhaust
// discovery.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/finder_rules.hpp"
#include "discovery/file_texts.hpp"
#include "platform/registry.hpp"

namespace ridod::discovery {

// What one discovery pass reads of the machine besides files: the home
// folder, the environment, the configured Wine prefix and its registry.
struct DiscoveryMachine {
  std::filesystem::path home;
  // The configured prefix when it exists as a folder: WINEPREFIX, else
  // ~/.wine.
  std::optional<std::filesystem::path> wine_prefix;
  // The Windows user name of the prefix ("C:\users\<name>").
  std::string wine_user;
  platform::Registry registry;
  // The process environment; tests replace it.
  std::function<std::optional<std::string>(std::string_view)> environment;

  // An environment variable the sources name (%LOCALAPPDATA%, USERPROFILE,
  // ...): the process environment first, then the value the prefix gives
  // its Windows programs. None when neither has it.
  std::optional<std::string> env_var(std::string_view name) const;
};

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment (valid UTF-8 values only).
std::optional<std::string> process_environment(std::string_view name);

// The machine as an environment describes it (HOME, WINEPREFIX,
// XDG_DATA_HOME); the registry is read from the prefix's hives and the
// program's own hives, the prefix's uninstall entries from its Wine server
// while one runs (platform/wine_live_registry.hpp).
std::shared_ptr<const DiscoveryMachine> read_discovery_machine(const EnvironmentLookup& environment);
// The same for the process environment now.
std::shared_ptr<const DiscoveryMachine> read_discovery_machine();

// Outside text files (VDF, ACF, .item, .url, identity and settings files,
// XML markers) are read up to this many bytes; a larger file is not read.
inline constexpr std::uint64_t discovery_text_file_cap = 4ull * 1024 * 1024;

// Every "/" becomes "\"; trailing "\" are removed. Pure text.
std::string clean_path_text(std::string_view text);

// True for "X:" followed by nothing, "\" or "/".
bool is_windows_drive_path(std::string_view text);

// A Windows drive path mapped to a native path through the prefix's drive
// table; none without a prefix, for an unknown drive or for any other form.
std::optional<std::filesystem::path> map_windows_path(const DiscoveryMachine& machine, std::string_view text);

// A native path, or a Windows drive path mapped as above, resolved to its
// canonical form (links followed); the cleaned path when resolution fails;
// empty when the text is empty or maps to nothing.
std::string normalize_install_path(const DiscoveryMachine& machine, std::string_view text);

// %NAME% references replaced by the machine's variables (see env_var).
std::string expand_percent_env_vars(const DiscoveryMachine& machine, std::string_view text);

// The whole file under a cap, refusing anything but a regular file (a FIFO
// or device is refused before a byte is read). `links` says whether a link
// at the path is followed.
enum class LinkPolicy : std::uint8_t { follow, refuse };
std::optional<std::string> read_file_bytes_capped(const std::filesystem::path& path, std::uint64_t cap,
                                                  LinkPolicy links = LinkPolicy::follow);
// `read_file_bytes_capped` with the text file cap, decoded.
// True the first time a path text that maps to nothing on this machine is
// reported in this run, so a rescan does not log it again.
bool first_unmapped_report(const std::string& path_text);

std::optional<std::string> read_text_file(const std::filesystem::path& path, LinkPolicy links = LinkPolicy::follow);

bool is_existing_directory(const std::filesystem::path& path);
bool is_existing_file(const std::filesystem::path& path);
bool path_exists(const std::filesystem::path& path);

// A rule's relative path ("Binaries\Win64\a.exe") joined below a native
// folder.
std::filesystem::path join_rule_path(const std::filesystem::path& folder, std::string_view relative);

std::optional<std::string> nearest_existing_folder(const DiscoveryMachine& machine, std::string_view path);
bool any_root_marker_exists(const std::filesystem::path& folder, const std::vector<std::string>& markers);
std::string climb_to_marker_root(const DiscoveryMachine& machine, std::string_view path,
                                 const std::vector<std::string>& markers);

// The last component (after "\" or "/") equals one of the names, ASCII case
// folded.
bool file_name_in_list(std::string_view path, const std::vector<std::string>& names);
bool shortcut_name_matches_rule(std::string_view name, const content_rules::FinderRule& rule);

// A name as the shortcut rules compare names: trimmed and lower-cased
// (`lowered`), and that without white space, '-', '.' and '_' (`compact`).
// Folding takes a Unicode case mapping, so a machine's shortcuts are folded
// once, when they are gathered, and a rule's names once per search: a
// search over thousands of shortcuts then costs a comparison per shortcut,
// not two foldings per shortcut and name.
struct FoldedName {
  std::string lowered;
  std::string compact;
};
FoldedName fold_name(std::string_view name);

// A shortcut rule's names, folded once. `matches` answers what
// `shortcut_name_matches_rule` answers for the name that was folded.
class ShortcutNameRule {
public:
  explicit ShortcutNameRule(const content_rules::FinderRule& rule);
  bool matches(const FoldedName& name) const;

private:
  std::vector<FoldedName> names_;
  bool compact_match_ = false;
};
std::optional<std::string> vkplay_product_id_from_link(std::string_view link);
std::optional<std::string> purple_root_from_launcher_path(std::string_view path);
std::optional<std::filesystem::path> game_center_ini_path(const DiscoveryMachine& machine);

}  // namespace ridod::discovery
