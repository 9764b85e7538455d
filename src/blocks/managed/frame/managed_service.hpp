// The managed operation frame: the service that block pages reach through
// `block_preview_managed`, the task worker that writes confirmed changes,
// and the start that recovers what a crash left behind.
//
// What this unit promises:
// - Start (`open_managed_service`): the managed task journal is opened
//   ("managed-tasks.json"; a damaged one set aside by the store and, once the
//   unfinished installs were recovered, replaced by "[]"), and every
//   unfinished transaction that no writing task owns is recovered.
// - A preview plans under the target's shared lock and answers a ticket
//   valid 300 seconds; its confirmation ("managed.apply") stores a `queued`
//   row and registers the operation; nothing is written then. A preview
//   naming an earlier operation is made only while that row still waits
//   for the same request. What the engine refuses of a planned change (a
//   file in the way, too little room, an archive that does not hold what
//   its item declares) is a blocker of the plan, not a refusal; a change
//   the installation's records could not hold is refused with the limit
//   named (`records_too_large_text`).
// - Managed work on a "pbz" game (a write, putting a cut write back,
//   setting a damaged folder aside) holds the community-mods operation
//   slot; while a community-mods operation holds it, the work waits.
// - One worker pass (`drive_managed_tasks`) takes each target's exclusive
//   lock without waiting, settles rows cut off while writing from the
//   engine's own record, plans every queued row again, writes it only when
//   the plan key is the confirmed one and the game is idle, and stores the
//   outcome; a succeeded row tells the main window "block-game-used".
//   After a restart, queued rows go back to confirmation
//   (`session_changed`): their registered operations are gone.
// - Maintenance: the ledger status, re-registering a damaged installation
//   in two steps (its folder set aside under "retained-"), cancel.
//
// What this service asks of parts of the program that are not built yet,
// as injected functions (`ManagedServiceHooks`): the installation a page's
// scope names, the artifact library and planner that turn a request into
// planned items, whether the game runs, the "block-game-used" event and
// opening a folder. An absent hook answers "unavailable".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blocks/foundation/plan_tickets.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "blocks/managed/engine/change.hpp"
#include "blocks/managed/engine/target_locks.hpp"
#include "blocks/managed/engine/transaction.hpp"
#include "blocks/managed/library/planner.hpp"
#include "core/json/json.hpp"
#include "core/payload/managed_call.hpp"
#include "games/managed_host_payloads.hpp"
#include "games/request_records.hpp"
#include "games/slots/gta6_slot_choice.hpp"

