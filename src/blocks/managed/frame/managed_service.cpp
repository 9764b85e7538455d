#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/managed/frame/service_parts.hpp"

#include <algorithm>
#include <set>

#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/frame/mod_list.hpp"
#include "blocks/managed/frame/storage_view.hpp"
#include "blocks/managed/frame/vantle_mods.hpp"
#include "core/crypto/sha256.hpp"
#include "games/slots/gta6_slot_claim.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"
#include "core/payload/managed_call.hpp"
#include "core/payload/task_error.hpp"
#include "games/managed_host_payloads.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"
#include "platform/system.hpp"

namespace ridod::managed {

namespace service_parts {

using blocks::ManagedState;
using blocks::ManagedStore;
using payload::ManagedTaskStatus;
using payload::ManagedWaitReason;
using Status = ManagedTaskStatus;

blocks::UtcInstant utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

json::Value error_value(TaskError code, std::optional<std::string> reason, std::optional<std::string> message) {
  auto error = payload::managed_block_error(code, std::move(reason));
  if (message) error.message = std::move(*message);
  return payload::write_managed_block_error(error);
}

// The admission for a group, with the strict permit re-check passed.
Result<ManagedAdmission, TaskError> admit_strict(const ManagedAdmit& admit, PermissionGroup group) {
  auto admission = admit(group);
  if (!admission) return fail(admission.error());
  if (!admission->recheck()) return fail(TaskError::unavailable);
  return admission;
}

std::optional<games::SlotContext> slot_context_of(const ManagedService& service, const std::filesystem::path& root,
                                                  const std::string& install_id) {
  if (!service.hooks.slot_context) return std::nullopt;
  return service.hooks.slot_context(root, install_id);
}

// The slot folder bound to the installation whose marker is still its own.
std::optional<std::filesystem::path> bound_slot_folder(const ManagedService& service, const std::filesystem::path& root,
                                                       const std::string& install_id) {
  auto context = slot_context_of(service, root, install_id);
  if (!context) return std::nullopt;
  auto bound = games::load_slot_binding(*context);
  if (!bound || !games::slot_detail::slot_marker_matches(*context, *bound)) return std::nullopt;
  if (!games::slot_detail::is_real_folder(bound->slot_folder())) return std::nullopt;
  return bound->slot_folder();
}

// The game's own LocalAppData, as the program computes it for the game,
// goes with every context the engine is handed: the runtime loads mods
// from its "vantle/mods" too.
ManagedInstallContext with_game_local_app_data(const ManagedService& service, ManagedInstallContext context) {
  if (service.hooks.local_app_data) context.local_app_data = service.hooks.local_app_data();
  return context;
}

Result<ManagedInstallContext, TaskError> resolve_context(const ManagedService& service, const Scope& scope) {
  if (!scope.install || scope.install->empty()) return fail(TaskError::invalid_params);
  if (!service.hooks.find_install_root) return fail(TaskError::unavailable);
  auto root = service.hooks.find_install_root(scope);
  if (!root) return fail(root.error());
  auto layout = layout_for_game(scope.game, *root);
  if (!layout) return fail(TaskError::invalid_params);
  // A GTA6 installation's managed files live in its bound slot.
  if (layout->gta6() != nullptr) {
    if (auto slot = bound_slot_folder(service, *root, *scope.install)) layout->root = slot->string();
  }
  auto context = resolve_managed_install_dir(service.data_folder, *scope.install, *root, *layout);
  if (!context) return fail(engine_error_to_task_error(context.error()));
  return with_game_local_app_data(service, std::move(*context));
}

WriteGuards guards_for(const ManagedService& service, const ManagedInstallContext& context,
                       const RegisteredOperation* operation) {
  WriteGuards guards;
  if (service.hooks.game_idle) guards.game_idle = [&service, context] { return service.hooks.game_idle(context); };
  if (operation != nullptr) {
    guards.permit_holds = [check = operation->caller.admission, again = operation->still_admitted] {
      return (!again || again()) && check(false);
    };
  }
  return guards;
}

// The community-mods operation slot for work on a "pbz" installation, held
// by the answer (empty for every other game); none while a community-mods
// operation holds it.
std::optional<std::shared_ptr<void>> take_mod_operation(const ManagedService& service, std::string_view game) {
  if (game != "pbz" || !service.hooks.begin_mod_operation) return std::shared_ptr<void>();
  return service.hooks.begin_mod_operation();
}

std::optional<TargetLockGuard> lock_target(ManagedService& service, const Scope& scope, TargetLockMode mode) {
  return service.locks->try_lock(scope.game, scope.install.value_or(""), mode);
}

// The engine's record of a row's transaction, read after its recovery.
blocks::TransactionRecord transaction_record(const ManagedInstallContext& context, std::string_view operation_id,
                                             const ManagedResult<RecoveryOutcome>& recovered) {
  using blocks::LastTransaction;
  if (!recovered) return blocks::UnusableRecord{};
  auto state = load_managed_install_state(context);
  if (!state) return blocks::UnusableRecord{};
  const auto completed_here = [&]() -> std::optional<LastTransaction> {
    if (state->last_operation != operation_id) return std::nullopt;
    return LastTransaction{std::string(operation_id), LastTransaction::Outcome::completed,
                           state->last_receipt.value_or(Receipt{})};
  };
  // A rollback that had to keep files, finished before the row learnt of
  // it, left its receipt.
  const auto kept_by_rollback = [&]() -> std::optional<LastTransaction> {
    auto receipt = read_recovery_receipt(context.install_dir / "recovered.json");
    if (!receipt || !*receipt || (*receipt)->operation_id != operation_id || (*receipt)->scope != context.scope) {
      return std::nullopt;
    }
    return LastTransaction{std::string(operation_id), LastTransaction::Outcome::committed_in_part, (*receipt)->files};
  };
  switch (recovered->kind) {
    case RecoveryOutcome::Kind::not_journaled:
    case RecoveryOutcome::Kind::committed:
      if (auto done = completed_here()) return *done;
      if (auto kept = kept_by_rollback()) return *kept;
      return blocks::NoTransaction{};
    case RecoveryOutcome::Kind::rolled_back:
      return LastTransaction{std::string(operation_id), LastTransaction::Outcome::rolled_back, {}};
    case RecoveryOutcome::Kind::rolled_back_with_receipt:
      return LastTransaction{std::string(operation_id), LastTransaction::Outcome::committed_in_part,
                             recovered->receipt};
    case RecoveryOutcome::Kind::recovery_incomplete:
    case RecoveryOutcome::Kind::recovery_failed:
      break;
  }
  return LastTransaction{std::string(operation_id), LastTransaction::Outcome::open, {}};
}

blocks::ManagedWriteError write_error_of(const ManagedInstallError& error) {
  using K = blocks::ManagedWriteError::Kind;
  switch (error.kind) {
    case ManagedInstallError::Kind::conflict:
      if (error.conflict == ManagedConflictKind::base_mismatch) return {K::base_mismatch, {}};
      if (error.conflict == ManagedConflictKind::disk_full) return {K::disk_full, {}};
      if (error.conflict == ManagedConflictKind::external_change) return {K::external_change, {}};
      return {K::other, {}};
    case ManagedInstallError::Kind::disk_full: return {K::disk_full, {}};
    case ManagedInstallError::Kind::revoked: return {K::revoked, {}};
    case ManagedInstallError::Kind::io:
      if (error.os_code) return {K::io, static_cast<std::uint32_t>(*error.os_code)};
      return {K::io, {}};
    default: return {K::other, {}};
  }
}

blocks::WriteRollback rollback_of(const RecoveryOutcome& recovery) {
  using K = blocks::WriteRollback::Kind;
  switch (recovery.kind) {
    case RecoveryOutcome::Kind::not_journaled: return {K::nothing_to_undo, {}};
    case RecoveryOutcome::Kind::rolled_back: return {K::fully_undone, {}};
    case RecoveryOutcome::Kind::rolled_back_with_receipt: return {K::committed_in_part, recovery.receipt};
    default: return {K::undone_in_part, {}};
  }
}

// Stores a row's new state; a succeeded row tells the main window.
void store_state(ManagedService& service, const blocks::ManagedStore::Listing& row, ManagedState next) {
  const bool succeeded = next.status == Status::succeeded;
  auto stored = service.store->update_row(blocks::expected_of(row.snapshot), std::move(next), true);
  if (stored && succeeded && service.hooks.game_used) service.hooks.game_used(row.scope.game);
}

void forget_operation(ManagedService& service, const std::string& key) {
  std::lock_guard guard(service.in_flight_mutex);
  service.in_flight.erase(key);
}

void return_to_confirmation(ManagedService& service, const blocks::ManagedStore::Listing& row,
                            ManagedWaitReason reason) {
  auto parked = blocks::managed_parked_state(row.snapshot.state, reason);
  if (service.store->update_row(blocks::expected_of(row.snapshot), std::move(parked), true)) {
    forget_operation(service, row.snapshot.operation_id);
  }
}

// The installation of a row cut off while writing: as the row's own
// unfinished journal records it (its layout is the one the files were
// written below, whatever the slot binding says now), else as its scope
// names it. So a cut write never waits for a page, and a slot binding
// changed meanwhile never sends the rollback below another root.
Result<ManagedInstallContext, TaskError> interrupted_context(const ManagedService& service,
                                                             const blocks::ManagedStore::Listing& row) {
  auto listed = list_unfinished_installs(service.data_folder);
  if (listed) {
    for (const auto& install : *listed) {
      if (install.operation_id != row.snapshot.operation_id || !install.context) continue;
      if (install.context->scope.game != row.scope.game || install.context->scope.install_id != row.scope.install) continue;
      return with_game_local_app_data(service, *install.context);
    }
  }
  return resolve_context(service, row.scope);
}

// After a recovery that found the operation committed: when no full
// install of the layout's track is left, the runtime that set the slot's
// graphics preference is gone, and the preference goes with it. Nothing
// here stops the recovery; a state that cannot be read keeps the preference.
void clear_runtime_gpu_preference_if_gone(const ManagedService& service, const ManagedInstallContext& context,
                                          std::string_view operation_id) {
  const auto* gta6 = context.layout.gta6();
  if (gta6 == nullptr || !service.hooks.forget_gpu_preference) return;
  auto state = load_managed_install_state(context);
  if (!state || state->last_operation != operation_id) return;
  auto full = find_track_full_install(context);
  if (full && !*full) service.hooks.forget_gpu_preference(std::filesystem::path(context.layout.root) / gta6->slot);
}

// Settles a row cut off while writing from its journal's recovery, with the
// community-mods slot (for "pbz") already held by the caller.
void settle_interrupted_row(ManagedService& service, const blocks::ManagedStore::Listing& row) {
  auto context = interrupted_context(service, row);
  blocks::TransactionRecord record = blocks::UnusableRecord{};
  if (context) {
    auto recovered = recover_managed_install_transaction(*context, row.snapshot.operation_id,
                                                         RecoveryMode::standalone, guards_for(service, *context));
    if (recovered) clear_runtime_gpu_preference_if_gone(service, *context, row.snapshot.operation_id);
    record = transaction_record(*context, row.snapshot.operation_id, recovered);
  }
  auto settled = blocks::reconciled_managed_state(row.snapshot.state, row.snapshot.operation_id, record);
  if (blocks::reconciliation_leaves_row(row.snapshot.state, settled)) return;
  store_state(service, row, std::move(settled));
}

void recover_interrupted_task(ManagedService& service, const blocks::ManagedStore::Listing& row) {
  const auto mod_operation = take_mod_operation(service, row.scope.game);
  if (!mod_operation) return;
  settle_interrupted_row(service, row);
}

// The row of an installation's task that owns its unfinished journal: the
// task whose key is the journal's operation, cut off while writing.
std::optional<blocks::ManagedStore::Listing> journal_owner(ManagedService& service, const Scope& scope,
                                                           std::string_view operation_id) {
  auto rows = service.store->list_rows();
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    const auto status = row.snapshot.state.status;
    if (row.snapshot.operation_id != operation_id || row.scope.game != scope.game || row.scope.install != scope.install) {
      continue;
    }
    if (status == Status::writing || status == Status::recovery_pending) return row;
  }
  return std::nullopt;
}

// The items a request is about: those it names, or, naming none, every
// item the installation has selected now.
Result<std::set<std::string>, TaskError> requested_selection(const ManagedInstallContext& context,
                                                             const transfer::Request& request) {
  if (request.item_ids) return std::set<std::string>(request.item_ids->begin(), request.item_ids->end());
  auto state = load_managed_install_state(context);
  if (!state) return fail(engine_error_to_task_error(state.error()));
  std::set<std::string> ids;
  for (const auto& [id, selection] : state->selections) ids.insert(id);
  return ids;
}

payload::ManagedBlockError refusal_of(TaskError code) { return payload::managed_block_error(code); }

// Plans a stored request again, the way its preview did.
Result<std::pair<PlannedOperation, ManagedChangeSummary>, payload::ManagedBlockError> plan_again(
    const ManagedService& service, const ManagedInstallContext& context, const transfer::Request& request,
    const PlanCaller& caller) {
  if (!service.hooks.plan) return fail(refusal_of(TaskError::unavailable));
  auto planned = service.hooks.plan(context, request, caller);
  if (!planned) return fail(refusal_of(planned.error()));
  if (planned->blocked()) return std::make_pair(std::move(*planned), ManagedChangeSummary{});
  auto summary = compute_planned_change(context, *planned);
  if (!summary) {
    // What the game folder, its volume or an archive does not allow is the
    // page's to see as a blocker, not a refusal. An archive that does not
    // hold what its item declares names every item planned from an archive;
    // what the game folder refuses concerns what the page asked for.
    const auto& error = summary.error();
    using Kind = ManagedInstallError::Kind;
    // A change the installation's records cannot hold is refused with the
    // limit named: no other state of the game folder would let it pass.
    if (error.kind == Kind::records_too_large) {
      auto refusal = payload::managed_block_error(TaskError::failed, std::string(records_too_large_reason));
      refusal.message = std::string(records_too_large_text);
      return fail(std::move(refusal));
    }
    if (error.kind != Kind::conflict && error.kind != Kind::disk_full && error.kind != Kind::invalid_artifact) {
      return fail(refusal_of(engine_error_to_task_error(error)));
    }
    std::set<std::string> ids;
    std::string kind;
    if (error.kind == Kind::invalid_artifact) {
      kind = rejected_invalid_artifact;
      for (const auto& item : planned->items) ids.insert(item.item_id);
    } else {
      kind = error.kind == Kind::disk_full ? std::string("disk_full") : std::string(conflict_kind_name(error.conflict));
      auto requested = requested_selection(context, request);
      if (!requested) return fail(refusal_of(requested.error()));
      ids = std::move(*requested);
    }
    planned->blockers.push_back(ManagedPlanIssue{std::move(kind), std::move(ids)});
    if (error.kind == Kind::disk_full) planned->shortfalls = error.shortfalls;
    planned->items.clear();
    planned->selections.clear();
    return std::make_pair(std::move(*planned), ManagedChangeSummary{});
  }
  return std::make_pair(std::move(*planned), std::move(*summary));
}

// The plan key of an install or restore: the SHA-256 of the compact array
// [request, layout, summary digest, declaration text]. Two requests with one
// summary (other choices, say) and one request into a moved layout never
// share a key; nor does a plan whose compatibility declaration changed (the
// game's executable replaced, say). A restore declares nothing: its text is
// empty.
std::string managed_plan_key(const transfer::Request& request, const Layout& layout,
                             const ManagedChangeSummary& summary, std::string_view declaration_text) {
  json::Writer w(json::Style::compact);
  w.begin_array();
  json::write(w, request);
  json::write(w, layout);
  w.string(digest_managed_change(summary));
  w.string(declaration_text);
  w.end_array();
  return crypto::sha256_hex(std::move(w).finish().value_or(std::string()));
}

json::Value issues_view(const std::vector<ManagedPlanIssue>& issues) {
  json::Array out;
  for (const auto& issue : issues) {
    json::Object row;
    row.insert_or_assign("kind", json::Value(issue.kind));
    row.insert_or_assign("itemIds", json::Value(json::Array(issue.item_ids.begin(), issue.item_ids.end())));
    out.emplace_back(std::move(row));
  }
  return json::Value(std::move(out));
}

json::Object plan_summary_view(const ManagedChangeSummary& summary, bool waits_for_exit);

// The answer of a preview whose plan is blocked: no ticket, the blockers
// and the volumes that lack room.
json::Value blocked_plan_view(const ManagedPlan& plan) {
  json::Object out;
  out.insert_or_assign("state", json::Value("blocked"));
  json::Array conflicts;
  for (const auto& conflict : plan.conflicts) conflicts.push_back(managed_conflict_view(conflict));
  out.insert_or_assign("conflicts", json::Value(std::move(conflicts)));
  out.insert_or_assign("warnings", issues_view(plan.warnings));
  out.insert_or_assign("blockers", issues_view(plan.blockers));
  // A blocked plan changes nothing: its summary is the empty one.
  out.insert_or_assign("summary", json::Value(plan_summary_view(ManagedChangeSummary{}, false)));
  if (!plan.shortfalls.empty()) {
    json::Array shortfalls;
    for (const auto& shortfall : plan.shortfalls) {
      json::Object row;
      row.insert_or_assign("drive", json::Value(shortfall.volume));
      row.insert_or_assign("missingBytes", json::Value(shortfall.missing_bytes));
      shortfalls.emplace_back(std::move(row));
    }
    out.insert_or_assign("spaceShortfalls", json::Value(std::move(shortfalls)));
  }
  return json::Value(std::move(out));
}

void run_queued_task(ManagedService& service, const blocks::ManagedStore::Listing& row) {
  std::optional<RegisteredOperation> operation;
  {
    std::lock_guard guard(service.in_flight_mutex);
    auto found = service.in_flight.find(row.snapshot.operation_id);
    if (found != service.in_flight.end()) operation = found->second;
  }
  if (!operation) return return_to_confirmation(service, row, ManagedWaitReason::session_changed);
  const auto& context = operation->context;
  // Queued until the community-mods operation on the game is over.
  const auto mod_operation = take_mod_operation(service, context.scope.game);
  if (!mod_operation) return;
  const auto guards = guards_for(service, context, &*operation);
  if (!guards.permitted()) return return_to_confirmation(service, row, ManagedWaitReason::session_changed);
  if (!guards.idle()) return;
  // A step of the confirmed operation: its page need only still be mounted.
  auto again = plan_again(service, context, row.plan.request, PlanCaller{operation->caller, PlanPermit::mounted});
  if (!again) {
    if (again.error().code == TaskError::busy) return;
    return return_to_confirmation(service, row, ManagedWaitReason::plan_changed);
  }
  if (again->first.blocked()) return return_to_confirmation(service, row, ManagedWaitReason::plan_changed);
  const auto plan_key =
      managed_plan_key(row.plan.request, context.layout, again->second, again->first.declaration_text);
  if (!blocks::compare_managed_operation_scope(row.plan.approval, operation->caller, plan_key)) {
    return return_to_confirmation(service, row, ManagedWaitReason::plan_changed);
  }
  if (!guards.idle()) return;
  auto writing = service.store->update_row(blocks::expected_of(row.snapshot),
                                           blocks::managed_state_with_status(row.snapshot.state, Status::writing), true);
  if (!writing) return;
  const auto* snapshot = std::get_if<payload::Snapshot<ManagedState>>(&*writing);
  if (snapshot == nullptr) return;
  // The archives about to be written are kept aside with the signed
  // library's proof first (a GTA6 installation keeps its mods only with one).
  const ManagedResult<void> retained = retain_planned_artifacts(context, again->first);
  auto result = retained ? run_managed_install_transaction(context, row.snapshot.operation_id, again->second,
                                                           again->first.items, again->first.accepted, guards)
                         : Result<Receipt, TransactionFailure>(fail(TransactionFailure{retained.error(), {}}));
  if (result) (void)prune_retained_artifacts(context);
  if (result && context.layout.gta6() != nullptr && plan_has_runtime_component(again->first) &&
      service.hooks.refresh_local_saves) {
    service.hooks.refresh_local_saves();
  }
  ManagedState outcome = result ? blocks::managed_state_from_receipt(snapshot->state, *result)
                                : blocks::managed_state_from_write_error(snapshot->state, write_error_of(result.error().error),
                                                                         rollback_of(result.error().recovery));
  blocks::ManagedStore::Listing written{row.scope, *snapshot, row.plan};
  store_state(service, written, std::move(outcome));
  forget_operation(service, row.snapshot.operation_id);
}

bool is_open_status(Status status) {
  return status == Status::queued || status == Status::writing || status == Status::recovery_pending;
}

// Unfinished installs that no writing task owns, recovered one by one; the
// ones that a later pass may still finish (a file or the installation busy,
// a file that could not be put back yet) are kept for the next pass. A
// journal that does not verify, or contradicts the installation's state,
// never finishes by trying again: it stays as found for re-registration and
// keeps no pass running.
void recover_pending_installs(ManagedService& service, const std::vector<blocks::ManagedStore::Listing>& rows) {
  auto listed = list_unfinished_installs(service.data_folder);
  std::vector<std::filesystem::path> left;
  if (listed) {
    for (const auto& install : *listed) {
      const bool owned = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
        return row.snapshot.operation_id == install.operation_id &&
               (row.snapshot.state.status == Status::writing || row.snapshot.state.status == Status::recovery_pending);
      });
      if (owned || !install.context) continue;
      auto lock = service.locks->try_lock(install.context->scope.game, install.context->scope.install_id,
                                          TargetLockMode::exclusive);
      const auto mod_operation = lock ? take_mod_operation(service, install.context->scope.game) : std::nullopt;
      if (!lock || !mod_operation) {
        left.push_back(install.install_dir);
        continue;
      }
      auto recovered = recover_managed_install_transaction(*install.context, install.operation_id,
                                                           RecoveryMode::standalone,
                                                           guards_for(service, *install.context));
      if (recovered) clear_runtime_gpu_preference_if_gone(service, *install.context, install.operation_id);
      const bool retry = recovered ? recovered->kind == RecoveryOutcome::Kind::recovery_incomplete
                                   : recovered.error().kind != ManagedInstallError::Kind::inconsistent_state;
      if (retry) left.push_back(install.install_dir);
    }
  }
  std::lock_guard guard(service.pending_mutex);
  service.pending_installs = std::move(left);
}

