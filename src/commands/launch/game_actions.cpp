/*
 * Starts and stops games and follows such an action in the background until it has worked, failed
 * or run out of time. An entry point refuses while state.last_operation is pending, allocates an
 * operation id, starts or closes the process and hands begin_game_operation the outcome to wait
 * for. That records the pending operation, starts a worker and answers with the id at once. The
 * worker reaches the state through host.with_state and runs one observation pass per interval,
 * keeping the held locks until it ends. The remaining functions check launch options, digest
 * launch observations and turn compatibility results into JSON or warning text.
 */
#include "commands/launch/game_actions.hpp"

#include <thread>

#include "commands/launch/close_requests.hpp"
#include "content_rules/game_description/value_domain.hpp"
#include "core/crypto/random_id.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"
#include "platform/system.hpp"

namespace ridod::launch {
namespace game_actions_detail {

using log::write_log_line;

using std::chrono::steady_clock;

GameBlockError busy_error() { return game_error(ErrorCode::busy, "another action is pending for this game"); }

bool operation_pending(const GameWorkingState& state) {
  return state.last_operation && state.last_operation->state == OperationState::pending;
}

// The pointer refers into the table's map and must not be kept past a change that could remove the
// session. Only managed sessions are searched, not observed ones.
ManagedSession* find_session(ProcessSessionTable& table, const ProcessKey& key) {
  auto it = table.managed.find(key);
  return it == table.managed.end() ? nullptr : &it->second;
}

// Uses the monotonic clock, so a change of the system time neither shortens nor extends the wait.
// Reaching the deadline exactly counts as passed.
bool deadline_passed(OperationKind kind, steady_clock::time_point started) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(platform::monotonic_now() - started);
  return whole >= (kind == OperationKind::stop ? stop_deadline : launch_deadline);
}

// Body of the background work. It takes the expectation and start time by reference from the
// closure that owns them, and releases the held locks on each of its normal ways out.
void run_worker(const GameOperationHost& host, const std::string& operation_id, const ProcessExpectation& expectation,
                OperationKind kind, steady_clock::time_point started, HeldLocks& held) {
  // Without access to the state the operation cannot be settled from here, so the worker logs this
  // and gives the locks back at once.
  if (!host.with_state) {
    write_log_line("[blocks] game operation observation stopped: the game state is not reachable");
    held.clear();
    return;
  }
  bool succeeded = false;
  for (;;) {
    // The wait comes before the first pass and outside with_state, so the state is not occupied
    // while the worker sleeps. host.sleep replaces the real delay when it is set.
    if (host.sleep) {
      host.sleep(observation_interval);
    } else {
      std::this_thread::sleep_for(observation_interval);
    }
    bool settled = false;
    auto visited = host.with_state([&](GameWorkingState& state) {
      // Only a discovered launch depends on the table of observed processes, so the host's hook
      // runs just for that case, in the same visit and ahead of the pass that reads the table.
      if (std::holds_alternative<ExpectDiscovered>(expectation) && host.observe_processes) {
        host.observe_processes(state);
      }
      settled = run_observation_pass(state, operation_id, expectation, kind, started) == PassOutcome::settled;
      // A settled pass may also mean that another operation has taken over, so the id and the
      // state are both checked. This is read during the visit because the state must not be
      // touched after it.
      succeeded = settled && state.last_operation && state.last_operation->operation_id == operation_id &&
                  state.last_operation->state == OperationState::succeeded;
    });
    if (!visited) {
      // The state cannot be reached again; nothing is left to settle.
      write_log_line("[blocks] game operation observation stopped: " + visited.error().message);
      break;
    }
    if (settled) break;
  }
  // Announced after the visit has ended, for successful launches of these two games only. A stop,
  // a failure or a replaced operation announces nothing.
  if (succeeded && kind == OperationKind::launch && (host.game_key == "pbz" || host.game_key == "gta6") &&
      host.announce_game_used) {
    host.announce_game_used(host.game_key);
  }
  held.clear();
}

GameBlockError launch_record_not_written() {
  return game_error(ErrorCode::failed, "could not record the pending save backup; the game was not started");
}

// ---- Compatibility answers ---------------------------------------------------------------

GameBlockError options_refused() {
  return game_error(ErrorCode::invalid_params,
                    "launch options are outside the current signed catalog or available values");
}

std::string_view compatibility_state_text(CompatibilityState state) {
  switch (state) {
    case CompatibilityState::allowed: return "allowed";
    case CompatibilityState::warning: return "warning";
    case CompatibilityState::blocked: return "blocked";
  }
  // A value outside the enum is shown as blocked, the most restrictive of the three answers.
  return "blocked";
}


}  // namespace game_actions_detail

