/*
 * Drives the account link as a state machine with one request at a time. run_link_tick picks the
 * step that is due from the stored record, the clock and the fields kept in memory, while
 * run_link_command runs a step that was asked for; both hand it to run_link_step. That sends a
 * guarded request and applies the answer, or passes the error to handle_link_failure, which leaves
 * the retry state that later ticks read. The session epoch and the command counter identify the
 * work an answer belongs to, and an answer for an older pair is dropped. A new epoch must be
 * reconciled with the stored owner before steps can run.
 */
#include "commands/account_link/link_coordinator.hpp"

#include <array>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/log/log.hpp"

namespace ridod::account_link {
namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
// Waits of 10 seconds, 1 minute, 5 minutes and 30 minutes, indexed by attempts_ - 1. The count
// stops at 4, so later failures keep the last wait.
constexpr std::array<std::int64_t, 4> binding_back_off_ms = {10000, 60000, 300000, 1800000};

// Clamps at the upper end only; a negative b is added as it is.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > int64_max - b) return int64_max;
  return a + b;
}

std::int64_t seconds_of(std::int64_t ms) { return ms / 1000; }

// A stored time stamp that parses and is later than `now_s`.
bool is_later(const std::optional<std::string>& stamp, std::int64_t now_s) {
  if (!stamp) return false;
  const auto at = rfc3339_seconds(*stamp);
  return at && *at > now_s;
}

// A missing or unreadable stamp is neither due nor later, so it neither starts a step nor holds
// one back. A stamp equal to now_s is due.
bool is_due(const std::optional<std::string>& stamp, std::int64_t now_s) {
  if (!stamp) return false;
  const auto at = rfc3339_seconds(*stamp);
  return at && *at <= now_s;
}

// An empty code equals none of these and so is not final.
bool is_final_error(const std::optional<Code>& code) {
  return code == Code::invalid_request || code == Code::upstream_rejected || code == Code::blob_too_large;
}

LinkFailureSource source_of(LinkStep step) {
  switch (step) {
    case LinkStep::binding: return LinkFailureSource::binding;
    case LinkStep::refresh: return LinkFailureSource::refresh;
    default: return LinkFailureSource::other;
  }
}

// What a guarded request gave: its result, or nothing when it was abandoned.
template <class T>
using Guarded = std::optional<Result<T, LinkError>>;

}  // namespace

LinkCoordinator::LinkCoordinator(std::shared_ptr<LinkStore> store, std::shared_ptr<sessions::Sessions> sessions,
                                 feedback::ApiClientHandle api, std::shared_ptr<LinkSignals> signals,
                                 LinkProviders providers)
    : store_(std::move(store)),
      api_(std::move(api)),
      sessions_(std::move(sessions)),
      signals_(std::move(signals)),
      providers_(std::move(providers)) {}

// Reads the identity once, so the epoch and the account belong together. The account stays empty
// when signed out.
LinkCoordinator::Snapshot LinkCoordinator::snapshot() const {
  const auto id = sessions_->identity();
  Snapshot s;
  s.epoch = id.generation;
  if (id.signed_in) s.account = id.account_id;
  return s;
}

// Runs the work only while the epoch is still the session's generation and tells whether it ran.
// Callers put store writes inside and drop them when it returns false.
bool LinkCoordinator::session_guarded(std::uint64_t epoch, const std::function<void()>& work) {
  return sessions_->run_while_generation(epoch, work);
}

// Clears the in-memory state while the feature is off and also on the first call that finds it on
// again. With reconciled_epoch_ empty, the next tick then reconciles the stored link afresh.
bool LinkCoordinator::refresh_link_feature() {
  const bool enabled = providers_.feature_enabled && providers_.feature_enabled();
  if (!enabled || !was_enabled_) {
    reconciled_epoch_.reset();
    credential_invalid_epoch_.reset();
    install_id_.reset();
    pending_.reset();
    binding_retry_at_.reset();
    last_step_ = LinkStep::none;
    forced_step_ = LinkStep::none;
    attempts_ = 0;
  }
  was_enabled_ = enabled;
  return enabled;
}