// ---- Handlers ---------------------------------------------------------------------------

Result<json::Value, json::Value> fail_code(TaskError code) { return fail(error_value(code)); }

Result<json::Value, json::Value> ledger_status(ManagedService& service, const ManagedAdmit& admit) {
  auto admission = admit_strict(admit, PermissionGroup::managed_read);
  if (!admission) return fail_code(admission.error());
  const BlockCaller* caller = &admission->caller;
  auto context = resolve_context(service, caller->binding.scope);
  if (!context) return fail_code(context.error());
  const auto backups_dir = context->install_dir / "player-backups";
  bool backups = false;
  if (fs::refuse_link_or_reparse_path(backups_dir)) {
    auto status = platform::metadata_no_follow(backups_dir);
    backups = status && status->is_directory();
  }
  auto fingerprint = fingerprint_unverified_install_state(*context);
  if (!fingerprint) return fail_code(engine_error_to_task_error(fingerprint.error()));
  json::Object out;
  out.insert_or_assign("backups", json::Value(backups));
  out.insert_or_assign("damaged", json::Value(fingerprint->has_value()));
  return json::Value(std::move(out));
}

Result<json::Value, json::Value> open_backups(ManagedService& service, const ManagedAdmit& admit) {
  auto admission = admit_strict(admit, PermissionGroup::managed_read);
  if (!admission) return fail_code(admission.error());
  const BlockCaller* caller = &admission->caller;
  auto context = resolve_context(service, caller->binding.scope);
  if (!context) return fail_code(context.error());
  if (!service.hooks.open_folder) return fail_code(TaskError::unavailable);
  if (auto opened = service.hooks.open_folder(context->install_dir / "player-backups"); !opened) {
    return fail_code(opened.error());
  }
  return json::Value();
}

