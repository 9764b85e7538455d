// The game operations of a game page: what the game block host calls to
// launch, stop and close a game, to answer its launch options and its
// compatibility check, and to follow an operation until it settles.
//
// An operation (a launch or a stop) is recorded "pending" in the working
// state and settled by an observation worker on the blocking pool, which
// looks at the process sessions every quarter of a second until the
// operation's process expectation is met, proven wrong, or its deadline
// passes (120 s for a launch, 30 s for a stop). While one operation is
// pending every further launch or stop is refused as busy.
//
// The host owns the lock around its working state; everything here that
// takes `GameWorkingState&` expects the caller to hold it. The worker takes
// it again through `GameOperationHost::with_state`, which answers an error
// (never ends the process) when the lock was poisoned by a failed holder.
//
// A launch that carries a pending backup has its pending record written
// before the game starts. When that record cannot be written, the launch
// does not start: a game that runs without its record could lose the save
// the backup was taken for.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/launch/compatibility.hpp"
#include "commands/launch/game_sessions.hpp"
#include "commands/launch/launch_options.hpp"
#include "commands/launch/launch_plans.hpp"
#include "core/json/json.hpp"
#include "games/marker_presence.hpp"

namespace ridod::launch {

// ---- Operation ids -----------------------------------------------------------

// 16 random bytes as 32 lowercase hexadecimal digits, or
// {failed, "could not allocate game operation"}.
Result<std::string, GameBlockError> allocate_operation_id();

// ---- Observation ---------------------------------------------------------------

// A managed launch: the started process must still run.
struct ExpectAlive {
  ProcessKey process;
};
// A launch through a launcher or store address: some observed process of
// the launched version, verified inside one of its installations, started
// at or after the launch and not running before it. (A launcher address
// names no executable, so the version stands for the expected image.)
struct ExpectDiscovered {
  std::string version_id;
  std::uint64_t launched_at = 0;  // on the scale of ProcessKey::creation
  std::set<ProcessKey> known_before;
};
// A stop: the process must end.
struct ExpectEnded {
  ProcessKey process;
};
using ProcessExpectation = std::variant<ExpectAlive, ExpectDiscovered, ExpectEnded>;

enum class ObservationVerdict : std::uint8_t { not_yet, met, failed };

ObservationVerdict observe_game_operation(ProcessSessionTable& table, const ProcessExpectation& expectation);

inline constexpr std::chrono::milliseconds observation_interval{250};
inline constexpr std::chrono::seconds launch_deadline{120};
inline constexpr std::chrono::seconds stop_deadline{30};

// What an operation needs of the host that began it.
struct GameOperationHost {
  std::string game_key;
  // Runs `visit` under the host's working-state lock; an error when the
  // lock cannot be had (a poisoned lock included).
  std::function<Result<void, GameBlockError>(const std::function<void(GameWorkingState&)>& visit)> with_state;
  // Refreshes the observed sessions from the running processes (called
  // under the lock, for a launcher launch only); may be empty.
  std::function<void(GameWorkingState&)> observe_processes;
  // The "block-game-used" event to the main window; may be empty.
  std::function<void(std::string_view game_key)> announce_game_used;
  // Runs the worker on the blocking pool. Empty: a thread of its own.
  std::function<void(std::function<void()>)> run_in_background;
  // Sleeps between passes (tests move a manual clock here). Empty: sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Guards held for the length of an operation (the installation lock of a
// launch); released when the operation settles.
using HeldLocks = std::vector<std::shared_ptr<void>>;

enum class PassOutcome : std::uint8_t { go_on, settled };

// One pass of the worker with the lock held: observe, test the deadline,
// settle when due. Settling clears the closing process.
PassOutcome run_observation_pass(GameWorkingState& state, std::string_view operation_id,
                                 const ProcessExpectation& expectation, OperationKind kind,
                                 std::chrono::steady_clock::time_point started);

// Records a new pending operation and starts its worker; answers
// {"operationId": id}.
json::Value begin_game_operation(GameWorkingState& state, const GameOperationHost& host,
                                 ProcessExpectation expectation, OperationKind kind, std::string operation_id,
                                 std::chrono::steady_clock::time_point started, HeldLocks held);

// ---- Stop and close --------------------------------------------------------------

// "game.close"/"game.stop", "host.stop-target" and the three close status
// requests. GTA6 and VevidovORO stops open (or renew) a close attempt; other
// games' stops post the window close and begin a "stop" operation.
Result<json::Value, GameBlockError> run_close_action(GameWorkingState& state, const GameOperationHost& host,
                                                     std::string_view name, const json::Value& args,
                                                     GameFlavor flavor, platform::WindowSystem& windows);

// ---- Registered launch -------------------------------------------------------------

// The tail of a registered launch, once the host has confirmed the target
// and holds the installation lock (`held`): allocates the operation id,
// starts the game and begins the "launch" operation that follows it.
Result<json::Value, GameBlockError> start_registered_launch(GameWorkingState& state, const GameOperationHost& host,
                                                            const LaunchTarget& plan,
                                                            const InstallationIdentity& installation,
                                                            LaunchPorts& ports, HeldLocks held);

// ---- Action guard and pending backups ----------------------------------------------------

// The installation a page approved: version id, installation identifier,
// installation folder, compared byte for byte.
struct ApprovedTarget {
  std::string version_id;
  std::string install_id;
  std::string folder;
  friend bool operator==(const ApprovedTarget&, const ApprovedTarget&) = default;
};

// Where a launch's pending record could not take its place: moving the
// earlier record of the same saves aside, or writing this launch's own.
enum class LaunchRecordStage : std::uint8_t { detach, record };
struct LaunchRecordFailure {
  LaunchRecordStage stage = LaunchRecordStage::record;
  std::string text;
};

// The pending record of a launch, kept by the automatic backups (the one
// writer of those records): the guard has it take its place before the
// game starts and give the place back after a start that failed.
struct LaunchRecordSteps {
  // Moves the earlier record of the same saves aside (an unreadable one is
  // set aside, never read again) and writes this launch's record, read
  // back. An error leaves nothing of this launch behind and the earlier
  // record where it was.
  std::function<Result<void, LaunchRecordFailure>()> record;
  // After a start that failed: this launch's record goes when it is still
  // its own, and the earlier record is put back.
  std::function<void()> roll_back;
  // After the start, with the started game's process id.
  std::function<void(std::optional<std::uint32_t> game_pid)> started;
};

enum class Vanilla : std::uint8_t { no, yes };

// Whether a managed start runs without mods: it keeps them only when the
// caller did not ask for a start without mods and the installation's
// saved "$modsEnabled" switch is on (an absent switch is off).
Vanilla launch_without_mods(Vanilla asked, bool saved_mods_enabled);

// What the host supplies to the guard.
struct GuardSteps {
  // Re-reads the state and answers the current managed launch target.
  std::function<Result<ApprovedTarget, GameBlockError>(GameWorkingState&)> confirm_target;
  // Saved switches of the target.
  std::function<bool()> saved_mods_enabled;
  std::function<bool()> saved_gentle_alt_f4;
  // Starts the approved launch, with or without mods.
  std::function<Result<ProcessKey, GameBlockError>(Vanilla)> start_launch;
  // Arms the close hotkey for the started game; may be empty.
  std::function<void(const ProcessKey&)> arm_close_hotkey;
};

// The last gate of a managed launch (caller holds the state lock): refuses
// while an operation is pending or when the target changed, records the
// pending backup (or stops), starts the launch, begins the operation;
// answers {"operationId": id}.
Result<json::Value, GameBlockError> guard_pending_game_action(GameWorkingState& state, const GameOperationHost& host,
                                                              const ApprovedTarget& approved, Vanilla vanilla,
                                                              const std::optional<LaunchRecordSteps>& backup,
                                                              const GuardSteps& steps, HeldLocks held);

// ---- Compatibility answers ---------------------------------------------------------------

// {invalid_params, "launch options are outside the current signed catalog or available values"}
// unless every supplied option is declared by the version and lies in its domain.
Result<void, GameBlockError> check_supplied_launch_options(const content_rules::GameVersion& version,
                                                           const std::map<std::string, json::Value>& options);

// The compact text [digest, {selected_channel, gpu_ref, dlss_supported}, scope]
// and the lowercase SHA-256 of it that replaces the launch's digest; a
// value that cannot be written is {failed, "could not record the launch observations"}.
Result<std::string, GameBlockError> write_launch_observations(std::string_view launch_digest,
                                                              const GraphicsSelection& graphics,
                                                              const ScopeDigest& scope);
Result<std::string, GameBlockError> observed_launch_digest(std::string_view launch_digest,
                                                           const GraphicsSelection& graphics,
                                                           const ScopeDigest& scope);

json::Value add_blocker_reason(const KindItems& blocker, std::optional<games::MarkerPresenceReason> reason);
json::Value compatibility_answer(const CompatibilityResult& result, const std::optional<StoredPlan>& plan,
                                 std::optional<games::MarkerPresenceReason> reason);
json::Value blocked_compatibility_answer(BlockerKind kind, std::optional<games::MarkerPresenceReason> reason);

// The lines of the launch warning dialog, joined with "\n".
std::string launch_warning_text(const std::vector<KindItems>& warnings);

}  // namespace ridod::launch
