#include "commands/launch/game_sessions.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "commands/launch/process_rules.hpp"
#include "core/crypto/random_id.hpp"
#include "platform/system.hpp"
#include "core/text/name_lists.hpp"

namespace ridod::launch {
namespace {

using std::chrono::steady_clock;

constexpr std::string_view marker_text = " | VantleCity ";
constexpr std::array<std::string_view, 5> excluded_window_classes = {"PseudoConsoleWindow", "ConsoleWindowClass",
                                                                     "IME", "MSCTFIME UI", "#32770"};

// Past the grace period: more than 7 whole seconds since the instant.
bool past_grace(steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::monotonic_now() - since).count() > 7;
}

enum class Liveness : std::uint8_t { running, ended, unknown };

Liveness look_at(const platform::ProcessHandle& handle) {
  auto ended = handle.wait_for_exit(std::chrono::milliseconds(0));
  if (!ended) return Liveness::unknown;
  return *ended ? Liveness::ended : Liveness::running;
}

GameBlockError observe_failure() { return game_error(ErrorCode::failed, "could not observe the game process"); }

std::optional<std::string> comparable_running_image(std::uint32_t pid) {
  auto image = platform::running_program_path(pid);
  if (!image) return std::nullopt;
  return comparable_path_text(image->string());
}

// A start returns once the child has exec'd, but the kernel sets the new
// program's arguments a moment later, and a Windows game starts as Wine's
// launcher script before the game itself: a first look may name a shell
// rather than the program. Look again for a short while as long as the
// process runs and does not yet name the expected program.
std::optional<std::string> settled_running_image(const platform::ProcessHandle& process,
                                                 const std::string& expected) {
  using namespace std::chrono_literals;
  const auto deadline = steady_clock::now() + 1s;
  for (;;) {
    auto image = comparable_running_image(process.pid());
    if (image && *image == expected) return image;
    if (steady_clock::now() >= deadline || look_at(process) != Liveness::running) return image;
    std::this_thread::sleep_for(5ms);
  }
}

void remember_ended(ProcessSessionTable& table, std::string session_id) {
  table.ended.push_back(std::move(session_id));
  while (table.ended.size() > max_ended_sessions) table.ended.pop_front();
}

std::string_view error_code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::not_permitted: return "not_permitted";
    case ErrorCode::invalid_params: return "invalid_params";
    case ErrorCode::path_too_long: return "path_too_long";
    case ErrorCode::not_installed: return "not_installed";
    case ErrorCode::busy: return "busy";
    case ErrorCode::cancelled: return "cancelled";
    case ErrorCode::unavailable: return "unavailable";
    case ErrorCode::failed: return "failed";
  }
  return "failed";
}

}  // namespace

GameBlockError game_error(ErrorCode code, std::string_view message) { return {code, std::string(message), {}}; }

json::Value game_error_view(const GameBlockError& error) {
  json::Object view;
  view.insert_or_assign("code", error_code_text(error.code));
  view.insert_or_assign("message", error.message);
  if (error.reason) view.insert_or_assign("reason", *error.reason);
  return view;
}

json::Value running_session_view(const RunningSession& session) {
  json::Object view;
  view.insert_or_assign("sessionId", session.session_id);
  view.insert_or_assign("versionId", session.version_id ? json::Value(*session.version_id) : json::Value(nullptr));
  view.insert_or_assign("installId", session.install_id ? json::Value(*session.install_id) : json::Value(nullptr));
  view.insert_or_assign("origin", session.origin == Origin::platform ? "platform" : "observed");
  view.insert_or_assign("canStop", session.can_stop);
  if (session.can_close) view.insert_or_assign("canClose", *session.can_close);
  return view;
}

Result<std::string, std::string> new_session_id() { return crypto::random_hex_id(); }

// ---- Starting ------------------------------------------------------------------