// A newer command counts as much as a new sign-in: either one makes earlier work outdated.
bool LinkCoordinator::is_authorization_current(std::uint64_t epoch, std::uint64_t seq) {
  const bool enabled = providers_.feature_enabled && providers_.feature_enabled();
  return enabled && snapshot().epoch == epoch && signals_->command_counter.load() == seq;
}

// Adds the time spent in the current step to the flow time it began with. With a flow time of
// 100000, a mark of 5000 and a reading of 7500, the result is 102500. A reading before the mark
// adds nothing.
std::int64_t LinkCoordinator::link_clock_now() const {
  const auto elapsed = providers_.monotonic_ms() - step_mark_ms_;
  return saturating_add(step_flow_ms_, elapsed > 0 ? elapsed : 0);
}

// An unreadable expiry counts as expired, as does one equal to the current second.
bool LinkCoordinator::is_grant_expired(const std::string& expires_at) const {
  const auto at = rfc3339_seconds(expires_at);
  return !at || *at <= link_clock_now() / 1000;
}

Result<void, LinkError> LinkCoordinator::drop_pending_authorization() {
  if (!refresh_link_feature()) return fail(link_error(Code::disabled));
  pending_.reset();
  last_step_ = LinkStep::none;
  return set_authorization_status(*store_, std::nullopt);
}

