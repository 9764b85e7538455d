// The configuration kind: its fixed outcomes, the final-outcome and
// settling decisions as tables, a write's one update, the settling of rows
// a stopped program left unfinished, and journals that count as damaged.
#include "blocks/foundation/config_tasks.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "blocks/foundation/task_support.hpp"
#include "core/fs/quarantine.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks {
namespace {

using payload::ConfigKept;
using payload::ConfigReport;
using payload::ConfigTaskState;
using payload::KeepReason;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;
using test::Page;
using test::scope_of;

// Builds a report with one fixed change and as many kept keys as asked for, named k0, k1 and so
// on. The count is what matters to the tests: 0 leads to succeeded, 1 or more to partial. undoable
// is set by hand, so the reply tests can expect true from it.
ConfigReport report_keeping(std::size_t kept) {
  ConfigReport report;
  report.changes.push_back(payload::ConfigChange{"cfg", "fov", json::Value(90u), json::Value(100u)});
  for (std::size_t i = 0; i < kept; ++i) {
    report.kept.push_back(ConfigKept{"cfg", "k" + std::to_string(i), KeepReason::parse_error});
  }
  report.undoable = true;
  return report;
}

// Wraps the outcome in a snapshot with operation "op" and revision 1, which is why those two
// values appear in each expected text of the fixed forms.
std::string state_text(const ConfigOutcome& outcome) {
  return json::to_json_text(ConfigSnapshot{"op", 1, outcome}).value();
}

TEST(ConfigurationOutcomes, FixedForms) {
  const std::string report1 = json::to_json_text(report_keeping(1)).value();
  const std::string report0 = json::to_json_text(report_keeping(0)).value();
  const std::vector<std::pair<ConfigOutcome, std::string>> cases = {
      {config_writing_outcome(), R"({"operationId":"op","revision":1,"status":"writing","error":null,"result":null})"},
      {config_confirmed_outcome(report_keeping(0)),
       R"({"operationId":"op","revision":1,"status":"succeeded","error":null,"result":)" + report0 + "}"},
      // Partial says "changed" whatever the kept keys' reasons are.
      {config_confirmed_outcome(report_keeping(1)),
       R"({"operationId":"op","revision":1,"status":"partial","error":{"code":"failed","reason":"changed"},"result":)" +
           report1 + "}"},
      {config_recovery_pending_outcome(),
       R"({"operationId":"op","revision":1,"status":"recovery_pending","error":{"code":"failed","reason":"recovery_pending"},)"
       R"("result":{"changes":[],"kept":[],"recovery":"pending","undoable":false}})"},
      {config_write_failed_outcome(),
       R"({"operationId":"op","revision":1,"status":"failed","error":{"code":"failed","reason":"write_failed"},)"
       R"("result":{"changes":[],"kept":[],"recovery":"rolled_back","undoable":false}})"},
  };
  // The comparison is on the exact text, so a change in key order, or a null left out, fails as
  // surely as a wrong value.
  for (const auto& [outcome, text] : cases) EXPECT_EQ(state_text(outcome), text);
}

// One row of the decision made right after a write: what the write reported, and what the slot
// shows when it is looked at.
struct FinalCase {
  WriteResult write;
  SlotPending pending;
  SlotCommitted committed;
  FinalOutcome expected;
};

// The rows cover all eight combinations. A pending slot gives recovery_pending whatever the other
// two say. With nothing pending, a committed slot gives confirmed even if the write reported
// failure. With neither, the write's own result decides: a reported success that left no commit is
// recovery_pending, a reported failure is write_failed.
TEST(ConfigurationOutcomes, FinalOutcomeTable) {
  using W = WriteResult;
  using P = SlotPending;
  using C = SlotCommitted;
  using F = FinalOutcome;
  const std::vector<FinalCase> cases = {
      {W::succeeded, P::no, C::yes, F::confirmed},
      {W::succeeded, P::no, C::no, F::recovery_pending},
      {W::succeeded, P::yes, C::no, F::recovery_pending},
      {W::succeeded, P::yes, C::yes, F::recovery_pending},
      {W::failed, P::yes, C::no, F::recovery_pending},
      {W::failed, P::yes, C::yes, F::recovery_pending},
      {W::failed, P::no, C::yes, F::confirmed},
      {W::failed, P::no, C::no, F::write_failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_final_outcome(c.write, {c.pending, c.committed}), c.expected)
        << static_cast<int>(c.write) << static_cast<int>(c.pending) << static_cast<int>(c.committed);
  }
  // "Confirmed" becomes succeeded or partial by the plan's kept keys.
  EXPECT_EQ(outcome_of(F::confirmed, report_keeping(0)).status, ConfigTaskState::succeeded);
  // Two kept keys are enough for partial. The same report is passed to the next two outcomes to
  // show that they ignore it: they equal the fixed forms, whose result lists no changes.
  EXPECT_EQ(outcome_of(F::confirmed, report_keeping(2)).status, ConfigTaskState::partial);
  EXPECT_EQ(outcome_of(F::recovery_pending, report_keeping(2)), config_recovery_pending_outcome());
  EXPECT_EQ(outcome_of(F::write_failed, report_keeping(2)), config_write_failed_outcome());
}

// One row of the decision made later for an unfinished task. Here the stored status takes the
// place of the write's result, which is not among the inputs.
struct SettleCase {
  SlotPending pending;
  SlotCommitted committed;
  ConfigTaskState status;
  SettleAction expected;
};

// While the slot is pending, the status matters: a writing row is moved to recovery_pending, and a
// row already there is left, so settling again does not store the same state twice. Once nothing
// is pending, the commit alone decides and both statuses get the same action.
TEST(ConfigurationOutcomes, SettleActionTable) {
  using P = SlotPending;
  using C = SlotCommitted;
  using S = ConfigTaskState;
  using A = SettleAction;
  const std::vector<SettleCase> cases = {
      {P::yes, C::no, S::writing, A::store_recovery_pending},
      {P::yes, C::yes, S::writing, A::store_recovery_pending},
      {P::yes, C::no, S::recovery_pending, A::leave},
      {P::yes, C::yes, S::recovery_pending, A::leave},
      {P::no, C::yes, S::writing, A::store_confirmed},
      {P::no, C::yes, S::recovery_pending, A::store_confirmed},
      {P::no, C::no, S::writing, A::store_write_failed},
      {P::no, C::no, S::recovery_pending, A::store_write_failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_settle_action({c.pending, c.committed}, c.status), c.expected)
        << static_cast<int>(c.pending) << static_cast<int>(c.committed) << static_cast<int>(c.status);
  }
}

// ---- With a store ----------------------------------------------------------------------------

std::shared_ptr<ConfigStore> open_store(const TempDir& dir) {
  // The helper returns a value, so it cannot use ASSERT_TRUE, which needs a void function. A
  // failed open is recorded here and comes back as null, and a caller that must not go on has to
  // check for that.
  auto store = open_config_store(dir.path());
  EXPECT_TRUE(store);
  return store ? *store : nullptr;
}

// Takes a new request through both steps a write needs: start_or_join, then accept with the
// writing outcome. It is for request ids the store has not seen, since an id that joins gives the
// other alternative and has nothing to accept.
ConfigSnapshot start_and_accept(ConfigStore& store, const BlockCaller& caller, std::string request_id,
                                json::Value fingerprint, ConfigAccepted plan) {
  auto started = store.start_or_join(caller, request_id, "", std::move(fingerprint));
  EXPECT_TRUE(started);
  // Alternative 0 is what a new request gets and is the value accept consumes. Were it alternative
  // 1, the std::get<0> below would throw.
  EXPECT_EQ(started->index(), 0u);
  auto accepted = store.accept(std::move(std::get<0>(*started)), caller, std::move(plan), config_writing_outcome());
  EXPECT_TRUE(accepted);
  return *accepted;
}

// Each case runs accept, the final update, a reload and a repeated update in its own directory.
// The status column is written out by hand, so the test does not rest on decide_final_outcome
// alone for its expected value.
TEST(ConfigurationWrites, TheOneUpdateStoresTheDecidedOutcomeAtRevisionOne) {
  struct Case {
    WriteResult write;
    SlotCheck check;
    std::size_t kept;
    ConfigTaskState status;
  };
  const std::vector<Case> cases = {
      {WriteResult::succeeded, {SlotPending::no, SlotCommitted::yes}, 1, ConfigTaskState::partial},
      {WriteResult::failed, {SlotPending::no, SlotCommitted::yes}, 0, ConfigTaskState::succeeded},
      {WriteResult::succeeded, {SlotPending::no, SlotCommitted::no}, 0, ConfigTaskState::recovery_pending},
      {WriteResult::failed, {SlotPending::no, SlotCommitted::no}, 0, ConfigTaskState::failed},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = open_store(dir);
    Page page;
    // The plan is kept as a const local and copied into accept, because its report is needed again
    // for the final update and the whole plan is compared with the reloaded row.
    const auto plan = ConfigAccepted{report_keeping(c.kept), "slot-1", "stamp"};
    auto accepted = start_and_accept(*store, page.caller(PermissionGroup::config), "req-1",
                                     config_apply_fingerprint("plan-1"), plan);
    // Accepting leaves the row at revision 0, so the one final update brings it to 1.
    EXPECT_EQ(accepted.revision, 0u);
    auto finished = finish_configuration_write(*store, accepted, plan.report, c.write, c.check);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->revision, 1u);
    EXPECT_EQ(finished->state, outcome_of(decide_final_outcome(c.write, c.check), plan.report));
    EXPECT_EQ(finished->state.status, c.status);
    // What is journalled is what a restart reads back; only the unfinished
    // row keeps a restart revision.
    auto reloaded = open_store(dir);
    // A second store is opened on the same directory while the first is still alive, so these rows
    // come from the file and not from the first store's memory.
    auto rows = reloaded->list_rows().value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].snapshot.state, finished->state);
    EXPECT_EQ(rows[0].plan, plan);
    // A finished row reloads at the revision it had, 1. The unfinished recovery_pending row comes
    // back at 258, so a holder of its old revision 1 no longer matches it after a restart.
    EXPECT_EQ(rows[0].snapshot.revision, c.status == ConfigTaskState::recovery_pending ? 258u : 1u);
    // A second final update with the accept's revision is stale.
    auto again = finish_configuration_write(*store, accepted, plan.report, c.write, c.check);
    // accepted still carries revision 0 while the row is at 1, so the update is refused with busy
    // instead of overwriting the outcome.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), TaskError::busy);
  }
}