Result<json::Value, json::Value> prepare_reregister(ManagedService& service, const ManagedAdmit& admit) {
  auto admission = admit_strict(admit, PermissionGroup::managed_read);
  if (!admission) return fail_code(admission.error());
  const BlockCaller* caller = &admission->caller;
  if (caller->binding.scope.account == 0) return fail_code(TaskError::not_logged_in);
  auto context = resolve_context(service, caller->binding.scope);
  if (!context) return fail_code(context.error());
  auto fingerprint = fingerprint_unverified_install_state(*context);
  if (!fingerprint) return fail_code(engine_error_to_task_error(fingerprint.error()));
  if (!*fingerprint) return json::Value();
  auto ticket = blocks::issue_expiring_ticket(service.tickets, *caller, utc_now() + blocks::plan_ticket_lifetime,
                                              std::string(registration_prefix) + **fingerprint);
  if (!ticket) return fail_code(ticket.error());
  return payload::write_plan_ticket_value(payload::PlanTicket{ticket->plan_id, ticket->expires_at});
}

Result<json::Value, json::Value> reregister(ManagedService& service, const ManagedAdmit& admit,
                                            const std::string& plan_id) {
  auto admission = admit_strict(admit, PermissionGroup::managed);
  if (!admission) return fail_code(admission.error());
  const BlockCaller* caller = &admission->caller;
  const Scope scope = caller->binding.scope;
  if (!scope.install) return fail_code(TaskError::invalid_params);
  auto lock = lock_target(service, scope, TargetLockMode::exclusive);
  if (!lock) return fail_code(TaskError::busy);
  // Setting a pbz installation's managed folder aside is managed work on the
  // game like any write: not while a community-mods operation runs on it.
  const auto mod_operation = take_mod_operation(service, scope.game);
  if (!mod_operation) return fail_code(TaskError::busy);
  auto context = resolve_context(service, scope);
  if (!context) return fail_code(context.error());
  auto fingerprint = fingerprint_unverified_install_state(*context);
  if (!fingerprint) return fail_code(engine_error_to_task_error(fingerprint.error()));
  if (!*fingerprint) return fail_code(TaskError::unavailable);
  auto taken = blocks::take_registered_operation(service.tickets, *caller, plan_id,
                                                 std::string(registration_prefix) + **fingerprint);
  if (!taken) return fail_code(taken.error());
  auto rows = service.store->list_rows();
  if (!rows) return fail_code(rows.error());
  for (const auto& row : *rows) {
    const auto status = row.snapshot.state.status;
    if (row.scope != scope || !(is_open_status(status) || status == Status::awaiting_confirmation)) continue;
    auto failed = blocks::managed_failed_state(row.snapshot.state, Status::failed, blocks::managed_reason::recovery_pending,
                                               blocks::WriteCompletion::none);
    if (auto stored = service.store->update_row(blocks::expected_of(row.snapshot), std::move(failed), true); !stored) {
      return fail_code(stored.error());
    }
    forget_operation(service, row.snapshot.operation_id);
  }
  if (!admission->recheck()) return fail_code(TaskError::unavailable);
  if (auto retained = retain_damaged_install(*context, **fingerprint); !retained) {
    return fail_code(engine_error_to_task_error(retained.error()));
  }
  return json::Value();
}

