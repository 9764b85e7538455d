// The local saves host of the block pages that keep a game's saves: a page
// reads its save state and snapshots, takes a manual snapshot, previews
// and restores a snapshot, deletes one, and watches its save tasks.
//
// What the unit promises:
// - Every call is admitted under the page's current permit with the group
//   it needs ("save_read" to read, "save" to change), for the installation
//   the game page shows at that moment, and asks the page's currency once
//   more before it answers; a page that is gone answers unavailable, even
//   after a write.
// - A write call is idempotent by its request id: the same id with the
//   same request answers the task it started (waiting for it when it is
//   still being registered) and starts nothing new; the same id with
//   another request is refused by the task store.
// - Writes never wait for locks: the install's scope lock and the save
//   folders' lock are tried, and a held one answers busy. They are held
//   by the job until it ends.
// - A restore is confirmed in the shell's dialog first (declined:
//   cancelled), takes a protection snapshot of the current saves under
//   the operation id, and replaces the save folders all or nothing through
//   the restore journal; its task ends "succeeded", "rolled_back",
//   "recovery_pending" or "failed", never stays "writing".
// - A delete is confirmed too and parks the snapshot folder under the
//   operation id before it removes it.
// - A GTA6 slot listed to the page is renamed the same way: previewed,
//   confirmed ("改名"), protected by a snapshot, written as the slot's
//   next generation (see slot_rename.hpp); an unfinished rename blocks
//   the next one until recovery decides it.
// - Recovery, run before every read, settles what a stopped program left:
//   the restore journal is finished or rolled back (never while the game
//   runs on the saves), rows still "writing" get their final outcome,
//   parked folders go, and a folder a manual or protection snapshot left
//   without any "snapshot.json" is removed by the id of the row that is
//   settled. It never removes what may hold a player's saves: a receipt
//   that fails to read, a restore's work folder with anything in
//   "original" or "unused", an abandoned restore's work folder; and a
//   VevidovORO row is settled only on its own Steam player's root. It
//   steps aside (success) when a lock is held.
// - A VevidovORO restore is made on the player's save folder it was
//   planned on (the same folder, the same Steam times), checked before
//   its protection snapshot and again before its journal; every VevidovORO
//   snapshot records the Steam times, and a restore gives them back.
// - An import plan is confirmed with the save-import copy's dialog
//   ("导入 GTA6 存档", see import_copy.hpp).
// - A GTA6 page lists other launchers' saves ("save.importsources", see
//   import_sources.hpp) and previews one of them, or a folder it picks, as
//   an import: the members are copied into the preview folder and proved,
//   and the restore works from that copy like a snapshot's.
// - A curated save of the installation's save library is previewed by
//   unpacking its verified archive under the archive rules and checking it
//   as a GTA6 save set; the confirmed job keeps the saves in use as a
//   protection snapshot, makes the save a "library" profile and enters it.
// - The work folder of a preview (the snapshot unpacked, the import
//   copied, the library save unpacked) lives only as long as its plan: it
//   is removed when the plan is consumed, expires or fails, or its job
//   ends, and leftovers are swept when the service opens.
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

#include <asio/awaitable.hpp>

#include "blocks/cloud_saves/bundle/save_root_entries.hpp"
#include "blocks/saves/local/game_running_check.hpp"
#include "blocks/saves/local/import_sources.hpp"
#include "blocks/saves/local/profile_job_kind.hpp"
#include "blocks/saves/local/profile_identity.hpp"
#include "blocks/saves/local/save_session.hpp"
#include "saves/snapshot/save_profiles.hpp"
#include "blocks/foundation/task_kinds.hpp"
#include "blocks/foundation/watch_subscriptions.hpp"
#include "blocks/permit/preview.hpp"
#include "blocks/saves/local/save_slots.hpp"
#include "core/async/broadcast.hpp"
#include "core/async/mutex.hpp"
#include "core/async/named_locks.hpp"
#include "core/json/value.hpp"
#include "platform/fs.hpp"
#include "platform/held_folder.hpp"
#include "core/payload/save_call.hpp"
#include "core/payload/task_error.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/store/save_error.hpp"
#include "saves/steam/steam_players.hpp"
#include "saves/store/save_rename.hpp"
#include "saves/store/save_replacement.hpp"
#include "saves/tool/save_tool_run.hpp"

