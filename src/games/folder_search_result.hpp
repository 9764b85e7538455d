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

json::Value build_folder_candidate(const FolderCandidate& candidate);
json::Value build_rejected_folder(const RejectedFolder& rejected);
json::Value build_folder_search_result(const FolderSearchOutcome& outcome);

}  // namespace ridod::games