namespace ridod::managed {

using blocks::BlockCaller;
using payload::PermissionGroup;
using payload::Scope;
using payload::TaskError;

inline constexpr std::string_view managed_tasks_journal = "managed-tasks.json";
// Where a test may cut a toggle's confirmation: its row just recorded as
// writing, and the file changed but the row not yet finished.
inline constexpr std::string_view crash_toggle_recorded = "managed.toggle.recorded";
inline constexpr std::string_view crash_toggle_before_outcome = "managed.toggle.before-outcome";
inline constexpr std::string_view recovery_pending_text = "有文件被占用，请关掉游戏或杀毒软件后再试";
inline constexpr std::string_view recovery_pending_reason = "install_recovery_pending";
// A preview refused because the installation's records could not hold the
// change (the managed records' 8 MiB cap).
inline constexpr std::string_view records_too_large_text = "Mod 事务元数据将超过 8 MiB 上限，请先卸载部分 Mod 后再试";
inline constexpr std::string_view records_too_large_reason = "records_too_large";
inline constexpr std::string_view registration_prefix = "registration/";

// What the planner answers for a request (a blocked plan carries its
// blockers and is never confirmed).
using PlannedOperation = ManagedPlan;

// The repairs a page may ask for.
enum class RepairKind : std::uint8_t { shader_heap_1024, shader_heap_2048, vc_runtime };

// The slot a GTA6 installation without one would get, shown to the page for
// its choice: a new slot, or the slot another installation left behind.
struct SlotPlan {
  games::SlotContext context;
  std::optional<games::SlotCandidate> fresh;
  std::optional<games::SlotAdoption> adoption;
  std::chrono::system_clock::time_point expires_at;
  // The room the new slot leaves for the request's longest placed path.
  std::uint64_t room = 0;
};

struct ManagedServiceHooks {
  // The game root of the installation the scope names.
  std::function<Result<std::filesystem::path, TaskError>(const Scope&)> find_install_root;
  // The artifact library and the planner, for the caller whose permit the
  // hand-out of the downloaded archives checks.
  std::function<Result<PlannedOperation, TaskError>(const ManagedInstallContext&, const transfer::Request&,
                                                    const PlanCaller&)>
      plan;
  // The planner of one managed item's toggle (its item id; enable or
  // disable) against the game's artifact library.
  std::function<Result<PlannedOperation, TaskError>(const ManagedInstallContext&, const std::string& item_id,
                                                    transfer::Intent, const PlanCaller&)>
      plan_toggle;
  // The library view of the game's signed block; with the installation
  // when the page named one.
  std::function<Result<json::Value, TaskError>(const Scope&, const std::optional<ManagedInstallContext>&)>
      library_view;
  // True while no process of the game runs from the installation.
  std::function<bool(const ManagedInstallContext&)> game_idle;
  // "block-game-used" to the main window.
  std::function<void(const std::string& game_key)> game_used;
  // Opens a folder with the desktop.
  std::function<Result<void, TaskError>(const std::filesystem::path&)> open_folder;
  // The GTA6 slot context of an installation (game root, install id); none
  // without a data folder or when the id cannot name a slot.
  std::function<std::optional<games::SlotContext>(const std::filesystem::path& game_root, const std::string& install_id)>
      slot_context;
  // One component repair for the installation's game, while the page still
  // holds; the answer is its outcome word.
  std::function<Result<std::string, TaskError>(const ManagedInstallContext&, RepairKind,
                                               const std::function<bool()>& still_current)>
      repair;
  // The state of the installation's runtime components: the runtime build
  // its records name, the Direct3D 12 core, the Visual C++ runtime and the
  // NVIDIA shader heap, read while the page still holds.
  std::function<Result<payload::ManagedEnvironment, TaskError>(const ManagedInstallContext&,
                                                               const std::function<bool()>& still_current)>
      components;
  // True when the program knows the player is signed out (a repair then
  // answers "needlogin" instead of refusing).
  std::function<bool()> signed_out;
  // The user's LocalAppData as the game sees it (the Wine prefix's); none
  // without a prefix. The mod list shows its "vantle/mods", and every
  // context the engine is handed carries it, so no plug-in goes where the
  // runtime would load the same mod from there too.
  std::function<std::optional<std::filesystem::path>()> local_app_data;
  // The programs that run now (a Wine-hosted one as the Windows program it
  // runs, mapped to a native path); none when they cannot be listed.
  std::function<std::optional<std::vector<std::filesystem::path>>()> running_programs;
  // A runtime folder ("Vantle" of a slot) this installation will not use:
  // the graphics preference the program set for its "bin/vantle.exe" is
  // put back; failures are only logged. Empty: no preference is touched.
  std::function<void(const std::filesystem::path& runtime_root)> forget_gpu_preference;
  // The folders that hold the program's local save backups of a GTA6
  // installation, in order; a code when they cannot be listed (the storage
  // view then counts them unknown). Empty: never listed.
  std::function<Result<std::vector<std::filesystem::path>, TaskError>(const std::string& install_id)>
      local_backup_folders;
  // Starts the local saves' refresh, detached, once a GTA6 installation got
  // a runtime component: its saves now go through the save-backup tool.
  // Empty: nothing is refreshed.
  std::function<void()> refresh_local_saves;
  // Work on a "pbz" installation also holds the process-wide community-mods
  // operation slot, so no community-mods operation writes the same game
  // meanwhile: taken without waiting and held while the answer lives; none
  // while a community-mods operation holds it. Empty: no slot is taken.
  std::function<std::optional<std::shared_ptr<void>>()> begin_mod_operation;
  // Runs one worker pass on the blocking pool after the delay (zero: at
  // once); empty: passes are run by the caller (tests).
  std::function<void(std::chrono::milliseconds, std::function<void()>)> post_pass;
};

// What a preview leaves for its confirmation.
struct PreparedPlan {
  transfer::Request request;
  ManagedInstallContext context;
  PlannedOperation plan;
  ManagedChangeSummary summary;
  std::string plan_key;
  std::chrono::system_clock::time_point expires_at;
  // The preview's answer, shown again by an inspection.
  json::Value view;
};

// What a toggle preview leaves for its confirmation.
struct PreparedToggle {
  payload::managed_args::RequestToggle request;
  std::string digest;
  std::chrono::system_clock::time_point expires_at;
  json::Value view;
};

// A confirmed operation, between its confirmation and its outcome.
struct RegisteredOperation {
  ManagedInstallContext context;
  BlockCaller caller;
  std::function<bool()> still_admitted;
  std::string plan_key;
};

class ManagedService : public std::enable_shared_from_this<ManagedService> {
public:
  std::filesystem::path data_folder;
  std::shared_ptr<blocks::ManagedStore> store;
  ManagedServiceHooks hooks;
  blocks::RegisteredOperations tickets;
  TargetLocks* locks = &TargetLocks::process_table();