Result<StartOutcome, GameBlockError> start_managed_game_process(ProcessSessionTable& table, const LaunchTarget& plan,
                                                                const InstallationIdentity& installation,
                                                                std::string_view game_key, LaunchPorts& ports) {
  const auto* exe = std::get_if<ExeTarget>(&plan);
  if (exe == nullptr) {
    LauncherStarted started{installation.version_id, {}, platform::wall_now(),
                            platform::creation_identity_now().value_or(std::numeric_limits<std::uint64_t>::max())};
    for (const auto& [key, session] : table.managed) started.known_before.insert(key);
    for (const auto& [key, session] : table.observed) started.known_before.insert(key);
    if (!open_launch_target(plan, ports)) {
      return fail(game_error(ErrorCode::failed, "the registered launcher could not be opened"));
    }
    return StartOutcome{std::move(started)};
  }
  // The executable must lie inside the installation it was registered for.
  if (!check_launch_target_allowed(plan, std::filesystem::path(installation.root))) {
    return fail(game_error(ErrorCode::failed, "the verified game could not be launched"));
  }
  std::error_code ec;
  const auto real_exe = std::filesystem::canonical(exe->exe, ec);
  const std::string expected = comparable_path_text(ec ? exe->exe : real_exe.string());
  auto session_id = new_session_id();
  if (!session_id) return fail(game_error(ErrorCode::failed, "could not allocate process session"));
  auto started = start_executable(*exe, ports);
  if (!started) return fail(game_error(ErrorCode::failed, "the verified game could not be launched"));
  platform::ProcessHandle process = std::move(*started);

  const auto refuse = [&](std::string_view message) -> Result<StartOutcome, GameBlockError> {
    // A process that could not be verified is not left running untracked.
    (void)process.terminate();
    return fail(game_error(ErrorCode::failed, message));
  };
  auto creation = platform::process_creation_identity(process.pid());
  const auto image = settled_running_image(process, expected);
  if (!image || *image != expected) return refuse("the new game process could not be verified");
  if (!is_path_inside_installation(game_key, installation.root, *image)) {
    return refuse("the new game process could not be verified");
  }
  if (look_at(process) != Liveness::running) return refuse("the new game process could not be verified");
  if (!creation) return refuse("missing game creation time");

  const ProcessKey key{process.pid(), *creation};
  ManagedSession session;
  session.process = std::move(process);
  session.running.session_id = std::move(*session_id);
  session.running.version_id = installation.version_id;
  session.running.install_id = installation.install_id;
  session.running.verified = VerifiedImage{expected, installation.root};
  session.running.origin = Origin::platform;
  session.launch_directory = installation.root;
  table.managed.insert_or_assign(key, std::move(session));
  return StartOutcome{key};
}

// ---- Observation -----------------------------------------------------------------

