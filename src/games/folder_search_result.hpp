// The answer of a search of the disks for the folders of a game's
// versions, as the game page reports it to the block page: the folders
// found, whether the search ran out of time, and the remembered folders
// that no longer qualify (left out when there are none).
//
// The records are JSON object values, which keep their keys in ascending
// byte order: `folders`, `rejectedRemembered`, `timedOut`; `confirm`,
// `directory`, `versionId`; `directory`, `invalid`.
#pragma once

#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace ridod::games {

struct FolderCandidate {
  std::string version_id;
  std::string directory;
  bool confirm = false;
};

struct RejectedFolder {
  std::string directory;
  bool invalid = false;
};

struct FolderSearchOutcome {
  std::vector<FolderCandidate> folders;
  bool timed_out = false;
  std::vector<RejectedFolder> rejected_remembered;
};

// Keys "versionId", "directory", "confirm"; "directory", "invalid"; and
// "folders", "timedOut", "rejectedRemembered" (left out when empty).
const json::RecordForm<FolderCandidate>& json_record(json::Tag<FolderCandidate>);
const json::RecordForm<RejectedFolder>& json_record(json::Tag<RejectedFolder>);
const json::RecordForm<FolderSearchOutcome>& json_record(json::Tag<FolderSearchOutcome>);

// The answer of a search that did not run: no folders, not timed out.
json::Value empty_folder_search_result();

}  // namespace ridod::games
