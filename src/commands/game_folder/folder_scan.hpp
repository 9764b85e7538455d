// The folder scan: a search of this machine for the folder of a game when
// the game library cannot tell where it is installed.
//
// What it promises:
// - One scan at a time in the whole process. A scan is named by an id the
//   caller chooses (1 to 64 of "-", digits, ASCII letters); a second scan
//   meanwhile answers "busy", except that a scan with options waits up to
//   450 ms for a cancelled one to end. A cancel may arrive before its scan
//   starts: the id is remembered (at most 32 such ids, oldest dropped) and
//   the scan with that id ends at once.
// - The worker (a thread named "game-folder-discovery") looks, in this
//   order, at the folders the caller remembers, at the launch libraries of
//   the maker's external GTA6 tools, at the folders of running game
//   processes, at the player's Desktop, Downloads and Documents, and last
//   at every fixed drive, one thread per physical disk. A drive here is a
//   mount of a block device the kernel does not mark removable, named by
//   the Wine drive letter the prefix links to its mount point, else by the
//   mount point itself.
// - The walk is breadth first, never follows a link, never crosses into
//   another mount, never enters "." folders, system folders or the user
//   profile roots of a drive root ("Users", "home"), nor a folder holding
//   the managed slot marker; it stops 4 levels down unless a deep search
//   is asked for.
// - Without options the search gives up ("cancelled") as soon as the game
//   or its managed runtime is seen running, and stops after 15 seconds
//   with what it found and `timedOut` true. With options a cancel is not
//   an error but an answer with what was found and `timedOut` true; a deep
//   search has no time limit.
// - Every file-system failure only skips the folder concerned. The answer
//   is built by the calling thread alone, from the messages the worker
//   sends; a message sent after the answer is dropped.
//
// The machine facts (drives, known folders, the process listing) and the
// time limits are handed in, so that tests walk real folders of a
// temporary home in place of the machine's disks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/game_description/description_model.hpp"
#include "core/base/io_error.hpp"
#include "core/base/result.hpp"
#include "core/json/record.hpp"
#include "discovery/environment.hpp"
#include "games/folder_search_result.hpp"

namespace ridod::game_folder {

// ---- What a search looks for and finds --------------------------------------

struct ScanMarker {
  std::string path;  // relative, "\" or "/" separated
  content_rules::MarkerKind kind = content_rules::MarkerKind::file;
};

struct ScanRule {
  std::string version_id;
  std::vector<std::vector<ScanMarker>> any_of;
  std::vector<ScanMarker> exclude;
};

struct ScanTarget {
  std::vector<ScanRule> rules;        // the versions searched for
  std::vector<ScanRule> other_rules;  // the game's other versions (remembered folders only)
  std::vector<std::string> process_names;
  std::optional<std::filesystem::path> tools_folder;
};

struct FoundFolder {
  std::string version_id;
  std::string directory;
  bool confirm = false;
};

struct RejectedFolder {
  std::string directory;  // the remembered text unchanged
  bool invalid = false;   // gone, unusable or no version of the game
};

enum class SearchDepth : std::uint8_t { quick, deep };

// Called with a drive name the first time a walk reaches that drive, from
// the scan's worker and disk threads.
using DriveProgress = std::function<void(std::string_view drive)>;

struct ScanOptions {
  std::vector<std::string> remembered_directories;
  DriveProgress progress;
  SearchDepth depth = SearchDepth::quick;
};

// ---- The answer ---------------------------------------------------------------

// The answer is the game page's folder search result.
using DirectoryChoiceView = games::FolderCandidate;
using InvalidDirectoryView = games::RejectedFolder;
using FolderScanResult = games::FolderSearchOutcome;

inline constexpr std::string_view scan_invalid_id = "invalid scan id";
inline constexpr std::string_view scan_busy = "busy";
inline constexpr std::string_view scan_cancelled = "cancelled";
inline constexpr std::string_view scan_unavailable = "scan unavailable";
inline constexpr std::string_view scan_unsupported_game = "unsupported game";

using ScanAnswer = Result<FolderScanResult, std::string>;

// ---- The machine and the limits ---------------------------------------------

struct ScanDrive {
  std::string name;                  // "D" for a lettered drive, else the mount point
  std::filesystem::path root;
  std::optional<std::uint64_t> disk;  // the physical disk; none: unknown
};

using ProcessLister = std::function<Result<std::vector<discovery::RunningProcess>, IoError>(
    const std::vector<std::string>& names)>;

struct ScanMachine {
  std::function<std::vector<ScanDrive>()> list_drives;
  // Desktop, Downloads and Documents, those that resolve, in this order.
  std::function<std::vector<std::filesystem::path>()> known_folders;
  ProcessLister list_processes;
};

// The running system: fixed mounts, the player's XDG user folders, /proc.
ScanMachine system_scan_machine();

struct ScanLimits {
  std::chrono::milliseconds time_limit{15000};
  std::chrono::milliseconds process_poll{1000};
  std::chrono::milliseconds receive_wait{75};
  std::chrono::milliseconds start_wait{450};
  std::chrono::milliseconds start_poll{75};
  std::uint32_t quick_depth = 4;
};

// The process-wide registry of the active scan and the pending cancels.
class FolderScanRegistry {
public:
  FolderScanRegistry();
  ~FolderScanRegistry();
  FolderScanRegistry(const FolderScanRegistry&) = delete;
  FolderScanRegistry& operator=(const FolderScanRegistry&) = delete;

