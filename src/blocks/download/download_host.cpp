#include "blocks/download/download_host.hpp"

#include <atomic>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "blocks/signed_host/admission.hpp"
#include "blocks/signed_host/page_caller.hpp"
#include "core/async/spawn.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "content_rules/game_description/description_rules.hpp"

namespace ridod::blocks {
namespace {

using payload::TaskFailure;
using payload::TransferReason;
using Listing = DownloadStore::Listing;

constexpr std::size_t max_cancel_id_bytes = 128;

// ---- Request records ---------------------------------------------------------------

// The string fields of an argument record, in order; `optional_first`
// lets the only field of the state record be absent or null.
Result<std::vector<std::optional<std::string>>, TaskError> read_string_record(
    const json::Value& value, std::initializer_list<std::string_view> fields, bool optional_first = false) {
  std::vector<std::optional<std::string>> out(fields.size());
  if (value.is_array()) {
    const auto& array = value.as_array();
    if (array.size() != fields.size()) return fail(TaskError::invalid_params);
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (array[i].is_string()) {
        out[i] = array[i].as_string();
      } else if (!(optional_first && array[i].is_null())) {
        return fail(TaskError::invalid_params);
      }
    }
  } else if (value.is_object()) {
    const auto& object = value.as_object();
    std::size_t known = 0;
    std::size_t index = 0;
    for (std::string_view field : fields) {
      const json::Value* found = object.find(field);
      if (found != nullptr) {
        ++known;
        if (found->is_string()) {
          out[index] = found->as_string();
        } else if (!(optional_first && found->is_null())) {
          return fail(TaskError::invalid_params);
        }
      } else if (!optional_first) {
        return fail(TaskError::invalid_params);
      }
      ++index;
    }
    if (object.size() != known) return fail(TaskError::invalid_params);
  } else {
    return fail(TaskError::invalid_params);
  }
  return out;
}

bool is_active(DownloadStatus status) {
  return status == DownloadStatus::queued || status == DownloadStatus::downloading ||
         status == DownloadStatus::verifying;
}
bool is_unfinished(DownloadStatus status) { return is_active(status) || status == DownloadStatus::paused; }

const Listing* find_listing(const std::vector<Listing>& rows, std::string_view operation_id) {
  for (const auto& row : rows) {
    if (row.snapshot.operation_id == operation_id) return &row;
  }
  return nullptr;
}

RunningEntry* find_own_entry(RunningDownloads& running, std::string_view operation_id,
                             const std::shared_ptr<DownloadRun>& run) {
  auto found = running.find(operation_id);
  if (found == running.end() || found->second.run != run) return nullptr;
  return &found->second;
}

std::string code_name(TaskError code) { return std::string(task_error_name(code)); }

Result<void, TaskError> ensure_current_for(const DownloadGrant& grant, PermissionGroup group) {
  if (!grant.current()) return fail(TaskError::unavailable);
  if (grant.caller.group != group) return fail(TaskError::not_permitted);
  return ok;
}

Result<void, TaskError> ensure_verified_copy(const DownloadBlockHost& host, const ArtifactKey& key) {
  auto exists = verified_artifact_exists(host.root, key);
  if (!exists) return fail(TaskError::failed);
  if (!*exists) return fail(TaskError::offline);
  return ok;
}

// ---- The run -------------------------------------------------------------------------

// 255 written or skipped; 1 row gone; 2 entry gone; 5 poisoned; else the
// store's code.
std::uint8_t write_download_progress_locked(DownloadBlockHost& host, RunningDownloads& running,
                                            const std::string& operation_id, const std::shared_ptr<DownloadRun>& run,
                                            std::uint64_t done, std::uint64_t total) {
  RunningEntry* entry = find_own_entry(running, operation_id, run);
  if (entry == nullptr) return 2;
  run->held_progress.reset();
  auto rows = host.store().list_rows();
  if (!rows) return static_cast<std::uint8_t>(rows.error());
  const Listing* row = find_listing(*rows, operation_id);
  if (row == nullptr) return 1;
  if (entry->state == EntryState::verifying || run->control.load() == 2) return outcome_success;
  DownloadTaskState state = row->snapshot.state;
  const bool force = done < state.done_bytes || state.status != DownloadStatus::downloading;
  state.status = DownloadStatus::downloading;
  state.done_bytes = std::min(done, max_page_integer);
  state.total_bytes = std::min(total, max_page_integer);
  auto written = host.store().update_row(expected_of(row->snapshot), std::move(state), force);
  if (!written) return static_cast<std::uint8_t>(written.error());
  if (written->index() == 1) run->held_progress.emplace(done, total);  // throttled: kept for the next tick
  return outcome_success;
}

std::uint8_t write_download_progress(DownloadBlockHost& host, const std::string& operation_id,
                                     const std::shared_ptr<DownloadRun>& run, std::uint64_t done,
                                     std::uint64_t total) {
  auto guard = host.running.lock();
  if (!guard) return 5;
  return write_download_progress_locked(host, **guard, operation_id, run, done, total);
}

// The progress the row throttle held back, written once its time came;
// nothing when none is held.
void write_held_download_progress(DownloadBlockHost& host, const std::string& operation_id,
                                  const std::shared_ptr<DownloadRun>& run) {
  auto guard = host.running.lock();
  if (!guard || !run->held_progress) return;
  // Only while the run is still receiving: once it ended (its last row
  // written) or passed on to verifying, a late progress row would undo that.
  const RunningEntry* entry = find_own_entry(**guard, operation_id, run);
  if (entry == nullptr || entry->state != EntryState::running) return;
  const auto [done, total] = *run->held_progress;
  (void)write_download_progress_locked(host, **guard, operation_id, run, done, total);
}

void report_download_progress(DownloadBlockHost& host, const std::string& operation_id,
                              const std::shared_ptr<DownloadRun>& run, std::uint64_t done, std::uint64_t total) {
  const auto code = write_download_progress(host, operation_id, run, done, total);
  if (code == outcome_success) return;
  if (code == 1 || code == 2) {
    run->control.cancel();
    return;
  }
  log::write_log_line("[blocks] download progress write failed: " + code_name(static_cast<TaskError>(code)));
}

DownloadOutcome enter_download_verification(DownloadBlockHost& host, const std::string& operation_id,
                                            const std::shared_ptr<DownloadRun>& run, std::uint64_t size) {
  auto guard = host.running.lock();
  if (!guard) return outcome_other;
  RunningEntry* entry = find_own_entry(**guard, operation_id, run);
  if (entry == nullptr) return outcome_cancelled;
  if (entry->state == EntryState::pause_requested) return outcome_paused;
  if (const auto stop = run->control.load(); stop != 0) return stop == 1 ? outcome_paused : outcome_cancelled;
  entry->state = EntryState::verifying;
  auto rows = host.store().list_rows();
  const Listing* row = rows ? find_listing(*rows, operation_id) : nullptr;
  if (row == nullptr) return outcome_other;
  DownloadTaskState state = row->snapshot.state;
  state.status = DownloadStatus::verifying;
  state.done_bytes = size;
  state.total_bytes = size;
  auto written = host.store().update_row(expected_of(row->snapshot), std::move(state), true);
  if (!written) {
    log::write_log_line("[blocks] download verification snapshot write failed: " + code_name(written.error()));
  }
  return outcome_success;
}

bool complete_download_task(DownloadBlockHost& host, const std::string& operation_id,
                            const std::shared_ptr<DownloadRun>& run, const ArtifactKey& key, std::uint64_t size,
                            DownloadOutcome outcome) {
  auto guard = host.running.lock();
  if (!guard) return false;
  RunningDownloads& running = **guard;
  RunningEntry* entry = find_own_entry(running, operation_id, run);
  if (entry == nullptr) return false;
  run->held_progress.reset();
  auto rows = host.store().list_rows();
  const Listing* row = rows ? find_listing(*rows, operation_id) : nullptr;
  if (row == nullptr) {
    running.erase(operation_id);
    return false;
  }
  const DownloadTaskState& before = row->snapshot.state;
  if (before.status == DownloadStatus::cancelled && !before.error) {
    auto cleaned = discard_incoming_unless_shared(*host.base, row->plan, operation_id);
    if (!cleaned) log::write_log_line("[blocks] cancelled download cleanup failed: " + code_name(cleaned.error()));
    running.erase(operation_id);
    return false;
  }
  const OutcomeEffect effect = effect_of_outcome(outcome);
  DownloadTaskState state = before;
  state.status = effect.status;
  if (outcome == outcome_success) {
    state.done_bytes = size;
    state.total_bytes = size;
  } else if (outcome == outcome_paused) {
    const PartialArtifact partial = measure_partial_artifact(host.root, key, size);
    if (partial.fits) {
      state.done_bytes = partial.size;
      state.total_bytes = size;
    }
  } else {
    state.error = effect.error;
  }
  auto written = host.store().update_row(expected_of(row->snapshot), std::move(state), true);
  if (!written) {
    log::write_log_line("[blocks] download completion snapshot write failed: " + code_name(written.error()));
    DownloadTaskState paused = before;
    paused.status = DownloadStatus::paused;
    (void)host.store().advance_row(expected_of(row->snapshot), std::move(paused));
    running.erase(operation_id);
    return false;
  }
  if (outcome == outcome_paused) {
    entry->state = EntryState::paused;
  } else {
    running.erase(operation_id);
  }
  return true;
}

DownloadOutcome download_may_continue(const DownloadBlockHost& host, const DownloadGrant& grant,
                                      const StagingRequest& request, const DownloadRun& run) {
  switch (run.control.load()) {
    case 0: break;
    case 1: return outcome_paused;
    default: return outcome_cancelled;
  }
  return download_identity_still_valid(host, grant, request);
}

asio::awaitable<void> watch_grant_while_staging(std::shared_ptr<DownloadBlockHost> host, DownloadGrant grant,
                                                StagingRequest request, std::string operation_id,
                                                std::shared_ptr<DownloadRun> run,
                                                std::shared_ptr<std::atomic<bool>> finished) {
  while (!finished->load()) {
    if (download_identity_still_valid(*host, grant, request) != outcome_success) run->control.cancel();
    co_await async::sleep_for(host->options.grant_period);
    if (!finished->load()) write_held_download_progress(*host, operation_id, run);
  }
}

asio::awaitable<void> run_download_task(std::shared_ptr<DownloadBlockHost> host, std::string operation_id,
                                        std::shared_ptr<DownloadRun> run, DownloadGrant grant,
                                        StagingRequest request) {
  DownloadBlockHost& h = *host;
  const std::uint64_t size = request.artifact.size;
  StagingHooks hooks;
  hooks.identity = [&] { return download_identity_still_valid(h, grant, request); };
  hooks.may_continue = [&] { return download_may_continue(h, grant, request, *run); };
  hooks.enter_verification = [&] { return enter_download_verification(h, operation_id, run, size); };
  hooks.progress = [&](std::uint64_t done, std::uint64_t total) {
    report_download_progress(h, operation_id, run, done, total);
  };
  hooks.control = &run->control;

  StagingJob job;
  job.runtime = h.runtime;
  job.root = h.root;
  job.locks = h.base->settings.locks;
  job.key = request.key;
  job.artifact = request.artifact;
  job.online = request.online;
  job.mode = h.mode;
  job.resolve = [&h](std::string_view game, std::string_view id) { return h.resolve_page_artifact(game, id); };
  job.retry_delays = h.options.retry_delays;

  // The grant is looked at every period while the job runs; a lapse stops
  // the transfer at its next check.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, watch_grant_while_staging(host, grant, request, operation_id, run, finished), asio::detached);

  DownloadOutcome outcome = co_await stage_artifact(std::move(job), hooks);
  finished->store(true);
  if (download_identity_still_valid(h, grant, request) != outcome_success) outcome = outcome_rejected;
  const bool written = complete_download_task(h, operation_id, run, request.key, size, outcome);
  if (!written || outcome != outcome_paused) co_return;

  // The paused task is watched until its entry changes hands or its grant
  // lapses.
  for (;;) {
    co_await async::sleep_for(h.options.paused_watch);
    {
      auto guard = h.running.lock();
      if (!guard || find_own_entry(**guard, operation_id, run) == nullptr) co_return;
    }
    if (download_identity_still_valid(h, grant, request) == outcome_success) continue;
    (void)complete_download_task(h, operation_id, run, request.key, size, outcome_rejected);
    co_return;
  }
}

Result<std::string, TaskError> requeue_download_task(DownloadBlockHost& host, RunningDownloads& running,
                                                     const DownloadGrant& grant, const StagingRequest& request,
                                                     const DownloadTaskSnapshot& row) {
  RIDOD_TRY_VOID(ensure_current_for(grant, PermissionGroup::download));
  if (!request.online) RIDOD_TRY_VOID(ensure_verified_copy(host, request.key));
  DownloadTaskState state = row.state;
  const bool restart = state.error && (state.error->reason == TransferReason::integrity ||
                                       state.error->reason == TransferReason::source_changed);
  state.status = DownloadStatus::queued;
  state.error.reset();
  if (restart) {
    state.done_bytes = 0;
    state.total_bytes.reset();
  }
  auto written = host.store().update_row(expected_of(row), std::move(state), true);
  if (!written) return fail(written.error() == TaskError::busy ? TaskError::failed : written.error());
  spawn_download_task(host, running, grant, request, row.operation_id);
  return row.operation_id;
}

}  // namespace

