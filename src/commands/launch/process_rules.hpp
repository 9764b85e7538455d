// Which running processes belong to a game, and where from.
//
// A game is known by the executable names of its table (compared whole,
// ASCII case-insensitively). A process belongs to an installation folder
// when its image path, in the comparable Windows text form (separators
// folded, lowercased), starts with the folder's game text followed by one
// separator, so "X" never matches a process of the sibling folder "X2".
// A process whose image path cannot be read counts as running from any
// folder (it may be the game; the system would not say).
//
// The game-process watch compares each cycle's snapshot with the one
// before and tells which watched installs gained or lost a process.
//
// The vantle runtime of a GTA6 slot runs when a "vantle.exe" runs from the
// slot's "bin" folder; a process of that name whose image cannot be read
// leaves the answer open (an error), since it may be the slot's.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content_rules/finder_rules.hpp"
#include "content_rules/game_description/description_model.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "platform/process_list.hpp"
#include "games/gta6_executables.hpp"

namespace ridod::launch {

// The GTA6 game executable and the executables of its launchers and PC
// ports: one list, used by the process table, the launcher check and the
// watcher alike.
using games::gta6_executable_names;

// The executable names of a game key; empty for games without a table entry.
std::span<const std::string_view> list_game_process_names(std::string_view game_key);

bool equal_ascii_nocase(std::string_view a, std::string_view b) noexcept;

// The comparable text of a path: normalize_windows_path_text.
std::string comparable_path_text(std::string_view path);

// True when the image path lies inside the installation folder of the game.
bool is_path_inside_installation(std::string_view game_key, std::string_view install_folder,
                                 std::string_view image_path);

// True when a process of the game runs (from the folder, when given).
bool game_process_running_in(std::string_view game_key, const std::optional<std::string>& install_folder,
                             std::span<const platform::RunningProcess> snapshot);

// True when the game is GTA6 and one of its executables runs, or when the
// process list cannot be read (a check that cannot answer must not let a
// second copy start).
bool find_known_gta6_launcher_processes(std::string_view game_key,
                                        const Result<std::vector<platform::RunningProcess>, IoError>& snapshot);

// ---- Folder lookups ---------------------------------------------------------

// The form an installation folder is keyed by: its canonical folder (links
// followed, a real folder on a fixed drive) when it has one, else the text
// as given; then the comparable text and the game's own adjustments. Two
// writings of one real folder give the same root.
std::string normalized_install_root(std::string_view game_key, std::string_view folder);

// The folders the page chose: the current one (with the version it was
// chosen for, when any) and the remembered folder of each version.
struct ChosenFolders {
  struct Current {
    std::string directory;
    std::optional<std::string> version_id;
  };
  std::optional<Current> current;
  std::map<std::string, std::string> remembered;  // version id -> folder
};

struct VersionFolderContext {
  const ChosenFolders* chosen = nullptr;
  std::string game_key;
  std::string version_id;
  const content_rules::FolderRule* rule = nullptr;
};

struct FolderCandidate {
  std::string normalized_root;
  std::string canonical_folder;
  friend bool operator==(const FolderCandidate&, const FolderCandidate&) = default;
};

// One discovered installation as a candidate of the version: skipped when
// the player chose its folder for another version, else kept when the
// folder passes the version's folder rule.
std::optional<FolderCandidate> version_folder_candidate(const VersionFolderContext& context,
                                                        std::string_view normalized_root, std::string_view folder);

// Every executable name of the "process" finder rules, lowercased (ASCII),
// rule by rule in the table's order.
std::vector<std::string> finder_process_names(const std::map<std::string, std::vector<content_rules::FinderRule>>& rules);

// ---- The game-process watch ------------------------------------------------
struct WatchedInstall {
  std::string game;
  std::optional<std::string> region;
  std::string install_root;  // as the page gave it
  friend bool operator==(const WatchedInstall&, const WatchedInstall&) = default;
};

enum class ProcessState : std::uint8_t { started, exited };

struct GameProcessEvent {
  WatchedInstall install;
  std::uint32_t pid = 0;
  ProcessState state = ProcessState::started;
};

// (comparable install root, process id) -> the install that matched.
using WatchMatches = std::map<std::pair<std::string, std::uint32_t>, WatchedInstall>;

// The events of one cycle: "exited" for matches that went away, then
// "started" for new ones, each in key order; `previous` becomes this
// cycle's matches. A process without a readable image path matches only
// when it runs as this program's user.
std::vector<GameProcessEvent> compute_game_process_events(std::span<const WatchedInstall> installs,
                                                          std::span<const platform::RunningProcess> snapshot,
                                                          std::optional<std::uint32_t> own_user_id,
                                                          WatchMatches& previous);

// The "game-process" payload: {"game","region","installRoot","pid","state"}.
json::Value game_process_event_view(const GameProcessEvent& event);

// ---- The vantle runtime ------------------------------------------------------

inline constexpr std::string_view vantle_exe_name = "vantle.exe";

// "bin/vantle.exe" under the absolute runtime root (links are not resolved).
Result<std::filesystem::path, IoError> vantle_bin_dir(const std::filesystem::path& runtime_root);

// Whether the vantle runtime of this root runs, over a snapshot: yes when a
// process named "vantle.exe" (any letter case) runs from the root's
// executable; an error when none does but one's image cannot be read, or
// the snapshot failed. A runtime started outside this program counts: a
// second one on the same slot would share its files.
Result<bool, IoError> runtime_running_in(const std::filesystem::path& runtime_root,
                                         const Result<std::vector<platform::RunningProcess>, IoError>& snapshot);
Result<bool, IoError> is_game_runtime_running(const std::filesystem::path& runtime_root);

}  // namespace ridod::launch