Result<json::Value, json::Value> dismiss(ManagedService& service, const ManagedAdmit& admit,
                                         const std::string& plan_id) {
  auto admission = admit(PermissionGroup::managed_read);
  if (admission) blocks::dismiss_registered_operation(service.tickets, admission->caller, plan_id);
  return json::Value();
}

Result<json::Value, json::Value> cancel(ManagedService& service, const ManagedAdmit& admit,
                                        const std::string& operation_id) {
  auto admission = admit_strict(admit, PermissionGroup::managed);
  if (!admission) return fail_code(admission.error());
  const BlockCaller* caller = &admission->caller;
  auto rows = service.store->list_rows();
  if (!rows) return fail_code(rows.error());
  const auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) {
    return r.snapshot.operation_id == operation_id && r.scope == caller->binding.scope;
  });
  if (row == rows->end()) return fail_code(TaskError::not_permitted);
  switch (row->snapshot.state.status) {
    case Status::queued:
    case Status::awaiting_confirmation: {
      if (!admission->recheck()) return fail_code(TaskError::unavailable);
      auto cancelled = blocks::managed_state_with_status(row->snapshot.state, Status::cancelled);
      if (auto stored = service.store->update_row(blocks::expected_of(row->snapshot), std::move(cancelled), true);
          !stored) {
        return fail_code(stored.error());
      }
      forget_operation(service, operation_id);
      return payload::write_operation_handle_value(operation_id);
    }
    case Status::writing:
    case Status::recovery_pending: return fail_code(TaskError::busy);
    case Status::cancelled: return payload::write_operation_handle_value(operation_id);
    default: return fail_code(TaskError::unavailable);
  }
}

json::Value item_refs(const std::vector<std::pair<std::string, const Selection*>>& items) {
  json::Array out;
  for (const auto& [id, selection] : items) {
    json::Object row;
    row.insert_or_assign("itemId", json::Value(id));
    row.insert_or_assign("displayName", json::Value(selection->display_name));
    row.insert_or_assign("version", json::Value(selection->version));
    out.emplace_back(std::move(row));
  }
  return json::Value(std::move(out));
}