// ---- Texts -------------------------------------------------------------------------

json::Value download_error_value(TaskError code) {
  auto value = json::to_value(payload::download_block_error(code));
  return value ? std::move(*value) : json::Value();
}

Result<DownloadRequest, TaskError> parse_download_request(const json::Value& request) {
  const json::Value* name = nullptr;
  const json::Value* args = nullptr;
  if (request.is_object()) {
    name = request.as_object().find("name");
    args = request.as_object().find("args");
  } else if (request.is_array() && request.as_array().size() == 2) {
    name = &request.as_array()[0];
    args = &request.as_array()[1];
  }
  if (name == nullptr || args == nullptr) return fail(TaskError::invalid_params);
  // The name as a string, or in the enumeration's object form: an object
  // whose only key is the name, with the value null.
  std::string text;
  if (name->is_string()) {
    text = name->as_string();
  } else if (name->is_object() && name->as_object().size() == 1 && name->as_object().begin()->second.is_null()) {
    text = name->as_object().begin()->first;
  } else {
    return fail(TaskError::invalid_params);
  }
  DownloadRequest out;
  if (text == "download.state") {
    auto fields = RIDOD_TRY(read_string_record(*args, {"operationId"}, true));
    out.name = DownloadRequestName::state;
    out.operation_id = fields[0];
  } else if (text == "download.start") {
    auto fields = RIDOD_TRY(read_string_record(*args, {"artifactId", "requestId"}));
    out.name = DownloadRequestName::start;
    out.artifact_id = *fields[0];
    out.request_id = *fields[1];
  } else if (text == "download.pause" || text == "download.resume" || text == "download.retry") {
    auto fields = RIDOD_TRY(read_string_record(*args, {"operationId"}));
    out.name = text == "download.pause"    ? DownloadRequestName::pause
               : text == "download.resume" ? DownloadRequestName::resume
                                           : DownloadRequestName::retry;
    out.operation_id = fields[0];
  } else if (text == "download.cancel") {
    auto fields = RIDOD_TRY(read_string_record(*args, {"installId", "operationId", "requestId"}));
    out.name = DownloadRequestName::cancel;
    out.install_id = *fields[0];
    out.operation_id = fields[1];
    out.request_id = *fields[2];
  } else {
    return fail(TaskError::invalid_params);
  }
  return out;
}