void observe_game_processes(ProcessSessionTable& table, std::string_view game_key,
                            std::span<const VersionProcesses> versions,
                            std::span<const ObservedInstallation> installations,
                            const Result<std::vector<platform::RunningProcess>, IoError>& snapshot) {
  if (!snapshot) {
    table.uncertain = true;
    return;
  }
  std::vector<std::string> names;
  for (const auto& version : versions) names.insert(names.end(), version.process_names.begin(), version.process_names.end());
  bool uncertain = names.empty();
  const std::uint32_t own_user = platform::current_user_id();
  std::map<ProcessKey, RunningSession> observed;
  for (const platform::RunningProcess& process : *snapshot) {
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return equal_ascii_nocase(n, process.name); })) {
      continue;
    }
    if (!process.user_id) {
      uncertain = true;
      continue;
    }
    if (*process.user_id != own_user) continue;  // another user's session
    std::vector<const VersionProcesses*> matching_versions;
    for (const auto& version : versions) {
      const bool has = std::any_of(version.process_names.begin(), version.process_names.end(),
                                   [&](const std::string& n) { return equal_ascii_nocase(n, process.name); });
      if (has) matching_versions.push_back(&version);
    }
    RunningSession session;
    session.origin = Origin::observed;
    if (process.image) {
      const std::string image = process.image->string();
      std::vector<const ObservedInstallation*> inside;
      for (const auto& installation : installations) {
        const bool of_version = std::any_of(matching_versions.begin(), matching_versions.end(),
                                            [&](const VersionProcesses* v) { return v->version_id == installation.version_id; });
        if (of_version && is_path_inside_installation(game_key, installation.directory, image)) {
          inside.push_back(&installation);
        }
      }
      if (inside.size() == 1) {
        session.version_id = inside.front()->version_id;
        session.install_id = inside.front()->install_id;
        // Only VevidovORO's own processes may be stopped from what was
        // observed; any other game found running is not this program's to end.
        if (game_key == "pbz") session.verified = VerifiedImage{comparable_path_text(image), inside.front()->directory};
      } else if (inside.size() > 1) {
        uncertain = true;
      } else if (matching_versions.size() == 1) {
        session.version_id = matching_versions.front()->version_id;
      } else {
        uncertain = true;
      }
    } else {
      uncertain = true;
    }
    if (!process.creation) {
      uncertain = true;
      continue;
    }
    const ProcessKey key{process.pid, *process.creation};
    if (auto old = table.observed.find(key); old != table.observed.end()) {
      session.session_id = old->second.session_id;
    } else if (auto id = new_session_id()) {
      session.session_id = std::move(*id);
    } else {
      uncertain = true;
      continue;
    }
    observed.insert_or_assign(key, std::move(session));
  }
  table.observed = std::move(observed);
  table.uncertain = uncertain;
}

// ---- Processes and windows -------------------------------------------------------------

Result<ProcessTarget, GameBlockError> open_process_target(const ProcessKey& key, std::string_view image_path) {
  auto handle = platform::ProcessHandle::open(key.pid);
  if (!handle) return fail(game_error(ErrorCode::unavailable, "the game process is no longer accessible"));
  ProcessTarget target{comparable_path_text(image_path), std::move(*handle), key.creation, key.pid};
  RIDOD_TRY_VOID(verify_original_process(target));
  switch (look_at(target.handle)) {
    case Liveness::ended: return fail(game_error(ErrorCode::unavailable, "the game process has already exited"));
    case Liveness::unknown: return fail(observe_failure());
    case Liveness::running: break;
  }
  return target;
}

Result<void, GameBlockError> verify_original_process(const ProcessTarget& target) {
  const auto changed = game_error(ErrorCode::unavailable, "the original game process changed");
  if (!target.handle.is_open()) return fail(changed);
  auto creation = platform::process_creation_identity(target.pid);
  if (!creation || *creation != target.creation) return fail(changed);
  const auto image = comparable_running_image(target.pid);
  if (!image || *image != target.image) return fail(changed);
  return ok;
}

bool session_process_matches(const ManagedSession& session, std::uint64_t creation) {
  if (look_at(session.process) != Liveness::running) return false;
  auto now = platform::process_creation_identity(session.process.pid());
  return now && *now == creation;
}

std::optional<std::uint64_t> find_game_window(platform::WindowSystem& windows, std::uint32_t pid, GameFlavor flavor) {
  struct Candidate {
    std::uint64_t id;
    bool marker;
    bool large;
  };
  std::vector<Candidate> candidates;
  for (const platform::TopWindow& w : windows.list_top_windows()) {
    if (w.pid != pid || !w.visible || w.owned || w.tool) continue;
    if (w.width <= 0 || w.height <= 0) continue;
    if (w.class_name.empty()) continue;
    const bool excluded =
        text::list_contains_ascii_ci(excluded_window_classes, w.class_name) ||
        (flavor == GameFlavor::gta6 && equal_ascii_nocase(w.class_name, "vantle"));
    if (excluded) continue;
    candidates.push_back({w.id, w.title.find(marker_text) != std::string::npos,
                          flavor == GameFlavor::vevidovoro || (w.width >= 320 && w.height >= 240)});
  }
  const auto only = [&](auto pred) -> std::optional<std::uint64_t> {
    std::optional<std::uint64_t> chosen;
    for (const auto& c : candidates) {
      if (!pred(c)) continue;
      if (chosen) return std::nullopt;  // two equally good windows: none
      chosen = c.id;
    }
    return chosen;
  };
  if (flavor == GameFlavor::gta6 &&
      std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.marker; })) {
    return only([](const Candidate& c) { return c.marker; });
  }
  return only([](const Candidate& c) { return c.large; });
}

