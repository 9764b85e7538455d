#include "games/folder_search_result.hpp"

namespace ridod::games {

json::Value build_folder_candidate(const FolderCandidate& candidate) {
  return json::Object{
      {"versionId", candidate.version_id}, {"directory", candidate.directory}, {"confirm", candidate.confirm}};
}

json::Value build_rejected_folder(const RejectedFolder& rejected) {
  return json::Object{{"directory", rejected.directory}, {"invalid", rejected.invalid}};
}

json::Value build_folder_search_result(const FolderSearchOutcome& outcome) {
  json::Array folders;
  folders.reserve(outcome.folders.size());
  for (const auto& f : outcome.folders) folders.push_back(build_folder_candidate(f));
  json::Object result;
  result.insert_or_assign("folders", std::move(folders));
  result.insert_or_assign("timedOut", outcome.timed_out);
  if (!outcome.rejected_remembered.empty()) {
    json::Array rejected;
    for (const auto& r : outcome.rejected_remembered) rejected.push_back(build_rejected_folder(r));
    result.insert_or_assign("rejectedRemembered", std::move(rejected));
  }
  return result;
}

}  // namespace ridod::games