// A request id is bound to the fingerprint it was first used with. The same id and fingerprint
// join the finished task, and the same id with another fingerprint is refused as invalid_params.
TEST(ConfigurationWrites, ApplyAndUndoOfOneRequestIdNeverJoin) {
  TempDir dir;
  auto store = open_store(dir);
  Page page;
  const auto caller = page.caller(PermissionGroup::config);
  auto accepted = start_and_accept(*store, caller, "req-1", config_apply_fingerprint("plan-1"),
                                   ConfigAccepted{report_keeping(0), "slot-1", "stamp"});
  ASSERT_TRUE(finish_configuration_write(*store, accepted, report_keeping(0), WriteResult::succeeded,
                                         {SlotPending::no, SlotCommitted::yes}));
  // Remembered after the write has finished, so that the later comparison shows that neither
  // joining nor a refused start writes to the journal.
  const auto writes = store->journal_writes();

  auto same = store->start_or_join(caller, "req-1", "", config_apply_fingerprint("plan-1"));
  ASSERT_TRUE(same);
  // Alternative 1 is the view of the task that already exists. The ASSERT must come first, as
  // std::get<1> throws on the other alternative.
  ASSERT_EQ(same->index(), 1u);
  const auto& view = std::get<1>(*same);
  EXPECT_EQ(view.state.status, ConfigTaskState::succeeded);
  EXPECT_EQ(json::to_json_text(configuration_task_reply(view)).value(),
            R"({"operationId":")" + view.operation_id + R"(","status":"succeeded","undoable":true})");

  // The last entry undoes something named "plan-1", the very text used by the apply. It is refused
  // all the same, because an undo fingerprint carries its own "undo" key and cannot equal an apply
  // one.
  const std::vector<json::Value> others = {config_apply_fingerprint("plan-2"),
                                           config_undo_fingerprint(accepted.operation_id),
                                           config_undo_fingerprint("plan-1")};
  for (const auto& fingerprint : others) {
    auto refused = store->start_or_join(caller, "req-1", "", fingerprint);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TaskError::invalid_params);
  }
  EXPECT_EQ(store->journal_writes(), writes);
  EXPECT_EQ(json::to_json_text(config_undo_fingerprint("mods-1")).value(), R"({"undo":"mods-1"})");

  // The groups are exact: a reader cannot start, a writer cannot list.
  auto reader_start = store->start_or_join(page.caller(PermissionGroup::config_read), "req-2", "",
                                           config_apply_fingerprint("plan-1"));
  // The reader uses the fresh id "req-2", so the refusal comes from the permission group and not
  // from a clash with the task stored under "req-1".
  ASSERT_FALSE(reader_start);
  EXPECT_EQ(reader_start.error(), TaskError::not_permitted);
  auto writer_list = store->rows_for_caller(caller);
  ASSERT_FALSE(writer_list);
  EXPECT_EQ(writer_list.error(), TaskError::not_permitted);
}