std::optional<std::uint64_t> first_process_window(platform::WindowSystem& windows, std::uint32_t pid) {
  for (const platform::TopWindow& w : windows.list_top_windows()) {
    if (w.pid == pid && w.visible && !w.owned) return w.id;
  }
  return std::nullopt;
}

Result<bool, GameBlockError> send_regular_close_request(const ProcessTarget& target, GameFlavor flavor,
                                                        platform::WindowSystem& windows) {
  switch (look_at(target.handle)) {
    case Liveness::ended: return true;
    case Liveness::unknown: return fail(observe_failure());
    case Liveness::running: break;
  }
  RIDOD_TRY_VOID(verify_original_process(target));
  const auto window = find_game_window(windows, target.pid, flavor);
  if (!window) return false;
  switch (look_at(target.handle)) {
    case Liveness::ended: return false;
    case Liveness::unknown: return fail(observe_failure());
    case Liveness::running: break;
  }
  // Chosen again: the window must still be the one the rule picks.
  if (find_game_window(windows, target.pid, flavor) != window) return false;
  return windows.post_close(*window);
}

std::pair<bool, std::vector<RunningSession>> list_running_sessions(ProcessSessionTable& table,
                                                                   const std::optional<ProcessKey>& closing,
                                                                   platform::WindowSystem& windows) {
  std::map<ProcessKey, RunningSession> copy = table.observed;
  for (auto it = table.managed.begin(); it != table.managed.end();) {
    const ProcessKey key = it->first;
    if (session_process_matches(it->second, key.creation)) {
      RunningSession running = it->second.running;
      running.can_stop = closing != key && first_process_window(windows, key.pid).has_value();
      copy.insert_or_assign(key, std::move(running));
      ++it;
      continue;
    }
    copy.erase(key);
    table.observed.erase(key);
    if (closing == key) {
      ++it;
      continue;
    }
    remember_ended(table, it->second.running.session_id);
    it = table.managed.erase(it);
  }
  std::vector<RunningSession> list;
  for (auto& [key, session] : copy) list.push_back(std::move(session));
  return {table.uncertain, std::move(list)};
}

Result<std::pair<ProcessKey, ManagedSession*>, GameBlockError> find_managed_session(ProcessSessionTable& table,
                                                                                    std::string_view session_id,
                                                                                    platform::WindowSystem& windows) {
  for (auto& [key, session] : table.managed) {
    if (session.running.session_id != session_id) continue;
    if (!session_process_matches(session, key.creation) || !first_process_window(windows, key.pid)) {
      return fail(game_error(ErrorCode::unavailable, "the managed session no longer has a close target"));
    }
    return std::pair<ProcessKey, ManagedSession*>{key, &session};
  }
  for (const auto& [key, session] : table.observed) {
    if (session.session_id == session_id) {
      return fail(game_error(ErrorCode::not_permitted, "observed games cannot be stopped"));
    }
  }
  if (std::find(table.ended.begin(), table.ended.end(), session_id) != table.ended.end()) {
    return fail(game_error(ErrorCode::unavailable, "the managed game session has ended"));
  }
  return fail(game_error(ErrorCode::invalid_params, "unknown game session"));
}

