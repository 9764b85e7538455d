/*
 * Declares how the answer of a folder search maps to JSON, and builds the answer for a search that
 * did not run. The outcome's form reaches the other two through its lists, so a change to either
 * changes the outcome as well. The forms are local statics, built on first use and then shared by
 * reference.
 */
#include "games/folder_search_result.hpp"

namespace ridod::games {

const json::RecordForm<FolderCandidate>& json_record(json::Tag<FolderCandidate>) {
  static const auto declared = json::RecordForm<FolderCandidate>("FolderCandidate")
                                   .field("version_id", &FolderCandidate::version_id)
                                   .field("directory", &FolderCandidate::directory)
                                   .field("confirm", &FolderCandidate::confirm);
  return declared;
}

const json::RecordForm<RejectedFolder>& json_record(json::Tag<RejectedFolder>) {
  static const auto declared = json::RecordForm<RejectedFolder>("RejectedFolder")
                                   .field("directory", &RejectedFolder::directory)
                                   .field("invalid", &RejectedFolder::invalid);
  return declared;
}

// Only rejected_remembered is left out when empty; a default outcome is written as
// {"folders":[],"timedOut":false}.
const json::RecordForm<FolderSearchOutcome>& json_record(json::Tag<FolderSearchOutcome>) {
  static const auto declared =
      json::RecordForm<FolderSearchOutcome>("FolderSearchOutcome")
          .field("folders", &FolderSearchOutcome::folders)
          .field("timed_out", &FolderSearchOutcome::timed_out)
          .field("rejected_remembered", &FolderSearchOutcome::rejected_remembered,
                 json::FieldOptions{.defaulted = true, .skip_if_empty = true});
  return declared;
}

json::Value empty_folder_search_result() {
  // An empty record holds no text, so writing it cannot fail.
  return json::to_value(FolderSearchOutcome{}).value();
}

}  // namespace ridod::games