DownloadAdmit admit_downloads_through_block_host_gate(std::shared_ptr<const BlockApp> app,
                                                      std::function<Instant()> now) {
  return [app = std::move(app), now = std::move(now)](const DownloadPageCall& page,
                                                      PermissionGroup group) -> Result<DownloadGrant, TaskError> {
    if (!app || !now) return fail(TaskError::unavailable);
    // A page's downloads are not bound to an install: the call names none.
    auto admitted = RIDOD_TRY(admit_page_caller(gate_block_host_call(
        app, BlockHostKind::download, PageCall{page.caller, page.generation, page.page_sha256, std::nullopt, group},
        now)));
    DownloadGrant grant;
    grant.caller = std::move(admitted.caller);
    grant.game_key = std::move(admitted.game_key);
    // The gate again with the saved call, current only with the same
    // binding: the same page and release under the same sign-in.
    grant.still_current = std::move(admitted.still_admitted);
    return grant;
  };
}

Result<std::optional<DownloadArtifact>, TaskError> DownloadBlockHost::resolve_page_artifact(
    std::string_view game_key, std::string_view artifact_id) const {
  if (mode == TransferMode::synthetic) return find_fixture_artifact(game_key, artifact_id);
  if (!resolve) return fail(TaskError::unavailable);
  return resolve(game_key, artifact_id);
}