// Runs at most one link step per call. The order is reconciling, a pending authorization, tool
// rejections, a forced step, due retries and last the renewal, and each branch that takes over
// returns.
Result<void, LinkError> LinkCoordinator::run_link_tick(std::int64_t flow_ms, const ToolSets& tools) {
  if (!refresh_link_feature()) return ok;
  const std::int64_t now_s = seconds_of(flow_ms);
  if (!publisher_ensured_) {
    RIDOD_TRY_VOID(ensure_link_publisher(*store_, now_s));
    // Set only after success, so a failure is tried again on the next tick.
    publisher_ensured_ = true;
  }
  RIDOD_TRY_VOID(repair_link_if_dirty(*store_));
  const auto session = snapshot();
  if (!session.account) {
    // The signed-out cleanup runs once per epoch. The epoch is noted after both writes succeed, so
    // a failure repeats them; the tools are still synced on later ticks, with publishing off.
    if (reconciled_epoch_ != session.epoch) {
      RIDOD_TRY_VOID(clear_owner_stamps(*store_));
      RIDOD_TRY_VOID(drop_pending_authorization());
      reconciled_epoch_ = session.epoch;
    }
    return sync_link_tools(*store_, tools.eligible, tools.present, now_s, Publish::off, std::nullopt);
  }
  const std::uint64_t account = *session.account;
  const auto install_id = RIDOD_TRY(providers_.install_id());
  // A new epoch or installation id makes the retry state in memory stale, and the stored record
  // must be matched to the current pair.
  if (reconciled_epoch_ != session.epoch || install_id_ != install_id) {
    attempts_ = 0;
    last_step_ = LinkStep::none;
    forced_step_ = LinkStep::none;
    binding_retry_at_.reset();
    credential_invalid_epoch_.reset();
    auto record = RIDOD_TRY(load_link_state_locked(*store_));
    // A record without an owner is adopted unless it says bound; a bound link of unknown owner
    // counts as changed and is revoked below.
    const bool same_owner =
        record.owner ? *record.owner == account : record.view.state != LinkBindingState::bound;
    const bool same_install = !record.install_id || *record.install_id == install_id;
    const bool changed = !(same_owner && same_install);
    if (changed) pending_.reset();
    if (pending_) {
      // The pending authorization outlives a new epoch when owner and installation are unchanged.
      // It takes the current epoch and counter, as is_authorization_current would otherwise drop
      // it on the next tick.
      pending_->session_epoch = session.epoch;
      pending_->command_seq = signals_->command_counter.load();
    } else {
      RIDOD_TRY_VOID(set_authorization_status(*store_, std::nullopt));
    }
    Result<void, LinkError> guarded = ok;
    const bool ran = session_guarded(session.epoch, [&] {
      // The inner lambda gives RIDOD_TRY_VOID a function that returns a Result. A failed revoke
      // leaves the new owner unwritten and reconciled_epoch_ unset, so the next tick starts over.
      guarded = [&]() -> Result<void, LinkError> {
        if (changed) RIDOD_TRY_VOID(revoke_link(*store_, LinkBindingState::none, Force::on));
        RIDOD_TRY_VOID(set_link_owner(*store_, account, install_id));
        return sync_link_tools(*store_, tools.eligible, tools.present, now_s, Publish::on, account);
      }();
    });
    // The session moved on before the writes. Nothing is noted, and the next tick sees the new
    // epoch.
    if (!ran) return ok;
    RIDOD_TRY_VOID(guarded);
    // Noted before the binding request, so a failed request is retried by the back-off and does
    // not repeat the reconciling.
    reconciled_epoch_ = session.epoch;
    install_id_ = install_id;
    RIDOD_TRY_VOID(run_link_step(flow_ms, tools, LinkStep::binding, std::nullopt));
    // The binding step may have dropped the pending authorization, so it is tested again before
    // the status is written.
    if (pending_) RIDOD_TRY_VOID(set_authorization_status(*store_, LinkPollStatus::pending));
    return ok;
  }
  {
    Result<void, LinkError> synced = ok;
    const bool ran = session_guarded(session.epoch, [&] {
      synced = sync_link_tools(*store_, tools.eligible, tools.present, now_s, Publish::on, account);
    });
    if (!ran) return ok;
    RIDOD_TRY_VOID(synced);
  }
  // While an authorization is pending, this block returns in all cases, so rejections, forced
  // steps and renewal wait until it is settled.
  if (pending_) {
    if (!is_authorization_current(pending_->session_epoch, pending_->command_seq)) {
      pending_.reset();
      return set_authorization_status(*store_, std::nullopt);
    }
    const auto expires = rfc3339_seconds(pending_->grant.expires_at);
    if (!expires || *expires <= now_s) {
      pending_.reset();
      // Remembering authorize makes a later command without an action ask for a new grant instead
      // of polling the expired one.
      last_step_ = LinkStep::authorize;
      return set_authorization_status(*store_, LinkPollStatus::expired);
    }
    // After a refused credential, polling pauses but the pending authorization is kept.
    if (credential_invalid_epoch_ == session.epoch) return ok;
    auto record = RIDOD_TRY(load_link_state_locked(*store_));
    // Polling goes on without a retry cause, with a service retry, or with a manual one whose last
    // error may pass by itself. Other causes hold it.
    const bool retry_allows =
        !record.retry || record.retry == LinkRetryCause::service ||
        (record.retry == LinkRetryCause::manual &&
         (record.view.last_error == Code::upstream_rejected || record.view.last_error == Code::upstream_unavailable ||
          record.view.last_error == Code::link_unavailable || record.view.last_error == Code::internal ||
          record.view.last_error == Code::offline || record.view.last_error == Code::invalid_response));
    // Both waits must be over: the stored retry_at, in whole seconds, and next_poll_at, in
    // milliseconds of flow time.
    if (retry_allows && !is_later(record.view.retry_at, now_s) && flow_ms >= pending_->next_poll_at) {
      return run_link_step(flow_ms, tools, LinkStep::poll, std::nullopt);
    }
    return ok;
  }
  if (credential_invalid_epoch_ == session.epoch) return ok;
  if (flow_ms >= next_rejection_scan_at_) {
    // Limits the scan for rejected tools to once a second of flow time.
    next_rejection_scan_at_ = saturating_add(flow_ms, 1000);
    const auto scan = RIDOD_TRY(consume_tool_rejections(*store_));
    if (scan.found) {
      forced_step_ = LinkStep::none;
      last_step_ = LinkStep::refresh;
      auto record = RIDOD_TRY(load_link_state_locked(*store_));
      Result<void, LinkError> refreshed = ok;
      // A rejection asks for a new token at once, unless a stored retry is still waiting or has a
      // cause other than service or rate limit.
      if (!record.retry || ((record.retry == LinkRetryCause::service || record.retry == LinkRetryCause::rate_limit) &&
                            is_due(record.view.retry_at, now_s))) {
        refreshed = run_link_step(flow_ms, tools, LinkStep::refresh, std::nullopt);
      }
      // The refresh result is kept until the rejections are cleared, so a refresh that fails does
      // not leave them behind to trigger it again.
      RIDOD_TRY_VOID(clear_tool_rejections(*store_, scan.gen));
      return refreshed;
    }
  }
  if (forced_step_ != LinkStep::none) {
    const auto step = forced_step_;
    // Cleared before the step runs, so a failure goes to the retry rules and is not forced again.
    forced_step_ = LinkStep::none;
    return run_link_step(flow_ms, tools, step, std::nullopt);
  }
  auto record = RIDOD_TRY(load_link_state_locked(*store_));
  // When memory holds no step, the stored retry_refresh flag can still name the refresh as the one
  // to repeat.
  const LinkStep repeat =
      last_step_ != LinkStep::none ? last_step_ : (record.retry_refresh ? LinkStep::refresh : LinkStep::none);
  const bool service_due = is_due(record.view.retry_at, now_s);
  if (service_due && record.retry == LinkRetryCause::service &&
      (repeat == LinkStep::binding || repeat == LinkStep::refresh)) {
    return run_link_step(flow_ms, tools, repeat, std::nullopt);
  }
  bool check_hold = true;
  // The binding back-off lives in memory, apart from the stored retry. When it has run out the
  // binding is read again, unless the stored cause is a rate limit or the session; those go on to
  // the hold test.
  if (binding_retry_at_ && *binding_retry_at_ <= flow_ms && repeat == LinkStep::binding) {
    if (record.retry != LinkRetryCause::rate_limit && record.retry != LinkRetryCause::session) {
      return run_link_step(flow_ms, tools, LinkStep::binding, std::nullopt);
    }
  } else if (!record.retry) {
    check_hold = false;
  }
  if (check_hold) {
    // Renewal goes ahead despite a stored cause only if that cause is service or manual, no
    // refresh is waiting to be retried, the error is not final and retry_at is not ahead.
    const bool hold = record.retry_refresh ||
                      (record.retry != LinkRetryCause::service && record.retry != LinkRetryCause::manual) ||
                      is_final_error(record.view.last_error) || is_later(record.view.retry_at, now_s);
    if (hold) return ok;
  }
  if (is_due(record.renew_at, now_s)) return run_link_step(flow_ms, tools, LinkStep::refresh, std::nullopt);
  return ok;
}

