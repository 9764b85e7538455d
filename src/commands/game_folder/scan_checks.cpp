/*
 * Tests folders against a target's scan rules in two strengths: a cheap look at names from a
 * listing already read, and a full one that probes the markers on disk. A walk can run the cheap
 * test first and spend probes only on folders that pass it. Rules come in with the target or are
 * built from a version description, and matches leave through a callback, so nothing is kept
 * between calls.
 */
#include "commands/game_folder/scan_checks.hpp"

#include <algorithm>

#include "core/text/unicode.hpp"
#include "discovery/folder_recognition.hpp"

namespace ridod::game_folder {

bool scan_rule_matches(const ScanRule& rule, const std::filesystem::path& folder) {
  if (rule.any_of.empty()) return false;
  // Only a clear yes counts as present. Any other probe answer fails an `any_of` group but leaves
  // an `exclude` marker without effect.
  const auto present = [&folder](const ScanMarker& marker) {
    return discovery::marker_entry_exists(folder, marker.path, marker.kind) == discovery::Probe::yes;
  };
  bool group_present = false;
  for (const auto& group : rule.any_of) {
    if (std::all_of(group.begin(), group.end(), present)) {
      group_present = true;
      break;
    }
  }
  if (!group_present) return false;
  return std::none_of(rule.exclude.begin(), rule.exclude.end(), present);
}

bool offer_candidate_folder(const ScanTarget& target, std::string_view folder, bool confirm,
                            const std::function<void(FoundFolder)>& sink) {
  if (!text::is_valid_utf8(folder)) return false;
  const std::filesystem::path path{std::string(folder)};
  bool matched = false;
  for (const auto& rule : target.rules) {
    // The loop goes on after a match: a folder that fits the rules of two versions reaches the
    // sink twice, once per version_id.
    if (!scan_rule_matches(rule, path)) continue;
    matched = true;
    sink(FoundFolder{rule.version_id, std::string(folder), confirm});
  }
  return matched;
}

bool listing_may_match(const ScanTarget& target, const std::function<bool(std::string_view)>& listed) {
  const auto may_be_present = [&listed](const ScanMarker& marker) {
    const std::string_view path = marker.path;
    // For "bin\x64\a.dll" only "bin" is looked up. Without a separator the search gives npos, and
    // substr then keeps the whole name.
    return listed(path.substr(0, path.find_first_of("\\/")));
  };
  // Exclude markers are not consulted, so true means only that the probes are still worth running.
  return std::any_of(target.rules.begin(), target.rules.end(), [&](const ScanRule& rule) {
    return std::any_of(rule.any_of.begin(), rule.any_of.end(), [&](const std::vector<ScanMarker>& group) {
      return std::all_of(group.begin(), group.end(), may_be_present);
    });
  });
}

bool matches_any_scan_rule(const ScanTarget& target, std::string_view folder) {
  const std::filesystem::path path{std::string(folder)};
  for (const auto* rules : {&target.rules, &target.other_rules}) {
    for (const auto& rule : *rules) {
      if (scan_rule_matches(rule, path)) return true;
    }
  }
  return false;
}

ScanRule scan_rule_of_version(const content_rules::GameVersion& version) {
  ScanRule rule;
  rule.version_id = version.versionId;
  for (const auto& group : version.folder.anyOf) {
    std::vector<ScanMarker> markers;
    markers.reserve(group.size());
    for (const auto& marker : group) markers.push_back(ScanMarker{marker.path, marker.kind});
    rule.any_of.push_back(std::move(markers));
  }
  for (const auto& marker : version.folder.exclude) rule.exclude.push_back(ScanMarker{marker.path, marker.kind});
  return rule;
}

}  // namespace ridod::game_folder
