/*
 * Turns a slot's pending and committed flags into the outcome stored for a configuration task, on
 * two paths. A write that has just ended goes through decide_final_outcome and outcome_of into one
 * forced update. Settling lists the stored rows, picks those is_row_to_settle accepts, asks the
 * slot about each and stores what decide_settle_action chooses. Both paths take their outcomes
 * from the same builder functions, so a row reads the same whichever path wrote it.
 */
#include "blocks/foundation/config_tasks.hpp"

#include <utility>

namespace ridod::blocks {

using payload::ConfigReport;
using payload::ConfigTaskState;
using payload::RecoveryState;

namespace {

// The code is the same for every caller, so only the reason tells a partial write from a failed or
// a pending one.
json::Value failed_because(std::string_view reason) {
  json::Object error;
  error.insert_or_assign("code", payload::task_error_code_value(TaskError::failed));
  error.insert_or_assign("reason", json::Value(std::string(reason)));
  return json::Value(std::move(error));
}

// The result of a write that did not land as planned: nothing changed,
// nothing kept, nothing to undo.
ConfigReport empty_report(RecoveryState recovery) {
  ConfigReport report;
  report.recovery = recovery;
  report.undoable = false;
  return report;
}

// The lookup is dereferenced unchecked, so the status must be a value that the enum's table lists.
std::string_view status_word(ConfigTaskState status) {
  return *json_indexed_enum(json::Tag<ConfigTaskState>{}).identifier(status);
}

}  // namespace

json::Value config_apply_fingerprint(std::string_view plan_id) { return json::Value(std::string(plan_id)); }

json::Value config_undo_fingerprint(std::string_view operation_id) {
  json::Object object;
  object.insert_or_assign("undo", json::Value(std::string(operation_id)));
  return json::Value(std::move(object));
}

ConfigOutcome config_writing_outcome() { return ConfigOutcome{ConfigTaskState::writing, std::nullopt, std::nullopt}; }

// A partial outcome carries an error and the plan's report together, so an error alone does not
// mean that nothing landed. A report with one kept key gives "partial"; with none it gives
// "succeeded" and no error.
ConfigOutcome config_confirmed_outcome(const ConfigReport& plan_report) {
  if (plan_report.kept.empty()) return ConfigOutcome{ConfigTaskState::succeeded, std::nullopt, plan_report};
  return ConfigOutcome{ConfigTaskState::partial, failed_because("changed"), plan_report};
}

ConfigOutcome config_recovery_pending_outcome() {
  return ConfigOutcome{ConfigTaskState::recovery_pending, failed_because("recovery_pending"),
                       empty_report(RecoveryState::pending)};
}

ConfigOutcome config_write_failed_outcome() {
  return ConfigOutcome{ConfigTaskState::failed, failed_because("write_failed"), empty_report(RecoveryState::rolled_back)};
}

FinalOutcome decide_final_outcome(WriteResult write, SlotCheck check) {
  // Pending is tested first, so a slot that reports both flags still ends as recovery pending.
  if (check.pending == SlotPending::yes) return FinalOutcome::recovery_pending;
  // The ledger outweighs the write's own answer: a write that reported failure but is committed
  // counts as confirmed.
  if (check.committed == SlotCommitted::yes) return FinalOutcome::confirmed;
  // Neither pending nor committed: a write that says it succeeded was not
  // confirmed by the slot, so it is not known to have landed.
  return write == WriteResult::succeeded ? FinalOutcome::recovery_pending : FinalOutcome::write_failed;
}

ConfigOutcome outcome_of(FinalOutcome outcome, const ConfigReport& plan_report) {
  switch (outcome) {
    case FinalOutcome::confirmed:
      return config_confirmed_outcome(plan_report);
    case FinalOutcome::recovery_pending:
      return config_recovery_pending_outcome();
    case FinalOutcome::write_failed:
      // Leaving the switch here lets any value outside the enumerators end in the failed outcome
      // too.
      break;
  }
  return config_write_failed_outcome();
}

Result<ConfigSnapshot, TaskError> finish_configuration_write(ConfigStore& store, const ConfigSnapshot& accepted,
                                                             const ConfigReport& plan_report, WriteResult write,
                                                             SlotCheck check) {
  auto updated = store.update_row(expected_of(accepted), outcome_of(decide_final_outcome(write, check), plan_report),
                                  true);
  if (!updated) return fail(updated.error());
  // A forced update is never throttled.
  if (updated->index() != 0) return fail(TaskError::failed);
  // Index 0 was checked just above, so this get cannot throw.
  return std::get<0>(std::move(*updated));
}

SettleAction decide_settle_action(SlotCheck check, ConfigTaskState status) {
  if (check.pending == SlotPending::yes) {
    // Leaving such a row alone keeps settling repeatable: a second pass over a slot that is still
    // pending writes nothing for it and adds nothing to the count.
    return status == ConfigTaskState::recovery_pending ? SettleAction::leave : SettleAction::store_recovery_pending;
  }
  // No write result is at hand here, so a missing ledger entry decides alone. With neither flag
  // set this stores write failed, where decide_final_outcome would answer recovery pending for a
  // write that reported success.
  return check.committed == SlotCommitted::yes ? SettleAction::store_confirmed : SettleAction::store_write_failed;
}

bool is_row_to_settle(const RowListing<ConfigAccepted, ConfigOutcome>& row, const ConfigSlotView& slot,
                      const Scope& caller_scope) {
  const auto status = row.snapshot.state.status;
  // Succeeded, partial and failed rows are final and are not reopened by settling.
  if (status != ConfigTaskState::writing && status != ConfigTaskState::recovery_pending) return false;
  if (row.plan.slot_id != slot.slot_id) return false;
  // While a write is pending its operation id singles out the row, so the game is not compared.
  // Rows of other operations are passed over until the slot holds no pending write.
  if (slot.pending_operation) {
    return row.snapshot.operation_id == *slot.pending_operation && row.scope.install == caller_scope.install;
  }
  // The installation is what the rows share, not the account: a write cut
  // off under another account is still this installation's to settle.
  return row.scope.game == caller_scope.game && row.scope.install == caller_scope.install;
}

Result<std::size_t, TaskError> settle_configuration_slot_tasks(ConfigStore& store, const ConfigSlotView& slot,
                                                               const Scope& caller_scope) {
  // The rows are read once, and each later update is checked against the snapshot listed here, not
  // against a fresh read.
  auto rows = store.list_rows();
  if (!rows) return fail(rows.error());
  std::size_t settled = 0;
  for (const auto& row : *rows) {
    if (!is_row_to_settle(row, slot, caller_scope)) continue;
    // A slot that cannot be asked counts as holding the write.
    const SlotCheck check = slot.check ? slot.check(row.snapshot.operation_id) : SlotCheck{};
    ConfigOutcome outcome;
    switch (decide_settle_action(check, row.snapshot.state.status)) {
      case SettleAction::leave:
        // This continues the row loop, not the switch, so both the update and the count are
        // skipped.
        continue;
      case SettleAction::store_recovery_pending:
        outcome = config_recovery_pending_outcome();
        break;
      case SettleAction::store_confirmed:
        outcome = config_confirmed_outcome(row.plan.report);
        break;
      case SettleAction::store_write_failed:
        outcome = config_write_failed_outcome();
        break;
    }
    auto updated = store.update_row(expected_of(row.snapshot), std::move(outcome), true);
    if (!updated) return fail(updated.error());
    // Counts stored updates only. When a later update fails, the caller gets the error code in
    // place of this count.
    ++settled;
  }
  return settled;
}

json::Value configuration_task_reply(const ConfigSnapshot& snapshot) {
  json::Object reply;
  reply.insert_or_assign("operationId", json::Value(snapshot.operation_id));
  reply.insert_or_assign("status", json::Value(std::string(status_word(snapshot.state.status))));
  // A row without a result, such as one still "writing", stops at the first test, so the empty
  // optional is not dereferenced.
  const bool undoable = snapshot.state.result && snapshot.state.result->undoable;
  reply.insert_or_assign("undoable", json::Value(undoable));
  return json::Value(std::move(reply));
}

}  // namespace ridod::blocks