// The plan's effect on items: added (new, or at another version), removed
// (selected before, not after, or switched off before and forgotten after)
// and kept (same version before and after), each in item id order. A
// switched-off mod's files are already out, but its removal is still what
// the player confirms, so it is named like any other.
json::Object plan_summary_view(const ManagedChangeSummary& summary, bool waits_for_exit) {
  std::vector<std::pair<std::string, const Selection*>> added;
  std::vector<std::pair<std::string, const Selection*>> removed;
  std::vector<std::pair<std::string, const Selection*>> kept;
  for (const auto& [id, selection] : summary.next.selections) {
    const auto before = summary.prior.selections.find(id);
    if (before != summary.prior.selections.end() && before->second.version == selection.version) {
      kept.emplace_back(id, &selection);
    } else {
      added.emplace_back(id, &selection);
    }
  }
  for (const auto& [id, selection] : summary.prior.selections) {
    if (!summary.next.selections.contains(id)) removed.emplace_back(id, &selection);
  }
  for (const auto& [id, mod] : summary.prior.disabled_mods) {
    if (summary.prior.selections.contains(id) || summary.next.selections.contains(id) ||
        summary.next.disabled_mods.contains(id)) {
      continue;
    }
    removed.emplace_back(id, &mod.selection);
  }
  std::sort(removed.begin(), removed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object out;
  out.insert_or_assign("added", item_refs(added));
  out.insert_or_assign("removed", item_refs(removed));
  out.insert_or_assign("kept", item_refs(kept));
  out.insert_or_assign("stagingBytes", json::Value(summary.staging_bytes));
  out.insert_or_assign("backupBytes", json::Value(summary.backup_bytes));
  out.insert_or_assign("waitsForExit", json::Value(waits_for_exit));
  out.insert_or_assign("foreignFilesKept", json::Value(summary.foreign_files_kept));
  return out;
}

// A request that names an earlier operation continues it: the row must be
// this page's, still waiting for a new confirmation, of the same
// installation, intent and item selection; its row then takes the new
// state instead of a second row being queued beside it. No operation named:
// nothing to continue. A row this page does not have refuses the preview or
// the confirmation as "not_permitted", one that disagrees as "unavailable".
Result<std::optional<blocks::Expected>, TaskError> parked_row_continued(ManagedService& service,
                                                                        const BlockCaller& caller,
                                                                        const transfer::Request& request) {
  if (!request.operation_id) return std::optional<blocks::Expected>{};
  auto rows = service.store->list_rows();
  if (!rows) return fail(rows.error());
  const auto row = std::find_if(rows->begin(), rows->end(), [&](const blocks::ManagedStore::Listing& listed) {
    return listed.snapshot.operation_id == *request.operation_id && listed.scope == caller.binding.scope;
  });
  if (row == rows->end()) return fail(TaskError::not_permitted);
  const auto& state = row->snapshot.state;
  if (state.status != Status::awaiting_confirmation || state.install_id != request.install_id ||
      state.intent != request.intent || row->plan.request.item_ids != request.item_ids) {
    return fail(TaskError::unavailable);
  }
  return std::optional<blocks::Expected>(blocks::expected_of(row->snapshot));
}

Result<json::Value, json::Value> slot_choice_view(ManagedService& service, const ManagedAdmission& admission,
                                                  const ManagedInstallContext& context,
                                                  const transfer::Request& request);

Result<json::Value, json::Value> preview(ManagedService& service, const ManagedAdmit& admit,
                                         const payload::managed_args::ChoiceRequest& args) {
  auto admission = admit_strict(admit, PermissionGroup::managed_read);
  if (!admission) return fail_code(admission.error());
  const BlockCaller* caller = &admission->caller;
  if (caller->binding.scope.account == 0) return fail_code(TaskError::not_logged_in);
  const Scope scope = caller->binding.scope;
  if (!scope.install || args.install_id != *scope.install) return fail_code(TaskError::invalid_params);
  auto context = resolve_context(service, scope);
  if (!context) return fail_code(context.error());
  // An interrupted transaction of this installation is finished first.
  if (std::filesystem::exists(context->install_dir / "active.json")) {
    auto exclusive = lock_target(service, scope, TargetLockMode::exclusive);
    if (!exclusive) return fail(error_value(TaskError::busy, std::string(recovery_pending_reason),
                                            std::string(recovery_pending_text)));
    // Putting a pbz installation's files back is managed work on the game:
    // while a community-mods operation holds it the journal stays for later.
    const auto mod_operation = take_mod_operation(service, scope.game);
    auto listed = mod_operation ? list_unfinished_installs(service.data_folder)
                                : ManagedResult<std::vector<UnfinishedInstall>>(std::vector<UnfinishedInstall>{});
    if (listed) {
      for (const auto& install : *listed) {
        if (install.install_dir != context->install_dir || !install.context) continue;
        // A task cut off while writing owns its journal: its row is settled
        // with the recovery, as the worker would, rather than left writing.
        if (auto owner = journal_owner(service, scope, install.operation_id)) {
          settle_interrupted_row(service, *owner);
          continue;
        }
        (void)recover_managed_install_transaction(*install.context, install.operation_id, RecoveryMode::standalone,
                                                  guards_for(service, *install.context));
      }
    }
    if (std::filesystem::exists(context->install_dir / "active.json")) {
      return fail(error_value(TaskError::busy, std::string(recovery_pending_reason), std::string(recovery_pending_text)));
    }
  }
  transfer::Request request;
  request.install_id = args.install_id;
  request.intent = args.intent;
  if (args.item_ids) request.item_ids = transfer::ItemIdSet(args.item_ids->begin(), args.item_ids->end());
  for (const auto& choice : args.choices) request.choices.push_back(transfer::Choice{choice.conflict_id, choice.keep_item_id});
  request.operation_id = args.operation_id;
  // A GTA6 installation without a slot first chooses one.
  if (context->layout.gta6() != nullptr && service.hooks.slot_context &&
      !bound_slot_folder(service, context->scope.root, args.install_id)) {
    return slot_choice_view(service, *admission, *context, request);
  }
  auto shared = lock_target(service, scope, TargetLockMode::shared);
  if (!shared) return fail_code(TaskError::busy);
  // A preview that continues an earlier operation is only made for one that
  // still waits for this very request.
  if (auto earlier = parked_row_continued(service, *caller, request); !earlier) return fail_code(earlier.error());
  auto planned = plan_again(service, *context, request, PlanCaller{admission->caller, PlanPermit::permitted});
  if (!planned) return fail(payload::write_managed_block_error(planned.error()));
  if (planned->first.blocked()) {
    if (!admission->recheck()) return fail_code(TaskError::unavailable);
    return blocked_plan_view(planned->first);
  }
  PreparedPlan prepared{request, *context, std::move(planned->first), std::move(planned->second), {},
                        std::chrono::system_clock::now() + blocks::plan_ticket_lifetime};
  prepared.plan_key = managed_plan_key(request, context->layout, prepared.summary, prepared.plan.declaration_text);
  auto ticket = blocks::issue_expiring_ticket(service.tickets, *caller, utc_now() + blocks::plan_ticket_lifetime,
                                              prepared.plan_key);
  if (!ticket) return fail_code(ticket.error());
  // The plan view names its plan, the id a confirmation sends back; the
  // key and the change stay with the registered plan.
  json::Object out;
  auto ticket_value = payload::write_plan_ticket_value(payload::PlanTicket{ticket->plan_id, ticket->expires_at});
  for (const char* key : {"planId", "expiresAt"}) {
    if (const auto* field = ticket_value.as_object().find(key)) out.insert_or_assign(key, *field);
  }
  const bool waits = service.hooks.game_idle && !service.hooks.game_idle(*context);
  out.insert_or_assign("summary", json::Value(plan_summary_view(prepared.summary, waits)));
  out.insert_or_assign("state", json::Value("ready"));
  out.insert_or_assign("conflicts", json::Value(json::Array{}));
  out.insert_or_assign("warnings", issues_view(prepared.plan.warnings));
  out.insert_or_assign("blockers", json::Value(json::Array{}));
  prepared.view = json::Value(out);
  keep_ticket(service.prepared_mutex, service.prepared, ticket->plan_id, std::move(prepared));
  if (!admission->recheck()) return fail_code(TaskError::unavailable);
  return json::Value(std::move(out));
}

std::optional<PreparedPlan> find_prepared(ManagedService& service, const std::string& plan_id) {
  return find_ticket(service.prepared_mutex, service.prepared, plan_id);
}

// What a confirmation with this request id would meet: the operation it
// already started, or the plan and ticket it would confirm. Nothing is
// recorded and the ticket stays.
Result<json::Value, json::Value> inspect(ManagedService& service, const ManagedAdmit& admit,
                                         const payload::managed_args::Apply& args) {
  auto admission = admit_strict(admit, PermissionGroup::managed);
  if (!admission) return fail_code(admission.error());
  const BlockCaller* caller = &admission->caller;
  auto started = service.store->start_or_join(*caller, args.request_id, "", json::Value(args.plan_id));
  if (!started) return fail_code(started.error());
  if (auto* existing = std::get_if<payload::Snapshot<ManagedState>>(&*started)) {
    json::Object operation;
    operation.insert_or_assign("operationId", json::Value(existing->operation_id));
    json::Object out;
    out.insert_or_assign("kind", json::Value("existing"));
    out.insert_or_assign("operation", json::Value(std::move(operation)));
    return json::Value(std::move(out));
  }
  // The registration, when there is one, goes when this call ends.
  if (std::get_if<blocks::ManagedStore::Registration>(&*started) == nullptr) return fail_code(TaskError::busy);
  if (auto toggle = find_toggle(service, args.plan_id)) {
    auto peeked = blocks::peek_registered_operation(service.tickets, *caller, args.plan_id, toggle->digest);
    if (!peeked) return fail_code(peeked.error());
    auto intent = json::to_value(toggle->request.intent);
    if (!intent) return fail_code(TaskError::failed);
    json::Object out;
    out.insert_or_assign("kind", json::Value("confirm"));
    out.insert_or_assign("view", toggle->view);
    out.insert_or_assign("intent", std::move(*intent));
    out.insert_or_assign("repairs", json::Value(json::Array{}));
    return json::Value(std::move(out));
  }
  auto prepared = find_prepared(service, args.plan_id);
  if (!prepared) return fail_code(TaskError::unavailable);
  auto peeked = blocks::peek_registered_operation(service.tickets, *caller, args.plan_id, prepared->plan_key);
  if (!peeked) return fail_code(peeked.error());
  auto intent = json::to_value(prepared->request.intent);
  if (!intent) return fail_code(TaskError::failed);
  json::Object out;
  out.insert_or_assign("kind", json::Value("confirm"));
  out.insert_or_assign("view", prepared->view);
  out.insert_or_assign("intent", std::move(*intent));
  out.insert_or_assign("repairs", json::Value(json::Array{}));
  return json::Value(std::move(out));
}

Result<json::Value, json::Value> confirm(ManagedService& service, const ManagedAdmit& admit,
                                         const payload::managed_args::Apply& args) {
  auto admission = admit_strict(admit, PermissionGroup::managed);
  if (!admission) return fail_code(admission.error());
  const BlockCaller* caller = &admission->caller;
  // A request id answers the operation it started, even once its plan is
  // gone; a new one registers before the plan is looked up.
  auto started = service.store->start_or_join(*caller, args.request_id, "", json::Value(args.plan_id));
  if (!started) return fail_code(started.error());
  if (auto* existing = std::get_if<payload::Snapshot<ManagedState>>(&*started)) {
    return payload::write_operation_handle_value(existing->operation_id);
  }
  auto* registration = std::get_if<blocks::ManagedStore::Registration>(&*started);
  if (registration == nullptr) return fail_code(TaskError::busy);
  if (auto toggle = find_toggle(service, args.plan_id)) {
    return apply_toggle(service, *admission, std::move(*registration), args.plan_id, *toggle);
  }
  auto prepared = find_prepared(service, args.plan_id);
  if (!prepared) return fail_code(TaskError::unavailable);
  // The installation is held while the plan is made again: a plan that is
  // no longer the confirmed one is not queued.
  auto exclusive = lock_target(service, caller->binding.scope, TargetLockMode::exclusive);
  if (!exclusive) return fail_code(TaskError::busy);
  auto earlier = parked_row_continued(service, *caller, prepared->request);
  if (!earlier) return fail_code(earlier.error());
  auto again = plan_again(service, prepared->context, prepared->request, PlanCaller{*caller, PlanPermit::permitted});
  if (!again) return fail(payload::write_managed_block_error(again.error()));
  if (again->first.blocked() ||
      managed_plan_key(prepared->request, prepared->context.layout, again->second, again->first.declaration_text) !=
          prepared->plan_key) {
    return fail_code(TaskError::unavailable);
  }
  auto approval = blocks::take_registered_operation(service.tickets, *caller, args.plan_id, prepared->plan_key);
  if (!approval) return fail_code(approval.error());
  {
    std::lock_guard guard(service.prepared_mutex);
    service.prepared.erase(args.plan_id);
  }
  auto queued = blocks::managed_queued_state(prepared->request.install_id, prepared->request.intent);
  auto accepted = service.store->accept(std::move(*registration), *caller,
                                        transfer::Accepted{prepared->request, std::move(*approval)}, std::move(queued),
                                        *earlier);
  if (!accepted) return fail_code(accepted.error());
  {
    std::lock_guard guard(service.in_flight_mutex);
    service.in_flight.insert_or_assign(accepted->operation_id,
                                       RegisteredOperation{prepared->context, *caller, admission->still_admitted,
                                                           prepared->plan_key});
  }
  service.wake();
  return payload::write_operation_handle_value(accepted->operation_id);
}

Result<json::Value, json::Value> library(ManagedService& service, const ManagedAdmit& admit,
                                         const std::optional<std::string>& install_id) {
  auto admission = admit_strict(admit, install_id ? PermissionGroup::managed_read : PermissionGroup::managed_library);
  if (!admission) return fail_code(admission.error());
  if (!service.hooks.library_view) return fail_code(TaskError::unavailable);
  const Scope& scope = admission->caller.binding.scope;
  std::optional<ManagedInstallContext> context;
  if (install_id) {
    if (!scope.install || *install_id != *scope.install) return fail_code(TaskError::invalid_params);
    auto resolved = resolve_context(service, scope);
    if (!resolved) return fail_code(resolved.error());
    context = std::move(*resolved);
  }
  auto view = service.hooks.library_view(scope, context);
  if (!view) return fail_code(view.error());
  if (!admission->recheck()) return fail_code(TaskError::unavailable);
  return std::move(*view);
}

// The mod list of the page's installation; GTA6's vantle folders are not
// read here.
Result<json::Value, json::Value> mods(ManagedService& service, const ManagedAdmit& admit, const std::string& install_id) {
  auto admission = admit_strict(admit, PermissionGroup::managed_read);
  if (!admission) return fail_code(admission.error());
  const Scope& scope = admission->caller.binding.scope;
  if (scope.game != "pbz" && scope.game != "gta6") return fail_code(TaskError::not_permitted);
  if (!scope.install || install_id != *scope.install) return fail_code(TaskError::invalid_params);
  auto context = resolve_context(service, scope);
  if (!context) return fail_code(context.error());
  // An unfinished transaction is answered before anything is read.
  if (std::filesystem::exists(context->install_dir / "active.json")) {
    return fail(error_value(TaskError::busy, std::string(recovery_pending_reason), std::string(recovery_pending_text)));
  }
  auto shared = lock_target(service, scope, TargetLockMode::shared);
  if (!shared) return fail_code(TaskError::busy);
  if (scope.game == "gta6") {
    auto list = gta6_mods(service, *context);
    if (list && !admission->recheck()) return fail_code(TaskError::unavailable);
    return list;
  }
  auto list = list_pbz_managed_mods(*context);
  if (!list) return fail(error_value(list.error().code, list.error().reason, list.error().message));
  if (!admission->recheck()) return fail_code(TaskError::unavailable);
  return write_managed_mod_list_view(*list);
}


// ---- Task rows, storage, folders, repairs and the slot choice ----------------------------

// The page's own rows, or the one row of an operation.
Result<json::Value, json::Value> task_rows(ManagedService& service, const ManagedAdmit& admit,
                                           const payload::managed_args::Read& args) {
  auto admission = admit_strict(admit, PermissionGroup::managed_read);
  if (!admission) return fail_code(admission.error());
  const Scope& scope = admission->caller.binding.scope;
  if (!scope.install || args.install_id != *scope.install) return fail_code(TaskError::not_permitted);
  auto context = resolve_context(service, scope);
  if (!context) return fail_code(context.error());
  std::optional<std::string_view> operation;
  if (args.operation_id) operation = *args.operation_id;
  auto rows = service.store->rows_for_caller(admission->caller, operation);
  if (!rows) return fail_code(rows.error());
  json::Array tasks;
  for (const auto& row : *rows) {
    auto value = payload::snapshot_to_value(row);
    if (!value) return fail_code(TaskError::failed);
    tasks.push_back(std::move(*value));
  }
  if (!admission->recheck()) return fail_code(TaskError::unavailable);
  json::Object out;
  out.insert_or_assign("tasks", json::Value(std::move(tasks)));
  return json::Value(std::move(out));
}

// How much the GTA6 installation takes, read under the shared side of its
// lock; without a verified installation every part is unknown.
// A read about the page's own GTA6 installation, refused for another game
// or another installation.
Result<ManagedAdmission, TaskError> admit_own_gta6_install(const ManagedAdmit& admit, const std::string& install_id) {
  auto admission = admit_strict(admit, PermissionGroup::managed_read);
  if (!admission) return fail(admission.error());
  const Scope& scope = admission->caller.binding.scope;
  if (scope.game != "gta6" || !scope.install || install_id != *scope.install) return fail(TaskError::not_permitted);
  return admission;
}

// Only GTA6 runs under the runtime whose components these are; the
// installation's operation lock keeps a repair from changing them
// meanwhile, and a second read of the same installation is told it is busy.
Result<json::Value, json::Value> components(ManagedService& service, const ManagedAdmit& admit,
                                            const std::string& install_id) {
  auto admission = admit_own_gta6_install(admit, install_id);
  if (!admission) return fail_code(admission.error());
  const Scope& scope = admission->caller.binding.scope;
  auto lock = lock_target(service, scope, TargetLockMode::exclusive);
  if (!lock) return fail_code(TaskError::busy);
  auto context = resolve_context(service, scope);
  if (!context) return fail_code(context.error());
  if (!service.hooks.components) return fail_code(TaskError::unavailable);
  auto environment = service.hooks.components(*context, [&admission] { return admission->recheck(); });
  if (!environment) return fail_code(environment.error());
  if (!admission->recheck()) return fail_code(TaskError::unavailable);
  return payload::write_managed_environment_value(*environment);
}

Result<json::Value, json::Value> storage(ManagedService& service, const ManagedAdmit& admit,
                                         const std::string& install_id) {
  auto admission = admit_own_gta6_install(admit, install_id);
  if (!admission) return fail_code(admission.error());
  const Scope& scope = admission->caller.binding.scope;
  auto shared = lock_target(service, scope, TargetLockMode::shared);
  if (!shared) return fail_code(TaskError::busy);
  if (!admission->recheck()) return fail_code(TaskError::unavailable);
  auto context = resolve_context(service, scope);
  if (!context && context.error() != TaskError::unavailable && context.error() != TaskError::not_installed) {
    return fail_code(context.error());
  }
  // Listing them fails only this part.
  std::optional<std::vector<std::filesystem::path>> backup_folders;
  if (service.hooks.local_backup_folders) {
    if (auto listed = service.hooks.local_backup_folders(install_id)) backup_folders = std::move(*listed);
  }
  const std::function<bool()> go_on = [&admission] { return admission->recheck(); };
  if (!context) {
    shared.reset();
    auto view = unscoped_storage_view(backup_folders, go_on);
    if (!admission->recheck()) return fail_code(TaskError::unavailable);
    return write_storage_view(view);
  }
  StorageInputs inputs;
  inputs.backup_folders = std::move(backup_folders);
  inputs.slot_folder = bound_slot_folder(service, context->scope.root, install_id);
  // The installation that left the slot on offer is held too while its
  // runtime is measured: one being written has no size to give.
  std::optional<TargetLockGuard> previous_shared;
  if (auto slots = slot_context_of(service, context->scope.root, install_id)) {
    auto adoption = games::find_adoptable_slot(*slots, games::AdoptionRanking::binding_written);
    if (!adoption) {
      inputs.previous_undecided = true;
    } else if (*adoption) {
      inputs.previous_slot_folder = (*adoption)->candidate.slot_folder();
      Scope left_by;
      left_by.game = scope.game;
      left_by.install = (*adoption)->install_id;
      previous_shared = lock_target(service, left_by, TargetLockMode::shared);
      inputs.previous_in_use = !previous_shared;
    }
  }
  inputs.go_on = go_on;
  std::error_code journal_check;
  inputs.transaction_unfinished =
      std::filesystem::exists(context->install_dir / "active.json", journal_check) || journal_check;
  FileIdentities identities;
  auto view = build_locked_storage_parts(inputs, identities);
  // The backups are the saves' own folders: counted once the
  // installation's lock is given up, with the files already counted.
  previous_shared.reset();
  shared.reset();
  view.local_backups = measure_backup_folders(inputs.backup_folders, identities, go_on);
  if (!admission->recheck()) return fail_code(TaskError::unavailable);
  return write_storage_view(view);
}

// The folder a page asks the desktop to open; one that is missing or holds
// a link is not opened.
Result<json::Value, json::Value> open_target(ManagedService& service, const ManagedAdmit& admit,
                                             const payload::managed_args::Open& args) {
  auto admission = admit_strict(admit, PermissionGroup::managed_read);
  if (!admission) return fail_code(admission.error());
  const Scope& scope = admission->caller.binding.scope;
  if (!scope.install || args.install_id != *scope.install) return fail_code(TaskError::not_permitted);
  auto context = resolve_context(service, scope);
  if (!context) return fail_code(context.error());
  const std::filesystem::path managed_root(context->layout.root);
  std::filesystem::path folder;
  using Target = payload::OpenFolderTarget;
  switch (args.target) {
    case Target::folder: folder = context->scope.root; break;
    case Target::backups: folder = context->install_dir / "player-backups"; break;
    case Target::mods:
      folder = context->layout.gta6() != nullptr ? managed_root / "Vantle" / "mods"
                                                 : managed_root / std::string(pbz_mods_root);
      break;
    case Target::logs:
      if (context->layout.gta6() == nullptr) return fail_code(TaskError::not_permitted);
      folder = managed_root / "Vantle" / "logs";
      break;
    default: return fail_code(TaskError::unavailable);
  }
  if (!fs::refuse_link_or_reparse_path(folder)) return fail_code(TaskError::unavailable);
  auto status = platform::metadata_no_follow(folder);
  if (!status || !status->is_directory()) return fail_code(TaskError::unavailable);
  if (!service.hooks.open_folder) return fail_code(TaskError::unavailable);
  if (auto opened = service.hooks.open_folder(folder); !opened) return fail_code(opened.error());
  if (!admission->recheck()) return fail_code(TaskError::unavailable);
  return json::Value(json::Object{});
}

// A component repair, one installation at a time.
Result<json::Value, json::Value> repair(ManagedService& service, const ManagedAdmit& admit,
                                        const payload::managed_args::RepairRequest& request) {
  RepairKind kind = RepairKind::vc_runtime;
  if (const auto* heap = std::get_if<payload::managed_args::RepairShaderheap>(&request.repair)) {
    if (heap->mib != 1024 && heap->mib != 2048) return fail_code(TaskError::invalid_params);
    kind = heap->mib == 1024 ? RepairKind::shader_heap_1024 : RepairKind::shader_heap_2048;
  }
  const auto needlogin = [] {
    json::Object out;
    out.insert_or_assign("result", json::Value("needlogin"));
    return json::Value(std::move(out));
  };
  auto admission = admit(PermissionGroup::managed);
  if (!admission) {
    const auto code = admission.error();
    if ((code == TaskError::not_logged_in || code == TaskError::unavailable) && service.hooks.signed_out &&
        service.hooks.signed_out()) {
      return needlogin();
    }
    return fail_code(code);
  }
  if (!admission->recheck()) return fail_code(TaskError::unavailable);
  const Scope& scope = admission->caller.binding.scope;
  const auto& repair_id = std::visit([](const auto& r) -> const std::string& { return r.install_id; }, request.repair);
  if (!scope.install || repair_id != *scope.install) return fail_code(TaskError::not_permitted);
  auto lock = lock_target(service, scope, TargetLockMode::exclusive);
  if (!lock) return fail_code(TaskError::busy);
  auto context = resolve_context(service, scope);
  if (!context) return fail_code(context.error());
  if (!service.hooks.repair) return fail_code(TaskError::unavailable);
  auto outcome = service.hooks.repair(*context, kind, [&admission] { return admission->recheck(); });
  if (!outcome) return fail_code(outcome.error());
  if (!admission->recheck()) return fail_code(TaskError::unavailable);
  if (kind == RepairKind::vc_runtime && *outcome == "done" && service.hooks.game_used &&
      (scope.game == "pbz" || scope.game == "gta6")) {
    service.hooks.game_used(scope.game);
  }
  json::Object out;
  out.insert_or_assign("result", json::Value(*outcome));
  return json::Value(std::move(out));
}

// The ticket key of a slot choice: what the page was shown, the new slot by
// its folder and the slot another installation left by its proposal's token.
std::string slot_plan_key(const SlotPlan& plan) {
  std::string text = "slot/";
  if (plan.fresh) text += plan.fresh->slot_folder().string();
  text.push_back('\0');
  if (plan.adoption) text += plan.adoption->token;
  return "slot/" + crypto::sha256_hex(text);
}

// The slots on offer to an installation without one: a new slot with the
// room asked for, and the slot another installation left that the player
// last played in.
SlotPlan offer_slots(const games::SlotContext& slots, std::uint64_t room) {
  SlotPlan plan{slots, std::nullopt, std::nullopt, std::chrono::system_clock::now() + blocks::plan_ticket_lifetime, room};
  if (auto fresh = games::choose_slot_for_install(slots, room)) plan.fresh = *fresh;
  if (auto adoption = games::find_adoptable_slot(slots, games::AdoptionRanking::newest_save); adoption && *adoption) {
    plan.adoption = **adoption;
  }
  return plan;
}

json::Value slot_candidate_view(const games::SlotCandidate& candidate) {
  json::Object out;
  auto location = json::to_value(candidate.location);
  out.insert_or_assign("location", location ? std::move(*location) : json::Value());
  out.insert_or_assign("folder", json::Value(candidate.slot_folder().string()));
  return json::Value(std::move(out));
}

// The room a new slot must leave for what the request places: the longest
// path its plan's install segments place, planned as the installation stands
// now (no slot yet, so below the game folder); a request that cannot be
// planned yet (a mod waiting for its runtime) places nothing, and the slot
// then leaves the least room there is.
std::uint64_t placement_room(ManagedService& service, const ManagedAdmission& admission,
                             const ManagedInstallContext& context, const transfer::Request& request) {
  if (!service.hooks.plan) return 0;
  Scope scope;
  scope.game = context.scope.game;
  scope.install = context.scope.install_id;
  auto shared = lock_target(service, scope, TargetLockMode::shared);
  if (!shared) return 0;
  auto planned = service.hooks.plan(context, request, PlanCaller{admission.caller, PlanPermit::permitted});
  if (!planned || planned->blocked()) return 0;
  return planned->longest_placement.value_or(0);
}

// A GTA6 installation without a slot: the preview answers the choice, a new
// slot or the one another installation left behind, as a plan blocked until
// "host.choose-managed-slot" claims one.
Result<json::Value, json::Value> slot_choice_view(ManagedService& service, const ManagedAdmission& admission,
                                                  const ManagedInstallContext& context,
                                                  const transfer::Request& request) {
  auto slots = slot_context_of(service, context.scope.root, context.scope.install_id);
  if (!slots) return fail_code(TaskError::unavailable);
  auto plan = offer_slots(*slots, placement_room(service, admission, context, request));
  if (!plan.fresh && !plan.adoption) return fail_code(TaskError::unavailable);
  auto ticket = blocks::issue_expiring_ticket(service.tickets, admission.caller, utc_now() + blocks::plan_ticket_lifetime,
                                              slot_plan_key(plan));
  if (!ticket) return fail_code(ticket.error());
  ManagedPlan blocked;
  blocked.blockers.push_back(ManagedPlanIssue{"slot_required", {}});
  auto view = blocked_plan_view(blocked);
  auto& out = view.as_object();
  auto ticket_value = payload::write_plan_ticket_value(payload::PlanTicket{ticket->plan_id, ticket->expires_at});
  for (const char* key : {"planId", "expiresAt"}) {
    if (const auto* field = ticket_value.as_object().find(key)) out.insert_or_assign(key, *field);
  }
  if (plan.adoption) out.insert_or_assign("previousSlot", ticket_value);
  json::Object slot;
  slot.insert_or_assign("new", plan.fresh ? slot_candidate_view(*plan.fresh) : json::Value());
  slot.insert_or_assign("previous", plan.adoption ? slot_candidate_view(plan.adoption->candidate) : json::Value());
  out.insert_or_assign("slot", json::Value(std::move(slot)));
  {
    std::lock_guard guard(service.slot_plans_mutex);
    const auto now = std::chrono::system_clock::now();
    std::erase_if(service.slot_plans, [&](const auto& entry) { return !(entry.second.expires_at > now); });
    service.slot_plans.insert_or_assign(ticket->plan_id, std::move(plan));
  }
  if (!admission.recheck()) return fail_code(TaskError::unavailable);
  return view;
}

// Claims the slot the page chose: the previous one (reuse) or a new one.
Result<json::Value, json::Value> choose_slot(ManagedService& service, const ManagedAdmit& admit,
                                             const std::string& plan_id, bool reuse) {
  auto admission = admit_strict(admit, PermissionGroup::managed);
  if (!admission) return fail_code(admission.error());
  const Scope& scope = admission->caller.binding.scope;
  if (scope.game != "gta6") return fail_code(TaskError::not_permitted);
  auto lock = lock_target(service, scope, TargetLockMode::exclusive);
  if (!lock) return fail_code(TaskError::busy);
  std::optional<SlotPlan> plan;
  {
    std::lock_guard guard(service.slot_plans_mutex);
    auto found = service.slot_plans.find(plan_id);
    if (found != service.slot_plans.end() && found->second.expires_at > std::chrono::system_clock::now()) {
      plan = found->second;
    }
  }
  if (!plan) return fail_code(TaskError::unavailable);
  if (plan->context.install_id != scope.install.value_or("")) return fail_code(TaskError::not_permitted);
  const auto* chosen = reuse ? (plan->adoption ? &plan->adoption->candidate : nullptr)
                             : (plan->fresh ? &*plan->fresh : nullptr);
  if (chosen == nullptr) return fail_code(TaskError::invalid_params);
  // The installation that left the slot on offer is held too, so nothing of
  // it moves while the choice is settled; and the slots are looked at again
  // under both locks: an offer that is no longer the one shown (its binding
  // rewritten, its saves played since, a new slot placed otherwise) is
  // refused before the plan is spent.
  std::optional<TargetLockGuard> left_by;
  if (plan->adoption) {
    Scope other;
    other.game = scope.game;
    other.install = plan->adoption->install_id;
    left_by = lock_target(service, other, TargetLockMode::exclusive);
    if (!left_by) return fail_code(TaskError::busy);
  }
  if (slot_plan_key(offer_slots(plan->context, plan->room)) != slot_plan_key(*plan)) {
    return fail_code(TaskError::unavailable);
  }
  auto taken = blocks::take_registered_operation(service.tickets, admission->caller, plan_id, slot_plan_key(*plan));
  if (!taken) return fail_code(taken.error());
  {
    std::lock_guard guard(service.slot_plans_mutex);
    service.slot_plans.erase(plan_id);
  }
  if (!admission->recheck()) return fail_code(TaskError::unavailable);
  if (!reuse && plan->adoption) {
    // The slot another installation left is declined: it is not offered
    // again, and the preference set for its runtime is put back.
    if (auto declined = games::write_slot_declined_marker(plan->context); !declined) {
      log::write_log_line("[managed] could not record the declined GTA6 slot: " + declined.error().display());
      return fail_code(TaskError::failed);
    }
    if (service.hooks.forget_gpu_preference) {
      service.hooks.forget_gpu_preference(plan->adoption->candidate.slot_folder() / "Vantle");
    }
  }
  if (auto claimed = games::claim_gta6_slot_folder(plan->context, *chosen); !claimed) {
    log::write_log_line("[managed] could not claim the GTA6 slot: " + claimed.error().display());
    return fail_code(claimed.error().kind() == IoErrorKind::already_exists ? TaskError::busy : TaskError::failed);
  }
  return json::Value();
}

}  // namespace service_parts

