// The states of managed write tasks: what each step stores, how an engine
// error or a receipt becomes a state, how a row found writing after a
// restart is settled, and the journal form of the write report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocks/foundation/managed_states.hpp"
#include "blocks/foundation/task_support.hpp"
#include "core/fs/quarantine.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;
using test::Page;

// Feeds the managed state builders with steps, receipts, write errors and engine records, and
// compares the resulting ManagedState as JSON text or field by field. Most inputs start from
// busy_state, whose leftovers make a value that was not cleared visible. The later cases read task
// views from text, then open journals written by hand through open_managed_store. There a row goes
// the whole way: loaded as writing, settled by reconciled_managed_state, stored with update_row
// and read back from disk.
constexpr const char* zeros_none =
    R"({"changedCount":0,"restoredCount":0,"keptCount":0,"unprocessed":{},"rollback":"none"})";

// Returns an empty string when writing fails, so the caller's comparison fails with a readable
// difference instead of dereferencing an empty result.
std::string text_of(const ManagedState& state) {
  auto text = json::to_json_text(state);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// A writing install task that already carries leftovers of earlier steps,
// so that every builder shows what it clears.
ManagedState busy_state(ManagedIntent intent = ManagedIntent::install) {
  ManagedState state = managed_writing_state("inst", intent);
  state.wait_reason = ManagedWaitReason::plan_changed;
  state.error = payload::Failure{TaskError::failed, "old"};
  // The counts 1, 2, 3 and the completed rollback differ from what receipt_with gives, so an old
  // report that slips through is easy to recognise.
  state.result = report_from(Receipt{1, 2, 3, {}}, WriteCompletion::completed);
  return state;
}

// The three counts differ from each other, so a mix-up of changed, restored and kept shows in the
// expected text.
Receipt receipt_with(std::map<std::string, BlockerKinds> unprocessed) {
  return Receipt{4, 1, 2, std::move(unprocessed)};
}

// The state is built while the table is filled; the loop then has only its text left to compare.
struct BuilderCase {
  const char* name;
  ManagedState built;
  std::string expected;
};

TEST(ManagedStates, EachStepStoresItsState) {
  // The three receipts cover the kinds of leftovers that matter: a change from outside, a
  // protected path alone, and a protected path next to a missing backup.
  const Receipt left = receipt_with({{"mods/a.dll", {RestoreBlockerKind::external_change}}});
  const Receipt protected_only = receipt_with({{"bin/game.exe", {RestoreBlockerKind::protected_path}}});
  const Receipt protected_and_missing =
      receipt_with({{"bin/game.exe", {RestoreBlockerKind::protected_path}},
                    {"mods/b.pak", {RestoreBlockerKind::missing_backup, RestoreBlockerKind::protected_path}}});
  // A queued task waits for the game to exit, a writing one for nothing. Cancelling and parking
  // clear the old error and report. A receipt with leftovers makes an install partial, even if
  // they are protected paths alone. A restore still succeeds with those, but one missing backup
  // among them makes it partial too. The graphicsCacheReuse key appears only when a decision was
  // passed in.
  const std::vector<BuilderCase> cases = {
      {"accepted for later", managed_queued_state("inst", ManagedIntent::enable),
       R"({"installId":"inst","intent":"enable","status":"queued","waitReason":"waiting_for_game_exit","error":null,"result":null})"},
      {"accepted to write now", managed_writing_state("inst", ManagedIntent::disable),
       R"({"installId":"inst","intent":"disable","status":"writing","waitReason":null,"error":null,"result":null})"},
      {"cancelled", managed_state_with_status(busy_state(), ManagedTaskStatus::cancelled),
       R"({"installId":"inst","intent":"install","status":"cancelled","waitReason":null,"error":null,"result":null})"},
      {"parked", managed_parked_state(busy_state(), ManagedWaitReason::session_changed),
       R"({"installId":"inst","intent":"install","status":"awaiting_confirmation","waitReason":"session_changed",)"
       R"("error":null,"result":null})"},
      {"failed before the write",
       managed_failed_state(busy_state(), ManagedTaskStatus::failed, managed_reason::game_running,
                            WriteCompletion::none),
       R"({"installId":"inst","intent":"install","status":"failed","waitReason":null,)"
       R"("error":{"code":"failed","reason":"game_running"},"result":)" +
           std::string(zeros_none) + "}"},
      {"partly committed", managed_partial_state(busy_state(), left),
       R"({"installId":"inst","intent":"install","status":"partial","waitReason":null,)"
       R"("error":{"code":"failed","reason":"external_change"},"result":{"changedCount":4,"restoredCount":1,)"
       R"("keptCount":2,"unprocessed":{"mods/a.dll":["external_change"]},"rollback":"partial"}})"},
      {"completed cleanly", managed_state_from_receipt(busy_state(), receipt_with({})),
       R"({"installId":"inst","intent":"install","status":"succeeded","waitReason":null,"error":null,)"
       R"("result":{"changedCount":4,"restoredCount":1,"keptCount":2,"unprocessed":{},"rollback":"none"}})"},
      {"completed with a graphics cache decision",
       managed_state_from_receipt(busy_state(), receipt_with({}), Reuse{Mode::compatible_copy, "same driver"}),
       R"({"installId":"inst","intent":"install","status":"succeeded","waitReason":null,"error":null,)"
       R"("result":{"changedCount":4,"restoredCount":1,"keptCount":2,"unprocessed":{},"rollback":"none",)"
       R"("graphicsCacheReuse":{"mode":"compatible_copy","reason":"same driver"}}})"},
      {"install leaving a protected path is partial", managed_state_from_receipt(busy_state(), protected_only),
       R"({"installId":"inst","intent":"install","status":"partial","waitReason":null,)"
       R"("error":{"code":"failed","reason":"external_change"},"result":{"changedCount":4,"restoredCount":1,)"
       R"("keptCount":2,"unprocessed":{"bin/game.exe":["protected_path"]},"rollback":"none"}})"},
      {"restore leaving only protected paths succeeds",
       managed_state_from_receipt(busy_state(ManagedIntent::restore), protected_only),
       R"({"installId":"inst","intent":"restore","status":"succeeded","waitReason":null,"error":null,)"
       R"("result":{"changedCount":4,"restoredCount":1,"keptCount":2,"unprocessed":{"bin/game.exe":["protected_path"]},)"
       R"("rollback":"none"}})"},
      {"restore leaving another kind is partial",
       managed_state_from_receipt(busy_state(ManagedIntent::restore), protected_and_missing),
       R"({"installId":"inst","intent":"restore","status":"partial","waitReason":null,)"
       R"("error":{"code":"failed","reason":"external_change"},"result":{"changedCount":4,"restoredCount":1,)"
       R"("keptCount":2,"unprocessed":{"bin/game.exe":["protected_path"],)"
       R"("mods/b.pak":["missing_backup","protected_path"]},"rollback":"none"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text includes the null fields, so a leftover in a field that should be empty fails the
    // case as well.
    EXPECT_EQ(text_of(c.built), c.expected);
  }
}

TEST(ManagedStates, WriteEndedWithAnError) {
  using K = ManagedWriteError::Kind;
  using R = WriteRollback::Kind;
  // The field keeps_receipt tells whether the counts of the rollback's receipt reach the report or
  // are replaced by zeros.
  struct Case {
    const char* name;
    ManagedWriteError error;
    R rollback;
    ManagedTaskStatus status;
    std::string reason;
    WriteCompletion completion;
    bool keeps_receipt;
  };
  // The rollback picks the status: nothing to undo and fully undone give failed, committed in part
  // gives partial, undone in part gives recovery_pending. The error picks the reason, with two
  // exceptions: a partial commit reports external_change even for a full disk, and an unfinished
  // undo reports recovery_pending unless files are in use. System codes 32 and 33 mean files in
  // use for the io kind only; 32 under other stays write_failed.
  const std::vector<Case> cases = {
      {"base mismatch, nothing to undo", {K::base_mismatch, {}}, R::nothing_to_undo, ManagedTaskStatus::failed,
       "base_mismatch", WriteCompletion::none, false},
      {"disk full, fully undone", {K::disk_full, {}}, R::fully_undone, ManagedTaskStatus::failed, "disk_full",
       WriteCompletion::completed, false},
      {"revoked", {K::revoked, {}}, R::nothing_to_undo, ManagedTaskStatus::failed, "revoked", WriteCompletion::none,
       false},
      {"external change", {K::external_change, {}}, R::fully_undone, ManagedTaskStatus::failed, "external_change",
       WriteCompletion::completed, false},
      {"sharing violation", {K::io, 32u}, R::nothing_to_undo, ManagedTaskStatus::failed, "files_in_use",
       WriteCompletion::none, false},
      {"lock violation", {K::io, 33u}, R::fully_undone, ManagedTaskStatus::failed, "files_in_use",
       WriteCompletion::completed, false},
      {"access denied", {K::io, 5u}, R::nothing_to_undo, ManagedTaskStatus::failed, "write_failed",
       WriteCompletion::none, false},
      {"io error without a code", {K::io, std::nullopt}, R::nothing_to_undo, ManagedTaskStatus::failed,
       "write_failed", WriteCompletion::none, false},
      {"any other error", {K::other, 32u}, R::nothing_to_undo, ManagedTaskStatus::failed, "write_failed",
       WriteCompletion::none, false},
      {"committed in part", {K::disk_full, {}}, R::committed_in_part, ManagedTaskStatus::partial, "external_change",
       WriteCompletion::partial, true},
      {"undone in part while files are in use", {K::io, 32u}, R::undone_in_part, ManagedTaskStatus::recovery_pending,
       "files_in_use", WriteCompletion::partial, false},
      {"undone in part after another error", {K::disk_full, {}}, R::undone_in_part,
       ManagedTaskStatus::recovery_pending, "recovery_pending", WriteCompletion::partial, false},
  };
  // Handed to every case, also to those whose report must not show it. That way the zeros in the
  // report prove that the receipt was dropped.
  const Receipt receipt = receipt_with({{"mods/a.dll", {RestoreBlockerKind::external_change}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a state with an old wait reason, error and report, so the checks below also show
    // that these were replaced.
    const auto state = managed_state_from_write_error(busy_state(), c.error, WriteRollback{c.rollback, receipt});
    EXPECT_EQ(state.install_id, "inst");
    EXPECT_EQ(state.status, c.status);
    EXPECT_FALSE(state.wait_reason);
    ASSERT_TRUE(state.error);
    EXPECT_EQ(*state.error, (payload::Failure{TaskError::failed, c.reason}));
    ASSERT_TRUE(state.result);
    EXPECT_EQ(state.result->rollback, c.completion);
    // An empty Receipt stands for all counts at zero and nothing unprocessed.
    EXPECT_EQ(receipt_of(*state.result), c.keeps_receipt ? receipt : Receipt{});
    EXPECT_FALSE(state.result->graphics_cache_reuse);
  }
}

TEST(ManagedStates, RowsFoundWritingAreSettledFromTheEngineRecord) {
  using O = LastTransaction::Outcome;
  const Receipt receipt = receipt_with({});
  const Receipt left = receipt_with({{"mods/a.dll", {RestoreBlockerKind::external_change}}});
  // The field kept is the receipt expected in the report. It stays empty where the record's
  // receipt must not be taken over.
  struct Case {
    const char* name;
    TransactionRecord record;
    ManagedTaskStatus status;
    std::optional<std::string> reason;
    WriteCompletion completion;
    Receipt kept;
  };
  // Without a transaction, or after a rollback, the task failed; the report tells the two apart by
  // none and completed. A transaction that is still open, one of another task and an unusable
  // record leave the task in recovery_pending. The op-2 row carries a clean receipt and still does
  // not count as success, because the operation id does not match. A completed transaction with
  // leftovers is partial with rollback none, while one committed in part has rollback partial.
  const std::vector<Case> cases = {
      {"no transaction recorded", NoTransaction{}, ManagedTaskStatus::failed, "write_failed", WriteCompletion::none, {}},
      {"rolled back", LastTransaction{"op-1", O::rolled_back, {}}, ManagedTaskStatus::failed, "write_failed",
       WriteCompletion::completed, {}},
      {"still open", LastTransaction{"op-1", O::open, {}}, ManagedTaskStatus::recovery_pending, "recovery_pending",
       WriteCompletion::partial, {}},
      {"committed in part", LastTransaction{"op-1", O::committed_in_part, left}, ManagedTaskStatus::partial,
       "external_change", WriteCompletion::partial, left},
      {"completed", LastTransaction{"op-1", O::completed, receipt}, ManagedTaskStatus::succeeded, std::nullopt,
       WriteCompletion::none, receipt},
      {"completed leaving items", LastTransaction{"op-1", O::completed, left}, ManagedTaskStatus::partial,
       "external_change", WriteCompletion::none, left},
      {"another task's transaction", LastTransaction{"op-2", O::completed, receipt},
       ManagedTaskStatus::recovery_pending, "recovery_pending", WriteCompletion::none, {}},
      {"unusable record", UnusableRecord{}, ManagedTaskStatus::recovery_pending, "recovery_pending",
       WriteCompletion::none, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the id of the row's own operation, which the record's transaction has
    // to match before its outcome is used.
    const auto state = reconciled_managed_state(busy_state(), "op-1", c.record);
    EXPECT_EQ(state.status, c.status);
    if (c.reason) {
      ASSERT_TRUE(state.error);
      EXPECT_EQ(state.error->reason, *c.reason);
    } else {
      EXPECT_FALSE(state.error);
    }
    // A report is present after every outcome, also where nothing is known about the write; its
    // counts are then zero.
    ASSERT_TRUE(state.result);
    EXPECT_EQ(state.result->rollback, c.completion);
    EXPECT_EQ(receipt_of(*state.result), c.kept);
  }
}

TEST(ManagedStates, SettlingLeavesARowThatAlreadyShowsItsOutcome) {
  const auto pending = managed_failed_state(busy_state(), ManagedTaskStatus::recovery_pending,
                                            managed_reason::recovery_pending, WriteCompletion::partial);
  // Differs from pending in the missing report alone, so the third case below turns on nothing
  // else.
  auto pending_without_result = pending;
  pending_without_result.result.reset();
  const auto writing = managed_writing_state("inst", ManagedIntent::install);
  const auto failed = reconciled_managed_state(writing, "op-1", NoTransaction{});
  struct Case {
    const char* name;
    ManagedState current;
    ManagedState settled;
    bool left;
  };
  // A row is left alone when its status already matches and settling would not add a report it
  // lacks. So a pending row with a report stays, while the same row without one is written again.
  // A changed status always asks for a write, as from writing to failed.
  const std::vector<Case> cases = {
      {"same status, row has a result", pending, pending, true},
      {"same status, neither has a result", writing, managed_writing_state("inst", ManagedIntent::install), true},
      {"same status, only the new state has a result", pending_without_result, pending, false},
      {"another status", writing, failed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reconciliation_leaves_row(c.current, c.settled), c.left);
  }
}

TEST(ManagedStates, ReportAndStateForms) {
  struct Case {
    const char* name;
    std::string text;
    // The text expected when the value is written again. It need not equal the input, because
    // reading puts the value into its standard form.
    std::optional<std::string> written;  // none: refused
    std::string error_part = {};
  };
  // The shared beginnings leave their braces open, so each case adds the rest of the object and
  // closes it.
  const std::string head = R"({"operationId":"mods-1","revision":3,"installId":"i","intent":"install",)";
  const std::string report_head = R"("changedCount":1,"restoredCount":0,"keptCount":0,)";
  // Absent waitReason, error and result read as empty and are written as null, but an empty
  // graphics decision is left out altogether. Unprocessed paths and their kinds come out sorted
  // and without repeats: external_change given twice is written once, before protected_path. A
  // failure may also be a pair of code and reason, whereas a report has to be an object with its
  // receipt keys and rollback present.
  const std::vector<Case> cases = {
      {"null graphics decision is dropped",
       head + R"("status":"succeeded","result":{)" + report_head +
           R"("unprocessed":{},"rollback":"none","graphicsCacheReuse":null}})",
       head + R"("status":"succeeded","waitReason":null,"error":null,"result":{)" + report_head +
           R"("unprocessed":{},"rollback":"none"}})"},
      {"blocker kinds in order, once each",
       head + R"("status":"partial","result":{)" + report_head +
           R"("unprocessed":{"z":[],"a":["protected_path","external_change","external_change"]},"rollback":"none"}})",
       head + R"("status":"partial","waitReason":null,"error":null,"result":{)" + report_head +
           R"("unprocessed":{"a":["external_change","protected_path"],"z":[]},"rollback":"none"}})"},
      {"failure as a pair", head + R"("status":"failed","error":["failed","write_failed"]})",
       head + R"("status":"failed","waitReason":null,"error":{"code":"failed","reason":"write_failed"},"result":null})"},
      {"unknown keys skipped", head + R"("status":"queued","extra":[1],"waitReason":"waiting_for_game_exit"})",
       head + R"("status":"queued","waitReason":"waiting_for_game_exit","error":null,"result":null})"},
      {"report without rollback", head + R"("status":"succeeded","result":{)" + report_head + R"("unprocessed":{}}})",
       std::nullopt, "missing field `rollback`"},
      {"report without a receipt key",
       head + R"("status":"succeeded","result":{"changedCount":1,"keptCount":0,"unprocessed":{},"rollback":"none"}})",
       std::nullopt, "missing field `restoredCount`"},
      {"report as an array", head + R"("status":"succeeded","result":[1,0,0,{},"none"]})", std::nullopt,
       "invalid type"},
      {"unknown rollback", head + R"("status":"failed","result":{)" + report_head + R"("unprocessed":{},"rollback":"all"}})",
       std::nullopt, "unknown variant `all`, expected one of `none`, `completed`, `partial`"},
      {"status of another kind", head + R"("status":"ready"})", std::nullopt,
       "unknown variant `ready`, expected one of `queued`, `awaiting_confirmation`, `writing`, `recovery_pending`, "
       "`succeeded`, `partial`, `failed`, `cancelled`"},
      {"unknown wait reason", head + R"("status":"queued","waitReason":"later"})", std::nullopt,
       "unknown variant `later`"},
      {"failure without reason", head + R"("status":"failed","error":{"code":"failed"}})", std::nullopt,
       "missing field `reason`"},
      {"state without status", head + R"("waitReason":null})", std::nullopt, "missing field `status`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = json::from_text<ManagedTaskView>(c.text);
    if (c.written) {
      ASSERT_TRUE(read) << read.error().display();
      // Reading and writing are checked together here, so the expected text fixes the key order
      // too.
      EXPECT_EQ(*json::to_json_text(*read), *c.written);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().display().find(c.error_part), std::string::npos) << read.error().display();
    }
  }
}

// One journal row of a task in `status`, with `result` as its report text.
std::string journal_with(std::string_view status, std::string_view result) {
  // The result goes in as raw JSON, so a caller passes the word null for a row without a report,
  // while the status gets its quotes here. The snapshot is at revision 4 and the restart revision
  // at 261; the distance between them is what the restart case relies on.
  return R"([{"key":{"scope":{"account":7,"game":"gta6","install":"i1","local_player":null},"request_id":"r1"},)"
         R"("fingerprint":"plan-1","plan":{"request":{"installId":"inst","intent":"install","itemIds":null,)"
         R"("choices":[],"operationId":null},"approval":{"plan_id":"0123456789abcdef0123456789abcdef",)"
         R"("binding":{"scope":{"account":7,"game":"gta6","install":"i1","local_player":null},"login":1,)"
         R"("host_instance":"host","generation":1,"release_id":"rel","subject_revision":null},)"
         R"("fingerprint":"fp","expires_at":"2026-01-02T03:04:05Z","writer":"managed"}},)"
         R"("snapshot":{"operationId":"mods-1","revision":4,"installId":"inst","intent":"install","status":")" +
         std::string(status) + R"(","waitReason":null,"error":null,"result":)" + std::string(result) +
         R"(},"restart_revision":261}])";
}

TEST(ManagedJournal, AMalformedReportSetsTheJournalAside) {
  TempDir dir;
  // The report lacks its rollback key. One such row is enough to make the whole journal
  // unreadable, and opening the store then fails instead of skipping the row.
  write_bytes(dir / "managed-tasks.json",
              journal_with("writing", R"({"changedCount":0,"restoredCount":0,"keptCount":0,"unprocessed":{}})"));
  auto store = open_managed_store(dir.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), TaskError::unavailable);
  // The unreadable file must be gone from its place, with one copy of it kept in quarantine.
  EXPECT_FALSE(std::filesystem::exists(dir / "managed-tasks.json"));
  auto copies = fs::list_quarantined_copies(dir / "managed-tasks.json");
  ASSERT_TRUE(copies);
  EXPECT_EQ(copies->size(), 1u);
  (void)fs::take_pending_rebuilt_records();
}

TEST(ManagedJournal, ARowFoundWritingAfterARestartEndsFailedWithoutAnEngineRecord) {
  TempDir dir;
  // The row was writing and has no report, which is how a task looks when the program ended in the
  // middle of its write.
  write_bytes(dir / "managed-tasks.json", journal_with("writing", "null"));
  auto store = open_managed_store(dir.path());
  ASSERT_TRUE(store);
  auto rows = (*store)->list_rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  // The revision jumped to the restart revision written before.
  EXPECT_EQ(row.snapshot.revision, 261u);
  EXPECT_EQ(row.plan.approval.plan_id, "0123456789abcdef0123456789abcdef");

  // With no transaction on record the writing row becomes failed, with a report of zeros. Its
  // status changes, so the row has to be written.
  const auto settled = reconciled_managed_state(row.snapshot.state, row.snapshot.operation_id, NoTransaction{});
  ASSERT_FALSE(reconciliation_leaves_row(row.snapshot.state, settled));
  // Revision 4 is what the file said, but the loaded row is at 261. An update that expects the old
  // number is refused as busy and changes nothing, so the next one can still succeed.
  auto stale = (*store)->update_row(Expected{row.snapshot.operation_id, 4}, settled);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), TaskError::busy);
  // Takes operation id and revision from the loaded snapshot. The accepted update then moves the
  // revision on by one, from 261 to 262.
  auto updated = (*store)->update_row(expected_of(row.snapshot), settled);
  ASSERT_TRUE(updated);

  Page page;
  // A page with the read group and the row's game sees the task, although it did not start it.
  auto seen = (*store)->rows_for_caller(page.caller(PermissionGroup::managed_read, test::scope_of("gta6")));
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(*json::to_json_text(seen->front()),
            R"({"operationId":"mods-1","revision":262,"installId":"inst","intent":"install","status":"failed",)"
            R"("waitReason":null,"error":{"code":"failed","reason":"write_failed"},"result":)" +
                std::string(zeros_none) + "}");
  // Finished: written without a restart revision, and read back the same.
  const auto journal = read_bytes(dir / "managed-tasks.json");
  // With no restart revision in the file, the next load has nothing to jump to.
  EXPECT_EQ(journal.find("restart_revision"), std::string::npos);
  auto reloaded = open_managed_store(dir.path());
  ASSERT_TRUE(reloaded);
  // Equal snapshots include the revision: it is still 262 after the reload, unlike the writing
  // row, which jumped from 4 to 261.
  EXPECT_EQ((*reloaded)->list_rows()->front().snapshot, seen->front());
}

}  // namespace
}  // namespace ridod::blocks