Result<StagingRequest, TaskError> resolve_requested_artifact(const DownloadBlockHost& host, const DownloadGrant& grant,
                                                             std::string_view artifact_id) {
  RIDOD_TRY_VOID(ensure_current_for(grant, PermissionGroup::download));
  auto found = RIDOD_TRY(host.resolve_page_artifact(grant.game_key, artifact_id));
  if (!found || found->artifactId != artifact_id) return fail(TaskError::not_permitted);
  if (content_rules::find_invalid_download_artifact_field(*found)) return fail(TaskError::not_permitted);
  StagingRequest request;
  request.binding = grant.caller.binding;
  request.key = ArtifactKey{grant.game_key, std::string(artifact_id), found->version, found->sha256};
  request.artifact = std::move(*found);
  return request;
}

DownloadOutcome download_identity_still_valid(const DownloadBlockHost& host, const DownloadGrant& grant,
                                              const StagingRequest& request) {
  if (!(request.binding == grant.caller.binding)) return outcome_rejected;
  if (!grant.current()) return outcome_rejected;
  auto again = host.resolve_page_artifact(request.key.game_key, request.key.artifact_id);
  if (!again || !*again || !(**again == request.artifact)) return outcome_rejected;
  return outcome_success;
}

void spawn_download_task(DownloadBlockHost& host, RunningDownloads& running, const DownloadGrant& grant,
                         const StagingRequest& request, const std::string& operation_id) {
  auto run = std::make_shared<DownloadRun>();
  running.insert_or_assign(operation_id, RunningEntry{run, EntryState::running});
  // Posted, never started inline: the caller holds the RunningDownloads
  // lock, which the run's first progress write takes.
  auto executor = host.runtime->executor();
  asio::post(executor, [executor, host = host.shared_from_this(), operation_id, run, grant, request]() mutable {
    asio::co_spawn(executor, run_download_task(std::move(host), std::move(operation_id), std::move(run),
                                               std::move(grant), std::move(request)),
                   asio::detached);
  });
}