Result<CloseTarget, GameBlockError> resolve_close_target(ProcessSessionTable& table, std::string_view session_id) {
  std::optional<std::pair<ProcessKey, RunningSession>> found;
  for (const auto& [key, session] : table.managed) {
    if (session.running.session_id == session_id) found.emplace(key, session.running);
  }
  if (!found) {
    for (const auto& [key, session] : table.observed) {
      if (session.session_id == session_id) found.emplace(key, session);
    }
  }
  if (!found) return fail(game_error(ErrorCode::unavailable, "the game session has ended"));
  const auto& [key, session] = *found;
  if (!session.verified) {
    return fail(game_error(ErrorCode::not_permitted, "the game process is outside the verified installation"));
  }
  auto target = open_process_target(key, session.verified->image);
  if (!target) return fail(std::move(target).error());
  std::shared_ptr<CloseRequestCell> cell;
  if (auto managed = table.managed.find(key); managed != table.managed.end()) {
    if (!managed->second.cell) managed->second.cell = std::make_shared<CloseRequestCell>();
    cell = managed->second.cell;
  }
  return CloseTarget{std::move(*target), session.version_id, session.verified->directory, std::move(cell)};
}

Result<ProcessKey, GameBlockError> close_managed_session_window(ProcessSessionTable& table,
                                                                std::string_view session_id,
                                                                platform::WindowSystem& windows) {
  auto found = find_managed_session(table, session_id, windows);
  if (!found) return fail(std::move(found).error());
  const auto [key, session] = *found;
  const auto window = first_process_window(windows, key.pid);
  if (!window) return fail(game_error(ErrorCode::unavailable, "game window no longer available"));
  if (first_process_window(windows, key.pid) != window || !session_process_matches(*session, key.creation)) {
    return fail(game_error(ErrorCode::unavailable, "game window changed during confirmation"));
  }
  if (!windows.post_close(*window)) {
    return fail(game_error(ErrorCode::failed, "could not send the regular close request"));
  }
  return key;
}

// ---- Close attempts --------------------------------------------------------------------

json::Value game_operation_view(const GameOperation& operation) {
  json::Object view;
  view.insert_or_assign("operationId", operation.operation_id);
  if (operation.diagnosis_id) view.insert_or_assign("diagnosisId", *operation.diagnosis_id);
  if (operation.exit_code) view.insert_or_assign("exitCode", static_cast<std::int64_t>(*operation.exit_code));
  if (operation.error) view.insert_or_assign("error", game_error_view(*operation.error));
  view.insert_or_assign("kind", operation.kind == OperationKind::launch ? "launch" : "stop");
  view.insert_or_assign("state", operation.state == OperationState::pending     ? "pending"
                                 : operation.state == OperationState::succeeded ? "succeeded"
                                                                                : "failed");
  return view;
}

std::string_view close_status_text(CloseStatus status) {
  switch (status) {
    case CloseStatus::closing: return "closing";
    case CloseStatus::force_no_window: return "forceNoWindow";
    case CloseStatus::force_timeout: return "forceTimeout";
    case CloseStatus::retry_for_force: return "retryForForce";
    case CloseStatus::succeeded: return "succeeded";
    case CloseStatus::failed: return "failed";
  }
  return "failed";
}

Result<CloseAttempt, GameBlockError> open_close_operation(CloseTarget target, bool vevidovoro, RegularClose regular,
                                                          std::string session_id, std::string operation_id,
                                                          platform::WindowSystem& windows) {
  const GameFlavor flavor = vevidovoro ? GameFlavor::vevidovoro : GameFlavor::gta6;
  std::optional<steady_clock::time_point> requested_at;
  const auto send = [&]() -> Result<void, GameBlockError> {
    if (regular == RegularClose::skip) return ok;
    auto sent = send_regular_close_request(target.target, flavor, windows);
    if (!sent) return fail(std::move(sent).error());
    if (*sent) requested_at = platform::monotonic_now();
    return ok;
  };
  if (target.cell) {
    std::lock_guard lock(target.cell->mutex);
    if (target.cell->requested_at) {
      requested_at = target.cell->requested_at;
    } else {
      RIDOD_TRY_VOID(send());
      if (requested_at) target.cell->requested_at = requested_at;
    }
  } else {
    RIDOD_TRY_VOID(send());
  }
  return CloseAttempt{std::move(target.target), std::move(operation_id), std::move(session_id), requested_at,
                      std::nullopt,             std::move(target.cell),  vevidovoro,            false};
}