using namespace service_parts;

Result<void, TaskError> check_managed_game_scope(const ManagedService& service, const ManagedAdmission& admission) {
  auto context = resolve_context(service, admission.caller.binding.scope);
  if (!context) return fail(context.error());
  return ok;
}

void ManagedService::wake() {
  if (!hooks.post_pass) return;
  {
    std::lock_guard guard(pass_mutex_);
    if (pass_running_) {
      pass_again_ = true;
      return;
    }
    pass_running_ = true;
  }
  run_pass_later(std::chrono::milliseconds(0));
}

void ManagedService::run_pass_later(std::chrono::milliseconds delay) {
  auto self = shared_from_this();
  hooks.post_pass(delay, [self] {
    const bool remains = drive_managed_tasks(*self);
    bool again = false;
    {
      std::lock_guard guard(self->pass_mutex_);
      again = self->pass_again_;
      self->pass_again_ = false;
      if (!again && !remains) {
        self->pass_running_ = false;
        return;
      }
    }
    self->run_pass_later(again ? std::chrono::milliseconds(0) : self->retry_delay);
  });
}

bool no_game_process_below(const std::filesystem::path& root) {
  auto processes = platform::snapshot_running_processes();
  if (!processes) return false;
  const auto base = root.lexically_normal();
  for (const auto& process : *processes) {
    if (!process.image) continue;
    const auto relative = process.image->lexically_normal().lexically_relative(base);
    if (!relative.empty() && *relative.begin() != "..") return false;
  }
  return true;
}

