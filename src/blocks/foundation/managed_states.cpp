/*
 * Builds the successive states of a managed write task and gives its result a JSON form. Each
 * later state is derived from an earlier one through a common builder that keeps only installation
 * and intent, after which the specific builders add a wait reason, or an error and result. Engine
 * errors and the transaction record found after a restart are translated into these same builders,
 * so both paths yield the same shapes. The functions hold no task state; storing what they return
 * is left to the caller.
 */
#include "blocks/foundation/managed_states.hpp"

#include <utility>

namespace ridod::blocks {

const json::EnumTable<WriteCompletion>& json_indexed_enum(json::Tag<WriteCompletion>) {
  // The names stand in the order of the enumerators, so a change to one list must be made in the
  // other as well.
  static const auto table = json::EnumTable<WriteCompletion>::sequential("WriteCompletion", {"none", "completed", "partial"});
  return table;
}

const json::EnumTable<Mode>& json_indexed_enum(json::Tag<Mode>) {
  static const auto table = json::EnumTable<Mode>::sequential("Mode", {"same_slot", "compatible_copy", "rebuild"});
  return table;
}

const json::RecordForm<Reuse>& json_record(json::Tag<Reuse>) {
  static const auto declared = json::RecordForm<Reuse>("Reuse", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("mode", &Reuse::mode)
                                   .field("reason", &Reuse::reason);
  return declared;
}

const json::RecordForm<Report>& report_record() {
  static const auto declared = json::RecordForm<Report>("Report", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("changed_count", &Report::changed_count)
                                   .field("restored_count", &Report::restored_count)
                                   .field("kept_count", &Report::kept_count)
                                   .field("unprocessed", &Report::unprocessed)
                                   .field("rollback", &Report::rollback)
                                   .field("graphics_cache_reuse", &Report::graphics_cache_reuse, {.skip_if_none = true});
  return declared;
}

Report report_from(const Receipt& receipt, WriteCompletion rollback) {
  return Report{receipt.changed_count, receipt.restored_count, receipt.kept_count, receipt.unprocessed, rollback,
                std::nullopt};
}

// Drops the rollback and the graphics cache decision, so turning a report into a receipt and back
// with `report_from` loses the cache decision, and the rollback must be passed in again.
Receipt receipt_of(const Report& report) {
  return Receipt{report.changed_count, report.restored_count, report.kept_count, report.unprocessed};
}

ManagedState managed_queued_state(std::string install_id, ManagedIntent intent) {
  ManagedState state;
  state.install_id = std::move(install_id);
  state.intent = intent;
  state.status = ManagedTaskStatus::queued;
  state.wait_reason = ManagedWaitReason::waiting_for_game_exit;
  return state;
}

ManagedState managed_writing_state(std::string install_id, ManagedIntent intent) {
  ManagedState state;
  state.install_id = std::move(install_id);
  state.intent = intent;
  state.status = ManagedTaskStatus::writing;
  return state;
}

// Starts from a fresh state instead of copying and clearing, so a wait reason, error or result of
// the earlier step cannot leak into the new one.
ManagedState managed_state_with_status(const ManagedState& state, ManagedTaskStatus status) {
  ManagedState out;
  out.install_id = state.install_id;
  out.intent = state.intent;
  out.status = status;
  return out;
}

ManagedState managed_parked_state(const ManagedState& state, ManagedWaitReason reason) {
  ManagedState out = managed_state_with_status(state, ManagedTaskStatus::awaiting_confirmation);
  out.wait_reason = reason;
  return out;
}

ManagedState managed_failed_state(const ManagedState& state, ManagedTaskStatus status, std::string_view reason,
                                  WriteCompletion rollback) {
  ManagedState out = managed_state_with_status(state, status);
  out.error = payload::Failure{TaskError::failed, std::string(reason)};
  // An empty receipt gives zero counts; callers that know what was really done replace the result
  // afterwards, as `managed_partial_state` does.
  out.result = report_from(Receipt{}, rollback);
  return out;
}

ManagedState managed_partial_state(const ManagedState& state, const Receipt& receipt) {
  ManagedState out =
      managed_failed_state(state, ManagedTaskStatus::partial, managed_reason::external_change, WriteCompletion::partial);
  out.result = report_from(receipt, WriteCompletion::partial);
  return out;
}

namespace {

// Whether an item left unprocessed makes the write partial. A restore
// leaves protected paths alone on purpose; they alone do not count.
bool counts_as_left(ManagedIntent intent, const BlockerKinds& kinds) {
  // For other intents any entry counts, whatever its kinds, even with an empty set of kinds.
  if (intent != ManagedIntent::restore) return true;
  for (RestoreBlockerKind kind : kinds) {
    if (kind != RestoreBlockerKind::protected_path) return true;
  }
  return false;
}

}  // namespace

ManagedState managed_state_from_receipt(const ManagedState& state, const Receipt& receipt, std::optional<Reuse> reuse) {
  bool left = false;
  // One counting item is enough. A restore that left one item with only `protected_path` still
  // succeeds; if another item has a further kind, the whole write becomes partial.
  for (const auto& [item, kinds] : receipt.unprocessed) left = left || counts_as_left(state.intent, kinds);
  ManagedState out = managed_state_with_status(state, left ? ManagedTaskStatus::partial : ManagedTaskStatus::succeeded);
  if (left) out.error = payload::Failure{TaskError::failed, std::string(managed_reason::external_change)};
  // Rollback is none even when the status is partial, because the write completed;
  // `managed_partial_state` stores partial for a write that was ended by an error.
  out.result = report_from(receipt, WriteCompletion::none);
  // Must follow `report_from`, which always leaves the cache decision empty.
  out.result->graphics_cache_reuse = std::move(reuse);
  return out;
}

std::string_view managed_write_error_reason(const ManagedWriteError& error) {
  using Kind = ManagedWriteError::Kind;
  switch (error.kind) {
    case Kind::base_mismatch:
      return managed_reason::base_mismatch;
    case Kind::external_change:
      return managed_reason::external_change;
    case Kind::disk_full:
      return managed_reason::disk_full;
    case Kind::revoked:
      return managed_reason::revoked;
    case Kind::io:
      // A missing `os_code` compares unequal to both numbers and so falls through to
      // `write_failed`.
      if (error.os_code == 32u || error.os_code == 33u) return managed_reason::files_in_use;
      return managed_reason::write_failed;
    case Kind::other:
      break;
  }
  return managed_reason::write_failed;
}

// The error chooses the reason and the rollback chooses the status. A full disk with everything
// undone gives failed with `disk_full`. When part of the write was committed, the error's own
// reason gives way to `external_change`.
ManagedState managed_state_from_write_error(const ManagedState& state, const ManagedWriteError& error,
                                            const WriteRollback& rollback) {
  const std::string_view reason = managed_write_error_reason(error);
  switch (rollback.kind) {
    case WriteRollback::Kind::nothing_to_undo:
      return managed_failed_state(state, ManagedTaskStatus::failed, reason, WriteCompletion::none);
    case WriteRollback::Kind::fully_undone:
      return managed_failed_state(state, ManagedTaskStatus::failed, reason, WriteCompletion::completed);
    case WriteRollback::Kind::committed_in_part:
      return managed_partial_state(state, rollback.receipt);
    case WriteRollback::Kind::undone_in_part:
      break;
  }
  // While the transaction is open, only `files_in_use` survives as a reason: code 32 keeps it,
  // whereas `disk_full` is stored as `recovery_pending`.
  const std::string_view open_reason =
      reason == managed_reason::files_in_use ? managed_reason::files_in_use : managed_reason::recovery_pending;
  return managed_failed_state(state, ManagedTaskStatus::recovery_pending, open_reason, WriteCompletion::partial);
}

ManagedState reconciled_managed_state(const ManagedState& state, std::string_view operation_id,
                                      const TransactionRecord& record) {
  // No transaction was recorded for the installation, so there is nothing to undo and the task can
  // end as failed.
  if (std::holds_alternative<NoTransaction>(record)) {
    return managed_failed_state(state, ManagedTaskStatus::failed, managed_reason::write_failed, WriteCompletion::none);
  }
  const auto* last = std::get_if<LastTransaction>(&record);
  // `last` is null for an unusable record, so it has to be tested before the id is compared.
  if (last == nullptr || last->operation_id != operation_id) {
    // Another task's transaction, or nothing the program can read: the
    // installation's state is not known, so the task stays open.
    return managed_failed_state(state, ManagedTaskStatus::recovery_pending, managed_reason::recovery_pending,
                                WriteCompletion::none);
  }
  switch (last->outcome) {
    case LastTransaction::Outcome::rolled_back:
      // The record carries no error of its own, so the general `write_failed` is stored.
      return managed_failed_state(state, ManagedTaskStatus::failed, managed_reason::write_failed,
                                  WriteCompletion::completed);
    case LastTransaction::Outcome::committed_in_part:
      return managed_partial_state(state, last->receipt);
    case LastTransaction::Outcome::completed:
      // No cache decision is passed, as the record has none; the settled result therefore goes
      // without one.
      return managed_state_from_receipt(state, last->receipt);
    case LastTransaction::Outcome::open:
      break;
  }
  // An open transaction of this very task: the status matches the unknown case above, but rollback
  // is partial instead of none.
  return managed_failed_state(state, ManagedTaskStatus::recovery_pending, managed_reason::recovery_pending,
                              WriteCompletion::partial);
}

// Only the status and the presence of a result are compared. A `recovery_pending` row that has a
// result and settles to `recovery_pending` again is left alone, even if reason or rollback differ;
// the same row without a result is not, since settling would add one.
bool reconciliation_leaves_row(const ManagedState& current, const ManagedState& settled) {
  return settled.status == current.status && (current.result.has_value() || !settled.result.has_value());
}

}  // namespace ridod::blocks

namespace ridod::json {

std::string Codec<blocks::Report>::expected() { return blocks::report_record().description(); }

JsonResult<blocks::Report> Codec<blocks::Report>::read_text(TextReader& r) {
  // Looks at the first character past white space before the record form reads, so that empty
  // input gets an end-of-input error and anything but an object a type error.
  const auto c = r.peek_non_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
  if (*c != '{') return fail(r.invalid_type_here(expected()));
  return blocks::report_record().read_text(r);
}

JsonResult<blocks::Report> Codec<blocks::Report>::read_value(Value& v, const ReadContext& ctx) {
  // The same rule for an already parsed value; the check must precede `as_object`.
  if (!v.is_object()) return fail(invalid_type(found_of(v), expected()));
  return blocks::report_record().from_object(v.as_object(), ctx);
}

void Codec<blocks::Report>::write(Writer& w, const blocks::Report& report) { blocks::report_record().write(w, report); }

}  // namespace ridod::json