using namespace game_actions_detail;

Result<std::string, GameBlockError> allocate_operation_id() {
  auto id = crypto::random_hex_id();
  if (!id) return fail(game_error(ErrorCode::failed, "could not allocate game operation"));
  return std::move(*id);
}

// ---- Observation -------------------------------------------------------------------

ObservationVerdict observe_game_operation(ProcessSessionTable& table, const ProcessExpectation& expectation) {
  // Gives a final verdict on the first pass: the process is either the expected one or the
  // operation has failed. The creation time is compared because the system can reuse a process id
  // after an exit.
  if (const auto* alive = std::get_if<ExpectAlive>(&expectation)) {
    ManagedSession* session = find_session(table, alive->process);
    if (session == nullptr) return ObservationVerdict::failed;
    return session_process_matches(*session, alive->process.creation) ? ObservationVerdict::met
                                                                       : ObservationVerdict::failed;
  }
  if (const auto* ended = std::get_if<ExpectEnded>(&expectation)) {
    ManagedSession* session = find_session(table, ended->process);
    if (session == nullptr) return ObservationVerdict::failed;
    // A zero timeout makes this a poll, so the pass does not block while it has the state. An
    // error from the wait fails the operation, while a process that is still running only means
    // another pass.
    auto exited = session->process.wait_for_exit(std::chrono::milliseconds(0));
    if (!exited) return ObservationVerdict::failed;
    return *exited ? ObservationVerdict::met : ObservationVerdict::not_yet;
  }
  // This form never reports failure. If no matching process shows up, the operation ends through
  // the deadline in run_observation_pass.
  const auto& discovered = std::get<ExpectDiscovered>(expectation);
  for (const auto& [key, session] : table.observed) {
    // Processes created before the launch, or already known then, cannot be its result. Without
    // this an older running copy of the same version would count as a successful start.
    if (key.creation < discovered.launched_at || discovered.known_before.contains(key)) continue;
    if (session.version_id == discovered.version_id && session.verified) return ObservationVerdict::met;
  }
  return ObservationVerdict::not_yet;
}

PassOutcome run_observation_pass(GameWorkingState& state, std::string_view operation_id,
                                 const ProcessExpectation& expectation, OperationKind kind,
                                 steady_clock::time_point started) {
  // Another operation replaced this one: it is not this worker's to settle.
  if (!state.last_operation || state.last_operation->operation_id != operation_id ||
      state.last_operation->state != OperationState::pending) {
    return PassOutcome::settled;
  }
  const ObservationVerdict verdict = observe_game_operation(state.sessions, expectation);
  const bool late = deadline_passed(kind, started);
  // The only way to continue is a pass that is both in time and undecided; everything below
  // settles the operation.
  if (!late && verdict == ObservationVerdict::not_yet) return PassOutcome::go_on;
  GameOperation& operation = *state.last_operation;
  // Lateness is tested before the verdict, so a pass at or after the deadline fails the operation
  // even if the expectation is met in that same pass.
  if (late) {
    operation.state = OperationState::failed;
    operation.error = game_error(ErrorCode::failed, "game observation deadline elapsed");
  } else if (verdict == ObservationVerdict::met) {
    operation.state = OperationState::succeeded;
    operation.error.reset();
  } else {
    operation.state = OperationState::failed;
    operation.error = game_error(ErrorCode::failed, "could not verify the game operation");
  }
  // Cleared on success and failure alike. The early return above leaves it alone, since it may by
  // then belong to the operation that took over.
  state.closing_process.reset();
  return PassOutcome::settled;
}

