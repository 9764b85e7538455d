// The plug-in files of a GTA6 installation's vantle runtime: "Vantle/mods"
// and "Vantle/bin/mods" of its slot and "vantle/mods" in the user's local
// application data. A file is disabled by appending ".disabled" to its name
// and enabled by taking that away.
//
// What this unit promises:
// - A scan holds every folder of each path, top down, as an `O_PATH`
//   `O_NOFOLLOW` descriptor, so a link anywhere on the way fails the scan
//   and no folder is read through one. Entries are the ".asi" and ".dll"
//   files (a trailing ".disabled" aside, letters in any case), sorted by
//   name per folder; a file with a second link has no identity and lists as
//   "unknown", not toggleable.
// - The revision is the digest of the installation, the folders and every
//   entry with its identity (device, inode, birth time, modification time,
//   size): it moves when one file is renamed, replaced or rewritten.
// - A toggle is planned against the revision the page showed and carried
//   out as a rename of the open file within its folder that never replaces
//   a file (`renameat2` without replacing); it is made only when the name
//   still leads to the very file that was planned, the game is not running
//   and no other toggle runs; afterwards the scan must show the file under
//   its new name in the requested state.
// - Result codes: list changed, target exists, busy, game running, failed.
// - On a drive without no-replace renames the rename is a hard link to the
//   new name and an unlink of the old one (no_replace_move.hpp); a cut
//   between the two leaves the one file under both names, which lists as
//   "unknown" and cannot be switched while the runtime still loads it. The
//   toggle's next read settles such a pair to the name the toggle's record
//   wanted (the latest record of either name), once no other toggle runs
//   and the game is not running; a pair no record names, two different
//   files, or a file with a link elsewhere is left as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "blocks/managed/engine/view_records.hpp"
#include "core/json/json.hpp"

namespace ridod::managed {

// Where a test may cut a toggle: just before and just after the rename.
inline constexpr std::string_view crash_toggle_before_rename = "managed.toggle.before-rename";
inline constexpr std::string_view crash_toggle_after_rename = "managed.toggle.after-rename";

enum class ToggleCode : std::uint8_t { list_changed, target_exists, busy, game_running, failed };

std::string_view mod_state_word(ModState state);

enum class ToggleDirection : std::uint8_t { enable, disable };

// A toggle as its record keeps it: the entry it was planned for (its id)
// and which way it went.
struct VantleToggleRecord {
  std::string entry_id;
  ToggleDirection direction = ToggleDirection::disable;
};

struct VantleModContext {
  std::string install_id;
  std::filesystem::path game_root;
  std::filesystem::path vantle_root;  // the slot's "Vantle"
  std::optional<std::filesystem::path> local_folder;  // <LocalAppData>/vantle/mods
  // The running processes' programs (native paths; a Wine-hosted one as
  // the Windows program it runs); an error when they cannot be listed.
  std::function<std::optional<std::vector<std::filesystem::path>>()> running_programs;
};

struct VantleIdentity {
  std::uint32_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::uint64_t size = 0;
  friend bool operator==(const VantleIdentity&, const VantleIdentity&) = default;
};

struct VantleModEntry {
  std::string id;
  std::string display_name;
  std::string file_name;
  int kind = 0;
  std::optional<VantleIdentity> identity;
  ModState state = ModState::unknown;
  bool toggleable = false;
  bool present = false;
};

struct VantleModList {
  std::string install_id;
  std::string revision;
  std::vector<VantleModEntry> entries;
};

struct VantleFolder {
  int kind = 0;
  std::string root_word;
  std::string display_root;
  std::filesystem::path folder;
};
std::vector<VantleFolder> vantle_mod_folders(const VantleModContext& context);


// Which name of a file left under both names stays.
enum class DoubledNameSettlement : std::uint8_t { leave, keep_enabled_name, keep_disabled_name };
// The latest record that planned a rename from either name decides: a
// disable from the enabled name wanted the disabled one, an enable from the
// disabled name the enabled one. None: the pair is left.
DoubledNameSettlement choose_doubled_name_settlement(std::string_view enabled_id, std::string_view disabled_id,
                                                     const std::vector<VantleToggleRecord>& records);
// Settles every plug-in file found under its enabled and its disabled name
// at once in the context's folders, as the installation's toggle records
// (oldest first) want; does nothing while a toggle runs or the game runs.
void settle_doubled_plugins(const VantleModContext& context, const std::vector<VantleToggleRecord>& records);

struct VantleTogglePlan {
  VantleModEntry entry;
  std::string new_name;
  ToggleDirection direction = ToggleDirection::disable;
  std::optional<VantleModEntry> fallback;
};

Result<VantleModList, ToggleCode> scan_vantle_mod_folders(const VantleModContext& context);
Result<VantleTogglePlan, ToggleCode> plan_vantle_folder_toggle(const VantleModContext& context,
                                                               std::string_view revision, std::string_view entry_id,
                                                               ToggleDirection direction);
bool vantle_game_is_running(const VantleModContext& context, int kind);
Result<void, ToggleCode> apply_vantle_folder_toggle(const VantleModContext& context, std::string_view revision,
                                                    std::string_view entry_id, ToggleDirection direction,
                                                    std::string_view new_name);

// A row of the page's list: {id, displayName, source, state, toggleable,
// location {root, relativePath}}.
json::Value write_vantle_mod_view(const VantleModEntry& entry);
// The same row as a mod list item, the player's ("user"), with no item id
// or version.
ModListItem vantle_mod_list_item(const VantleModEntry& entry);
json::Value write_vantle_identity(const VantleIdentity& identity);

}  // namespace ridod::managed
