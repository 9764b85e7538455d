// The forms of the community-mod commands' answers, rejections and
// progress, as the front end's tests fake them: written here by the
// commands' own writers into tests/wire (see support/wire/recorded_forms.hpp).
//
// The status report and the dismissal go to the page as JSON text (their
// keys keep their order), so their recorded answers are that text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/community_mods/operation/mod_operations.hpp"
#include "commands/community_mods/operation/mod_rows.hpp"
#include "commands/community_mods/operation_records.hpp"
#include "core/json/json.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::mod_operations {
namespace {

using community_mods::LastFailure;
using community_mods::ModsStatusReply;
using community_mods::Rollback;
using testing::wire::RecordedForms;

constexpr std::string_view op_id = "mods-4242-1767139200000000000-1";

// A row of every state the page draws; only a catalogue item has a name.
ModStatusRow row_of(std::string mod_id, std::optional<std::string> name, std::optional<std::string> version,
                    ModRowState state) {
  ModStatusRow row;
  row.mod_id = std::move(mod_id);
  row.name = std::move(name);
  row.installed_version = std::move(version);
  row.state = state;
  return row;
}

std::vector<ModStatusRow> drawn_rows() {
  ModStatusRow active = row_of("tide-core", "潮汐核心", "1.2.0", ModRowState::active);
  active.desired_enabled = active.applied_enabled = true;
  active.compatibility = ModCompatibility::adapted;
  active.has_update = true;
  ModStatusRow outside = row_of("harbor-maps", std::nullopt, "0.9.1", ModRowState::disabled);
  ModStatusRow waiting = row_of("tide-hud", "潮汐界面", std::nullopt, ModRowState::pending);
  waiting.desired_enabled = true;
  waiting.pending_action = community_mods::ModAction::install;
  waiting.reason = ModBlockReason::game_running;
  waiting.compatibility = ModCompatibility::adapted;
  ModStatusRow blocked = row_of("tide-map", "潮汐地图", "2.0.0", ModRowState::blocked);
  blocked.desired_enabled = true;
  blocked.reason = ModBlockReason::dependency_disabled;
  blocked.related_mod_ids = {"tide-hud"};
  blocked.unverified_override = true;
  blocked.os_code = 5;
  return {active, outside, waiting, blocked};
}

// A row of every state and one blocked by every reason, as the row writer
// gives them: the page draws each state and says each reason.
std::vector<ModStatusRow> rows_of_every_state() {
  std::vector<ModStatusRow> rows;
  for (auto n = 0; n <= static_cast<int>(ModRowState::unknown); ++n) {
    const auto state = static_cast<ModRowState>(n);
    rows.push_back(row_of("state-" + std::to_string(n), std::nullopt, std::nullopt, state));
  }
  return rows;
}

std::vector<ModStatusRow> rows_of_every_reason() {
  std::vector<ModStatusRow> rows;
  for (auto n = 0; n <= static_cast<int>(ModBlockReason::failed); ++n) {
    ModStatusRow row = row_of("reason-" + std::to_string(n), std::nullopt, "1.0.0", ModRowState::blocked);
    row.desired_enabled = true;
    row.reason = static_cast<ModBlockReason>(n);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string status_text(std::vector<ModStatusRow> rows, std::optional<LastFailure> failure,
                        std::vector<std::string> changed) {
  ModsStatusReply reply;
  reply.op_id = std::string(op_id);
  reply.rows_json = write_mod_status_rows_text(rows);
  reply.last_failure = std::move(failure);
  reply.changed_mod_ids = std::move(changed);
  return write_mods_status_reply(reply);
}

json::Value rejection(const RuntimeStatus& status, Rollback rollback = Rollback::clean) {
  auto error = community_mods::build_mod_operation_error(status);
  error.op_id = std::string(op_id);
  error.rollback = rollback;
  return community_mods::write_mods_operation_failure(error);
}

RuntimeStatus blocked_by(std::string message, std::optional<RuntimeBlockReason> reason = std::nullopt) {
  RuntimeStatus status;
  status.state = RuntimeState::failed;
  status.detail = Detail{reason, std::nullopt, std::move(message)};
  return status;
}

// Each failure an operation can leave, from the statuses its steps fail
// with: a blocker's own word, a blocker's report with its related mods, a
// runtime's reason, and a failure with no reason of its own.
std::vector<RuntimeStatus> failures_of_every_reason() {
  std::vector<RuntimeStatus> statuses;
  for (const std::string_view word : {"consent", "notInstalled", "incompatible", "notIntegrated", "buildNotListed",
                                      "dependencyCycle", "dependencyMissing", "dependencyVersion",
                                      "dependencyDisabled", "needsLanternhallUpdate"}) {
    statuses.push_back(blocked_by(std::string(word)));
  }
  statuses.push_back(blocked_by(R"({"reason":"conflict","relatedModIds":["harbor-maps"]})"));
  statuses.push_back(blocked_by("game is running", RuntimeBlockReason::game_running));
  statuses.push_back(blocked_by("another runtime", RuntimeBlockReason::foreign_runtime));
  statuses.push_back(blocked_by("another dwmapi", RuntimeBlockReason::foreign_dwmapi));
  statuses.push_back(classify_failure_text("write failed (os error 112)"));
  return statuses;
}

// The record a failed operation leaves for the report, as the driver builds it.
LastFailure left_failure(const RuntimeStatus& status) {
  auto error = community_mods::build_mod_operation_error(status);
  error.rollback = Rollback::partial;
  auto failure = build_mod_failure_record("mods-4242-1767139100000000000-9", {"tide-hud", "harbor-maps"}, error,
                                          "2026-12-31T01:10:00.000Z");
  EXPECT_TRUE(failure);
  return failure ? *failure : LastFailure{};
}

// The shell's own text for an argument the reader refuses.
json::Value argument_text(std::string_view command, std::string_view key) {
  const json::Value empty{json::Object{}};
  auto read = json::read_argument<std::string>(&empty, command, key);
  EXPECT_FALSE(read);
  return json::Value(read ? std::string() : read.error());
}

// What every operation and the status read answer: the report, or one of
// the rejections the page branches on by reason and rollback.
RecordedForms operation_record(std::string_view command, std::string_view missing_key) {
  const LastFailure failure{"mods-4242-1767139100000000000-7", {"tide-hud"}, Rollback::partial, "conflict",
                            {"harbor-maps"}, "2026-12-31T01:00:00Z"};
  const LastFailure without_reason{"mods-4242-1767139100000000000-8", {"tide-map"}, Rollback::pending,
                                   std::nullopt, {}, "2026-12-31T01:05:00Z"};
  auto forms = std::move(
      RecordedForms::command(std::string(command))
          .answer("empty", json::Value(status_text({}, std::nullopt, {})))
          .answer("rows", json::Value(status_text(drawn_rows(), std::nullopt, {"tide-core"})))
          .answer("everyState", json::Value(status_text(rows_of_every_state(), std::nullopt, {})))
          .answer("everyReason", json::Value(status_text(rows_of_every_reason(), std::nullopt, {})))
          .answer("lastFailure", json::Value(status_text(drawn_rows(), failure, {})))
          .answer("lastFailureWithoutReason", json::Value(status_text({}, without_reason, {}))));
  for (const RuntimeStatus& status : failures_of_every_reason()) {
    const LastFailure left = left_failure(status);
    std::string word = left.reason.value_or("none");
    word.front() = static_cast<char>(word.front() - 'a' + 'A');
    forms.answer("lastFailure" + word, json::Value(status_text({}, left, {})));
  }
  return std::move(
      forms
          .error("gameRootMissing", rejection(classify_failure_text(game_root_missing_text)))
          .error("gameRunning", rejection(blocked_by("game is running", RuntimeBlockReason::game_running),
                                          Rollback::pending))
          .error("conflict", rejection(blocked_by(R"({"reason":"conflict","relatedModIds":["harbor-maps"]})"),
                                       Rollback::partial))
          .error("diskFull", rejection(classify_failure_text("write failed (os error 112)")))
          .error("consent", rejection(blocked_by("consent")))
          .error("invalidArgs", argument_text(command, missing_key)));
}

TEST(ModsWireForms, TheStatusAndEveryOperationAnswerTheReportOrTheirRejection) {
  const std::pair<std::string_view, std::string_view> commands[] = {
      {"mods_status", "root"},         {"mods_install", "modIds"},     {"mods_update", "modId"},
      {"mods_override_unverified", "modId"}, {"mods_set_enabled", "enabled"}, {"mods_remove", "modId"},
      {"mods_remove_all", "root"},     {"mods_disable_all", "root"},
  };
  for (const auto& [command, key] : commands) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(operation_record(command, key).matches_checked_in());
  }
}

TEST(ModsWireForms, ADismissalAnswersWhetherTheRecordWent) {
  EXPECT_TRUE(RecordedForms::command("mods_dismiss_failure")
                  .answer("dismissed", json::Value(community_mods::write_mod_failure_dismissal(op_id, true)))
                  .answer("nothingDismissed", json::Value(community_mods::write_mod_failure_dismissal(op_id, false)))
                  .error("busy", rejection(classify_failure_text(operation_busy_text)))
                  .error("invalidArgs", argument_text("mods_dismiss_failure", "opId"))
                  .matches_checked_in());
}

TEST(ModsWireForms, ProgressFollowsEachStageOfAnOperation) {
  std::vector<json::Value> sent;
  community_mods::ModProgress progress(
      std::string(op_id), "pbz", "D:\\Games\\VevidovORO",
      [&](const community_mods::ModDownloadProgress& p) -> Result<void, std::string> {
        auto value = json::from_text<json::Value>(community_mods::write_mod_download_progress(p));
        if (!value) return fail(value.error().display());
        sent.push_back(std::move(*value));
        return ok;
      });
  progress.begin_download("tide-hud", 1'048'576);
  progress.begin_download("harbor-maps", std::nullopt);
  progress.set_stage("tide-hud", community_mods::ModProgressStage::verifying);
  progress.set_stage("tide-hud", community_mods::ModProgressStage::installing);
  progress.set_stage("tide-map", community_mods::ModProgressStage::queued);
  progress.set_stage("tide-hud", community_mods::ModProgressStage::applied);
  ASSERT_EQ(sent.size(), 6U);
  EXPECT_TRUE(RecordedForms::event(std::string(community_mods::mods_progress_event))
                  .payload("downloading", sent[0])
                  .payload("downloadingWithoutTotal", sent[1])
                  .payload("verifying", sent[2])
                  .payload("installing", sent[3])
                  .payload("queued", sent[4])
                  .payload("applied", sent[5])
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::mod_operations
