#include "commands/launch/close_requests.hpp"

namespace ridod::launch {
namespace close_requests_detail {

GameBlockError invalid_args() { return game_error(ErrorCode::invalid_params, "invalid game action parameters"); }

struct StopArgs {
  std::string session_id;
  bool force_only = false;
};

Result<StopArgs, GameBlockError> read_stop_args(const json::Value& args) {
  StopArgs read;
  const json::Value* session = nullptr;
  const json::Value* force = nullptr;
  if (args.is_object()) {
    for (const auto& [key, value] : args.as_object()) {
      if (key == "sessionId") {
        session = &value;
      } else if (key == "forceOnly") {
        force = &value;
      } else {
        return fail(invalid_args());
      }
    }
  } else if (args.is_array() && !args.as_array().empty() && args.as_array().size() <= 2) {
    session = &args.as_array()[0];
    if (args.as_array().size() == 2) force = &args.as_array()[1];
  } else {
    return fail(invalid_args());
  }
  if (session == nullptr || !session->is_string()) return fail(invalid_args());
  read.session_id = session->as_string();
  if (force != nullptr) {
    if (!force->is_bool()) return fail(invalid_args());
    read.force_only = force->as_bool();
  }
  return read;
}

Result<std::string, GameBlockError> read_operation_id(const json::Value& args) {
  const json::Value* id = nullptr;
  if (args.is_object() && args.as_object().size() == 1) {
    id = args.as_object().find("operationId");
  } else if (args.is_array() && args.as_array().size() == 1) {
    id = &args.as_array()[0];
  }
  if (id == nullptr || !id->is_string()) return fail(invalid_args());
  return id->as_string();
}

json::Value status_answer(const Result<CloseStatus, GameBlockError>& status) {
  return json::Value(std::string(close_status_text(*status)));
}

}  // namespace close_requests_detail

using namespace close_requests_detail;

bool is_close_request(std::string_view name) {
  return name == "game.close" || name == "game.stop" || name == "host.close-status" || name == "host.close-force" ||
         name == "host.close-cancel" || name == "host.stop-target";
}

Result<json::Value, GameBlockError> answer_close_request(GameWorkingState& state, std::string_view name,
                                                         const json::Value& args, GameFlavor flavor,
                                                         platform::WindowSystem& windows) {
  const bool closes_window_itself = flavor != GameFlavor::other;
  if (name == "host.close-status" || name == "host.close-force" || name == "host.close-cancel") {
    auto id = read_operation_id(args);
    if (!id) return fail(std::move(id).error());
    auto status = name == "host.close-status"  ? request_close_status(state, *id)
                  : name == "host.close-force" ? request_close_force(state, *id)
                                               : request_close_cancel(state, *id);
    if (!status) return fail(std::move(status).error());
    return status_answer(status);
  }
  auto stop = read_stop_args(args);
  if (!stop) return fail(std::move(stop).error());
  if (name == "host.stop-target") {
    (void)poll_close_operation(state);
    json::Object answer;
    if (closes_window_itself) {
      auto target = resolve_close_target(state.sessions, stop->session_id);
      if (!target) return fail(std::move(target).error());
      bool can_signal = false;
      bool recorded = false;
      if (target->cell) {
        std::lock_guard lock(target->cell->mutex);
        recorded = target->cell->requested_at.has_value();
      }
      if (!recorded && !close_needs_retry(state, stop->session_id)) {
        can_signal = find_game_window(windows, target->target.pid, flavor).has_value();
      }
      if (target->version_id) answer.insert_or_assign("versionId", *target->version_id);
      answer.insert_or_assign("directory", target->directory);
      answer.insert_or_assign("canSignal", can_signal);
      return json::Value(std::move(answer));
    }
    auto found = find_managed_session(state.sessions, stop->session_id, windows);
    if (!found) return fail(std::move(found).error());
    const ManagedSession& session = *found->second;
    if (session.running.version_id) answer.insert_or_assign("versionId", *session.running.version_id);
    answer.insert_or_assign("directory", session.launch_directory);
    return json::Value(std::move(answer));
  }
  // "game.close" / "game.stop"
  if (closes_window_itself) {
    auto operation = stop_game_session(state, stop->session_id, flavor == GameFlavor::vevidovoro, stop->force_only,
                                       windows);
    if (!operation) return fail(std::move(operation).error());
    return json::Value(json::Object{{"operationId", std::move(*operation)}});
  }
  (void)poll_close_operation(state);
  if (state.last_operation && state.last_operation->state == OperationState::pending) {
    return fail(game_error(ErrorCode::busy, "another action is pending for this game"));
  }
  auto closed = close_managed_session_window(state.sessions, stop->session_id, windows);
  if (!closed) return fail(std::move(closed).error());
  auto operation = new_session_id();
  if (!operation) return fail(game_error(ErrorCode::failed, "could not allocate game operation"));
  return json::Value(json::Object{{"operationId", std::move(*operation)}});
}

}  // namespace ridod::launch
