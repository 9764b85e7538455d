// The forms of a tool removal's answers as the front end's tests fake
// them: written here by the removal's own writers into tests/wire (see
// support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include "commands/game_runtime/api/runtime_services.hpp"
#include "commands/game_runtime/api/tool_removal.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::runtime_api {
namespace {

using testing::wire::RecordedForms;

// Builds sample step results by hand and checks the JSON made from them against the checked-in
// record. The automatic skip differs: its steps come from record_automatic_removal_skip itself, so
// the record also holds what that call returns. Error texts come from the program's own constants,
// so a changed wording shows up as a mismatch.
json::Value text(std::string_view words) { return json::Value(std::string(words)); }

TEST(RemovalWireForms, ARemovalAnswersItsStepsAndASkipAnswersNull) {
  // No hook is filled in, so recording the skip must work on default-built services.
  const RuntimeServices services;
  const RuntimeStepResult quit{"quit", true, true, false, std::nullopt};
  const RuntimeStepResult stopped{"gameStopped", true, false, false, std::nullopt};
  const RuntimeStepResult uninstalled{"uninstall", true, false, false, std::nullopt};
  const RuntimeStepResult may_remain{"gameFilesMayRemain", false, false, true, std::string(files_changed_warning)};
  // A failed purge's text is the fixed prefix with the cause appended, here "Permission denied".
  const RuntimeStepResult purge_failed{"purge", false, false, false,
                                       std::string(purge_failed_prefix) + "Permission denied"};
  const RuntimeStepResult uninstall_failed{"uninstall", false, false, false, std::string(removal_incomplete_text)};
  // Steps are handed over in the order they are recorded: the warning about files stands before
  // the uninstall, a failed purge after it, and a failed uninstall ends its list.
  EXPECT_TRUE(RecordedForms::command("ext_tool_remove")
                  .answer("removed", steps_answer_value({quit, stopped, uninstalled}))
                  .answer("filesMayRemain", steps_answer_value({quit, stopped, may_remain, uninstalled}))
                  .answer("purgeFailed", steps_answer_value({quit, stopped, uninstalled, purge_failed}))
                  .answer("uninstallFailed", steps_answer_value({quit, stopped, uninstall_failed}))
                  .answer("automaticSkipped", steps_answer_value(record_automatic_removal_skip(
                                                  services, "trellan-map", SkipReason::operation_busy)))
                  .error("notListed", text(tool_not_listed_text))
                  .error("incomplete", text(removal_incomplete_text))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("ext_tool_auto_remove_skip")
                  .answer("recorded", json::Value(nullptr))
                  .error("invalidToolId", text(invalid_tool_id_text))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::runtime_api