Result<std::vector<DownloadTaskSnapshot>, TaskError> handle_download_state(DownloadBlockHost& host,
                                                                           const DownloadGrant& grant,
                                                                           std::optional<std::string> operation_id) {
  auto guard = host.running.lock();
  if (!guard) return fail(TaskError::failed);
  RIDOD_TRY_VOID(ensure_current_for(grant, PermissionGroup::download_read));
  std::optional<std::string_view> wanted;
  if (operation_id) wanted = *operation_id;
  auto rows = RIDOD_TRY(host.store().rows_for_caller(grant.caller, wanted));
  for (auto& row : rows) {
    if (!is_active(row.state.status) || (*guard)->contains(row.operation_id)) continue;
    DownloadTaskState paused = row.state;
    paused.status = DownloadStatus::paused;
    auto renewed = host.store().advance_row(expected_of(row), paused);
    if (renewed && renewed->index() == 0) {
      row = std::get<0>(*renewed);
    } else {
      row.state = std::move(paused);
    }
  }
  return rows;
}

Result<std::string, TaskError> handle_download_start(DownloadBlockHost& host, const DownloadGrant& grant,
                                                     std::string_view artifact_id, std::string_view request_id,
                                                     bool online) {
  auto request = RIDOD_TRY(resolve_requested_artifact(host, grant, artifact_id));
  request.online = online;
  auto guard = host.running.lock();
  if (!guard) return fail(TaskError::failed);
  RunningDownloads& running = **guard;
  auto started = RIDOD_TRY(host.store().start_or_join(grant.caller, request_id, "", download_fingerprint(artifact_id)));
  if (started.index() == 2) return fail(TaskError::busy);
  auto rows = RIDOD_TRY(host.store().list_rows());
  if (auto* recorded = std::get_if<1>(&started)) {
    const Listing* row = find_listing(rows, recorded->operation_id);
    if (row == nullptr) return fail(TaskError::not_permitted);
    if (row->plan == request.key && is_unfinished(row->snapshot.state.status) &&
        !running.contains(row->snapshot.operation_id)) {
      return requeue_download_task(host, running, grant, request, row->snapshot);
    }
    return row->snapshot.operation_id;
  }
  auto registration = std::move(std::get<0>(started));
  for (const auto& row : rows) {
    const auto& state = row.snapshot.state;
    if (row.plan == request.key && state.status == DownloadStatus::cancelled && !state.error &&
        running.contains(row.snapshot.operation_id)) {
      return fail(TaskError::busy);
    }
  }
  for (const auto& row : rows) {
    if (row.scope != grant.caller.binding.scope || !(row.plan == request.key) ||
        !is_unfinished(row.snapshot.state.status)) {
      continue;
    }
    auto attached = RIDOD_TRY(host.store().attach_to_row(std::move(registration), grant.caller,
                                                        row.snapshot.operation_id));
    if (running.contains(attached.operation_id)) return attached.operation_id;
    return requeue_download_task(host, running, grant, request, attached);
  }
  if (!online) RIDOD_TRY_VOID(ensure_verified_copy(host, request.key));
  auto created = RIDOD_TRY(host.store().accept(std::move(registration), grant.caller, request.key,
                                              first_download_state(request.key)));
  spawn_download_task(host, running, grant, request, created.operation_id);
  return created.operation_id;
}

