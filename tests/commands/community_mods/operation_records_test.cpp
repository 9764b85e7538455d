/*
 * Checks how a failed mod operation becomes a record and JSON text, and when download progress is
 * passed on. The error tests send a RuntimeStatus through build_mod_operation_error and then
 * through the JSON writer or the rollback note. The progress tests drive a ModProgress whose
 * sender and clock are lambdas over the fixture, so time moves only when a test changes now_, and
 * accepted updates collect as JSON in sent_. Many expectations compare whole JSON strings, so key
 * order and null handling count as part of the format.
 */
#include "commands/community_mods/operation_records.hpp"

#include <gtest/gtest.h>

#include "core/log/log_sink.hpp"
#include "support/log_capture.hpp"

namespace ridod::community_mods {
namespace {

// A message is set on each status built here, which is why the tests can dereference
// detail.message unchecked.
RuntimeStatus failure(std::string message, std::optional<RuntimeBlockReason> reason = std::nullopt,
                      std::optional<std::int32_t> os_code = std::nullopt) {
  RuntimeStatus status;
  status.state = RuntimeState::failed;
  status.detail = Detail{reason, os_code, std::move(message)};
  return status;
}

TEST(ModOperationErrors, ReasonsComeFromTheMessageThenTheClass) {
  struct Case {
    RuntimeStatus error;
    std::string reason;
    std::vector<std::string> related;
  };
  // A JSON message with a string reason gives that string, even "anything", and keeps only the
  // string ids, so ["a",5] becomes {"a"}. A message without a usable reason falls back to the
  // block reason: {"reason":5} gives gameRunning with game_running and failed without it. The
  // consent class has no reason of its own and ends as failed.
  const std::vector<Case> cases = {
      {failure("dependencyMissing"), "dependencyMissing", {}},
      {failure(R"({"reason":"conflict","relatedModIds":["a","b"]})"), "conflict", {"a", "b"}},
      {failure(R"({"reason":"anything","relatedModIds":["a",5]})"), "anything", {"a"}},
      {failure(R"({"reason":5})", RuntimeBlockReason::game_running), "gameRunning", {}},
      {failure(R"({"reason":5})"), "failed", {}},
      {failure("[1,2]", RuntimeBlockReason::foreign_dwmapi), "foreignDwmapi", {}},
      {failure("x", RuntimeBlockReason::foreign_runtime), "foreignRuntime", {}},
      {failure("x", RuntimeBlockReason::consent), "failed", {}},
      {failure("Consent"), "failed", {}},
      {failure("needsLanternhallUpdate"), "needsLanternhallUpdate", {}},
  };
  for (const auto& c : cases) {
    const auto built = build_mod_operation_error(c.error);
    EXPECT_EQ(built.reason, c.reason) << *c.error.detail.message;
    EXPECT_EQ(built.related_mod_ids, c.related) << *c.error.detail.message;
    // The message stays as it came, JSON text included, and op_id stays empty for the caller to
    // fill in, as the next test does.
    EXPECT_EQ(built.message, *c.error.detail.message);
    EXPECT_EQ(built.rollback, Rollback::clean);
    EXPECT_TRUE(built.op_id.empty());
  }
}

TEST(ModOperationErrors, DiskFullKeepsItsCodeAndTheRejectionHasAllSixKeys) {
  // The code is read out of the text itself: "(os error 112)" gives 112.
  auto built = build_mod_operation_error(classify_failure_text("write failed (os error 112)"));
  EXPECT_EQ(built.reason, "failed");
  EXPECT_EQ(built.os_code, std::optional<std::int32_t>(112));
  built.op_id = "mods-1-2-3";
  // Keys come out in alphabetical order here, whatever order the fields were set in. The x
  // delimiter is needed because the message holds a parenthesis followed by a quote, which would
  // end a plain raw string early.
  EXPECT_EQ(json::to_canonical_text(write_mods_operation_failure(built)),
            R"x({"message":"write failed (os error 112)","opId":"mods-1-2-3","osCode":112,"reason":"failed",)x"
            R"x("relatedModIds":[],"rollback":"clean"})x");
  const auto no_code = build_mod_operation_error(failure("consent"));
  // Without a code the key is still written, with null as its value.
  EXPECT_TRUE(write_mods_operation_failure(no_code).as_object().find("osCode")->is_null());
}

TEST(ModOperationErrors, FailedRollbackNotes) {
  const auto base = build_mod_operation_error(failure("copy failed"));
  const auto clean = append_rollback_pending_note(base, Result<void, RuntimeStatus>(ok));
  EXPECT_EQ(clean.message, "copy failed");
  EXPECT_EQ(clean.rollback, Rollback::clean);
  const auto running = append_rollback_pending_note(
      base, Result<void, RuntimeStatus>(fail(failure("game is running", RuntimeBlockReason::game_running))));
  // The rollback's own message follows the first failure's, so both causes stay readable.
  EXPECT_EQ(running.message, "copy failed; Mod 回滚待恢复: game is running");
  EXPECT_EQ(running.rollback, Rollback::pending);
  const auto other = append_rollback_pending_note(
      base, Result<void, RuntimeStatus>(fail(failure("access denied", RuntimeBlockReason::access_denied))));
  // Only the block reason differs from the case above: game_running leaves the rollback pending,
  // access_denied makes it partial. The reason still describes the original failure, not the
  // rollback's.
  EXPECT_EQ(other.rollback, Rollback::partial);
  EXPECT_EQ(other.reason, "failed");
}

TEST(ModsStatusReplies, KeysInOrderAndFailureOmissions) {
  ModsStatusReply reply;
  reply.op_id = "op";
  EXPECT_EQ(write_mods_status_reply(reply), R"({"opId":"op","lastFailure":null,"rows":[],"changedModIds":[]})");
  // The nullopt and the empty list leave no key in the text below, whereas an absent lastFailure
  // above is written as null.
  reply.last_failure = LastFailure{"old", {"a"}, Rollback::clean, std::nullopt, {}, "2026-01-01T00:00:00Z"};
  reply.changed_mod_ids = {"a"};
  EXPECT_EQ(write_mods_status_reply(reply),
            R"({"opId":"op","lastFailure":{"opId":"old","modIds":["a"],"rollback":"clean","at":"2026-01-01T00:00:00Z"},)"
            R"("rows":[],"changedModIds":["a"]})");
  EXPECT_EQ(write_mod_failure_dismissal("op", true), R"({"opId":"op","dismissed":true})");
}

class Progress : public ::testing::Test {
protected:
  Progress() { log_ = &ridod::testing::fresh_log(); }
  // The sender and the clock capture the fixture by pointer, so the ModProgress must not outlive
  // it. With refuse set, an update is turned down before it reaches sent_.
  ModProgress make(bool refuse = false) {
    return ModProgress(
        "op", "pbz", "/games/V",
        [this, refuse](const ModDownloadProgress& p) -> Result<void, std::string> {
          if (refuse) return fail(std::string("window gone"));
          sent_.push_back(write_mod_download_progress(p));
          return ok;
        },
        [this] { return now_; });
  }
  std::chrono::steady_clock::time_point now_{std::chrono::hours(10)};
  std::vector<std::string> sent_;
  log::LogSink* log_ = nullptr;
};

TEST_F(Progress, TransferUpdatesAreThrottledStagesAreNot) {
  auto progress = make();
  progress.report_transfer("a", 10, 1000);  // never begun: sent at once
  ASSERT_EQ(sent_.size(), 1U);
  EXPECT_EQ(sent_[0], R"({"game":"pbz","root":"/games/V","opId":"op","modId":"a","stage":"downloading","received":10,"total":1000})");
  progress.begin_download("b", 1000);
  ASSERT_EQ(sent_.size(), 2U);
  now_ += std::chrono::milliseconds(100);
  progress.report_transfer("b", 100, 1000);
  EXPECT_EQ(sent_.size(), 2U);
  // Now 300 ms after the last sent update, past the 250 ms gap. The report held back at 100 ms
  // must not restart the wait, or only 200 ms would have passed.
  now_ += std::chrono::milliseconds(200);
  progress.report_transfer("b", 300, 1000);
  EXPECT_EQ(sent_.size(), 3U);
  now_ += std::chrono::seconds(1);
  progress.report_transfer("b", 1000, 1000);  // finished: the next stage carries it
  EXPECT_EQ(sent_.size(), 3U);
  progress.set_stage("b", ModProgressStage::verifying);
  ASSERT_EQ(sent_.size(), 4U);
  // The 1000 received bytes come from the report that was not sent, so a held report must still
  // update the stored counts.
  EXPECT_NE(sent_[3].find(R"("stage":"verifying","received":1000,"total":1000)"), std::string::npos);
  // A clock reading earlier than the last update holds it back too.
  now_ -= std::chrono::seconds(5);
  progress.report_transfer("a", 20, 1000);
  EXPECT_EQ(sent_.size(), 4U);
}

TEST_F(Progress, UnknownTotalsAndCountsAndStagesWithoutEntries) {
  auto progress = make();
  progress.begin_download("a", std::nullopt);
  // The start sends one update; reports then arrive every 100 ms, and with a 250 ms gap those at
  // 300, 600 and 900 ms pass, four in all.
  for (int i = 0; i < 10; ++i) {
    now_ += std::chrono::milliseconds(100);
    progress.report_transfer("a", 1000u * (i + 1), std::nullopt);
  }
  // At most one update per 250 ms, and a transfer without a total never finishes.
  EXPECT_GE(sent_.size(), 4U);
  EXPECT_LE(sent_.size(), 6U);
  EXPECT_NE(sent_.back().find(R"("total":null)"), std::string::npos);
  const auto before = sent_.size();
  // Counts are not throttled: both go out although the clock stands still. The second has no count
  // and keeps the 5 already stored.
  progress.report_counts("a", 5);
  progress.report_counts("a", std::nullopt);
  ASSERT_EQ(sent_.size(), before + 2);
  EXPECT_NE(sent_.back().find(R"("received":5,"total":null)"), std::string::npos);
  progress.set_stage("never", ModProgressStage::queued);
  EXPECT_EQ(sent_.back(), R"({"game":"pbz","root":"/games/V","opId":"op","modId":"never","stage":"queued","received":0,"total":null})");
}

TEST_F(Progress, ARefusedEventOnlyWritesTheLogLine) {
  auto progress = make(true);
  clear_log_tail(*log_);
  // The refusal does not come back to the caller; the stage change returns normally and the log
  // line is its only trace.
  progress.set_stage("a", ModProgressStage::applied);
  EXPECT_NE(log_->tail().find("[mods] progress notification unavailable: window gone"), std::string::npos);
}

}  // namespace
}  // namespace ridod::community_mods