std::optional<Layout> layout_for_game(std::string_view game_key, const std::filesystem::path& root) {
  if (game_key == "pbz") return Layout{root.string(), PbzResources{}, {}};
  if (game_key == "gta6") {
    return Layout{root.string(), Gta6Adapter{"vantle", "Vantle", "gta6", std::nullopt, "7952987A"}, {}};
  }
  return std::nullopt;
}

Result<std::shared_ptr<ManagedService>, TaskError> open_managed_service(const std::filesystem::path& data_folder,
                                                                        ManagedServiceHooks hooks) {
  auto service = std::make_shared<ManagedService>();
  service->data_folder = data_folder;
  service->hooks = std::move(hooks);
  auto listed = list_unfinished_installs(data_folder);
  if (!listed) return fail(engine_error_to_task_error(listed.error()));
  auto store = blocks::open_managed_store(data_folder);
  if (!store && store.error() == TaskError::unavailable) {
    // The store set a damaged journal aside. A file still at the journal
    // path is never replaced; otherwise the lost tasks' installs are
    // recovered before an empty journal is written.
    const auto journal = data_folder / std::string(managed_tasks_journal);
    if (!fs::refuse_link_or_reparse_path(journal)) return fail(TaskError::failed);
    auto status = platform::metadata_no_follow(journal);
    if (status) return fail(TaskError::unavailable);
    if (!status.error().is_not_found()) return fail(TaskError::failed);
    recover_pending_installs(*service, {});
    if (!fs::write_file_atomically(journal, "[]")) return fail(TaskError::failed);
    store = blocks::open_managed_store(data_folder);
  }
  if (!store) return fail(store.error());
  service->store = std::move(*store);
  auto rows = service->store->list_rows();
  if (!rows) return fail(rows.error());
  recover_pending_installs(*service, *rows);
  return service;
}

