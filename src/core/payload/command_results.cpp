/*
 * Turns command results into JSON through a table per type: a RecordForm for each struct written
 * here, an EnumTable for each of the four enums. The json_record and json_enum overloads are
 * picked by their Tag argument, and each keeps its table in a function-local static, built on the
 * first call and shared by later ones. Functions ending in _text return a finished document, while
 * those taking a Writer add one value to a document the caller has open. The last two functions
 * read instead: they compare stored keys and entries with wanted ones.
 */
#include "core/payload/command_results.hpp"

#include <array>

namespace ridod::payload {

namespace {

// write_feature_flags_text fills this struct by position. With three bools, a changed member order
// would still compile and put values under the wrong keys.
struct FeatureFlags {
  bool feedback = false;
  bool error_reports = false;
  bool account_link = false;
};
const json::RecordForm<FeatureFlags>& json_record(json::Tag<FeatureFlags>) {
  // Field names are declared in snake case and come out in camel case, so error_reports is written
  // as "errorReports".
  static const auto declared = json::RecordForm<FeatureFlags>("FeatureFlags")
                               .field("feedback", &FeatureFlags::feedback)
                               .field("error_reports", &FeatureFlags::error_reports)
                               .field("account_link", &FeatureFlags::account_link);
  return declared;
}

// The reset counts; the result writes their keys flat beside the status view.
const json::RecordForm<ResetCounts>& json_record(json::Tag<ResetCounts>) {
  static const auto declared = json::RecordForm<ResetCounts>("ResetCounts")
                               .field("restored", &ResetCounts::restored)
                               .field("removed", &ResetCounts::removed)
                               .field("kept", &ResetCounts::kept)
                               .field("stale", &ResetCounts::stale)
                               .field("needs_repair", &ResetCounts::needs_repair)
                               .field("needs_repair_files", &ResetCounts::needs_repair_files);
  return declared;
}

// Exists only to put the list under a "steps" key; a bare vector would be written as a bare array.
struct ToolRemovalSteps {
  std::vector<RuntimeStepResult> steps;
};
const json::RecordForm<ToolRemovalSteps>& json_record(json::Tag<ToolRemovalSteps>) {
  static const auto declared =
      json::RecordForm<ToolRemovalSteps>("ToolRemovalSteps").field("steps", &ToolRemovalSteps::steps);
  return declared;
}

struct DownloadStarted {
  std::uint64_t content_length = 0;
};
const json::RecordForm<DownloadStarted>& json_record(json::Tag<DownloadStarted>) {
  static const auto declared =
      json::RecordForm<DownloadStarted>("DownloadStarted").field("content_length", &DownloadStarted::content_length);
  return declared;
}

}  // namespace

std::string write_feature_flags_text(bool feedback, bool error_reports, bool account_link) {
  // Three booleans cannot fail to write.
  return json::to_json_text(FeatureFlags{feedback, error_reports, account_link}).value();
}

// Builds the object by hand because two sources share one level: the counts lie directly beside
// "status", not in an object of their own. Unlike the three flags, the result carries a status
// value built elsewhere, so a failure is passed to the caller.
json::JsonResult<std::string> write_poe2_reset_result_text(const Poe2ResetResult& result) {
  json::Writer w;
  w.begin_object();
  // Writes only the members, so the braces must come from the begin_object and end_object around
  // it.
  json_record(json::Tag<ResetCounts>{}).write_members(w, result.counts);
  w.key("status");
  json::write(w, result.status);
  w.end_object();
  // finish takes the writer as an rvalue; w must not be used after this.
  return std::move(w).finish();
}

// Has external linkage, unlike the forms above, because the header offers it to other sources. The
// form of ToolRemovalSteps relies on it for its elements. "warning" and "detail" are not marked
// skip_if_none, so a step without them still carries both keys, as null.
const json::RecordForm<RuntimeStepResult>& json_record(json::Tag<RuntimeStepResult>) {
  static const auto declared = json::RecordForm<RuntimeStepResult>("RuntimeStepResult")
                               .field("step", &RuntimeStepResult::step)
                               .field("success", &RuntimeStepResult::success)
                               .field("skipped", &RuntimeStepResult::skipped)
                               .field("warning", &RuntimeStepResult::warning)
                               .field("detail", &RuntimeStepResult::detail);
  return declared;
}

json::JsonResult<std::string> write_tool_removal_steps_text(const std::vector<RuntimeStepResult>& steps) {
  // The member is held by value, so this copies the whole vector before writing.
  return json::to_json_text(ToolRemovalSteps{steps});
}

void write_download_started_data(json::Writer& w, std::uint64_t content_length) {
  json::write(w, DownloadStarted{content_length});
}

const json::EnumTable<PackageEntryOp>& json_enum(json::Tag<PackageEntryOp>) {
  // Words are tied to enumerators by position alone: replace is 0 and takes the first word, add is
  // 1 and takes the second. A new or moved enumerator needs the same change in this list; the
  // three tables below follow the same rule.
  static const auto table = json::EnumTable<PackageEntryOp>::sequential("PackageEntryOp", {"replace", "add"});
  return table;
}
const json::EnumTable<DriftState>& json_enum(json::Tag<DriftState>) {
  static const auto table = json::EnumTable<DriftState>::sequential("DriftState", {"ok", "unknown", "stale"});
  return table;
}
const json::EnumTable<BuildCheck>& json_enum(json::Tag<BuildCheck>) {
  static const auto table = json::EnumTable<BuildCheck>::sequential("BuildCheck", {"verify", "disabled"});
  return table;
}
const json::EnumTable<Rollback>& json_enum(json::Tag<Rollback>) {
  static const auto table = json::EnumTable<Rollback>::sequential("Rollback", {"clean", "partial", "pending"});
  return table;
}

json::Value write_localization_kind_value(LanternhallLocalizationKind kind) {
  // The lookup result is dereferenced unchecked, so kind must be an enumerator that its table has
  // a word for.
  return json::Value(*json_enum(json::Tag<LanternhallLocalizationKind>{}).identifier(kind));
}
// This and the next three rely on json::write finding the word through the json_enum overload of
// the argument's type.
void write_package_entry_op(json::Writer& w, PackageEntryOp op) { json::write(w, op); }
void write_drift_state(json::Writer& w, DriftState state) { json::write(w, state); }
void write_build_check(json::Writer& w, BuildCheck check) { json::write(w, check); }
void write_rollback(json::Writer& w, Rollback rollback) { json::write(w, rollback); }

std::optional<std::size_t> match_localization_record_key(std::string_view key) {
  // The position in this array is the returned index: "serverRegionId" gives 0, "version" 4 and
  // "method" 8. Reordering the names changes what callers receive.
  static constexpr std::array<std::string_view, 9> keys = {
      "serverRegionId", "platformId", "languageId", "fontId", "version",
      "installedAt",    "installPath", "releaseAt", "method"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The comparison is exact, case included, so "platformid" gives none.
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

namespace {
bool string_key_equals(const json::Object& entry, std::string_view key, std::string_view wanted) {
  const json::Value* found = entry.find(key);
  // The order matters: the pointer is tested before use, and the kind before the text is taken. A
  // stored number 5 does not equal a wanted "5".
  return found != nullptr && found->is_string() && found->as_string() == wanted;
}
}  // namespace

bool entry_matches_game_and_install(const json::Object& entry, std::optional<std::string_view> game,
                                    std::optional<std::string_view> install_id) {
  // The test is whether a filter is set, not whether it has text. A game filter of "" still
  // demands an entry whose "game" is "", whereas with neither filter set even an empty entry
  // matches.
  if (game && !string_key_equals(entry, "game", *game)) return false;
  if (install_id && !string_key_equals(entry, "installId", *install_id)) return false;
  return true;
}

}  // namespace ridod::payload