// Overwrites last_operation without a check, so callers must first make sure that nothing is
// pending. The process has already been started or told to close by then, and this only records
// and watches it.
json::Value begin_game_operation(GameWorkingState& state, const GameOperationHost& host,
                                 ProcessExpectation expectation, OperationKind kind, std::string operation_id,
                                 steady_clock::time_point started, HeldLocks held) {
  // Recorded before the worker starts, because a pass that does not find its own id pending stops
  // at once.
  state.last_operation =
      GameOperation{operation_id, kind, OperationState::pending, std::nullopt, std::nullopt, std::nullopt};
  if (const auto* ended = std::get_if<ExpectEnded>(&expectation)) {
    state.closing_process = ended->process;
  } else {
    state.closing_process.reset();
  }
  // The closure owns copies of the host and the id and takes over the expectation and the locks,
  // since it outlives this call. It is mutable so that the worker can clear the locks.
  auto work = [host, operation_id, expectation = std::move(expectation), kind, started,
               held = std::move(held)]() mutable { run_worker(host, operation_id, expectation, kind, started, held); };
  if (host.run_in_background) {
    host.run_in_background(std::move(work));
  } else {
    // A detached thread is never joined; nothing here waits for it, and its result is visible only
    // through the state.
    std::thread(std::move(work)).detach();
  }
  return json::Value(json::Object{{"operationId", std::move(operation_id)}});
}

// ---- Stop and close ------------------------------------------------------------------

Result<json::Value, GameBlockError> run_close_action(GameWorkingState& state, const GameOperationHost& host,
                                                     std::string_view name, const json::Value& args,
                                                     GameFlavor flavor, platform::WindowSystem& windows) {
  const bool status_request =
      name == "host.close-status" || name == "host.close-force" || name == "host.close-cancel";
  // Status, force and cancel requests concern a close that is already running, so they must get
  // through while an operation is pending. Other requests first let a finished close settle, then
  // are refused if something is still pending.
  if (!status_request) {
    (void)poll_close_operation(state);
    if (operation_pending(state)) return fail(busy_error());
  }
  const bool other_stop = flavor == GameFlavor::other && (name == "game.close" || name == "game.stop");
  if (!other_stop) return answer_close_request(state, name, args, flavor, windows);

  // Other games: the regular close message, then an operation that waits
  // for the process to end.
  const json::Value* session_id = nullptr;
  // In object form an unknown key or a forceOnly that is not a boolean is refused at once. A
  // missing sessionId, or one of the wrong type, is caught by the shared check below.
  if (args.is_object()) {
    for (const auto& [key, value] : args.as_object()) {
      if (key == "sessionId") {
        session_id = &value;
      } else if (key != "forceOnly" || !value.is_bool()) {
        return fail(game_error(ErrorCode::invalid_params, "invalid game action parameters"));
      }
    }
  } else if (args.is_array() && !args.as_array().empty() && args.as_array().size() <= 2) {
    session_id = &args.as_array()[0];
    // Dropping the pointer sends a bad second element to the same refusal as a missing id. ["abc",
    // true] passes, while ["abc", 1] does not.
    if (args.as_array().size() == 2 && !args.as_array()[1].is_bool()) session_id = nullptr;
  }
  if (session_id == nullptr || !session_id->is_string()) {
    return fail(game_error(ErrorCode::invalid_params, "invalid game action parameters"));
  }
  // Allocated before the window is asked to close, so a failure to get an id returns with the game
  // untouched. The start time is also taken first, which counts the close call against the
  // deadline.
  std::string operation_id = RIDOD_TRY(allocate_operation_id());
  const auto started = platform::monotonic_now();
  ProcessKey closed = RIDOD_TRY(close_managed_session_window(state.sessions, session_id->as_string(), windows));
  return begin_game_operation(state, host, ExpectEnded{closed}, OperationKind::stop, std::move(operation_id), started,
                              {});
}

// ---- Registered launch -----------------------------------------------------------------

Result<json::Value, GameBlockError> start_registered_launch(GameWorkingState& state, const GameOperationHost& host,
                                                            const LaunchTarget& plan,
                                                            const InstallationIdentity& installation,
                                                            LaunchPorts& ports, HeldLocks held) {
  // Checked before anything is started. On this and every later early return the held locks are
  // released as the parameter is destroyed.
  if (operation_pending(state)) return fail(busy_error());
  std::string operation_id = RIDOD_TRY(allocate_operation_id());
  const auto started = platform::monotonic_now();
  StartOutcome outcome = RIDOD_TRY(start_managed_game_process(state.sessions, plan, installation, host.game_key, ports));
  // A process key means the started process is already a managed session and only has to be alive.
  // The other form carries what is needed to recognise a process that appears later.
  ProcessExpectation expectation = std::visit(
      [](auto& form) -> ProcessExpectation {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, ProcessKey>) {
          return ExpectAlive{form};
        } else {
          return ExpectDiscovered{form.version_id, form.launched_creation, std::move(form.known_before)};
        }
      },
      outcome);
  return begin_game_operation(state, host, std::move(expectation), OperationKind::launch, std::move(operation_id),
                              started, std::move(held));
}

