// The forms of the error-report commands and of the reporting switch's
// event, as the front end's tests fake them: each taken from the program
// composed over a temporary home, and written into tests/wire (see
// support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include "commands/reports/capture.hpp"
#include "commands/reports/reports_state.hpp"
#include "core/json/json.hpp"
#include "program/reports/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "program/tools/compose.hpp"
#include "support/own_process_case.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::program {
namespace {

using ridod::testing::wire::RecordedForms;

// One case drives the composed program and passes its replies to the recorded forms, whose
// comparison with the checked-in copy decides each expectation. Successful answers come from real
// calls, while the refusals are built from the program's text constants without being provoked.
// All calls share one reporting switch and one settings state, so their order decides what each
// reply shows.
json::Value text(std::string_view words) { return json::Value(std::string(words)); }

// A refused command is recorded with its JSON as a non-fatal failure and its value is still
// returned, because a fatal assertion cannot be used in a function that returns a value.
json::Value answer_of(testing::ProgramFixture& fx, std::string name, const std::string& args) {
  auto reply = fx.call(std::move(name), args);
  EXPECT_TRUE(reply.ok) << json::to_canonical_text(reply.value);
  return std::move(reply.value);
}

TEST(ReportsWireForms, SettingsCaptureAndTheSwitch) {
  // Reporting stays set up for the whole process, so an earlier case could otherwise change the
  // first answer.
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  testing::ProgramFixture fx;
  shell::ProgramExitParts parts;
  open_reports(fx.context());
  open_tools(fx.context(), parts);
  fill_report_exit_parts(fx.context(), parts);
  ASSERT_TRUE(register_reports_feature(fx.context()));
  ASSERT_TRUE(register_tools_feature(fx.context()));
  ASSERT_TRUE(compose_reports(fx.context()));

  const auto on_off = reports_feature_switch(fx.context());
  // Kept in a variable because the chain below runs after the switch is on, when this form can no
  // longer be asked for.
  const auto unavailable = answer_of(fx, "reports_settings_get", "{}");
  on_off(true);
  EXPECT_TRUE(RecordedForms::command("reports_settings_get")
                  .answer("available", answer_of(fx, "reports_settings_get", "{}"))
                  .answer("unavailable", unavailable)
                  .error("notInitialised", text(reports::reports_not_initialised_text))
                  .matches_checked_in());
  // The chained calls run left to right, so "off" is applied first and reporting is left enabled
  // for the capture.
  EXPECT_TRUE(RecordedForms::command("reports_settings_set")
                  .answer("off", answer_of(fx, "reports_settings_set", R"({"enabled":false})"))
                  .answer("on", answer_of(fx, "reports_settings_set", R"({"enabled":true})"))
                  .error("notInitialised", text(reports::reports_not_initialised_text))
                  .error("settingsInvalid", text(reports::report_settings_invalid_text))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("report_capture")
                  .answer("captured", answer_of(fx, "report_capture",
                                                R"({"report":{"kind":"jsError","message":"boom","where":"home"}})"))
                  .error("notInitialised", text(reports::reports_not_initialised_text))
                  .error("fieldsInvalid", text(reports::report_fields_invalid_text))
                  .matches_checked_in());

  on_off(false);
  std::vector<json::Value> switched;
  for (const auto& event : fx.shell().events()) {
    const std::string head = "reports-feature-changed ";
    // Only a match at position 0 counts; the 24 characters of the head are then cut off, leaving
    // the JSON payload.
    if (event.rfind(head, 0) != 0) continue;
    auto payload = json::from_text<json::Value>(event.substr(head.size()));
    ASSERT_TRUE(payload) << event;
    switched.push_back(std::move(*payload));
  }
  // One event per flip of the switch, in order; a fatal check, since both are indexed below.
  ASSERT_EQ(switched.size(), 2u);
  EXPECT_TRUE(RecordedForms::event("reports-feature-changed")
                  .payload("on", switched[0])
                  .payload("off", switched[1])
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::program
