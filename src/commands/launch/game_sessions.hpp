// The game processes a game page knows: those it started (managed
// sessions), those it found running (observed sessions), and the ids of
// managed sessions that ended; and the way a stop closes one.
//
// A process is the same process only while its id and its creation
// identity both match: every handle is a pidfd, and before anything is
// sent to a process its creation identity and running image are read
// again (`verify_original_process`), so a stop never reaches a later
// process that reuses the id.
//
// A stop first asks the game window to close (WM_DELETE_WINDOW to the one
// window the choice rule picks). Force, ending the process, becomes
// possible 8 seconds after that request (or at once when no window could
// be asked); a forced process still there 8 seconds later fails the
// attempt. A VevidovORO attempt asks the page to renew it once before
// force is allowed. Nothing runs in the background: an attempt advances
// when it is polled. Times come from platform::monotonic_now, so tests
// move them with a manual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/launch/launch_target.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "core/payload/task_error.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"

namespace ridod::launch {

using payload::ErrorCode;

struct GameBlockError {
  ErrorCode code = ErrorCode::failed;
  std::string message;
  std::optional<std::string> reason;
  friend bool operator==(const GameBlockError&, const GameBlockError&) = default;
};
GameBlockError game_error(ErrorCode code, std::string_view message);
// {"code":…,"message":…[,"reason":…]}
json::Value game_error_view(const GameBlockError& error);

struct ProcessKey {
  std::uint32_t pid = 0;
  std::uint64_t creation = 0;
  friend auto operator<=>(const ProcessKey&, const ProcessKey&) = default;
};

enum class Origin : std::uint8_t { platform, observed };

struct VerifiedImage {
  std::string image;      // comparable text of the executable
  std::string directory;  // the installation folder it was verified in
  friend bool operator==(const VerifiedImage&, const VerifiedImage&) = default;
};

struct RunningSession {
  std::string session_id;
  std::optional<std::string> version_id;
  std::optional<std::string> install_id;
  std::optional<VerifiedImage> verified;  // never published
  Origin origin = Origin::observed;
  bool can_stop = false;
  std::optional<bool> can_close;
  friend bool operator==(const RunningSession&, const RunningSession&) = default;
};
// The published form: sessionId, versionId, installId, origin, canStop, canClose.
json::Value running_session_view(const RunningSession& session);

// The instant the last regular close request went to a session's window.
struct CloseRequestCell {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> requested_at;
};

class CloseHotkeyWatcher;

struct ManagedSession {
  platform::ProcessHandle process;
  RunningSession running;
  std::string launch_directory;
  std::shared_ptr<CloseRequestCell> cell;
  std::shared_ptr<CloseHotkeyWatcher> hotkey;  // armed close hotkey (GTA6)
};

inline constexpr std::size_t max_ended_sessions = 64;

struct ProcessSessionTable {
  std::deque<std::string> ended;
  std::map<ProcessKey, ManagedSession> managed;
  std::map<ProcessKey, RunningSession> observed;
  bool uncertain = false;
};

// 32 lowercase hexadecimal digits of 16 random bytes.
Result<std::string, std::string> new_session_id();

// ---- Starting a registered launch ------------------------------------------
struct InstallationIdentity {
  std::string install_id;
  std::string version_id;
  std::string root;
};

struct LauncherStarted {
  std::string version_id;
  std::set<ProcessKey> known_before;
  std::chrono::system_clock::time_point launched_at;
  // The launch moment on the scale of ProcessKey::creation (the largest
  // value when unknown: then no process counts as started after it).
  std::uint64_t launched_creation = 0;
};
using StartOutcome = std::variant<LauncherStarted, ProcessKey>;

// Opens a launcher target, or starts an executable (argument vector, its
// folder as working folder) and verifies the running image: the same path
// as the executable, inside the installation, still running, with a
// creation identity. A started process that fails verification is ended
// before the failure is answered: nothing runs that the table does not hold.
Result<StartOutcome, GameBlockError> start_managed_game_process(ProcessSessionTable& table, const LaunchTarget& plan,
                                                                const InstallationIdentity& installation,
                                                                std::string_view game_key, LaunchPorts& ports);

// ---- Observation -----------------------------------------------------------
struct VersionProcesses {
  std::string version_id;
  std::vector<std::string> process_names;
};
struct ObservedInstallation {
  std::string version_id;
  std::string install_id;
  std::string directory;
};

// Rebuilds the observed sessions from a snapshot (processes of this user
// only; others count as another Windows session). A failed snapshot marks
// the observation uncertain and keeps the old sessions.
void observe_game_processes(ProcessSessionTable& table, std::string_view game_key,
                            std::span<const VersionProcesses> versions,
                            std::span<const ObservedInstallation> installations,
                            const Result<std::vector<platform::RunningProcess>, IoError>& snapshot);

// ---- Processes and windows -------------------------------------------------
struct ProcessTarget {
  std::string image;  // comparable text
  platform::ProcessHandle handle;
  std::uint64_t creation = 0;
  std::uint32_t pid = 0;
};

Result<ProcessTarget, GameBlockError> open_process_target(const ProcessKey& key, std::string_view image_path);
Result<void, GameBlockError> verify_original_process(const ProcessTarget& target);
bool session_process_matches(const ManagedSession& session, std::uint64_t creation);

enum class GameFlavor : std::uint8_t { gta6, vevidovoro, other };

// The window a close request goes to, by the choice rule; nothing when no
// window, or when two windows are equally good.
std::optional<std::uint64_t> find_game_window(platform::WindowSystem& windows, std::uint32_t pid, GameFlavor flavor);
std::optional<std::uint64_t> first_process_window(platform::WindowSystem& windows, std::uint32_t pid);

// True when the request went out (or the process had already ended).
Result<bool, GameBlockError> send_regular_close_request(const ProcessTarget& target, GameFlavor flavor,
                                                        platform::WindowSystem& windows);

// The sessions the page sees; retires managed sessions whose process ended.
std::pair<bool, std::vector<RunningSession>> list_running_sessions(ProcessSessionTable& table,
                                                                   const std::optional<ProcessKey>& closing,
                                                                   platform::WindowSystem& windows);

Result<std::pair<ProcessKey, ManagedSession*>, GameBlockError> find_managed_session(ProcessSessionTable& table,
                                                                                    std::string_view session_id,
                                                                                    platform::WindowSystem& windows);

struct CloseTarget {
  ProcessTarget target;
  std::optional<std::string> version_id;
  std::string directory;
  std::shared_ptr<CloseRequestCell> cell;
};
Result<CloseTarget, GameBlockError> resolve_close_target(ProcessSessionTable& table, std::string_view session_id);

// Other games: WM_DELETE_WINDOW to the session's first window.
Result<ProcessKey, GameBlockError> close_managed_session_window(ProcessSessionTable& table,
                                                                std::string_view session_id,
                                                                platform::WindowSystem& windows);

// ---- Close attempts ----------------------------------------------------------
enum class OperationKind : std::uint8_t { launch, stop };
enum class OperationState : std::uint8_t { pending, succeeded, failed };

struct GameOperation {
  std::string operation_id;
  OperationKind kind = OperationKind::launch;
  OperationState state = OperationState::pending;
  std::optional<GameBlockError> error;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> diagnosis_id;
};
json::Value game_operation_view(const GameOperation& operation);

struct CloseAttempt {
  ProcessTarget target;
  std::string operation_id;
  std::string session_id;
  std::optional<std::chrono::steady_clock::time_point> close_requested_at;
  std::optional<std::chrono::steady_clock::time_point> force_requested_at;
  std::shared_ptr<CloseRequestCell> cell;
  bool vevidovoro = false;
  bool retried = false;
};

enum class CloseStatus : std::uint8_t { closing, force_no_window, force_timeout, retry_for_force, succeeded, failed };
std::string_view close_status_text(CloseStatus status);

struct GameWorkingState {
  ProcessSessionTable sessions;
  std::optional<CloseAttempt> close;
  std::optional<ProcessKey> closing_process;
  std::optional<GameOperation> last_operation;
};

enum class RegularClose : std::uint8_t { send, skip };

Result<CloseAttempt, GameBlockError> open_close_operation(CloseTarget target, bool vevidovoro, RegularClose regular,
                                                          std::string session_id, std::string operation_id,
                                                          platform::WindowSystem& windows);
Result<void, GameBlockError> force_close_game(CloseAttempt& attempt);
void release_close_request_mark(const CloseAttempt& attempt);

CloseStatus poll_close_operation(GameWorkingState& state);
CloseStatus finish_close_operation(GameWorkingState& state, const std::optional<GameBlockError>& error);
bool close_needs_retry(GameWorkingState& state, std::string_view session_id);

// The page's "host.close-status", "host.close-force", "host.close-cancel".
Result<CloseStatus, GameBlockError> request_close_status(GameWorkingState& state, std::string_view operation_id);
Result<CloseStatus, GameBlockError> request_close_force(GameWorkingState& state, std::string_view operation_id);
Result<CloseStatus, GameBlockError> request_close_cancel(GameWorkingState& state, std::string_view operation_id);

// A stop of a GTA6 or VevidovORO session: opens (or renews) the close
// attempt and answers its operation id. `force_only` skips the regular
// request (a renewal for force).
Result<std::string, GameBlockError> stop_game_session(GameWorkingState& state, std::string_view session_id,
                                                      bool vevidovoro, bool force_only,
                                                      platform::WindowSystem& windows);

}  // namespace ridod::launch
