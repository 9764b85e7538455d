#include "games/launch_run_views.hpp"

#include <gtest/gtest.h>

#include "core/json/text_reader.hpp"
#include "core/json/writer.hpp"

namespace ridod::games {
namespace {

json::Value launch_view_json(std::string_view text) {
  json::TextReader reader(text);
  return *reader.value();
}

TEST(LaunchRunViews, DiagnosisKeysAndTheirAbsentForms) {
  LogSourceExcerpt excerpt{"game-log", "2026-12-17T10:00:00Z", "tail", "line", true, false};
  struct Case {
    const char* name;
    LaunchDiagnosis diagnosis;
    const char* view;
  };
  const std::vector<Case> cases = {
      {"no matched rule, unknown exit code, no sources",
       {std::nullopt, "2026-12-17T10:00:00Z", "no_match", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {},
        {}},
       R"({"diagnosisId":null,"evidence":[],"exitCode":null,"launchOperationId":null,
           "observedAt":"2026-12-17T10:00:00Z","sources":[],"status":"no_match"})"},
      {"matched rule with its advice and sources",
       {"op-1", "2026-12-17T10:00:00Z", "matched", "crash-d3d", -1073741819, "显卡驱动崩溃", "更新驱动",
        {{"game-log", "read"}}, {excerpt}},
       R"({"action":"更新驱动","diagnosis":"显卡驱动崩溃","diagnosisId":"crash-d3d",
           "evidence":[{"currentRun":false,"kind":"tail","observedAt":"2026-12-17T10:00:00Z","sourceId":"game-log",
                        "text":"line","truncated":true}],
           "exitCode":-1073741819,"launchOperationId":"op-1","observedAt":"2026-12-17T10:00:00Z",
           "sources":[{"sourceId":"game-log","status":"read"}],"status":"matched"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_text(write_launch_diagnosis_value(c.diagnosis)), json::to_text(launch_view_json(c.view)));
  }
  // The indented form keeps the null exit code.
  EXPECT_NE(json::to_text(write_launch_diagnosis_value(cases[0].diagnosis), json::Style::pretty)
                .find("\"exitCode\": null"),
            std::string::npos);
}

TEST(LaunchRunViews, RunTimesCarryAllFiveKeys) {
  EXPECT_EQ(write_launch_operation_times({"op-2", "normal", "a", "b", "s"}),
            launch_view_json(R"({"endedAt":"b","exit":"normal","launchOperationId":"op-2","samples":"s","startedAt":"a"})"));
}

}  // namespace
}  // namespace ridod::games