// Two ways to reach false: the writing outcome has a null result and so no undoable flag to read,
// while the failed outcome has a result whose flag is false.
TEST(ConfigurationWrites, ReplyWithoutResultIsNotUndoable) {
  EXPECT_EQ(json::to_json_text(configuration_task_reply(ConfigSnapshot{"o", 0, config_writing_outcome()})).value(),
            R"({"operationId":"o","status":"writing","undoable":false})");
  EXPECT_EQ(json::to_json_text(configuration_task_reply(ConfigSnapshot{"o", 1, config_write_failed_outcome()})).value(),
            R"({"operationId":"o","status":"failed","undoable":false})");
}

// ---- Settling --------------------------------------------------------------------------------

std::string scope_json(const Scope& scope) { return json::to_json_text(scope).value(); }

// Writes one journal row as text, so tests can start from states no store call here produced. Ids
// derive from the operation: "o1" gets request "r-o1" and fingerprint "p-o1". The row is at
// revision 0, and just the unfinished statuses carry restart_revision 257, which is the revision
// such a row is listed with after loading.
std::string config_row(std::string op, const Scope& scope, std::string slot, std::string status, std::size_t kept = 0) {
  const bool finished = status == "succeeded" || status == "partial" || status == "failed";
  return R"({"key":{"scope":)" + scope_json(scope) + R"(,"request_id":"r-)" + op + R"("},"fingerprint":"p-)" + op +
         R"(","plan":{"report":)" + json::to_json_text(report_keeping(kept)).value() + R"(,"slot_id":")" + slot +
         R"(","target_stamp":"t"},"snapshot":{"operationId":")" + op + R"(","revision":0,"status":")" + status +
         R"(","error":null,"result":null})" + (finished ? "" : R"(,"restart_revision":257)") + "}";
}

