/*
 * Serves the cache calls of a page: it checks the call, has the page admitted, then either reads
 * the usage or runs a clean-up to its end on the calling thread. dispatch_cache_block_call is the
 * way in and hands a clear to run_cache_clear_request, which takes it through the task store, the
 * install's named lock, the folder resolution and the walk. Until the store accepts the task, a
 * refusal is returned as an error code; after that, a failed walk becomes part of the task's
 * outcome. The admission is tested once more before the answer leaves.
 */
#include "blocks/cache/cache_host.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "blocks/foundation/in_flight_wait.hpp"
#include "blocks/signed_host/admission.hpp"
#include "blocks/signed_host/page_caller.hpp"
#include "core/json/json.hpp"

namespace ridod::blocks {
namespace {

using payload::CacheClearOutcome;
using payload::CacheClearStatus;
using Snap = payload::CacheTaskSnapshot;

constexpr std::size_t max_install_id_bytes = 128;

TaskError lock_error(async::LockError error) {
  return error == async::LockError::busy ? TaskError::busy : TaskError::failed;
}

json::Value target_fingerprint(CacheScope target) {
  auto value = json::to_value(target);
  return value ? std::move(*value) : json::Value();
}

// How a walk's answer closes the task.
CacheClearOutcome outcome_of_walk(const Result<void, TaskError>& walk, const Tally& removed) {
  // Starts from partial, so only the last branch can report success. An error outranks the tally,
  // and the limit outranks kept entries: limited with skipped = 3 gives "scan_limit".
  CacheClearOutcome outcome;
  outcome.status = CacheClearStatus::partial;
  outcome.removed = removed;
  if (!walk) {
    switch (walk.error()) {
      // The recheck gives these codes when the admission or the resolution no longer holds; busy
      // comes from its in-use check.
      case TaskError::not_permitted:
      case TaskError::unavailable: outcome.reason = "scope_changed"; break;
      case TaskError::busy: outcome.reason = "game_running"; break;
      default: outcome.reason = "read_or_write_failed"; break;
    }
  } else if (removed.limited) {
    outcome.reason = "scan_limit";
  } else if (removed.skipped > 0) {
    outcome.reason = "entries_kept";
  } else {
    outcome.status = CacheClearStatus::succeeded;
  }
  return outcome;
}

// Takes caller and joined by value so that they live in the coroutine frame across the co_await;
// `out` is only a pointer, and its target must outlive the coroutine.
asio::awaitable<void> wait_for_in_flight(BlockCaller caller, JoinedInFlight<CacheClearOutcome> joined,
                                         std::optional<Result<Snap, TaskError>>* out) {
  auto waiting = wait_in_flight_outcome<CacheClearOutcome>(std::move(caller), std::move(joined));
  auto outcome = co_await std::move(waiting);
  out->emplace(std::move(outcome));
}

// Waits on this thread for the task of the same request still being
// prepared by the same page.
Result<Snap, TaskError> wait_blocking(const BlockCaller& caller, JoinedInFlight<CacheClearOutcome> joined) {
  asio::io_context context;
  std::optional<Result<Snap, TaskError>> out;
  asio::co_spawn(context, wait_for_in_flight(caller, std::move(joined), &out), asio::detached);
  context.run();
  // asio::detached discards an exception from the coroutine, which would leave `out` empty once
  // run() returns.
  if (!out) return fail(TaskError::unavailable);
  return std::move(*out);
}

// The admission as the store reads it: strict admission and the gate re-run.
bool admitted_now(const CacheAdmission& admission) {
  if (!admission.caller.admission(true)) return false;
  return !admission.still_admitted || admission.still_admitted();
}

}  // namespace

Result<json::Value, TaskError> reply_cache_clear_view(const Snap& snapshot) {
  auto value = payload::write_cache_task_value(snapshot);
  if (!value) return fail(TaskError::failed);
  return std::move(*value);
}

Result<json::Value, TaskError> run_cache_clear_request(const CacheBlockHost& host, const CacheClearRequest& request) {
  if (!host.store) return fail(TaskError::unavailable);
  CacheStore& store = *host.store;
  const BlockCaller& caller = request.admission.caller;
  // Comes before the lock, so a repeated requestId gets its stored view or joins the task in
  // flight instead of failing on the lock the first call holds. The variant holds a new
  // registration (0), a stored snapshot (1) or a task to wait for (2).
  auto started = store.start_or_join(caller, request.args.request_id, "", target_fingerprint(request.args.target));
  if (!started) return fail(started.error());
  if (auto* joined_row = std::get_if<1>(&*started)) return reply_cache_clear_view(*joined_row);
  if (auto* joined = std::get_if<2>(&*started)) {
    auto waited = wait_blocking(caller, std::move(*joined));
    if (!waited) return fail(waited.error());
    return reply_cache_clear_view(*waited);
  }
  auto registration = std::move(std::get<0>(*started));

  // From here until the accept, every refusal drops the registration: no
  // row is written and joiners are told unavailable.
  if (!host.named_locks) return fail(TaskError::unavailable);
  // Tries once and does not wait. The guard lives until the function returns, so the exclusive
  // lock covers the walk and the final update, and keeps out usage reads, which take the same key
  // shared.
  auto guard = async::try_lock_named_exclusive(*host.named_locks, gta6_game_key, request.args.install_id);
  if (!guard) return fail(lock_error(guard.error()));
  auto resolution = resolve_gta6_data_progress_cache(host.neighbours, caller.binding.scope);
  if (!resolution) return fail(resolution.error());
  RIDOD_TRY_VOID(ensure_gta6_cache_not_in_use(host.neighbours, *resolution));
  payload::CacheClearOutcome clearing;
  auto accepted = store.accept(std::move(registration), caller, request.args.target, clearing);
  if (!accepted) return fail(accepted.error());

  Tally removed;
  // Refers to host.neighbours and request without copying them; both outlive the walk below.
  const CacheRecheck recheck = recheck_gta6_cache_scope(
      host.neighbours, [&request] { return admitted_now(request.admission); }, caller.binding.scope, *resolution);
  const auto walk = clear_gta6_cache_scope(resolution->runtime_folder, request.args.target, removed, &recheck);

  // A failed walk is recorded here, not returned. If the update itself fails, the caller gets an
  // error although entries may already be gone.
  auto updated = store.update_row(expected_of(*accepted), outcome_of_walk(walk, removed), true);
  if (!updated) return fail(updated.error());
  auto* snapshot = std::get_if<0>(&*updated);
  if (!snapshot) return fail(TaskError::failed);
  return reply_cache_clear_view(*snapshot);
}

Result<json::Value, TaskError> dispatch_cache_block_call(const CacheBlockHost& host, const CachePageCall& page,
                                                         const json::Value& call) {
  if (!host.store || !host.named_locks) return fail(TaskError::unavailable);
  auto read = json::from_value<payload::CacheCall>(call);
  if (!read) return fail(TaskError::invalid_params);
  if (page.install_id.empty() || page.install_id.size() > max_install_id_bytes) return fail(TaskError::invalid_params);
  const std::string& call_install = std::visit([](const auto& args) -> const std::string& { return args.install_id; },
                                               read->call);
  if (call_install != page.install_id) return fail(TaskError::not_permitted);
  if (!host.admit) return fail(TaskError::unavailable);
  auto admission = host.admit(page);
  if (!admission) return fail(admission.error());

  Result<json::Value, TaskError> answer = fail(TaskError::failed);
  if (auto* clear = std::get_if<payload::CacheClear>(&read->call)) {
    answer = run_cache_clear_request(host, CacheClearRequest{*clear, *admission});
  } else {
    // The lambda turns its early returns into `answer`, so a refused read also passes the
    // admission test at the end; its shared lock is released before that test. Whatever is not a
    // CacheClear lands here, so a further call type needs its own branch.
    answer = [&]() -> Result<json::Value, TaskError> {
      auto guard = async::try_lock_named_shared(*host.named_locks, gta6_game_key, page.install_id);
      if (!guard) return fail(lock_error(guard.error()));
      auto resolution = resolve_gta6_data_progress_cache(host.neighbours, admission->caller.binding.scope);
      if (!resolution) return fail(resolution.error());
      return read_gta6_cache_usage(host.neighbours, *resolution);
    }();
  }
  // Also replaces the answer of a finished clean-up: the page gets unavailable, yet the removal
  // and the stored row stand.
  if (!admitted_now(*admission)) return fail(TaskError::unavailable);
  return answer;
}

CacheAdmit admit_through_block_host_gate(std::shared_ptr<const BlockApp> app, std::function<Instant()> now) {
  return [app = std::move(app), now = std::move(now)](const CachePageCall& page) -> Result<CacheAdmission, TaskError> {
    // Tested on each call, not at construction, so a missing app or clock yields a function that
    // refuses. The captured shared_ptr keeps the app alive as long as the CacheAdmit exists.
    if (!app || !now) return fail(TaskError::unavailable);
    auto admitted = RIDOD_TRY(admit_page_caller(gate_block_host_call(
        app, BlockHostKind::cache, PageCall{page.caller, page.generation, page.page_sha256, page.install_id,
                                            PermissionGroup::cache},
        now)));
    return CacheAdmission{std::move(admitted.caller), std::move(admitted.still_admitted)};
  };
}

}  // namespace ridod::blocks