Result<void, GameBlockError> force_close_game(CloseAttempt& attempt) {
  const auto not_available = game_error(ErrorCode::not_permitted, "force close is not available for this operation");
  switch (look_at(attempt.target.handle)) {
    case Liveness::ended: return ok;
    case Liveness::unknown: return fail(observe_failure());
    case Liveness::running: break;
  }
  if (attempt.force_requested_at) {
    if (past_grace(*attempt.force_requested_at)) {
      return fail(game_error(ErrorCode::failed, "the game did not exit after the force request"));
    }
    return fail(not_available);
  }
  const bool allowed = !attempt.close_requested_at ||
                       (past_grace(*attempt.close_requested_at) && (attempt.retried || !attempt.vevidovoro));
  if (!allowed) return fail(not_available);
  switch (look_at(attempt.target.handle)) {
    case Liveness::ended: attempt.force_requested_at = platform::monotonic_now(); return ok;
    case Liveness::unknown: return fail(observe_failure());
    case Liveness::running: break;
  }
  RIDOD_TRY_VOID(verify_original_process(attempt.target));
  if (attempt.target.handle.terminate()) {
    attempt.force_requested_at = platform::monotonic_now();
    return ok;
  }
  switch (look_at(attempt.target.handle)) {
    case Liveness::ended: attempt.force_requested_at = platform::monotonic_now(); return ok;
    case Liveness::running: return fail(game_error(ErrorCode::failed, "could not close the original game process"));
    case Liveness::unknown: break;
  }
  return fail(observe_failure());
}

void release_close_request_mark(const CloseAttempt& attempt) {
  if (!attempt.close_requested_at || !attempt.cell) return;
  std::lock_guard lock(attempt.cell->mutex);
  if (attempt.cell->requested_at == attempt.close_requested_at) attempt.cell->requested_at.reset();
}

CloseStatus finish_close_operation(GameWorkingState& state, const std::optional<GameBlockError>& error) {
  std::optional<CloseAttempt> attempt = std::move(state.close);
  state.close.reset();
  state.closing_process.reset();
  if (attempt && (!state.last_operation || state.last_operation->operation_id == attempt->operation_id)) {
    state.last_operation = GameOperation{attempt->operation_id, OperationKind::stop,
                                         error ? OperationState::failed : OperationState::succeeded, error,
                                         std::nullopt, std::nullopt};
  }
  return error ? CloseStatus::failed : CloseStatus::succeeded;
}

CloseStatus poll_close_operation(GameWorkingState& state) {
  if (!state.close) {
    const bool succeeded = state.last_operation && state.last_operation->kind == OperationKind::stop &&
                           state.last_operation->state == OperationState::succeeded;
    return succeeded ? CloseStatus::succeeded : CloseStatus::failed;
  }
  CloseAttempt& attempt = *state.close;
  switch (look_at(attempt.target.handle)) {
    case Liveness::ended: return finish_close_operation(state, std::nullopt);
    case Liveness::unknown: return finish_close_operation(state, observe_failure());
    case Liveness::running: break;
  }
  if (attempt.force_requested_at) {
    if (!past_grace(*attempt.force_requested_at)) return CloseStatus::closing;
    return finish_close_operation(state,
                                  game_error(ErrorCode::failed, "the game did not exit after the force request"));
  }
  if (!attempt.close_requested_at) return CloseStatus::force_no_window;
  if (!past_grace(*attempt.close_requested_at)) return CloseStatus::closing;
  if (!attempt.vevidovoro || attempt.retried) return CloseStatus::force_timeout;
  state.closing_process.reset();
  if (state.last_operation && state.last_operation->operation_id == attempt.operation_id) {
    state.last_operation.reset();
  }
  return CloseStatus::retry_for_force;
}