namespace ridod::async {
class Runtime;
}

namespace ridod::blocks::saves_local {

using payload::PermissionGroup;
using payload::TaskError;

inline constexpr std::string_view local_save_message = "本机存档操作未完成";
inline constexpr std::size_t max_restore_plans = 64;
inline constexpr std::chrono::seconds restore_plan_lifetime{300};
inline constexpr std::chrono::milliseconds save_watch_interval{500};
inline constexpr std::string_view preview_folder_prefix = "preview-";
inline constexpr std::string_view parked_suffix = ".deleted";

// Where one installation keeps its saves and its records.
struct SaveRoot {
  std::string game_key;
  std::string install_id;
  // The folder that holds the members (GTA6: "data/7952987A").
  std::filesystem::path data_folder;
  saves::SaveSet set;
  bool require_all = false;
  std::filesystem::path snapshots_folder;
  std::filesystem::path journal_path;
  // VevidovORO: the install folder and the Steam account whose saves are
  // meant (0 while nobody is known: the root then has no members).
  std::filesystem::path game_root;
  std::uint32_t steam_owner = 0;
  // GTA6 with save profiles: the folder holding "active.json" and the
  // default profile's scope.
  std::optional<std::filesystem::path> profile_state_folder;
  std::string default_profile_scope;
  friend bool operator==(const SaveRoot& a, const SaveRoot& b);
};

// A GTA6 save root of a managed runtime folder under the local data
// folder: members "saves" and "storage" of "data/7952987A", snapshots in
// "local-saves/snapshots/<key>", the journal in
// "local-saves/restores/<key>/restore.json", the key being the SHA-256 of
// "gta6", a zero byte and the runtime folder's normalized text.
SaveRoot gta6_save_root(const std::filesystem::path& local_data_folder, std::string install_id,
                        const std::filesystem::path& runtime_root);
std::string gta6_store_key(const std::filesystem::path& folder);

// A VevidovORO save root: the owner's folder below
// "VevidovORO/Saved/SaveGames/Steam" as the one member "steamSave",
// snapshots in "local-saves/pbz/snapshots/<owner token>", the journal in
// the install's pending restores folder under the owner's SteamID64. With
// owner 0 the root names the install only.
SaveRoot pbz_save_root(const std::filesystem::path& local_data_folder, std::string install_id,
                       const std::filesystem::path& game_root, std::uint32_t owner);
// The same with the owner Steam names (or the player chosen earlier).
Result<SaveRoot, TaskError> resolve_pbz_save_root(const discovery::DiscoveryMachine& machine,
                                                  const std::filesystem::path& local_data_folder,
                                                  std::string install_id, const std::filesystem::path& game_root);

// The installation record of a VevidovORO folder: kept for a folder that
// is its own canonical path (no link on the way) holding "PBZ.exe" as a
// regular file, with an installation id of 12 to 128 hex digits; the fixed
// VevidovORO declaration and the page's process names that are plain
// ".exe" names, in canonical form. Stored only when it changed; answers
// whether the disk holds it (the call it serves goes on either way).
bool refresh_pbz_installation(const std::filesystem::path& local_data_folder, const std::string& install_id,
                              const std::filesystem::path& game_root, const std::vector<std::string>& process_names);

// The shell's confirmation dialog: title, message, confirm label (the
// other button is "取消"); true when confirmed.
struct ConfirmRequest {
  std::string title;
  std::string message;
  std::string confirm_label;
};
using ConfirmDialog = std::function<bool(const ConfirmRequest&)>;

// The shell's modal folder dialog: title and starting folder; none when
// cancelled.
struct FolderPickRequest {
  std::string title;
  std::filesystem::path start;
};
using FolderDialog = std::function<std::optional<std::filesystem::path>(const FolderPickRequest&)>;
inline constexpr std::string_view pbz_player_dialog_title = "选择影之刃零 Steam 玩家存档目录";
inline constexpr std::string_view import_pick_title = "选择已有的 GTA6 存档目录";

// One entry of a GTA6 installation's save library, as its game version
// declares it, with the archive the game's artifacts give it (the first
// resource of that id in "zip" form; none when there is no such one).
struct SaveLibraryArchive {
  std::string artifact_id;
  std::string version;
  std::string sha256;
  std::uint64_t size = 0;
};
struct SaveLibraryItem {
  std::string node_id;
  std::string artifact_id;
  std::string title;
  std::optional<std::string> mission_title;
  std::optional<json::Value> progress_percent;
  std::optional<SaveLibraryArchive> archive;
};
struct SaveAdmission;

struct LocalSaveNeighbours {
  // The page's installation as a save root; its own code when it has none.
  std::function<Result<SaveRoot, TaskError>(const payload::Scope& scope)> resolve_root;
  // What shows the page's game running (game_running_check.hpp); asked
  // with the root each time the save state is checked again before a
  // write, which is refused busy ("game_running" in a job) while the game
  // runs and unavailable when that cannot be told. Empty: not looked for.
  std::function<Result<SaveGameFacts, TaskError>(const payload::Scope& scope, const SaveRoot& root)> game_facts;
  // The proved save tool (a Windows program runs through Wine).
  std::function<saves::SaveResult<saves::SaveToolHandle>()> open_tool;
  std::chrono::milliseconds tool_time_limit{300000};
  ConfirmDialog confirm;
  // "block-game-used" to the main window, with the game key.
  std::function<void(const std::string& game_key)> game_used;
  // Runs a job on the blocking pool; without one the job runs in the call.
  std::function<void(std::function<void()>)> run_job;
  // The machine Steam is looked for on (registry, home, prefix); none:
  // no Steam facts (VevidovORO owners unknown, cloud facts unknown).
  std::function<std::shared_ptr<const discovery::DiscoveryMachine>()> steam_machine;
  FolderDialog pick_folder;
  // The automatic backup service's part of a root: its view for
  // "automaticBackup" of "save.read" (empty: the worker's markers alone)
  // and the page's retry (empty: unavailable).
  std::function<json::Value(const SaveRoot& root)> automatic_backup;
  std::function<Result<json::Value, TaskError>(const SaveRoot& root)> retry_backup;
  // Holds the automatic backups' pending-record lock while a manual
  // snapshot clears its root's markers, so the clearing never cuts into
  // the worker's move of a record to or from a marker. Empty: no worker
  // runs in the process, and the markers are cleared without it.
  std::function<std::unique_lock<std::mutex>()> hold_pending_records;
  // Before a restore replaces a root's saves, the automatic backups'
  // pending records of that root are settled from the saves still in
  // place (the run's snapshot made and offered to the cloud) and their
  // workers are told; a record left live unsettled would keep the
  // restored saves as that run's. A record that cannot be settled answers
  // its error and the restore is refused with it. Called while the restore
  // holds the installation's locks. Empty: no worker runs in the process.
  std::function<saves::SaveResult<void>(const SaveRoot& root)> settle_pending_backups;
  // The runtime folder a GTA6 installation's managed slot binding names
  // now (the automatic backups' currency check); empty: not asked.
  std::function<std::optional<std::filesystem::path>(const std::string& install_id)> bound_runtime_root;
  // Publishes a slot picture for the asset route for the page's
  // generation while the page is current; answers its address (empty:
  // pictures are not served).
  std::function<Result<std::string, TaskError>(PublishedPicture picture, std::uint32_t generation,
                                               std::function<bool()> page_current)>
      publish_picture;
  // Told after a profile job changed the installation's save profiles
  // (the cloud-save availability watcher looks at the new active
  // profile); empty: nobody is told.
  std::function<void()> save_profiles_changed;
  // The sign-in now (save_session.hpp), none while signed out; a profile
  // job's identity is built from its account when planned and again when
  // the job commits. Empty: the page's admitted account stands for it.
  std::function<std::optional<SaveSessionContext>()> session_context;
  // What the GTA6 import search reads of the machine (environment, Windows
  // paths mapped through the prefix); empty: no import sources.
  std::function<ImportMachine()> import_machine;
  // The save library of the page's installation (its game version's
  // entries); empty: no library.
  std::function<Result<std::vector<SaveLibraryItem>, TaskError>(const payload::Scope& scope)> save_library;
  // The downloaded and verified file of a library archive, for the
  // admitted page: none when it is not downloaded; a refusal's code.
  std::function<Result<std::optional<platform::File>, TaskError>(const SaveAdmission& admission,
                                                                 const SaveLibraryArchive& archive)>
      open_library_archive;
};

// What the command hands the service.
struct SavePageCall {
  CallerView caller;
  std::uint32_t generation = 0;
  std::string page_sha256;
  std::string install_id;
};
struct SaveAdmission {
  BlockCaller caller;
  std::function<bool()> still_admitted;
};
using SaveAdmit = std::function<Result<SaveAdmission, TaskError>(const SavePageCall&, PermissionGroup)>;
// The game page's current selection asked about the installation a call
// names (the mounted page's game and generation): its refusal's code.
using SelectedInstallCheck = std::function<Result<void, TaskError>(
    const std::string& game_key, std::uint32_t generation, const std::string& install_id)>;
// Through the signed host's gate for the local saves kind, then the game
// page's selection: a page calls only for the installation it shows now,
// and only while its folder still is that installation. No check to ask
// is unavailable.
SaveAdmit admit_local_saves_through_gate(std::shared_ptr<const BlockApp> app, std::function<Instant()> now,
                                         SelectedInstallCheck selected);

// A preview kept for the restore (or rename) that consumes it.
// What a VevidovORO player's save folder was when a restore was planned:
// the folder itself (device and inode) and the Steam times of its files.
// A folder replaced by another of equal content, or touched only in its
// times, is no longer the one the player confirmed. The folder is held
// from before its identity is read for as long as the plan keeps the
// facts, so a drive that numbers what it meets keeps its number (held
// folders compare as their identities and times do).
struct PbzFolderFacts {
  platform::FileIdentity identity;
  saves::SteamTimes times;
  platform::KeptEntry kept;
  friend bool operator==(const PbzFolderFacts& a, const PbzFolderFacts& b) {
    return a.identity == b.identity && a.times == b.times;
  }
};

// Where a restore plan's saves come from: a snapshot of the store, or an
// existing GTA6 save folder being imported (its dialog is the import's).
enum class RestoreSource : std::uint8_t { snapshot, import_folder };

struct RestorePlan {
  payload::Scope scope;
  SaveRoot root;
  RestoreSource source = RestoreSource::snapshot;
  std::string snapshot_id;
  saves::RootTreeMap before;
  saves::RootTreeMap after;
  std::vector<std::pair<std::string, std::string>> changes;  // action word, path
  std::filesystem::path work_folder;  // the snapshot unpacked in "unpacked"
  std::chrono::system_clock::time_point expires_at;
  // Steam's cloud record of the owner's saves when the plan was made (a
  // VevidovORO restore is refused once it changed).
  saves::SteamCloudFacts cloud;
  // A VevidovORO player's save folder as it was planned on (none when it
  // did not exist).
  std::optional<PbzFolderFacts> folder_facts;
  // A rename of a GTA6 slot: the plan the job writes (no work folder, no
  // trees).
  std::optional<saves::Rename> rename;
  // A GTA6 profile job (its operation id is drawn when it starts) and the
  // profile state it was planned on.
  std::optional<ProfileJob> profile;
  std::optional<saves::ProfilesLedger> profile_state;
  // The identity of the save profile when the job was planned
  // (profile_identity.hpp).
  std::string profile_identity;
};

class SaveWatchTable;

class LocalSaveService {
public:
  std::filesystem::path data_folder;
  std::shared_ptr<SaveStore> store;
  std::shared_ptr<async::NamedLockTable> named_locks;
  LocalSaveNeighbours neighbours;
  SaveAdmit admit;
  std::function<std::chrono::system_clock::time_point()> now;
  async::Mutex<std::map<std::string, RestorePlan>> plans;
  std::shared_ptr<SaveWatchTable> watches;
  std::shared_ptr<SaveSlotsState> slots = std::make_shared<SaveSlotsState>();
  std::shared_ptr<ImportSourceTable> import_sources = std::make_shared<ImportSourceTable>();
  // The save root keys whose automatic-backup state changed (32 messages).
  async::BroadcastSender<std::string> changes = async::broadcast_channel<std::string>(32).first;
  // Outcomes of finished jobs that the task journal would not take (a full
  // disk), by operation id: recovery files them in place of "interrupted"
  // once the journal takes writes again.
  async::Mutex<std::map<std::string, payload::SaveTaskState>> unstored_outcomes;
};

// Puts the key on the change channel, so that watching pages work the
// automatic-backup status out again; never blocks.
void notify_save_root_changed(LocalSaveService& service, const std::string& key);

// The snapshot, protection and parked-folder id of a task: the first 32
// hexadecimal digits of the SHA-256 of its operation id, so that recovery
// finds what the task's job wrote.
std::string save_folder_id(std::string_view operation_id);

// Opens the service on its store; sweeps preview folders left by an
// earlier run under "local-saves/snapshots".
std::shared_ptr<LocalSaveService> open_local_save_service(const std::filesystem::path& data_folder,
                                                          std::shared_ptr<SaveStore> store,
                                                          std::shared_ptr<async::NamedLockTable> locks);
void sweep_preview_folders(const std::filesystem::path& data_folder);

// The dialog texts of a restore and of a delete.
ConfirmRequest restore_confirmation(const RestorePlan& plan);

// An automatic snapshot the backup worker made for a save root, recorded
// as the finished save task row of its backup (once per backup key) in
// the backup's scope, so that watching pages hear of it:
// "succeeded" with {"reason", "snapshotId"}. A store that refuses is
// logged as "[blocks] could not publish local save notification".
struct AutomaticSnapshotMade {
  std::string backup_key;  // the pending backup's key, also the snapshot id
  std::string store_key;   // the save root's store
  saves::Reason reason = saves::Reason::automatic;
};
void publish_local_save_notification(LocalSaveService& service, const payload::Scope& scope,
                                     const AutomaticSnapshotMade& made);
// An automatic backup whose settle failed (it waits for a retry), recorded
// as a finished save task ("failed" with the job's error code) in the
// backup's scope, once per backup however often its retries fail: the
// store keeps only the newest finished rows of a scope, and a row per
// attempt (every 15 minutes, for good) pushed out the page's own. It is
// never filed under the backup's key, so the snapshot a later retry makes
// still becomes the backup's row.
struct AutomaticBackupFailed {
  std::string backup_key;  // the pending backup's key
  std::string store_key;   // the save root's store
  saves::SaveError error;
};
void publish_local_save_notification(LocalSaveService& service, const payload::Scope& scope,
                                     const AutomaticBackupFailed& failed);
ConfirmRequest delete_confirmation(std::string_view game_key);
ConfirmRequest rename_confirmation(std::string_view display);
ConfirmRequest profile_confirmation(ProfileJobKind kind);

// One call; blocks its thread (run it on the blocking pool).
Result<json::Value, TaskError> handle_local_save_call(const std::shared_ptr<LocalSaveService>& service,
                                                      const SavePageCall& page, const json::Value& request);

// Binds an admitted call to the Steam player whose saves it works on. A
// VevidovORO root with a known player gives the call's scope that
// player's owner token as its owner scope (the local player of the
// scope), so the call files and lists the save task rows of that player
// only, and makes the call's currency check also ask that Steam's active
// user is still that player: a page whose Steam user changed reads
// another player's saves, and whatever it was doing for the earlier one
// answers unavailable. The bound check is asked at once. Other roots
// leave the admission as it is.
Result<void, TaskError> bind_scope_to_save_owner(const LocalSaveService& service, SaveAdmission& admission,
                                                 const SaveRoot& root);

// Settles the unfinished work of the root (see above). The work folder a
// settled restore left when its finish was cut off is cleaned for the
// rows of every sign-in of the installation, not only the scope's.
Result<void, TaskError> recover_local_save_tasks(LocalSaveService& service, const payload::Scope& scope,
                                                 const SaveRoot& root);

// The start-up pass over restores whose finish was cut off: every GTA6
// installation with a restore row settled "succeeded" or "rolled_back"
// (whoever's sign-in filed it) is recovered as nobody's sign-in, which
// removes the work folder such a restore left while nothing of the
// player's saves is there alone. The saves are located as a page's are,
// else (no page mounted yet) through the installation's slot binding; an
// installation located neither way, or whose locks are held, waits for
// its next read.
// VevidovORO installations are recovered by their own start-up pass.
// Answers how many installations were recovered.
std::size_t finish_cut_off_restores(LocalSaveService& service);

// The root's snapshot restored into its save folders by the same steps as
// a page's restore (unpacked and proved, the current saves kept as a
// protection snapshot under the operation, the folders replaced through
// the restore journal), for a caller that holds the install's locks
// itself; `check` is its currency check. A settled journal is finished.
// `listed` is the save set's files as the caller listed them when the
// player chose (none: not listed): the save folders must still hold
// exactly those files with those facts before anything is kept or
// replaced, else the saves changed meanwhile (`source_changed`).
saves::SaveResult<saves::SaveOutcome> restore_snapshot_into_save_root(
    LocalSaveService& service, const SaveRoot& root, const std::string& snapshot_id, const std::string& operation_id,
    const saves::CurrencyCheck& check, const std::optional<cloud_bundle::SaveRootEntries>& listed = std::nullopt);

// The error reply {"code","message"} of the command.
json::Value local_save_error_value(TaskError code);

// ---- Watches ----------------------------------------------------------------------
using SaveWatchChannel = std::function<bool(const json::Value& row)>;

// The save watches' subscriptions; a poisoned table answers failed.
class SaveWatchTable : public blocks::WatchSubscriptions {};

// Subscribes the page (admitted under "save_read") to its save task rows:
// every row at once, then each row that changes, looked for every 500 ms,
// until it is unwatched or the page is gone; and to its save root's
// automatic-backup status ({"automaticBackup","kind":"automatic-backup"}),
// sent at the start when there is one and again whenever a change of the
// root's key gives another. Answers the subscription id. A GTA6 watch
// first waits (asynchronously, polling every `save_watch_lock_poll`) for
// the shared side of the install's "gta6" lock, which a write of the
// install holds exclusively; a VevidovORO watch whose Steam player is not
// known is refused unavailable, and one whose Steam player is no longer
// Steam's active user ends.
inline constexpr std::chrono::milliseconds save_watch_lock_poll{20};
asio::awaitable<Result<std::string, TaskError>> start_save_watch(async::Runtime& runtime,
                                                                std::shared_ptr<LocalSaveService> service,
                                                                SavePageCall page, SaveWatchChannel channel);
Result<bool, TaskError> unwatch_save_subscription(LocalSaveService& service, const std::string& id);

}  // namespace ridod::blocks::saves_local
