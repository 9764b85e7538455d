// Whether a folder is one a search looks for: a target's folder rules
// tested against the folder with the marker probes (files and folders read
// without following links; a marker path with an empty, ".", ".." or
// colon-holding component is never present).
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string_view>

#include "commands/game_folder/folder_scan.hpp"

namespace ridod::game_folder {

// The data folders of the maker's external GTA6 tools, in the order their
// launch libraries are read.
inline constexpr std::array<std::string_view, 2> tool_data_folder_names{"tools.ridod.trellan-launcher",
                                                                        "tools.ridod.trellan-doctor"};
// The managed runtime's executable; a running copy means the game runs.
inline constexpr std::string_view managed_runtime_process = "vantle.exe";

// A rule matches when it has at least one `any_of` group, some group has
// every marker present (an empty group always does), and no `exclude`
// marker is present.
bool scan_rule_matches(const ScanRule& rule, const std::filesystem::path& folder);

// Hands a FoundFolder to `sink` for every rule of `target.rules` the folder
// matches; false when none did or the folder text is not valid UTF-8.
bool offer_candidate_folder(const ScanTarget& target, std::string_view folder, bool confirm,
                            const std::function<void(FoundFolder)>& sink);

// Whether `offer_candidate_folder` could match anything in a folder whose
// listing is known: a group is ruled out as soon as the first component of
// one of its markers is not among the `listed` names, for that marker's
// probe then finds nothing. Reads no file system; a walk uses it to spare
// the probes of folders that cannot match.
bool listing_may_match(const ScanTarget& target, const std::function<bool(std::string_view)>& listed);

// Whether any rule of `rules` or `other_rules` matches the folder.
bool matches_any_scan_rule(const ScanTarget& target, std::string_view folder);

// A description's version as a scan rule: its folder rule's markers with
// path and kind (content tests are not part of a search).
ScanRule scan_rule_of_version(const content_rules::GameVersion& version);

}  // namespace ridod::game_folder