Result<void, LinkError> LinkCoordinator::run_link_command(std::int64_t flow_ms, const ToolSets& tools,
                                                          const RunCommand& command) {
  if (!refresh_link_feature()) return fail(link_error(Code::disabled));
  auto session = snapshot();
  // A command that a newer one or another sign-in has overtaken ends quietly with ok, not with an
  // error.
  if (command.epoch != session.epoch || command.seq != signals_->command_counter.load()) return ok;
  if (!session.account) return fail(link_error(Code::signed_out));
  // run_link_step does nothing while the stored owner differs from the session's account, so an
  // unreconciled epoch gets a tick first. That tick can send a request, which is why the feature,
  // epoch and counter are checked again after it.
  if (reconciled_epoch_ != session.epoch) RIDOD_TRY_VOID(run_link_tick(flow_ms, tools));
  if (!refresh_link_feature()) return fail(link_error(Code::disabled));
  session = snapshot();
  if (command.epoch != session.epoch || command.seq != signals_->command_counter.load()) return ok;
  if (!session.account) return fail(link_error(Code::signed_out));
  Result<void, LinkError> synced = ok;
  (void)session_guarded(session.epoch, [&] {
    synced = sync_link_tools(*store_, tools.eligible, tools.present, seconds_of(flow_ms), Publish::on, session.account);
  });
  RIDOD_TRY_VOID(synced);
  auto record = RIDOD_TRY(load_link_state_locked(*store_));
  const std::int64_t now_s = seconds_of(flow_ms);
  // A stored wait also binds explicit commands: before retry_at the command returns ok without
  // sending anything.
  if (is_later(record.view.retry_at, now_s)) return ok;
  // The action none means repeat what failed. A final error is not repeated that way, though a
  // named step still runs.
  if (command.action == LinkStep::none && is_final_error(record.view.last_error)) return ok;
  LinkStep step = command.action;
  if (step == LinkStep::none) {
    // Picks the step remembered in memory, then a refresh noted in the store, and otherwise reads
    // the binding.
    step = last_step_ != LinkStep::none ? last_step_ : (record.retry_refresh ? LinkStep::refresh : LinkStep::binding);
  }
  // A new authorization or an unbind replaces the grant being polled.
  if (step == LinkStep::authorize || step == LinkStep::unbind) pending_.reset();
  // This command raised the counter past the one saved with the grant. Without the update,
  // run_link_step would drop the authorization as outdated.
  if (step == LinkStep::poll && pending_) pending_->command_seq = signals_->command_counter.load();
  return run_link_step(flow_ms, tools, step, command);
}

