/*
 * Turns a game's description into a scan target and runs the host folder scan on it, reporting
 * each drive as an event. The target is built first and passed to the start function, which adds
 * the remembered folders, the depth and the progress callback. No state is kept here between
 * scans.
 */
#include "commands/game_folder/block_folder_discovery.hpp"

#include <algorithm>

#include "commands/game_folder/scan_checks.hpp"

namespace ridod::game_folder {

ScanTarget build_block_scan_target(const content_rules::GameDescription& description,
                                   std::optional<std::string_view> version_id,
                                   std::optional<std::filesystem::path> local_app_data) {
  ScanTarget target;
  for (const auto& version : description.versions) {
    // With versions a, b and c and the id "b", rules gets b and other_rules gets a and c. An id
    // that matches no version leaves rules empty, which the start function refuses.
    if (version_id) {
      (version.versionId == *version_id ? target.rules : target.other_rules).push_back(scan_rule_of_version(version));
      continue;
    }
    const auto& rules = version.findRules.rules;
    const bool searchable = std::any_of(rules.begin(), rules.end(),
                                        [](const content_rules::FinderRule& r) { return r.kind == "folderScan"; });
    if (searchable) target.rules.push_back(scan_rule_of_version(version));
  }
  // Process names come from every version, including those the loop above left out of the rules.
  for (const auto& version : description.versions) {
    target.process_names.insert(target.process_names.end(), version.processNames.begin(), version.processNames.end());
  }
  if (description.gameKey == "gta6") {
    target.process_names.emplace_back(managed_runtime_process);
    target.tools_folder = std::move(local_app_data);
  }
  return target;
}

void emit_folder_scan_progress(const EmitEvent& emit, std::string_view scan_id, std::string_view drive) {
  if (!emit) return;
  // Only a single ASCII letter gets a colon: "D" becomes "D:", while "/mnt/data" is sent
  // unchanged.
  const bool letter = drive.size() == 1 && ((drive[0] >= 'A' && drive[0] <= 'Z') || (drive[0] >= 'a' && drive[0] <= 'z'));
  json::Object payload;
  payload.insert_or_assign("scanId", std::string(scan_id));
  payload.insert_or_assign("drive", letter ? std::string(drive) + ":" : std::string(drive));
  emit(folder_scan_progress_event, json::Value(std::move(payload)));
}

ScanAnswer start_block_host_folder_scan(const ScanTarget& target, std::string_view scan_id, SearchDepth depth,
                                        std::vector<std::string> remembered, const MountCheck& mount_current,
                                        EmitEvent emit, const ScanEnvironment& environment) {
  if (target.rules.empty()) return fail(std::string(scan_unavailable));
  if (remembered.size() > remembered_folder_limit) remembered.resize(remembered_folder_limit);
  ScanOptions options;
  options.remembered_directories = std::move(remembered);
  options.depth = depth;
  // The callback owns the emitter and a copy of the scan id, since it runs on the scan's threads
  // and must not depend on the caller's buffer.
  options.progress = [emit = std::move(emit), id = std::string(scan_id)](std::string_view drive) {
    emit_folder_scan_progress(emit, id, drive);
  };
  return run_host_folder_scan(target, scan_id, std::move(options), mount_current, environment);
}

}  // namespace ridod::game_folder