bool drive_managed_tasks(ManagedService& service) {
  auto first = service.store->list_rows();
  recover_pending_installs(service, first ? *first : std::vector<blocks::ManagedStore::Listing>{});
  bool pending = false;
  {
    std::lock_guard guard(service.pending_mutex);
    pending = !service.pending_installs.empty();
  }
  auto rows = service.store->list_rows();
  if (!rows) return pending;
  for (const auto& row : *rows) {
    const auto status = row.snapshot.state.status;
    if (!is_open_status(status) || !row.scope.install) continue;
    auto lock = lock_target(service, row.scope, TargetLockMode::exclusive);
    if (!lock) continue;
    if (status == Status::queued) {
      run_queued_task(service, row);
    } else {
      recover_interrupted_task(service, row);
    }
  }
  auto after = service.store->list_rows();
  if (!after) return pending;
  return pending || std::any_of(after->begin(), after->end(), [](const auto& row) {
           return is_open_status(row.snapshot.state.status) && row.scope.install;
         });
}

Result<json::Value, json::Value> dispatch_managed_block_call(ManagedService& service, const ManagedAdmit& admit,
                                                             const json::Value& request) {
  auto call = payload::read_managed_call(request);
  if (!call) return fail_code(TaskError::invalid_params);
  using Name = payload::ManagedRequestName;
  namespace args = payload::managed_args;
  switch (call->name()) {
    case Name::managed_library:
      return library(service, admit, std::get<args::LibraryRead>(call->call).install_id);
    case Name::managed_preview: {
      const auto& preview_request = std::get<args::PreviewRequest>(call->call);
      const auto* choice = std::get_if<args::ChoiceRequest>(&preview_request.request);
      if (choice == nullptr) {
        return preview_toggle(service, admit, std::get<args::RequestToggle>(preview_request.request));
      }
      return preview(service, admit, *choice);
    }
    case Name::managed_apply: return confirm(service, admit, std::get<4>(call->call));
    case Name::managed_cancel: return cancel(service, admit, std::get<args::Cancel>(call->call).operation_id);
    case Name::host_dismiss_managed: return dismiss(service, admit, std::get<args::DismissCall>(call->call).args.plan_id);
    case Name::host_managed_ledger_status: return ledger_status(service, admit);
    case Name::host_prepare_reregister: return prepare_reregister(service, admit);
    case Name::host_reregister: return reregister(service, admit, std::get<args::ReregisterCall>(call->call).args.plan_id);
    case Name::host_open_managed_backups: return open_backups(service, admit);
    case Name::managed_mods: return mods(service, admit, std::get<args::InstallRead>(call->call).install_id);
    case Name::host_inspect_managed: return inspect(service, admit, std::get<10>(call->call));
    case Name::managed_state: return task_rows(service, admit, std::get<args::Read>(call->call));
    case Name::managed_storage: return storage(service, admit, std::get<7>(call->call).install_id);
    case Name::managed_open: return open_target(service, admit, std::get<args::Open>(call->call));
    case Name::managed_repair: return repair(service, admit, std::get<args::RepairRequest>(call->call));
    case Name::host_choose_managed_slot: {
      const auto& chosen = std::get<args::ChooseSlotCall>(call->call).args;
      return choose_slot(service, admit, chosen.plan_id, chosen.reuse);
    }
    case Name::managed_components: return components(service, admit, std::get<6>(call->call).install_id);
    default: break;
  }
  return fail_code(TaskError::unavailable);
}

InterruptedInstall settle_interrupted_install(ManagedService& service, std::string_view game_key,
                                              std::string_view install_id) {
  if (install_id.empty()) return InterruptedInstall::none;
  const auto layout = layout_for_game(game_key, std::filesystem::path());
  if (!layout) return InterruptedInstall::none;
  const auto install_dir = managed_install_folder(service.data_folder, *layout, install_id);
  const auto journal_left = [journal = install_dir / "active.json"] {
    auto status = platform::metadata_no_follow(journal);
    return status.has_value() || !status.error().is_not_found();
  };
  if (!journal_left()) return InterruptedInstall::none;
  Scope scope;
  scope.game = std::string(game_key);
  scope.install = std::string(install_id);
  auto exclusive = lock_target(service, scope, TargetLockMode::exclusive);
  if (!exclusive) return InterruptedInstall::unfinished;
  const auto mod_operation = take_mod_operation(service, game_key);
  if (!mod_operation) return InterruptedInstall::unfinished;
  bool refused = false;
  if (auto listed = list_unfinished_installs(service.data_folder)) {
    for (const auto& install : *listed) {
      if (install.install_dir != install_dir || !install.context) continue;
      auto recovered = recover_managed_install_transaction(*install.context, install.operation_id,
                                                           RecoveryMode::standalone, guards_for(service, *install.context));
      if (!recovered && recovered.error().kind == ManagedInstallError::Kind::busy) refused = true;
    }
  }
  if (!journal_left()) return InterruptedInstall::none;
  return refused ? InterruptedInstall::files_in_use : InterruptedInstall::unfinished;
}

}  // namespace ridod::managed