// Commas go before each row but the first, so an empty list would give "[]".
std::string journal_of(const std::vector<std::string>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + rows[i];
  return out + "]";
}

// Account 7 is the default, so scopes differ by install unless a test passes another account, as
// the i2 rows do.
Scope scope_in(std::string install, std::uint64_t account = 7) {
  auto scope = scope_of("gta6", std::move(install));
  scope.account = account;
  return scope;
}

// One settling run over the shared journal. pending_operation is the operation the slot names as
// pending, or empty when it names none. expected lists the rows of the whole journal, including
// those that must stay as they were.
struct SettleScenario {
  std::string name;
  std::optional<std::string> pending_operation;
  Scope caller;
  std::map<std::string, SlotCheck> checks;  // by operation; a missing one answers pending
  std::map<std::string, std::pair<std::string, std::uint64_t>> expected;  // op -> status, revision
};

TEST(ConfigurationSettling, TakesTheRowsOfTheSlotAndStoresWhatTheSlotSays) {
  const SlotCheck committed{SlotPending::no, SlotCommitted::yes};
  const SlotCheck nothing{SlotPending::no, SlotCommitted::no};
  const SlotCheck pending{SlotPending::yes, SlotCommitted::no};
  // o1, o2 writing and o3 recovery pending in the caller's scope on slot s1;
  // o4 on another slot; o5 of another install and account on s1; o6
  // finished; o7 of no install on s1.
  const auto mine = scope_in("i1");
  // o1 is the row with a kept key, so a commit makes it partial where the others become succeeded.
  // The finished o6 has no restart revision and therefore loads at 0, not 257.
  const std::string text = journal_of({
      config_row("o1", mine, "s1", "writing", 1),
      config_row("o2", mine, "s1", "writing"),
      config_row("o3", mine, "s1", "recovery_pending"),
      config_row("o4", mine, "s2", "writing"),
      config_row("o5", scope_in("i2", 8), "s1", "writing"),
      config_row("o6", mine, "s1", "failed"),
      config_row("o7", scope_of("gta6", std::nullopt), "s1", "writing"),
  });
  const std::map<std::string, std::pair<std::string, std::uint64_t>> untouched = {
      {"o1", {"writing", 257}}, {"o2", {"writing", 257}}, {"o3", {"recovery_pending", 257}},
      {"o4", {"writing", 257}}, {"o5", {"writing", 257}}, {"o6", {"failed", 0}},
      {"o7", {"writing", 257}},
  };
  // Copies the untouched table and overwrites the named rows, so each scenario states its changes
  // while the remaining rows are still checked.
  auto with = [&](std::map<std::string, std::pair<std::string, std::uint64_t>> changes) {
    auto out = untouched;
    for (auto& [op, value] : changes) out[op] = value;
    return out;
  };
  // In the first scenario o1 is committed and goes from 257 to 258 as partial, o2 has nothing
  // committed and fails, and o3 is pending and already marked so, hence stays at 257. Checks are
  // supplied for o4 and o5 as well: taking a row of another slot or install by mistake would then
  // show up as a change.
  const std::vector<SettleScenario> scenarios = {
      {"no pending write: the caller's rows of the slot", std::nullopt, mine,
       {{"o1", committed}, {"o2", nothing}, {"o3", pending}, {"o4", committed}, {"o5", committed}},
       with({{"o1", {"partial", 258}}, {"o2", {"failed", 258}}})},
      {"no pending write: a recovery that resolved", std::nullopt, mine,
       {{"o1", pending}, {"o2", pending}, {"o3", committed}},
       with({{"o1", {"recovery_pending", 258}}, {"o2", {"recovery_pending", 258}}, {"o3", {"succeeded", 258}}})},
      {"no pending write: a check that cannot be made counts as pending", std::nullopt, mine, {},
       with({{"o1", {"recovery_pending", 258}}, {"o2", {"recovery_pending", 258}}})},
      {"pending write: only its row, of the caller's install even in another account", "o5", scope_in("i2", 9),
       {{"o5", nothing}, {"o1", committed}}, with({{"o5", {"failed", 258}}})},
      {"no pending write: another account's row of the caller's install", std::nullopt, scope_in("i2", 9),
       {{"o5", nothing}, {"o1", committed}}, with({{"o5", {"failed", 258}}})},
      {"pending write of another install is left alone", "o5", mine, {{"o5", nothing}}, untouched},
      {"pending write with no install on both sides", "o7", scope_of("gta6", std::nullopt), {{"o7", committed}},
       with({{"o7", {"succeeded", 258}}})},
      {"pending write that is finished is not taken", "o6", mine, {{"o6", nothing}}, untouched},
  };
  // Settling rewrites the journal, so each scenario starts again from the same text in a new
  // directory. The file has to be written before the store opens, because the rows are read at
  // that point.
  for (const auto& s : scenarios) {
    TempDir dir;
    write_bytes(dir / "config-tasks.json", text);
    auto store = open_store(dir);
    ASSERT_TRUE(store) << s.name;
    // The check is asked by operation id. An id without an entry gets a default SlotCheck, which
    // the third scenario relies on to turn o1 and o2 into recovery_pending. The callback refers to
    // s and must not outlive this pass of the loop.
    ConfigSlotView slot{"s1", s.pending_operation, [&](std::string_view op) {
                          auto found = s.checks.find(std::string(op));
                          return found == s.checks.end() ? SlotCheck{} : found->second;
                        }};
    auto settled = settle_configuration_slot_tasks(*store, slot, s.caller);
    ASSERT_TRUE(settled) << s.name;
    // Compare both in memory and as journalled.
    auto reloaded = open_store(dir);
    for (ConfigStore* listed : {store.get(), reloaded.get()}) {
      auto rows = listed->list_rows().value();
      ASSERT_EQ(rows.size(), s.expected.size()) << s.name;
      std::size_t changed = 0;
      for (const auto& row : rows) {
        // Throws for an operation the scenario does not list, so an unexpected row cannot pass
        // unnoticed.
        const auto& [status, revision] = s.expected.at(row.snapshot.operation_id);
        const auto word = *json_indexed_enum(json::Tag<ConfigTaskState>{}).identifier(row.snapshot.state.status);
        EXPECT_EQ(word, status) << s.name << " " << row.snapshot.operation_id;
        // Revisions are compared in the live store alone, because loading can give an unfinished
        // row a new one, as the write test shows with 1 becoming 258.
        if (listed == store.get()) {
          EXPECT_EQ(row.snapshot.revision, revision) << s.name << " " << row.snapshot.operation_id;
          // A stored update takes a row from 257 to 258, so counting the rows at 258 gives the
          // number of updates that settling should report.
          changed += row.snapshot.revision == 258u;
        }
        // The confirmed outcome must be built from the report in the row's own plan, since the
        // slot check says whether there was a commit but not what changed.
        if (word == "partial") {
          EXPECT_EQ(row.snapshot.state, config_confirmed_outcome(row.plan.report)) << s.name;
        }
      }
      if (listed == store.get()) {
        EXPECT_EQ(changed, *settled) << s.name;
      }
    }
  }
}