Result<std::string, TaskError> control_download_task(DownloadBlockHost& host, const DownloadGrant& grant,
                                                     ControlKind kind, std::string_view operation_id, bool online) {
  RIDOD_TRY_VOID(ensure_current_for(grant, PermissionGroup::download));
  auto guard = host.running.lock();
  if (!guard) return fail(TaskError::failed);
  RunningDownloads& running = **guard;
  auto rows = RIDOD_TRY(host.store().list_rows());
  const Listing* row = find_listing(rows, operation_id);
  if (row == nullptr || row->scope != grant.caller.binding.scope) return fail(TaskError::not_permitted);
  const std::string id = row->snapshot.operation_id;
  const DownloadStatus status = row->snapshot.state.status;
  auto entry = running.find(id);
  const bool has_entry = entry != running.end();

  if (kind == ControlKind::pause) {
    if (has_entry && entry->second.state == EntryState::verifying) return fail(TaskError::busy);
    switch (status) {
      case DownloadStatus::queued:
      case DownloadStatus::downloading:
        if (has_entry) {
          entry->second.state = EntryState::pause_requested;
          entry->second.run->control.pause();
        }
        return id;
      case DownloadStatus::paused: return id;
      case DownloadStatus::verifying:
        if (has_entry) return fail(TaskError::busy);
        return id;
      default: return fail(TaskError::unavailable);
    }
  }

  auto request = RIDOD_TRY(resolve_requested_artifact(host, grant, row->snapshot.state.artifact_id));
  if (!(request.key == row->plan)) return fail(TaskError::unavailable);
  request.online = online;
  if (is_active(status)) {
    if (has_entry) {
      if (entry->second.state == EntryState::pause_requested) return fail(TaskError::busy);
      return id;
    }
    if (kind == ControlKind::resume) return requeue_download_task(host, running, grant, request, row->snapshot);
    return fail(TaskError::unavailable);
  }
  if ((status == DownloadStatus::paused && kind == ControlKind::resume) ||
      (status == DownloadStatus::failed && kind == ControlKind::retry)) {
    return requeue_download_task(host, running, grant, request, row->snapshot);
  }
  return fail(TaskError::unavailable);
}

