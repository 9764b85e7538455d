#include "commands/launch/game_actions.hpp"

namespace ridod::launch {
namespace game_actions_detail {

GameBlockError not_ready() { return game_error(ErrorCode::unavailable, "game operations are not available"); }

}  // namespace game_actions_detail

using namespace game_actions_detail;

Result<std::string, GameBlockError> allocate_operation_id() { return fail(not_ready()); }

ObservationVerdict observe_game_operation(ProcessSessionTable&, const ProcessExpectation&) {
  return ObservationVerdict::failed;
}

PassOutcome run_observation_pass(GameWorkingState&, const GameOperationHost&, const ProcessExpectation&, OperationKind,
                                 std::chrono::steady_clock::time_point) {
  return PassOutcome::settled;
}

json::Value begin_game_operation(GameWorkingState&, const GameOperationHost&, ProcessExpectation, OperationKind,
                                 std::string operation_id, std::chrono::steady_clock::time_point, HeldLocks) {
  return json::Value(json::Object{{"operationId", std::move(operation_id)}});
}

Result<json::Value, GameBlockError> run_close_action(GameWorkingState&, const GameOperationHost&, std::string_view,
                                                     const json::Value&, GameFlavor, platform::WindowSystem&) {
  return fail(not_ready());
}

Result<json::Value, GameBlockError> start_registered_launch(GameWorkingState&, const GameOperationHost&,
                                                            const LaunchTarget&, const InstallationIdentity&,
                                                            LaunchPorts&, HeldLocks) {
  return fail(not_ready());
}

std::string_view backup_outcome_name(BackupOutcome) { return "unprotected-other"; }

Result<std::optional<DetachedMarker>, std::string> load_pending_backup_marker(const PendingBackupContext&) {
  return fail(std::string("not available"));
}
Result<void, std::string> record_new_pending_backup(const PendingBackupContext&) {
  return fail(std::string("not available"));
}
void clear_pending_backup_marker_if_owned(const PendingBackupContext&, const std::optional<DetachedMarker>&) {}

Result<json::Value, GameBlockError> guard_pending_game_action(GameWorkingState&, const GameOperationHost&,
                                                              const ApprovedTarget&, Vanilla,
                                                              const std::optional<PendingBackupContext>&,
                                                              const GuardSteps&, HeldLocks) {
  return fail(not_ready());
}

Result<void, GameBlockError> check_supplied_launch_options(const content_rules::GameVersion&,
                                                           const std::map<std::string, json::Value>&) {
  return fail(not_ready());
}

std::string write_launch_observations(std::string_view, const GraphicsSelection&, const json::Value&) { return {}; }
std::string observed_launch_digest(std::string_view, const GraphicsSelection&, const json::Value&) { return {}; }

json::Value add_blocker_reason(const KindItems&, std::optional<games::MarkerPresenceReason>) { return {}; }
json::Value compatibility_answer(const CompatibilityResult&, const std::optional<StoredPlan>&,
                                 std::optional<games::MarkerPresenceReason>) {
  return {};
}
json::Value blocked_compatibility_answer(BlockerKind, std::optional<games::MarkerPresenceReason>) { return {}; }

std::string launch_warning_text(const std::vector<KindItems>&) { return {}; }

}  // namespace ridod::launch