// Rows are settled one at a time with no rollback. o1 is stored as failed, o2 is refused, and o3
// is never reached and stays writing.
TEST(ConfigurationSettling, AFailingUpdateEndsItAndEarlierRowsKeepTheirState) {
  TempDir dir;
  const auto mine = scope_in("i1");
  write_bytes(dir / "config-tasks.json",
              journal_of({config_row("o1", mine, "s1", "writing"), config_row("o2", mine, "s1", "writing"),
                          config_row("o3", mine, "s1", "writing")}));
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  // While o2 is being checked another settling moves it on, so the listed
  // revision is stale by the time it is stored.
  ConfigSlotView slot{"s1", std::nullopt, [&](std::string_view op) {
                        if (op == "o2") {
                          // The row was listed at 257 and this update takes it to 258. Settling
                          // then tries to store with 257 and gets busy, so the newer
                          // recovery_pending state survives.
                          auto moved = store->update_row(Expected{"o2", 257}, config_recovery_pending_outcome(), true);
                          EXPECT_TRUE(moved);
                        }
                        return SlotCheck{SlotPending::no, SlotCommitted::no};
                      }};
  auto settled = settle_configuration_slot_tasks(*store, slot, mine);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error(), TaskError::busy);
  std::map<std::string, ConfigTaskState> statuses;
  const auto rows = store->list_rows().value();
  for (const auto& row : rows) statuses[row.snapshot.operation_id] = row.snapshot.state.status;
  EXPECT_EQ(statuses["o1"], ConfigTaskState::failed);
  EXPECT_EQ(statuses["o2"], ConfigTaskState::recovery_pending);
  EXPECT_EQ(statuses["o3"], ConfigTaskState::writing);
}