Result<void, LinkError> LinkCoordinator::run_link_step(std::int64_t flow_ms, const ToolSets& tools, LinkStep step,
                                                       std::optional<RunCommand> command) {
  // link_clock_now measures from these two values, so they are set before the expiry checks below.
  step_flow_ms_ = flow_ms;
  step_mark_ms_ = providers_.monotonic_ms();
  const bool is_explicit = command.has_value();
  if (!(providers_.feature_enabled && providers_.feature_enabled())) return fail(link_error(Code::disabled));
  // The back-off applies to automatic binding reads; an explicit command skips it.
  if (!is_explicit && step == LinkStep::binding && binding_retry_at_ && *binding_retry_at_ > flow_ms) return ok;
  const auto session = snapshot();
  if (!session.account) return fail(link_error(Code::signed_out));
  const std::uint64_t account = *session.account;
  if (!is_explicit && credential_invalid_epoch_ == session.epoch) return ok;
  if (is_explicit && (command->epoch != session.epoch || command->seq != signals_->command_counter.load())) return ok;
  const auto install_id = RIDOD_TRY(providers_.install_id());
  {
    auto record = RIDOD_TRY(load_link_state_locked(*store_));
    // A record for another account or installation is left alone here, since reconciling in
    // run_link_tick deals with it.
    if (record.owner != account || record.install_id != install_id) return ok;
  }
  const std::int64_t now_s = seconds_of(flow_ms);
  if (step == LinkStep::poll) {
    if (!pending_) return ok;
    if (!is_authorization_current(pending_->session_epoch, pending_->command_seq)) {
      pending_.reset();
      return ok;
    }
    if (is_grant_expired(pending_->grant.expires_at)) {
      pending_.reset();
      last_step_ = LinkStep::authorize;
      return set_authorization_status(*store_, LinkPollStatus::expired);
    }
  }

  // The request guard.
  const std::uint64_t interrupt_mark = signals_->interrupts.load();
  const std::uint64_t epoch = session.epoch;
  const std::uint64_t seq = signals_->command_counter.load();
  if (!is_authorization_current(epoch, seq)) return ok;
  const auto signed_in = sessions_->token_for_generation(epoch);
  LinkCallInputs inputs;
  inputs.install_id = install_id;
  // If the session has no token for this epoch, the token stays empty and the request gives
  // SIGNED_OUT.
  if (signed_in) inputs.access_token = signed_in->access_token;
  std::stop_source stop;
  std::atomic<bool> interrupted{false};
  // Makes the request on this thread while a second thread watches for a reason to abandon it. The
  // result is empty when the request was interrupted, even if an answer had arrived by then.
  auto guard = [&]<class T>(const std::function<Result<T, LinkError>(const LinkCallInputs&)>& call) -> Guarded<T> {
    inputs.api = signed_in ? api_.attached(sessions_, *signed_in) : api_;
    inputs.api.stop = stop.get_token();
    std::mutex wake_mutex;
    std::condition_variable_any wake;
    // Declared after the mutex and the condition variable, so it is stopped and joined before they
    // are destroyed even when the call throws.
    std::jthread watcher([&](std::stop_token done) {
      auto next_feature_check = std::chrono::steady_clock::now();
      std::unique_lock lock(wake_mutex);
      while (!done.stop_requested()) {
        // The epoch and the interrupt counter are read on each round, about every 20 ms; the
        // feature switch is asked at most every 250 ms.
        bool end = snapshot().epoch != epoch || signals_->interrupts.load() != interrupt_mark;
        const auto now = std::chrono::steady_clock::now();
        if (!end && now >= next_feature_check) {
          end = !(providers_.feature_enabled && providers_.feature_enabled());
          next_feature_check = now + std::chrono::milliseconds(250);
        }
        if (end) {
          interrupted = true;
          stop.request_stop();
          return;
        }
        // The predicate is constantly false, so the wait lasts its full 20 ms unless `done` is
        // requested, which ends it early.
        wake.wait_for(lock, done, std::chrono::milliseconds(20), [] { return false; });
      }
    });
    auto result = call(inputs);
    watcher.request_stop();
    watcher.join();
    // Read after the join, so the watcher can no longer change it.
    if (interrupted) return std::nullopt;
    return result;
  };

  Result<void, LinkError> outcome = ok;
  bool passed = true;  // the answer was handled (or there was nothing to do)
  const auto still_current = [&] { return is_authorization_current(epoch, seq); };
  switch (step) {
    case LinkStep::binding: {
      auto answer = guard.operator()<Binding>(std::function(fetch_link_binding));
      // An abandoned or outdated answer leaves outcome at ok. The code after the switch checks the
      // epoch and counter again before it resets retry state.
      if (!answer || !still_current()) break;
      if (!*answer) {
        outcome = fail(answer->error());
        break;
      }
      Result<void, LinkError> applied = ok;
      if (!session_guarded(epoch, [&] { applied = apply_link_binding(*store_, **answer, now_s, tools.eligible, account); })) {
        break;
      }
      RIDOD_TRY_VOID(applied);
      if ((*answer)->bound) {
        auto record = RIDOD_TRY(load_link_state_locked(*store_));
        const bool valid_blob = RIDOD_TRY(has_valid_link_blob(*store_, now_s));
        const bool waiting = is_later(record.view.retry_at, now_s);
        // A bound account still needs a usable token. When the blob is not valid, renewal is due
        // or a service retry of the refresh is open, the next tick is told to refresh, unless a
        // stored wait is running.
        if (!waiting && (!valid_blob || is_due(record.renew_at, now_s) ||
                         (record.retry_refresh && record.retry == LinkRetryCause::service))) {
          forced_step_ = LinkStep::refresh;
        }
      }
      // Clears the memory only if the binding was the step to repeat, so another step's pending
      // repeat is kept.
      if (last_step_ == LinkStep::binding) {
        last_step_ = LinkStep::none;
        binding_retry_at_.reset();
      }
      break;
    }
    case LinkStep::authorize: {
      auto answer = guard.operator()<Grant>(std::function(request_link_authorization));
      if (!answer || !still_current()) break;
      if (!*answer) {
        outcome = fail(answer->error());
        break;
      }
      const Grant& grant = **answer;
      // Uses the step clock, which includes the time the request took, not the flow time at its
      // start.
      if (is_grant_expired(grant.expires_at)) {
        outcome = fail(link_error(Code::invalid_response));
        break;
      }
      if (!is_allowed_authorize_url(grant.authorize_url)) {
        outcome = fail(link_error(Code::invalid_authorize_url));
        break;
      }
      // The page is opened before the grant is kept, so a failure to open leaves nothing to poll.
      if (auto opened = providers_.open_address(grant.authorize_url); !opened) {
        outcome = fail(opened.error());
        break;
      }
      // The first poll comes one poll delay after this moment: at a step clock of 50000 with a
      // delay of 3000 it is due at 53000.
      pending_ = PendingAuthorization{grant,
                                      saturating_add(link_clock_now(), static_cast<std::int64_t>(grant.poll_after_ms)),
                                      epoch, seq};
      last_step_ = LinkStep::none;
      RIDOD_TRY_VOID(set_authorization_status(*store_, LinkPollStatus::pending));
      break;
    }
    case LinkStep::poll: {
      // A copy, so the request does not refer into pending_ while it runs.
      const auto request_id = pending_->grant.request_id;
      auto answer = guard.operator()<Poll>(std::function([&](const LinkCallInputs& in) {
        return poll_link_authorization(in, request_id);
      }));
      if (!answer || !still_current()) break;
      // The expiry is tested before the answer is looked at, so a token that arrives after it is
      // discarded.
      if (pending_ && is_grant_expired(pending_->grant.expires_at)) {
        pending_.reset();
        last_step_ = LinkStep::authorize;
        RIDOD_TRY_VOID(set_authorization_status(*store_, LinkPollStatus::expired));
        break;
      }
      if (!*answer) {
        outcome = fail(answer->error());
        break;
      }
      const Poll& poll = **answer;
      switch (poll.status) {
        case LinkPollStatus::pending:
          if (pending_) pending_->next_poll_at =
              saturating_add(link_clock_now(), static_cast<std::int64_t>(pending_->grant.poll_after_ms));
          break;
        case LinkPollStatus::done: {
          if (!poll.token) {
            outcome = fail(link_error(Code::invalid_response));
            break;
          }
          Result<void, LinkError> stored = ok;
          if (!session_guarded(epoch, [&] { stored = store_link_token(*store_, account, *poll.token, tools.eligible); })) {
            // The session ended before the token was stored. The flag keeps the status writes
            // after the inner switch from running.
            passed = false;
            break;
          }
          RIDOD_TRY_VOID(stored);
          pending_.reset();
          // Has the next tick read the binding, so the record reflects the link just made.
          forced_step_ = LinkStep::binding;
          break;
        }
        case LinkPollStatus::denied:
        case LinkPollStatus::expired:
        case LinkPollStatus::failed:
          pending_.reset();
          break;
      }
      // A break inside the inner switch leaves only that switch, so its failures are caught here.
      if (!outcome || !passed) break;
      binding_retry_at_.reset();
      // After a refusal, expiry or failure the step to repeat is a new authorization; while
      // pending or done there is none.
      last_step_ = (poll.status == LinkPollStatus::pending || poll.status == LinkPollStatus::done) ? LinkStep::none
                                                                                                   : LinkStep::authorize;
      RIDOD_TRY_VOID(set_authorization_status(*store_, poll.status));
      break;
    }
    case LinkStep::refresh: {
      auto answer = guard.operator()<Token>(std::function(refresh_link_token));
      if (!answer || !still_current()) break;
      if (!*answer) {
        outcome = fail(answer->error());
        break;
      }
      Result<void, LinkError> stored = ok;
      // If the session ended meanwhile, the new token is not stored.
      if (!session_guarded(epoch, [&] { stored = store_link_token(*store_, account, **answer, tools.eligible); })) break;
      RIDOD_TRY_VOID(stored);
      last_step_ = LinkStep::none;
      break;
    }
    case LinkStep::unbind: {
      auto answer = guard.operator()<std::monostate>(std::function([](const LinkCallInputs& in) -> Result<std::monostate, LinkError> {
        RIDOD_TRY_VOID(delete_link_binding(in));
        return std::monostate{};
      }));
      if (!answer || !still_current()) break;
      if (!*answer) {
        outcome = fail(answer->error());
        break;
      }
      // Local data is revoked only after the request succeeded; a failed unbind leaves the stored
      // link as it was.
      pending_.reset();
      last_step_ = LinkStep::none;
      RIDOD_TRY_VOID(revoke_link(*store_, LinkBindingState::none, Force::on));
      break;
    }
    case LinkStep::none:
      break;
  }
  if (outcome) {
    // Lifts the credential block and the back-off only if no newer command or sign-in came in
    // between.
    if (is_authorization_current(epoch, seq)) {
      credential_invalid_epoch_.reset();
      binding_retry_at_.reset();
      if (step == LinkStep::binding) attempts_ = 0;
    }
    return ok;
  }
  // Rounds up to whole seconds so waits do not start early: 1500 ms becomes 2 s. Explicit commands
  // do not count as attempts.
  const std::int64_t now_up = saturating_add(flow_ms, 999) / 1000;
  return handle_link_failure(outcome.error(), step, epoch, signed_in ? signed_in->revision : 0, now_up, !is_explicit);
}