// ---- Action guard ----------------------------------------------------------------------------

Vanilla launch_without_mods(Vanilla asked, bool saved_mods_enabled) {
  // Mods load only if the caller did not ask for vanilla and the saved setting enables them; the
  // other three combinations give a vanilla launch.
  return asked == Vanilla::no && saved_mods_enabled ? Vanilla::no : Vanilla::yes;
}

// The order matters: confirm the target, allocate the id, write the backup record, then start the
// game. Each step can still refuse without leaving a started game behind.
Result<json::Value, GameBlockError> guard_pending_game_action(GameWorkingState& state, const GameOperationHost& host,
                                                              const ApprovedTarget& approved, Vanilla vanilla,
                                                              const std::optional<LaunchRecordSteps>& backup,
                                                              const GuardSteps& steps, HeldLocks held) {
  if (operation_pending(state)) return fail(busy_error());
  if (!steps.confirm_target || !steps.start_launch) {
    return fail(game_error(ErrorCode::unavailable, "the verified launch context is unavailable"));
  }
  // The target is resolved again now and compared with the approved one, so an approval cannot be
  // used for a target that has changed since.
  ApprovedTarget current = RIDOD_TRY(steps.confirm_target(state));
  if (current != approved) return fail(game_error(ErrorCode::unavailable, "the managed launch target changed"));
  // A missing saved_mods_enabled step counts as disabled and leads to a vanilla launch.
  const Vanilla launch_vanilla =
      launch_without_mods(vanilla, steps.saved_mods_enabled && steps.saved_mods_enabled());
  std::string operation_id = RIDOD_TRY(allocate_operation_id());
  const auto started = platform::monotonic_now();

  // Starts out as the refusal, so the branches that only log already hold the right error. Only a
  // branch that really calls start_launch replaces it.
  Result<ProcessKey, GameBlockError> launched = fail(launch_record_not_written());
  if (!backup) {
    launched = steps.start_launch(launch_vanilla);
  } else if (!backup->record) {
    write_log_line("[blocks] could not record the new pending backup: the automatic backups are not available");
  } else if (auto recorded = backup->record(); !recorded) {
    // Without its record the backup taken for this launch could not be
    // found again after a crash, and a record written over one that could
    // not be moved aside would lose the earlier one: the game does not
    // start.
    write_log_line(std::string(recorded.error().stage == LaunchRecordStage::detach
                                   ? "[blocks] could not detach the previous backup: "
                                   : "[blocks] could not record the new pending backup: ") +
                   recorded.error().text);
  } else {
    launched = steps.start_launch(launch_vanilla);
    if (!launched) {
      // The record was written for a launch that did not happen, so it is undone. After a
      // successful start the process id is passed on instead.
      if (backup->roll_back) backup->roll_back();
    } else if (backup->started) {
      backup->started(launched->pid);
    }
  }
  if (!launched) return fail(std::move(launched).error());
  // The hotkey is armed only after a successful start, because it needs the key of the running
  // process.
  if (steps.saved_gentle_alt_f4 && steps.saved_gentle_alt_f4() && steps.arm_close_hotkey) {
    steps.arm_close_hotkey(*launched);
  }
  return begin_game_operation(state, host, ExpectAlive{*launched}, OperationKind::launch, std::move(operation_id),
                              started, std::move(held));
}

// ---- Compatibility answers ------------------------------------------------------------------

Result<void, GameBlockError> check_supplied_launch_options(const content_rules::GameVersion& version,
                                                           const std::map<std::string, json::Value>& options) {
  // Limits the input before any lookup: at most 128 options, and strings of at most 256 bytes.
  // Null, arrays and objects are refused whatever the option declares.
  if (options.size() > 128) return fail(options_refused());
  for (const auto& [id, value] : options) {
    const bool plain = value.is_bool() || value.is_number() || (value.is_string() && value.as_string().size() <= 256);
    if (!plain) return fail(options_refused());
    const content_rules::LaunchOption* declared = nullptr;
    for (const auto& option : version.launchOptions) {
      if (option.optionId == id) declared = &option;
    }
    // An option the version does not declare gets the same refusal as a value outside its domain,
    // so the error does not say which check failed.
    if (declared == nullptr || !content_rules::domain_accepts(declared->domain, value,
                                                              content_rules::KeyNames::any_name())) {
      return fail(options_refused());
    }
  }
  return ok;
}

