/*
 * Answers the page's cloud-save calls: a request is parsed and admitted, bound to its scope and
 * profile token as one value, then dispatched by its action. The state answer is built from the
 * local task store and progress file, while listing, trashing and undoing go through a
 * control-plane client. Uploads and downloads are handed to their own units, which get the shared
 * service. Since a request can lapse while the work blocks, currentness is looked at again before
 * an answer leaves. Opening the service clears what an earlier run left behind before a call can
 * reach the store.
 */
#include "blocks/cloud_saves/host/cloud_host.hpp"
#include "blocks/cloud_saves/host/cloud_catalog.hpp"

#include <algorithm>

#include "blocks/cloud_saves/control/save_tags.hpp"
#include "blocks/cloud_saves/host/cloud_download.hpp"
#include "blocks/cloud_saves/host/upload_manual.hpp"
#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "blocks/cloud_saves/host/upload_step.hpp"
#include "core/fs/durable_write.hpp"
#include "core/json/json.hpp"

namespace ridod::blocks::cloud_host {
namespace {

using cloud_control::CloudControlClient;
using cloud_control::ControlErrorClass;
using cloud_control::ControlPlaneError;

// An admitted call with what every action needs.
struct AdmittedCall {
  CloudAdmission admission;
  // The profile the call was admitted under; later checks compare it with the scope's current one,
  // so it must stay as it was at admission.
  ProfileToken token;
  CloudCall call;
};

// Returns a reference into the call, so it is good only as long as that call lives.
const payload::Scope& scope_of(const AdmittedCall& call) { return call.admission.caller.binding.scope; }

// The request is current while its admission holds, its install still
// passes the cloud admission and its profile is still the scope's.
bool still_wanted(const CloudHostService& service, const AdmittedCall& call) {
  const auto& n = service.neighbours;
  // An admission without a callback counts as still holding. The two neighbours below are the
  // other way round: a missing one makes the request not current.
  if (call.admission.still_admitted && !call.admission.still_admitted()) return false;
  if (!n.check_request || !n.check_request(call.admission)) return false;
  return n.profile_current && n.profile_current(call.admission, call.token);
}

// A task answers the page only while the request's profile is still the
// scope's: the player may have switched profiles while the task was being
// registered, and an operation of the old profile is then no answer for
// this page (the task itself fails on its own checks).
Result<json::Value, TaskError> answer_if_profile_current(const CloudHostNeighbours& n, const AdmittedCall& call,
                                                         Result<json::Value, TaskError> started) {
  // A refusal from the start keeps its own code; only a started task's view can be replaced by
  // unavailable.
  if (!started) return started;
  if (!n.profile_current || !n.profile_current(call.admission, call.token)) return fail(TaskError::unavailable);
  return started;
}

// The road of the checks, in order; the first refusal is the answer.
Result<AdmittedCall, TaskError> admit_cloud_call(const CloudHostService* service, const CloudHostNeighbours& n,
                                                 const CloudPageCall& page, const json::Value& request) {
  auto call = read_savecloud_call(request);
  if (!call) return fail(TaskError::invalid_params);
  // The group is taken from the action here because admission below is asked for exactly that
  // group.
  const auto group = permission_group_of(call->action);
  // A caller without an origin is refused too, since an empty optional never equals a filled one.
  if (page.caller.label != "main" || page.caller.origin != std::optional<std::string>(std::string(app_origin)))
    return fail(TaskError::not_permitted);
  // The size counts bytes, not characters: 128 bytes pass, 129 are refused. The answer is
  // not_permitted although the request's form was fine.
  if (call->install_id.empty() || call->install_id.size() > 128) return fail(TaskError::not_permitted);
  // A call without a service ends here, because it comes with an empty set of neighbours.
  if (!n.admit) return fail(TaskError::unavailable);
  auto admission = n.admit(page, call->install_id, group);
  if (!admission) return fail(admission.error());
  // The game is looked at before the identity is asked for, so a page of another game never
  // reaches the identity neighbour.
  if (admission->caller.binding.scope.game != "gta6" || !n.identity) return fail(TaskError::unavailable);
  auto token = n.identity(*admission);
  if (!token) return fail(token.error());
  if (!n.check_request) return fail(TaskError::unavailable);
  if (auto checked = n.check_request(*admission); !checked) return fail(checked.error());
  // Callers rely on this: once a call is admitted, the service and its store can be used without
  // another null check.
  if (service == nullptr || !service->store) return fail(TaskError::unavailable);
  return AdmittedCall{std::move(*admission), std::move(*token), std::move(*call)};
}

// Needs neither a sign-in nor a control-plane client, as it reads only local state.
Result<json::Value, TaskError> answer_state(const CloudHostService& service, const AdmittedCall& call) {
  // All the request's tasks, then the one asked for: an operation id no
  // task has gives an empty list.
  auto tasks = service.store->rows_for_caller(call.admission.caller);
  if (!tasks) return fail(tasks.error());
  auto dir = resolve_cloud_game_dir(service.data_folder, scope_of(call).account, scope_of(call).game);
  if (!dir) return fail(TaskError::unavailable);
  auto progress = read_cloud_progress(*dir);
  if (!progress) return fail(TaskError::unavailable);
  json::Array views;
  for (const auto& task : *tasks) {
    // Without an operation id every task passes; with one, only the task of that id does.
    if (call.call.operation_id && task.operation_id != *call.call.operation_id) continue;
    views.push_back(cloud_task_view(task));
  }
  json::Object answer;
  answer.insert_or_assign("tasks", json::Value(std::move(views)));
  answer.insert_or_assign("lastUploadAt",
                          progress->last_upload_at ? json::Value(*progress->last_upload_at) : json::Value());
  answer.insert_or_assign("uploadFailure",
                          progress->upload_failure ? json::Value(*progress->upload_failure) : json::Value());
  // The text is derived from the stored reason. A reason that has no text still goes out as
  // uploadFailure, with an empty uploadMessage beside it.
  const auto message = upload_failure_message(progress->upload_failure
                                                  ? std::optional<std::string_view>(*progress->upload_failure)
                                                  : std::nullopt);
  answer.insert_or_assign("uploadMessage", message ? json::Value(*message) : json::Value());
  // Looked at last, so that tasks read for a request that lapsed in the meantime are not shown.
  if (!still_wanted(service, call)) return fail(TaskError::unavailable);
  return json::Value(std::move(answer));
}

// The rows the page lists: the game's items of the view with a
// well-formed id and a kind the game may list, each with its backup kind
// and the note to show.
json::Array catalog_rows(const cloud_control::CatalogPage& page, std::string_view game_key, ListView view) {
  json::Array items;
  // The host and the control plane each have their own ListView type, so the value is mapped by
  // hand.
  const auto wanted = view == ListView::trash ? cloud_control::ListView::trash : cloud_control::ListView::active;
  for (const auto& row : cloud_control::build_cloud_catalog_rows(page.items, game_key, wanted)) {
    // A row that cannot be turned into JSON is left out; the rest of the list still goes to the
    // page.
    if (auto value = json::to_value(row)) items.push_back(std::move(*value));
  }
  return items;
}

// The request's cloud state, committed only while the request is current.
CloudStateTarget state_target_of(const CloudHostService& service, const AdmittedCall& call) {
  // The check copies the call but refers to the service, so the target must not outlive the
  // service. The callers here use it only within their own call.
  return CloudStateTarget{service.data_folder, service.neighbours.sign_in, scope_of(call).account,
                          scope_of(call).game, [&service, call] { return still_wanted(service, call); }};
}

Result<json::Value, TaskError> answer_list(const CloudHostService& service, const AdmittedCall& call,
                                           const CloudControlClient& client) {
  // The cursor goes through as the page sent it; nextCursor of one answer is what asks for the
  // next page.
  auto page = client.list_snapshots(call.call.view == ListView::trash, call.call.cursor);
  if (!page) return fail(task_error_for_control_error(page.error()));
  // The request above blocks, and the profile may change during it. Checking before the recording
  // keeps a lapsed request's page out of the cloud state.
  if (!still_wanted(service, call)) return fail(TaskError::unavailable);
  record_cloud_catalog(state_target_of(service, call), *page);
  json::Object view;
  view.insert_or_assign("items", json::Value(catalog_rows(*page, scope_of(call).game, call.call.view)));
  view.insert_or_assign("nextCursor", page->next_cursor ? json::Value(*page->next_cursor) : json::Value());
  auto quota = json::to_value(page->quota);
  view.insert_or_assign("quota", quota ? std::move(*quota) : json::Value());
  json::Value game_quota;
  // A quota that names another game is dropped, and gameQuota is then sent with an empty value
  // instead of being left out.
  if (page->game_quota && page->game_quota->game_key == scope_of(call).game) {
    if (auto value = json::to_value(*page->game_quota)) game_quota = std::move(*value);
  }
  view.insert_or_assign("gameQuota", std::move(game_quota));
  auto dir = resolve_cloud_game_dir(service.data_folder, scope_of(call).account, scope_of(call).game);
  if (dir) {
    // Read after the catalogue was recorded. When the read fails, the list is still answered,
    // because the items do not depend on this file.
    if (auto progress = read_cloud_progress(*dir)) {
      view.insert_or_assign("lastUploadAt",
                            progress->last_upload_at ? json::Value(*progress->last_upload_at) : json::Value());
      view.insert_or_assign("uploadFailure",
                            progress->upload_failure ? json::Value(*progress->upload_failure) : json::Value());
      const auto message = upload_failure_message(
          progress->upload_failure ? std::optional<std::string_view>(*progress->upload_failure) : std::nullopt);
      view.insert_or_assign("uploadMessage", message ? json::Value(*message) : json::Value());
    }
  }
  return json::Value(std::move(view));
}

Result<json::Value, TaskError> answer_trash(const CloudHostService& service, const AdmittedCall& call,
                                            const CloudControlClient& client) {
  const bool undo = call.call.action == CloudAction::undo_delete;
  // Both ids are checked before the dialog, so the user is not asked about a request that would be
  // refused anyway.
  if (!is_lower_hex_32(call.call.cloud_id) || !is_request_id(call.call.request_id))
    return fail(TaskError::invalid_params);
  if (!still_wanted(service, call)) return fail(TaskError::unavailable);
  if (!undo) {
    const auto& confirm = service.neighbours.confirm;
    // Without a dialog neighbour nothing can be confirmed, so the call ends as cancelled and
    // nothing is deleted. The dialog may stay open for long; the client's gate asks for
    // currentness again before the request is sent.
    if (!confirm || !confirm(CloudConfirm{std::string(trash_dialog_title), std::string(trash_dialog_message)}))
      return fail(TaskError::cancelled);
  }
  // Repeating a call with the same ids gives the same key, while a new request id gives a new one.
  const auto key = trash_idempotency_key(scope_of(call), call.call.action, call.call.request_id, call.call.cloud_id);
  json::Object answer;
  if (undo) {
    auto restored = client.undo_delete_snapshot(call.call.cloud_id, key);
    if (!restored) return fail(task_error_for_control_error(restored.error()));
    answer.insert_or_assign("restored", json::Value(true));
    answer.insert_or_assign("cloudId", json::Value(restored->backup_id));
  } else {
    auto deleted = client.delete_snapshot(call.call.cloud_id, key);
    if (!deleted) return fail(task_error_for_control_error(deleted.error()));
    answer.insert_or_assign("removed", json::Value(true));
    answer.insert_or_assign("trashState", json::Value("deletePending"));
    answer.insert_or_assign("undoUntil", json::Value(deleted->undo_until));
  }
  // By now the control plane has accepted the change. A lapsed request is answered unavailable all
  // the same, and the capacity pause is left as it is.
  if (!still_wanted(service, call)) return fail(TaskError::unavailable);
  // A trash frees space: automatic uploads paused for capacity may try
  // again. An undo takes space back and lifts nothing.
  if (!undo) lift_capacity_pause_after_trash(state_target_of(service, call));
  return json::Value(std::move(answer));
}

Result<json::Value, TaskError> run_catalog_call(const CloudHostService& service, const AdmittedCall& call) {
  const auto& n = service.neighbours;
  const auto account = n.signed_in_account ? n.signed_in_account() : std::nullopt;
  // Being signed in as someone else counts as not signed in: a scope of account 7 with account 9
  // signed in answers not_logged_in.
  if (!account || *account != scope_of(call).account) return fail(TaskError::not_logged_in);
  if (!n.make_client) return fail(TaskError::unavailable);
  // The gate refers to the service, so the client must stay within this call.
  auto client = n.make_client(scope_of(call).game, [&service, call] { return still_wanted(service, call); });
  if (!client) return fail(task_error_for_control_error(client.error()));
  if (call.call.action == CloudAction::list) return answer_list(service, call, *client);
  // Only list, delete and undo are dispatched to this function, so what is not a list is one of
  // the two trash actions.
  return answer_trash(service, call, *client);
}

}  // namespace

std::shared_ptr<CloudHostService> open_cloud_host_service(const std::filesystem::path& data_folder) {
  auto store = open_cloud_save_store(data_folder);
  if (!store) return nullptr;
  auto service = std::make_shared<CloudHostService>();
  service->data_folder = data_folder;
  service->downloads_folder = data_folder / "cloud-save-downloads";
  service->store = std::move(*store);
  // Runs before the service is handed out, so no download of this run can have a staging folder
  // yet.
  sweep_cloud_download_folders(service->downloads_folder);
  // No job outlives the program: a row still unfinished when the service
  // opens was cut off and would never end.
  if (auto rows = service->store->list_rows()) {
    // Each scope is handled once however many rows it has: rows of scopes A, A and B lead to two
    // calls. No profile is named, so none of a scope's unfinished rows is spared.
    std::vector<payload::Scope> scopes;
    for (const auto& row : *rows) {
      if (std::find(scopes.begin(), scopes.end(), row.scope) == scopes.end()) scopes.push_back(row.scope);
    }
    for (const auto& scope : scopes) (void)fail_rows_of_other_profiles(*service->store, scope, std::nullopt);
  }
  // The neighbours are still empty here; until admit is set, well-formed calls from the main
  // window answer unavailable.
  return service;
}

Result<json::Value, TaskError> run_savecloud_call(const std::shared_ptr<CloudHostService>& service,
                                                  const CloudPageCall& page, const json::Value& request) {
  // Static, so that the reference below stays valid when there is no service.
  static const CloudHostNeighbours none;
  const auto& neighbours = service ? service->neighbours : none;
  auto call = admit_cloud_call(service.get(), neighbours, page, request);
  if (!call) return fail(call.error());
  // Tasks bound to another profile of this install cannot go on.
  (void)fail_rows_of_other_profiles(*service->store, scope_of(*call), call->token);
  switch (call->call.action) {
    case CloudAction::state: return answer_state(*service, *call);
    case CloudAction::list:
    case CloudAction::delete_backup:
    case CloudAction::undo_delete: return run_catalog_call(*service, *call);
    case CloudAction::upload: {
      if (!is_lower_hex_32(call->call.snapshot_id) || !is_request_id(call->call.request_id))
        return fail(TaskError::invalid_params);
      // This check may be asked after the call has returned, so it owns its share of the service
      // and a copy of the admitted call.
      auto wanted = [service, admitted = *call] { return still_wanted(*service, admitted); };
      auto started = start_manual_cloud_upload(service, call->admission, call->token, call->call, std::move(wanted));
      return answer_if_profile_current(neighbours, *call, std::move(started));
    }
    case CloudAction::download: {
      if (!is_lower_hex_32(call->call.cloud_id) || !is_request_id(call->call.request_id))
        return fail(TaskError::invalid_params);
      // No check is passed along; the download gets the admission and the token to judge
      // currentness itself.
      auto started = start_cloud_download(service, call->admission, call->token, call->call);
      return answer_if_profile_current(neighbours, *call, std::move(started));
    }
  }
  // Reached only by an action value outside the enumeration, as every case above returns.
  return fail(TaskError::invalid_params);
}

Result<void, TaskError> remove_cloud_save_subscription(const std::shared_ptr<CloudHostService>& service,
                                                       const CallerView& caller, const std::string& id) {
  // The same window and origin test as for the page's calls, but no install is admitted: the
  // subscription id is all that is needed to end a watch.
  if (caller.label != "main" || caller.origin != std::optional<std::string>(std::string(app_origin)))
    return fail(TaskError::not_permitted);
  if (!service || !service->watches) return fail(TaskError::unavailable);
  // An unknown subscription is no failure: it ended already.
  auto removed = service->watches->remove(id);
  if (!removed) return fail(removed.error());
  return {};
}

}  // namespace ridod::blocks::cloud_host