Result<void, LinkError> LinkCoordinator::handle_link_failure(const LinkError& error, LinkStep step,
                                                             std::uint64_t epoch, std::uint64_t revision,
                                                             std::int64_t now_s, bool count_attempt) {
  // Writes a line only when the code differs from the last one logged, so a repeated failure does
  // not fill the log.
  if (last_logged_code_ != error.code) {
    last_logged_code_ = error.code;
    log::write_log_line("[account-link] result=failed status=" + std::to_string(error.http_status.value_or(0)) +
                        " code=" + std::string(format_link_code(error.code)));
  }
  if (step == LinkStep::binding) {
    // Only errors that may pass by themselves start the binding back-off. Others clear it.
    const bool transient = error.code == Code::internal || error.code == Code::offline ||
                           error.code == Code::invalid_response || error.http_status.value_or(0) >= 500;
    if (!transient) {
      binding_retry_at_.reset();
    } else if (!(error.http_status == 503 && error.retry_seconds)) {
      // A 503 with a usable Retry-After skips this branch, leaving that wait to the stored record.
      if (count_attempt && attempts_ < 4) attempts_ += 1;
      // The first automatic failure raises the count to 1 and waits 10 seconds, the second waits
      // 60. An explicit failure at count 0 also waits 10 seconds and leaves the count at 0.
      const auto delay = binding_back_off_ms[attempts_ == 0 ? 0 : attempts_ - 1];
      // Clamps before the conversion to milliseconds, which could otherwise overflow.
      const std::int64_t base = now_s > int64_max / 1000 ? int64_max : now_s * 1000;
      binding_retry_at_ = saturating_add(base, delay);
    }
  } else {
    binding_retry_at_.reset();
    if (step == LinkStep::poll && pending_) {
      const std::int64_t base = now_s > int64_max / 1000 ? int64_max : now_s * 1000;
      // A failed poll is pushed back by a full poll delay, so the next tick does not repeat it at
      // once.
      pending_->next_poll_at = saturating_add(base, static_cast<std::int64_t>(pending_->grant.poll_after_ms));
    }
  }
  // Remembered as the step to repeat; some cases below replace it.
  last_step_ = step;
  const auto source = source_of(step);
  switch (error.code) {
    case Code::credential_invalid:
      // Stops automatic steps for this epoch. A new epoch or a successful explicit step lifts the
      // block.
      credential_invalid_epoch_ = epoch;
      return record_link_failure(*store_, error, now_s, revision, source);
    case Code::not_bound:
    case Code::reauth_required: {
      pending_.reset();
      last_step_ = LinkStep::none;
      // When the binding read itself says not bound, there is simply no link. From another step
      // the same code means an expected link is gone, so the user has to authorize again.
      const auto state = error.code == Code::not_bound && step == LinkStep::binding ? LinkBindingState::none
                                                                                     : LinkBindingState::reauth_required;
      RIDOD_TRY_VOID(revoke_link(*store_, state, Force::off));
      // The lock spans loading and saving, so no other holder of it can change the record in
      // between. Clearing the retry fields leaves no automatic retry scheduled.
      std::lock_guard lock(link_store_lock());
      auto record = RIDOD_TRY(load_poe_account_link_state(*store_));
      record.view.last_error = error.code;
      record.view.retry_at.reset();
      record.retry.reset();
      record.retry_refresh = false;
      record.failure_source = source;
      return save_link_state(*store_, record);
    }
    case Code::authorization_not_found:
      pending_.reset();
      // The request id is of no more use, so a repeat has to begin with a new authorization.
      last_step_ = LinkStep::authorize;
      return record_link_failure(*store_, error, now_s, std::nullopt, source);
    default:
      return record_link_failure(*store_, error, now_s, std::nullopt, source);
  }
}

}  // namespace ridod::account_link