bool close_needs_retry(GameWorkingState& state, std::string_view session_id) {
  if (!state.close || state.close->session_id != session_id) return false;
  const CloseAttempt& attempt = *state.close;
  return look_at(attempt.target.handle) == Liveness::running && !attempt.force_requested_at &&
         attempt.close_requested_at && past_grace(*attempt.close_requested_at) && attempt.vevidovoro &&
         !attempt.retried;
}

namespace {

Result<void, GameBlockError> match_close_operation(const GameWorkingState& state, std::string_view operation_id) {
  const bool attempt = state.close && state.close->operation_id == operation_id;
  const bool last = state.last_operation && state.last_operation->kind == OperationKind::stop &&
                    state.last_operation->operation_id == operation_id;
  if (!attempt && !last) return fail(game_error(ErrorCode::unavailable, "the close operation is no longer current"));
  return ok;
}

}  // namespace

Result<CloseStatus, GameBlockError> request_close_status(GameWorkingState& state, std::string_view operation_id) {
  RIDOD_TRY_VOID(match_close_operation(state, operation_id));
  return poll_close_operation(state);
}

Result<CloseStatus, GameBlockError> request_close_force(GameWorkingState& state, std::string_view operation_id) {
  RIDOD_TRY_VOID(match_close_operation(state, operation_id));
  if (poll_close_operation(state) == CloseStatus::succeeded) return CloseStatus::succeeded;
  if (!state.close) return fail(game_error(ErrorCode::unavailable, "the close attempt ended"));
  auto forced = force_close_game(*state.close);
  if (forced) return poll_close_operation(state);
  if (forced.error().code == ErrorCode::failed) finish_close_operation(state, forced.error());
  return fail(std::move(forced).error());
}

Result<CloseStatus, GameBlockError> request_close_cancel(GameWorkingState& state, std::string_view operation_id) {
  RIDOD_TRY_VOID(match_close_operation(state, operation_id));
  if (poll_close_operation(state) == CloseStatus::succeeded) return CloseStatus::succeeded;
  if (state.close) {
    release_close_request_mark(*state.close);
    finish_close_operation(state, game_error(ErrorCode::cancelled, "the close request was cancelled"));
  }
  return CloseStatus::failed;
}

Result<std::string, GameBlockError> stop_game_session(GameWorkingState& state, std::string_view session_id,
                                                      bool vevidovoro, bool force_only,
                                                      platform::WindowSystem& windows) {
  (void)poll_close_operation(state);
  if (state.last_operation && state.last_operation->state == OperationState::pending) {
    return fail(game_error(ErrorCode::busy, "another action is pending for this game"));
  }
  auto operation_id = new_session_id();
  if (!operation_id) return fail(game_error(ErrorCode::failed, "could not allocate game operation"));
  if (force_only && close_needs_retry(state, session_id)) {
    state.close->operation_id = *operation_id;
    state.close->retried = true;
  } else {
    auto target = resolve_close_target(state.sessions, session_id);
    if (!target) return fail(std::move(target).error());
    auto attempt = open_close_operation(std::move(*target), vevidovoro,
                                        force_only ? RegularClose::skip : RegularClose::send, std::string(session_id),
                                        *operation_id, windows);
    if (!attempt) return fail(std::move(attempt).error());
    state.close = std::move(*attempt);
  }
  state.closing_process = ProcessKey{state.close->target.pid, state.close->target.creation};
  state.last_operation = GameOperation{*operation_id, OperationKind::stop, OperationState::pending, std::nullopt,
                                       std::nullopt, std::nullopt};
  return std::move(*operation_id);
}

}  // namespace ridod::launch