  std::mutex prepared_mutex;
  std::map<std::string, PreparedPlan> prepared;
  std::mutex in_flight_mutex;
  std::map<std::string, RegisteredOperation> in_flight;
  std::mutex toggles_mutex;
  std::map<std::string, PreparedToggle> toggles;
  std::mutex slot_plans_mutex;
  std::map<std::string, SlotPlan> slot_plans;
  std::mutex pending_mutex;
  std::vector<std::filesystem::path> pending_installs;
  // The pages' task watches: id -> the stop flag of its loop.
  std::mutex watch_mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> watches;

  // Asks for a worker pass; passes never overlap. While work remains (a
  // game still running) the next pass follows after `retry_delay`.
  void wake();
  std::chrono::milliseconds retry_delay{3000};

private:
  void run_pass_later(std::chrono::milliseconds delay);
  std::mutex pass_mutex_;
  bool pass_running_ = false;
  bool pass_again_ = false;
};

// The layout of a managed game's installation: "pbz" or "gta6"; none for
// any other game key.
std::optional<Layout> layout_for_game(std::string_view game_key, const std::filesystem::path& root);

Result<std::shared_ptr<ManagedService>, TaskError> open_managed_service(const std::filesystem::path& data_folder,
                                                                        ManagedServiceHooks hooks);

// One pass of the worker; true while work remains.
bool drive_managed_tasks(ManagedService& service);

// The admission of one call for a permission group: the caller, and the
// permit re-check, which admits the call again and withdraws the caller's
// permit when the page, its release or the sign-in changed.
struct ManagedAdmission {
  BlockCaller caller;
  std::function<bool()> still_admitted;
  bool recheck() const { return (!still_admitted || still_admitted()) && caller.admission(true); }
};
using ManagedAdmit = std::function<Result<ManagedAdmission, TaskError>(PermissionGroup)>;

// Whether the admitted call names an installation the service can work
// on (its game folder found, its managed folder resolvable): nothing, or
// the kind the page is refused with.
Result<void, TaskError> check_managed_game_scope(const ManagedService& service, const ManagedAdmission& admission);

// Answers one managed block request (`{"name", "args"}`); a failure is the
// block error value {"code", "message", "reason"?}.
Result<json::Value, json::Value> dispatch_managed_block_call(ManagedService& service, const ManagedAdmit& admit,
                                                             const json::Value& request);

// The running check the program injects: true while no process runs a
// program below the game root (a Wine-hosted program counts by the Windows
// program it runs, mapped through its prefix); a process list that cannot
// be read counts as not idle.
bool no_game_process_below(const std::filesystem::path& root);

// An installation's interrupted transaction, tried again the way the
// service's own requests try it (under the installation's exclusive lock,
// only while the game is idle): none left, one still unfinished (another
// writer holds the installation, or its journal does not verify), or one
// whose recovery was refused because a file is held or the game runs.
enum class InterruptedInstall : std::uint8_t { none, unfinished, files_in_use };
InterruptedInstall settle_interrupted_install(ManagedService& service, std::string_view game_key,
                                              std::string_view install_id);

}  // namespace ridod::managed