Result<std::string, GameBlockError> write_launch_observations(std::string_view launch_digest,
                                                              const GraphicsSelection& graphics,
                                                              const ScopeDigest& scope) {
  json::Writer w;
  w.begin_array();
  w.string(launch_digest);
  // The graphics selection keeps its declared key order, not byte order.
  w.begin_object();
  w.key("selected_channel");
  // An absent choice is written as null rather than left out. This keeps the text fixed in shape
  // and makes an unknown dlss_supported differ from false.
  graphics.selected_channel ? w.string(*graphics.selected_channel) : w.null();
  w.key("gpu_ref");
  graphics.gpu_ref ? w.string(*graphics.gpu_ref) : w.null();
  w.key("dlss_supported");
  graphics.dlss_supported ? w.boolean(*graphics.dlss_supported) : w.null();
  w.end_object();
  write_page_launch_scope_digest(w, scope);
  w.end_array();
  auto text = std::move(w).finish();
  if (!text) return fail(game_error(ErrorCode::failed, "could not record the launch observations"));
  return std::move(*text);
}

// Covers the launch digest together with the graphics selection and the scope, so a change in any
// of them gives a different digest for the same launch.
Result<std::string, GameBlockError> observed_launch_digest(std::string_view launch_digest,
                                                           const GraphicsSelection& graphics,
                                                           const ScopeDigest& scope) {
  const std::string text = RIDOD_TRY(write_launch_observations(launch_digest, graphics, scope));
  return crypto::sha256_hex(text);
}

json::Value add_blocker_reason(const KindItems& blocker, std::optional<games::MarkerPresenceReason> reason) {
  json::Array items;
  for (const auto& id : blocker.item_ids) items.emplace_back(id);
  json::Object view;
  view.insert_or_assign("kind", blocker.kind);
  view.insert_or_assign("itemIds", std::move(items));
  // The reason explains only why an installation is unknown, so other kinds omit the member even
  // when a reason is passed.
  if (reason && blocker.kind == "unknown_install") {
    view.insert_or_assign("reason", games::marker_presence_reason_text(*reason));
  }
  return json::Value(std::move(view));
}

json::Value compatibility_answer(const CompatibilityResult& result, const std::optional<StoredPlan>& plan,
                                 std::optional<games::MarkerPresenceReason> reason) {
  json::Array warnings;
  for (const auto& warning : result.warnings) warnings.push_back(add_blocker_reason(warning, std::nullopt));
  json::Array blockers;
  for (const auto& blocker : result.blockers) blockers.push_back(add_blocker_reason(blocker, reason));
  json::Object answer;
  answer.insert_or_assign("state", compatibility_state_text(result.state));
  answer.insert_or_assign("warnings", std::move(warnings));
  answer.insert_or_assign("blockers", std::move(blockers));
  // Without a stored plan both members are still present as null, so the answer keeps the same
  // keys in every state.
  answer.insert_or_assign("plan", plan ? json::Value(plan->id) : json::Value(nullptr));
  answer.insert_or_assign("expiresAt", plan ? json::Value(plan->expires_at) : json::Value(nullptr));
  return json::Value(std::move(answer));
}

// For a block decided without an evaluation: the answer has one blocker with no item ids, no
// warnings and no plan.
json::Value blocked_compatibility_answer(BlockerKind kind, std::optional<games::MarkerPresenceReason> reason) {
  CompatibilityResult result;
  result.state = CompatibilityState::blocked;
  result.blockers.push_back(KindItems{std::string(blocker_name(kind)), {}});
  return compatibility_answer(result, std::nullopt, reason);
}

// One line per warning, joined by newlines, and empty when there are none. Every kind other than
// missing_d3d12_core gets the unverified text, and the item ids are not shown.
std::string launch_warning_text(const std::vector<KindItems>& warnings) {
  std::string text;
  for (const auto& warning : warnings) {
    if (!text.empty()) text += '\n';
    if (warning.kind == "missing_d3d12_core") {
      text += "缺少微软 D3D12 组件，游戏很可能启动不了，Windows 10 尤其如此。";
    } else {
      text += "这个游戏版本的所选项目还没验证，可能失效、显示不全或闪退。";
    }
  }
  return text;
}

}  // namespace ridod::launch