Result<std::string, TaskError> cancel_download_task(DownloadBlockHost& host, const DownloadGrant& grant,
                                                    std::string_view install_id, std::string_view operation_id,
                                                    std::string_view request_id) {
  RIDOD_TRY_VOID(ensure_current_for(grant, PermissionGroup::download));
  auto guard = host.running.lock();
  if (!guard) return fail(TaskError::failed);
  RunningDownloads& running = **guard;
  auto rows = RIDOD_TRY(host.store().list_rows());
  const Listing* row = find_listing(rows, operation_id);
  if (row == nullptr || row->scope != grant.caller.binding.scope) return fail(TaskError::not_permitted);
  const std::string id = row->snapshot.operation_id;
  const bool ready = row->snapshot.state.status == DownloadStatus::ready;

  auto started = RIDOD_TRY(host.store().start_or_join(grant.caller, request_id, download_cancel_prefix,
                                                     download_cancel_fingerprint(install_id, id)));
  if (started.index() == 2) return fail(TaskError::busy);
  if (started.index() == 0) {
    DownloadTaskState state = row->snapshot.state;
    if (!ready) {
      state.status = DownloadStatus::cancelled;
      state.done_bytes = 0;
      state.total_bytes.reset();
      state.error.reset();
    }
    RIDOD_TRY_VOID(host.store().accept_finished(std::move(std::get<0>(started)), grant.caller,
                                                expected_of(row->snapshot), row->plan, std::move(state)));
  }
  if (ready) return id;
  auto entry = running.find(id);
  if (entry != running.end() && entry->second.state != EntryState::paused) {
    entry->second.run->control.cancel();
    return id;
  }
  if (entry != running.end()) running.erase(entry);
  auto cleaned = discard_incoming_unless_shared(*host.base, row->plan, id);
  if (!cleaned && cleaned.error() == TaskError::busy) {
    // The cancel is stored and the row is cancelled: another operation
    // holding the artifact only delays the removal of its partial files,
    // which the restart pass (or a repeated cancel) does later.
    log::write_log_line("[blocks] cancelled download cleanup deferred: the artifact is busy");
    return id;
  }
  if (!cleaned) return fail(cleaned.error());
  return id;
}

json::Value download_view_value(const DownloadTaskSnapshot& snapshot) {
  auto text = write_download_row_text(snapshot);
  if (!text) return json::Value();
  auto value = json::from_text<json::Value>(*text);
  return value ? std::move(*value) : json::Value();
}