  // Whether a scan is registered now (its worker has not ended).
  bool has_active_scan() const;

  struct State;
  State& state() { return *state_; }

private:
  std::unique_ptr<State> state_;
};

FolderScanRegistry& folder_scan_registry();

struct ScanEnvironment {
  FolderScanRegistry* registry = nullptr;
  ScanMachine machine;
  ScanLimits limits;
};

// The process-wide registry, the running system and the fixed limits: what
// a scan without an environment of its own runs on (the game block's host).
// The program's commands take theirs from the program's composition.
ScanEnvironment system_scan_environment();

// True while the calling page still holds its game mount.
using MountCheck = std::function<bool()>;

// ---- Entries ---------------------------------------------------------------------

bool is_valid_scan_id(std::string_view scan_id);

// Blocking; run from the blocking pool.
ScanAnswer run_folder_scan(const ScanTarget& target, std::string_view scan_id, std::optional<ScanOptions> options,
                           const ScanEnvironment& environment = system_scan_environment());

// The same, checking the page's game mount at every turn of the collecting
// loop: a lost mount cancels the scan and answers "cancelled" even with
// options.
ScanAnswer run_host_folder_scan(const ScanTarget& target, std::string_view scan_id,
                                std::optional<ScanOptions> options, const MountCheck& mount_current,
                                const ScanEnvironment& environment = system_scan_environment());

// Sets the active scan's cancel flag, or remembers the id for a scan that
// has not started. A malformed id is ignored.
void cancel_folder_scan(std::string_view scan_id, FolderScanRegistry& registry = folder_scan_registry());

// The built-in GTA6 target: version "pc" with the files
// "game_scarlett_master.exe" and "shaders.rpf", the game's processes and
// the managed runtime "vantle.exe".
ScanTarget build_legacy_scan_target(std::optional<std::filesystem::path> tools_folder);
// The built-in GTA6 process names, the runtime last.
const std::vector<std::string>& legacy_process_names();

// The folder scan of the front end's `find_legacy_game_folder`: "gta6"
// only, the built-in target, no options.
ScanAnswer find_legacy_game_folder(std::string_view game_key, std::string_view scan_id,
                                   const ScanEnvironment& environment = system_scan_environment());

}  // namespace ridod::game_folder
