// What the logs of a game page show about past launches: one launch
// operation with its times, and the diagnosis of a launch with the state
// of each log source and excerpts of their text. Built as JSON values for
// the page; a value object writes its keys in byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace ridod::games {

struct GameLaunchRun {
  std::string launch_operation_id;
  std::string exit;
  std::string started_at;
  std::string ended_at;
  std::string samples;
};

struct LogSourceStatus {
  std::string source_id;
  std::string status;
};

struct LogSourceExcerpt {
  std::string source_id;
  std::string observed_at;
  std::string kind;
  std::string text;
  bool truncated = false;
  bool current_run = false;
};

struct LaunchDiagnosis {
  std::optional<std::string> launch_operation_id;
  std::string observed_at;
  std::string status;
  std::optional<std::string> diagnosis_id;
  std::optional<std::int64_t> exit_code;
  std::optional<std::string> diagnosis;
  std::optional<std::string> action;
  std::vector<LogSourceStatus> sources;
  std::vector<LogSourceExcerpt> evidence;
};

// {"launchOperationId","exit","startedAt","endedAt","samples"}, all present.
json::Value write_launch_operation_times(const GameLaunchRun& run);
json::Value write_log_source_status_value(const LogSourceStatus& source);
json::Value write_log_source_value(const LogSourceExcerpt& excerpt);
// launchOperationId, diagnosisId and exitCode null when absent; diagnosis
// and action left out when absent; sources and evidence always lists.
json::Value write_launch_diagnosis_value(const LaunchDiagnosis& diagnosis);

}  // namespace ridod::games
