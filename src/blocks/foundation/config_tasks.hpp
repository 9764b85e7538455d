// The configuration task kind: what the configuration service stores at
// each step of a write, how it decides a write's final outcome from the
// slot's answer, and how it settles the rows a stopped program left
// unfinished.
//
// A configuration task is updated exactly once after its accept (forced,
// expecting revision 0, so it ends at revision 1), or once by settling.
// Every outcome is one of five fixed forms:
//
//   accepted            "writing"           no error                               no result
//   confirmed, no kept  "succeeded"         no error                               the plan's report
//   confirmed, kept     "partial"           {"code":"failed","reason":"changed"}   the plan's report
//   pending in the slot "recovery_pending"  {"code":"failed","reason":"recovery_pending"}
//                                           {"changes":[],"kept":[],"recovery":"pending","undoable":false}
//   not landed          "failed"            {"code":"failed","reason":"write_failed"}
//                                           {"changes":[],"kept":[],"recovery":"rolled_back","undoable":false}
//
// The decisions are plain functions over the slot's two flags (pending:
// the slot still holds an unresolved write of the operation, or could not
// be read; committed: its ledger records the operation), tested as tables.
// The slot itself belongs to the configuration service; settling sees it
// through `ConfigSlotView`.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/foundation/task_kinds.hpp"

namespace ridod::blocks {

using ConfigOutcome = payload::TaskOutcome<>;
using ConfigSnapshot = payload::ConfigTaskSnapshot;

// ---- Identity of a request --------------------------------------------------------
// An apply: the plan id as a JSON string. An undo: {"undo": operation id}.
// An apply and an undo with the same request id therefore never join.
json::Value config_apply_fingerprint(std::string_view plan_id);
json::Value config_undo_fingerprint(std::string_view operation_id);

// ---- The fixed outcomes -------------------------------------------------------------
ConfigOutcome config_writing_outcome();
// "succeeded" when the report keeps nothing, else "partial" with the reason
// "changed" (whatever the reasons of the kept keys are).
ConfigOutcome config_confirmed_outcome(const payload::ConfigReport& plan_report);
ConfigOutcome config_recovery_pending_outcome();
ConfigOutcome config_write_failed_outcome();

// ---- The final outcome of a write -------------------------------------------------
enum class WriteResult { succeeded, failed };
enum class SlotPending { no, yes };
enum class SlotCommitted { no, yes };
struct SlotCheck {
  SlotPending pending = SlotPending::yes;
  SlotCommitted committed = SlotCommitted::no;
};

enum class FinalOutcome { confirmed, recovery_pending, write_failed };

//   write      pending  committed  outcome
//   succeeded  no       yes        confirmed
//   succeeded  no       no         recovery pending
//   any        yes      any        recovery pending
//   failed     no       yes        confirmed
//   failed     no       no         write failed
FinalOutcome decide_final_outcome(WriteResult write, SlotCheck check);
ConfigOutcome outcome_of(FinalOutcome outcome, const payload::ConfigReport& plan_report);

// Stores the final outcome of the write accepted as `accepted`: the task's
// one update, forced, expecting the accept's revision.
Result<ConfigSnapshot, TaskError> finish_configuration_write(ConfigStore& store, const ConfigSnapshot& accepted,
                                                             const payload::ConfigReport& plan_report,
                                                             WriteResult write, SlotCheck check);

// ---- Settling unfinished rows ------------------------------------------------------
enum class SettleAction { leave, store_recovery_pending, store_confirmed, store_write_failed };

//   pending  committed  action
//   yes      any        leave a row already "recovery_pending", else store recovery pending
//   no       yes        store confirmed (with the row's plan report)
//   no       no         store write failed
SettleAction decide_settle_action(SlotCheck check, payload::ConfigTaskState status);

// What settling needs of a configuration slot.
struct ConfigSlotView {
  std::string slot_id;
  // The operation of the slot's pending write, when it holds one.
  std::optional<std::string> pending_operation;
  // Checks the slot for one operation; a check that cannot be made answers
  // pending.
  std::function<SlotCheck(std::string_view operation_id)> check;
};

// Which rows settling takes: status "writing" or "recovery_pending", plan
// naming this slot; then, while the slot holds a pending write, only that
// write's row and only when its install equals the caller's (both absent
// counting as equal); otherwise the rows of the caller's game and install,
// whichever account started them.
bool is_row_to_settle(const RowListing<ConfigAccepted, ConfigOutcome>& row, const ConfigSlotView& slot,
                      const Scope& caller_scope);

// Settles the rows `is_row_to_settle` takes, each by a forced update that
// expects its listed revision. The first failing update ends the settling
// with its code; rows settled before it keep their new state. Answers how
// many rows were changed.
Result<std::size_t, TaskError> settle_configuration_slot_tasks(ConfigStore& store, const ConfigSlotView& slot,
                                                               const Scope& caller_scope);

// The answer to an apply or undo: {"operationId", "status", "undoable"},
// "undoable" taken from the result (false without one).
json::Value configuration_task_reply(const ConfigSnapshot& snapshot);

}  // namespace ridod::blocks
