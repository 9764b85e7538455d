/*
 * Turns the launch records into JSON values by copying their fields under the page's key names.
 * The diagnosis writer calls the two log source writers for its lists, so a source looks the same
 * alone and inside a diagnosis. Times and samples are text already and pass through unparsed.
 */
#include "games/launch_run_views.hpp"

namespace ridod::games {
namespace launch_run_views_detail {

// Tests presence, not content: a present but empty text is written as "", and only an absent one
// as null.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace launch_run_views_detail

using launch_run_views_detail::text_or_null;

json::Value write_launch_operation_times(const GameLaunchRun& run) {
  return json::Value(json::Object{{"launchOperationId", run.launch_operation_id},
                                  {"exit", run.exit},
                                  {"startedAt", run.started_at},
                                  {"endedAt", run.ended_at},
                                  {"samples", run.samples}});
}

json::Value write_log_source_status_value(const LogSourceStatus& source) {
  return json::Value(json::Object{{"sourceId", source.source_id}, {"status", source.status}});
}

// The text is written as it stands; truncated only reports what the caller set, and nothing is
// shortened here.
json::Value write_log_source_value(const LogSourceExcerpt& excerpt) {
  return json::Value(json::Object{{"sourceId", excerpt.source_id},
                                  {"observedAt", excerpt.observed_at},
                                  {"kind", excerpt.kind},
                                  {"text", excerpt.text},
                                  {"truncated", excerpt.truncated},
                                  {"currentRun", excerpt.current_run}});
}

json::Value write_launch_diagnosis_value(const LaunchDiagnosis& diagnosis) {
  // Filled step by step, not from one initializer list, because two of the keys may have to stay
  // out.
  json::Object view;
  view.insert_or_assign("launchOperationId", text_or_null(diagnosis.launch_operation_id));
  view.insert_or_assign("observedAt", diagnosis.observed_at);
  view.insert_or_assign("status", diagnosis.status);
  view.insert_or_assign("diagnosisId", text_or_null(diagnosis.diagnosis_id));
  // An exit code of 0 is present and is written as 0, not as null.
  view.insert_or_assign("exitCode", diagnosis.exit_code ? json::Value(*diagnosis.exit_code) : json::Value(nullptr));
  if (diagnosis.diagnosis) view.insert_or_assign("diagnosis", *diagnosis.diagnosis);
  if (diagnosis.action) view.insert_or_assign("action", *diagnosis.action);
  // Inserted even when the loop adds nothing, so the page gets [] and can iterate without a check.
  json::Array sources;
  for (const auto& source : diagnosis.sources) sources.push_back(write_log_source_status_value(source));
  view.insert_or_assign("sources", std::move(sources));
  json::Array evidence;
  for (const auto& excerpt : diagnosis.evidence) evidence.push_back(write_log_source_value(excerpt));
  view.insert_or_assign("evidence", std::move(evidence));
  return json::Value(std::move(view));
}

}  // namespace ridod::games
