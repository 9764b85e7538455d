// The folder search a game's block page asks its host for: the folder scan
// run with a target built from the mounted game's description, the page's
// remembered folders rechecked, each drive reported as the walk reaches it
// with the event "game-folder-scan-progress", and the scan ended as soon as
// the page loses its hold on the game mount.
//
// The host hands in what belongs to it: the check of its game mount (run
// on the scan's calling thread between receives, so a lost mount is seen
// within one receive wait) and the way to the web views (called from the
// scan's worker and disk threads; it must not block). The answer and the
// error texts are those of the folder scan; the host maps them to its own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/game_folder/folder_scan.hpp"
#include "content_rules/game_description/description_model.hpp"
#include "core/json/value.hpp"

namespace ridod::game_folder {

inline constexpr std::string_view folder_scan_progress_event = "game-folder-scan-progress";
// The page's remembered list takes part only up to this many entries.
inline constexpr std::size_t remembered_folder_limit = 129;

// Sends an event to every web view of the program; a failure is dropped.
using EmitEvent = std::function<void(std::string_view event, json::Value payload)>;

// A description's versions as scan rules. With a version id, every version
// becomes a rule: that version in `rules`, the others in `other_rules`.
// Without one, only versions with a "folderScan" finder rule, all in
// `rules`. For "gta6", "vantle.exe" follows the versions' process names and
// `tools_folder` is `local_app_data` (the tools' data folders lie there).
ScanTarget build_block_scan_target(const content_rules::GameDescription& description,
                                   std::optional<std::string_view> version_id,
                                   std::optional<std::filesystem::path> local_app_data);

// {"scanId": scan_id, "drive": "D:"} (a drive without a letter is named by
// its mount point) to every web view.
void emit_folder_scan_progress(const EmitEvent& emit, std::string_view scan_id, std::string_view drive);

// The search of a request that names a version: "scan unavailable" at once
// when the target has no rules; else the first 129 remembered folders, the
// progress events and the depth as options, and the host variant of the
// folder scan with the page's mount check.
ScanAnswer start_block_host_folder_scan(const ScanTarget& target, std::string_view scan_id, SearchDepth depth,
                                        std::vector<std::string> remembered, const MountCheck& mount_current,
                                        EmitEvent emit,
                                        const ScanEnvironment& environment = system_scan_environment());

}  // namespace ridod::game_folder