// ---- Damaged journals -------------------------------------------------------------------------

TEST(ConfigurationJournal, AMalformedReportOrRenewalMakesTheJournalDamaged) {
  const auto mine = scope_in("i1");
  const std::string good_row = config_row("o1", mine, "s1", "writing");
  // Replaces the first match. The EXPECT guards the cases themselves: if the row format changed
  // and the text were no longer found, the row would stay well formed and the case would test
  // nothing.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Each case puts one fault into a row that otherwise loads. The last one keeps valid JSON and a
  // valid scope but lists a renewed request from install i2 inside a row of i1, so a check of form
  // alone would not catch it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown key in the plan's report", replace(good_row, R"("undoable":true})", R"("undoable":true,"note":1})")},
      {"bad keep reason in the plan's report",
       replace(config_row("o1", mine, "s1", "writing", 1), R"("reason":"parse_error")", R"("reason":"locked")")},
      {"unknown key in the plan", replace(good_row, R"("target_stamp":"t")", R"("target_stamp":"t","x":0)")},
      {"unknown key in the stored result",
       replace(good_row, R"("result":null)", R"("result":{"changes":[],"kept":[],"extra":true})")},
      {"unknown status", replace(good_row, R"("status":"writing")", R"("status":"ready")")},
      {"renewal of another scope",
       replace(good_row, R"("fingerprint":"p-o1",)",
               R"("fingerprint":"p-o1","renewed_requests":[[{"scope":)" + scope_json(scope_in("i2")) +
                   R"(,"request_id":"r-x"},"p-o1"]],)")},
  };
  for (const auto& [name, row] : cases) {
    TempDir dir;
    const std::string text = journal_of({row});
    write_bytes(dir / "config-tasks.json", text);
    (void)fs::take_pending_rebuilt_records();
    auto store = open_config_store(dir.path());
    // One bad row refuses the whole store; the journal is not opened with that row left out.
    ASSERT_FALSE(store) << name;
    EXPECT_EQ(store.error(), TaskError::unavailable) << name;
    auto copies = fs::list_quarantined_copies(dir / "config-tasks.json");
    ASSERT_TRUE(copies) << name;
    ASSERT_EQ(copies->size(), 1u) << name;
    // The copy must equal the original byte for byte, so nothing of the damaged journal is lost.
    EXPECT_EQ(read_bytes(copies->front().path), text) << name;
    // The next start finds only the copy: the notice again, still no host.
    auto again = open_config_store(dir.path());
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error(), TaskError::unavailable) << name;
    // The list holds the name once although the journal was opened twice since the notices were
    // last taken.
    EXPECT_EQ(fs::take_pending_rebuilt_records(), std::vector<std::string>{"config-tasks.json"}) << name;
  }
  // The same row without its fault loads.
  TempDir dir;
  // This is the control for the cases above: it shows that they fail because of the inserted fault
  // and not because of the row they are built on.
  write_bytes(dir / "config-tasks.json", journal_of({good_row}));
  auto store = open_config_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->list_rows()->size(), 1u);
}

}  // namespace
}  // namespace ridod::blocks