asio::awaitable<Result<json::Value, TaskError>> carry_out_download_request(std::shared_ptr<DownloadBlockHost> host,
                                                                           DownloadGrant grant,
                                                                           DownloadRequest request, bool online) {
  const auto answer_id = [](Result<std::string, TaskError> id) -> Result<json::Value, TaskError> {
    if (!id) return fail(id.error());
    json::Object object;
    object.insert_or_assign("operationId", json::Value(std::move(*id)));
    return json::Value(std::move(object));
  };
  switch (request.name) {
    case DownloadRequestName::state: {
      auto rows = handle_download_state(*host, grant, request.operation_id);
      if (!rows) co_return fail(rows.error());
      json::Array tasks;
      for (const auto& row : *rows) tasks.push_back(download_view_value(row));
      json::Object object;
      object.insert_or_assign("tasks", json::Value(std::move(tasks)));
      co_return json::Value(std::move(object));
    }
    case DownloadRequestName::start:
      co_return answer_id(handle_download_start(*host, grant, request.artifact_id, request.request_id, online));
    case DownloadRequestName::pause:
    case DownloadRequestName::resume:
    case DownloadRequestName::retry: {
      const ControlKind kind = request.name == DownloadRequestName::pause    ? ControlKind::pause
                               : request.name == DownloadRequestName::resume ? ControlKind::resume
                                                                             : ControlKind::retry;
      co_return answer_id(control_download_task(*host, grant, kind, *request.operation_id, online));
    }
    case DownloadRequestName::cancel: {
      const std::string& operation_id = *request.operation_id;
      if (request.install_id.empty() || request.install_id.size() > max_cancel_id_bytes || operation_id.empty() ||
          operation_id.size() > max_cancel_id_bytes) {
        co_return fail(TaskError::invalid_params);
      }
      auto cancel = [host, grant, request]() -> Result<std::string, TaskError> {
        try {
          if (grant.game_key.empty() || request.install_id.empty()) return fail(TaskError::invalid_params);
          if (!host->check_cancel_install) return fail(TaskError::unavailable);
          RIDOD_TRY_VOID(host->check_cancel_install(grant.game_key, request.install_id));
          return cancel_download_task(*host, grant, request.install_id, *request.operation_id, request.request_id);
        } catch (...) {
          return fail(TaskError::failed);
        }
      };
      auto done = co_await async::run_blocking(*host->runtime, std::move(cancel));
      co_return answer_id(std::move(done));
    }
  }
  co_return fail(TaskError::failed);
}

asio::awaitable<void> watch_download_rows(std::shared_ptr<DownloadBlockHost> host, DownloadGrant grant,
                                          async::BroadcastReceiver<DownloadStore::Event> receiver, RowSink sink) {
  const auto send = [&](const DownloadTaskSnapshot& snapshot) {
    auto text = write_download_row_text(snapshot);
    return text && sink(*text);
  };
  // The row and the grant's tick are waited for in one receive, so a row
  // that comes as the tick falls due is never taken and thrown away.
  for (;;) {
    if (!grant.current()) co_return;
    auto received = co_await receiver.recv_until(std::chrono::steady_clock::now() + host->options.grant_period);
    if (received) {
      if (!(received->scope == grant.caller.binding.scope) || !grant.current()) continue;
      if (!send(received->snapshot)) co_return;
      continue;
    }
    // A tick: the grant is looked at again above.
    if (received.error().kind == async::BroadcastRecvError::Kind::timed_out) continue;
    if (received.error().kind == async::BroadcastRecvError::Kind::lagged) {
      auto rows = handle_download_state(*host, grant, std::nullopt);
      if (!rows) co_return;
      for (const auto& row : *rows) {
        if (!grant.current() || !send(row)) co_return;
      }
      continue;
    }
    // Closed, or called off (the runtime's shut-down): the watch ends; a
    // wait called off would be called off again at once.
    co_return;
  }
}

}  // namespace ridod::blocks
