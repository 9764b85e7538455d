// Automatic backups around a game run: before the game starts its pending
// backup is on disk; once the game has ended and its saves have stopped
// changing, the saves become one post-exit snapshot of the save store.
//
// What the unit promises:
// - `record_pending_backup` writes the live record of a backup durably
//   (a flushed temporary moved over the record) and reads it back; a
//   record that cannot be built, written or read back as written is an
//   error, and the caller does not start the game.
// - A launch's record takes its place in one step under the record lock
//   (`attach_launch_record`): the earlier record of the same saves moved
//   aside to its outcome marker (an unreadable one set aside as
//   "corrupt-"), then the launch's own written and read back; a write that
//   fails puts the earlier record back, so a launch that does not start
//   leaves the records as they were. The launch claims the place first
//   (`record_claims`) and gives it back to the claim it replaced when it
//   does not start; every reader of a live record trusts the file only
//   while no other launch claims its place.
// - The snapshot of a backup is named by the backup's key, so a run whose
//   snapshot was already committed (a program stopped between the commit
//   and the record's removal) settles without a second snapshot, and a
//   folder a stopped writer left without a receipt is removed first.
// - Settles of one store are serialised in the process, so a backup
//   settled twice at once (its worker and the start-up pass) makes one
//   snapshot.
// - A post-exit snapshot goes through the store's one writer with the
//   previous automatic snapshot's digest: unchanged saves make none. The
//   previous one counts only when it ended the same way (a VevidovORO end
//   nobody saw: any), and not for a normal run while the cloud lacks it
//   (`cloud_needs_snapshot`).
// - Retention keeps the newest thirty automatic snapshots (post-exit,
//   after a crash, automatic) of a save root, the newest post-exit one
//   among them whatever its age, and removes older ones, the
//   oldest first (each renamed to its id + ".retired", then removed; a
//   ".retired" folder a stop left is removed by the next retention);
//   manual, protection and cloud snapshots are never counted nor removed.
// - The worker notices the game's end by polling its process handle (a
//   pidfd, so a later process reusing the id is never mistaken for it)
//   at a short interval; the run ended "normal" when the game was this
//   program's child and exited 0, "after_crash" for any other code or a
//   signal, and, for a process it did not start, as the record says
//   (else "unobserved") (and, for every record, until
//   `game_still_running` no longer says the game runs), then waits until
//   the saves' file list and times
//   have stayed the same for the quiet time. A worker that awaits a store
//   launch (VevidovORO started through Steam gives no handle) first looks
//   for the game for the launch window (120 s): a game never seen ends the
//   attempt as `scope_changed`, counted as a failed attempt. A failed attempt leaves the
//   record in place and is tried again: after 60 s, then 300 s, then
//   every 900 s (`compute_next_retry`), the retry written into the live
//   record so that it survives a restart, mirrored for the saves page and
//   logged. A wake ends the current retry wait at once, and a wake sent
//   while no wait runs is kept for the next one. A worker ends when its
//   backup is settled or its record is gone or superseded. Every copy of
//   a record carries the place it was read from, and is superseded only
//   there: an attempt refused because its copy's place was taken ends a
//   worker of a given record; an owning worker reads the record's current
//   copy again (none: it ends) and goes on with it after half a second.
// - The cloud hand-off of a settled GTA6 run (`cloud_hand_off_of`) is
//   offered only a record still read back unchanged from its live place,
//   without a save profile, of a version that declares cloud saves, whose
//   `cloudAccount` is set and is its scope's account; the hook is called
//   only while that account is signed in. While nobody is signed in the
//   settle keeps the record (and its frozen copy) and the worker waits for
//   a sign-in, asking every `sign_in_step` (10 s) or at a wake, and
//   settles again at once after one; a wait that ends without a sign-in
//   (the record gone or taken, or no sign-in state) ends the worker. While
//   another account is signed in the run is settled without a hand-off.
// - A backup whose saves were frozen ("frozen-" + key, holding the
//   record's own "pending.json", "source.json" and the copied "source")
//   is taken from that copy through the same writer: the worker does not
//   wait for the game or its saves, the live folders are not read, and
//   once the backup is settled the frozen folder goes with the record (not
//   when its path passes through a link).
// - Before a restore replaces a store's saves, each live record of the
//   store is settled from the saves still in place
//   (`settle_pending_backup_before_restore`): the run's snapshot is made
//   and offered to the cloud, and a record waiting for its account's
//   sign-in stays with its snapshot taken. A record that cannot be settled
//   goes; the restore's protection snapshot holds those saves.
// - `take_up_left_records` settles every live record a stopped program
//   left: its saves become a snapshot of the end its record or run record
//   gives, else "automatic" (nobody saw the end), unless a game process is
//   still running, in which case the record stays. A
//   frozen folder left without its live record is settled from its copy,
//   whatever runs. A record whose settle fails keeps the failure as its
//   retry. A "staging-" folder a stopped freeze left is removed.
// - With the program's named locks, a settle holds one permit of the
//   install lock ("gta6", install id; its shared side) and the store's
//   backup lock ("local-save-backup", store key), both only tried: a busy
//   install permit is `game_running`, and the worker waits while a launch
//   or a save operation holds the install exclusively. A VevidovORO settle
//   from the live saves holds "pbz-save-files" of the installation (busy:
//   `scope_changed`).
// - A VevidovORO record's saves are the Steam user's whose owner token is
//   the record's store key (`pbz_steam_account`); while another user (or
//   nobody) is active the record names no save root.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blocks/saves/local/local_saves.hpp"
#include "core/async/named_locks.hpp"
#include "platform/process.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "saves/snapshot/snapshot_writer.hpp"

namespace ridod::blocks::auto_backup {

inline constexpr std::size_t kept_automatic_snapshots = 30;
// Named crash points of a settle: the snapshot committed, old ones
// retired, the record not yet removed.
inline constexpr std::string_view crash_after_snapshot = "auto-backup.after-snapshot";
inline constexpr std::string_view crash_after_retention = "auto-backup.after-retention";
// A retired snapshot renamed aside, not yet removed.
inline constexpr std::string_view crash_retention_after_retire = "auto-backup.retention.after-retire";
// The attach of a store launch: the earlier record moved aside, the new
// one not yet written.
inline constexpr std::string_view crash_attach_after_detach = "auto-backup.attach.after-detach";
// The attach has taken its player's record place (nothing moved yet).
inline constexpr std::string_view crash_attach_claimed = "auto-backup.attach.claimed";
// A record written over its live name, not yet read back.
inline constexpr std::string_view crash_record_before_verify = "auto-backup.record.before-verify";
// A launch's record place: the earlier record moved aside, the launch's
// own not yet written.
inline constexpr std::string_view crash_launch_record_after_detach = "auto-backup.launch-record.after-detach";
// A launched game has started; its launch time is not yet stored.
inline constexpr std::string_view crash_launch_before_stamp = "auto-backup.launch.before-stamp";
// A settled record read back as the backup's own at its live place, not
// yet removed.
inline constexpr std::string_view crash_record_before_remove = "auto-backup.record.before-remove";
inline constexpr std::string_view record_failure_text =
    "could not record the pending save backup; the game was not started";

// A run's settled snapshot, handed on before its record goes.
struct SettledSnapshot {
  saves::PendingBackup pending;
  std::filesystem::path snapshot_folder;
  saves::SaveExitKind exit = saves::SaveExitKind::normal;
  std::string content_sha256;
};

// Whether a backup follows its record's file (`follows_file`: it ends once
// the file is gone or another backup's) or works from the record it was
// given, which has no file (`given`: the start-up pass over VevidovORO
// installations); a given record is superseded only by a live record of
// another backup of the same saves.
enum class RecordOwnership : std::uint8_t { follows_file, given };

struct AutoBackupSetup {
  std::filesystem::path local_data_folder;
  // The data folder holding the games' run records, from which a record
  // without a known end learns how its GTA6 run ended; none: not asked.
  std::optional<std::filesystem::path> run_evidence_folder;
  RecordOwnership ownership = RecordOwnership::follows_file;
  std::function<saves::SaveResult<saves::SaveToolHandle>()> open_tool;
  std::chrono::milliseconds tool_time_limit{300000};
  // How often the game's process is asked whether it ended.
  std::chrono::milliseconds poll_interval{250};
  // How long the saves must stay unchanged after the game ended.
  std::chrono::milliseconds quiet_time{3500};
  // The longest wait for the saves to settle before the attempt is made
  // anyway (the writer refuses saves that change while it copies).
  std::chrono::milliseconds settle_limit{60000};
  // Whether a game of the record still runs (start-up pass); empty: none.
  std::function<bool(const saves::PendingBackup&)> game_still_running;
  // Told the store key after a record was settled or its retry changed
  // (the saves page).
  std::function<void(const std::string& store_key)> settled;
  // Told every run's snapshot once it is settled in the store, before the
  // record is removed (the cloud upload queue takes it); empty: none. A
  // crash before the removal tells it again at the next settle.
  std::function<void(const SettledSnapshot&)> hand_off;
  // Told every automatic snapshot the store holds for a settled record
  // (once the record's settle found it made), before the record is
  // removed: the saves page records it as a finished task. A crash before
  // the removal tells it again at the next settle. Empty: nobody.
  std::function<void(const saves::PendingBackup&, const saves::Receipt&)> snapshot_settled;
  // Told every settle of a record that failed and leaves it to a retry
  // (not one the record's newer run took over): the saves page records it
  // as a failed task. Empty: nobody.
  std::function<void(const saves::PendingBackup&, const saves::SaveError&)> backup_failed;
  // The signed-in account (0: nobody); empty: the program has no sign-in
  // state, and nobody is signed in.
  std::function<std::uint64_t()> signed_in_account;
  // How often a worker whose record waits for a sign-in asks again.
  std::chrono::milliseconds sign_in_step{10000};
  // The wall clock a retry's `nextAt` is set and compared on; empty: the
  // system clock.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  // The Steam account whose VevidovORO saves the installation folder shows
  // now (0: nobody known); empty: VevidovORO records name no save root.
  std::function<std::uint32_t(const std::filesystem::path& installation)> pbz_steam_account;
  // The program's named operation locks (see above); none: not taken, and
  // settles of one store are serialised inside the process instead.
  std::shared_ptr<async::NamedLockTable> named_locks;
  // How long a worker awaiting a store launch looks for the game.
  std::chrono::milliseconds launch_window{120000};
  // The runtime folder the managed slot binding of a GTA6 installation
  // names now (the slot folder's "Vantle"), none when it names none; a
  // backup whose folders it no longer names is no longer current. Empty:
  // not asked (the record's save root alone decides).
  std::function<std::optional<std::filesystem::path>(const std::string& install_id)> bound_runtime_root;
  // Whether the cloud still lacks the archive (its content digest) of the
  // store's previous automatic snapshot for this record's sign-in: then a
  // normal run's unchanged saves still make a snapshot, so that the cloud
  // gets one. Empty: never.
  std::function<bool(const saves::PendingBackup&, std::string_view previous_digest)> cloud_needs_snapshot;
};

// The name of the store's backup lock.
inline constexpr std::string_view store_backup_lock_name = "local-save-backup";

// Why a failed attempt failed, as the record keeps it: a running game or
// saves that changed under the copy are "file_in_use"; an I/O error is
// "file_in_use" for the sharing and lock violations (32, 33), "disk_full"
// for a full disk (39, 112) and "other" for any other code or none.
saves::BackupRetryReason retry_reason_of(const saves::SaveError& failure);
// The retry after `failure`: attempts counted up to 3; the next try 60 s
// after a first failure, 300 s after a second, 900 s after later ones.
saves::BackupRetry compute_next_retry(const std::optional<saves::BackupRetry>& previous,
                                      const saves::SaveError& failure,
                                      std::chrono::system_clock::time_point now);
// The record's current copy: its live record (only while no other launch
// claimed its place, `record_claims`), else its frozen one, when it still
// carries the record's key; none otherwise. The copy carries the place it
// was read from.
std::optional<saves::PendingBackup> read_current_pending_backup(const std::filesystem::path& local_data_folder,
                                                                const saves::PendingBackup& pending);
// Rewrites the record in place: its live record, then its frozen
// "pending.json", each only while it still carries the record's key (a
// frozen copy reached through a link is skipped). Each copy first learns
// what the run records of `run_evidence_folder` say of the run's end
// (`classify_gta6_run_exit`), then takes `change`; a copy that reads the
// same is not written again, one that cannot be written is passed over.
// Answers the first copy as it now stands (the live one when there is
// one); none when neither carries the key or none could be written.
std::optional<saves::PendingBackup> rewrite_pending_backup(
    const std::filesystem::path& local_data_folder, const std::optional<std::filesystem::path>& run_evidence_folder,
    const saves::PendingBackup& pending, const std::function<void(saves::PendingBackup&)>& change);
// Writes `retry` into the record in place (as above); answers whether a
// copy of it now holds it.
bool set_pending_backup_retry(const std::filesystem::path& local_data_folder, const saves::PendingBackup& pending,
                              const std::optional<saves::BackupRetry>& retry,
                              const std::optional<std::filesystem::path>& run_evidence_folder = std::nullopt);

// Writes how the run ended into the record in place (as above); answers
// whether a copy of it now holds it.
bool set_pending_backup_exit(const std::filesystem::path& local_data_folder, const saves::PendingBackup& pending,
                             saves::SaveExitKind exit,
                             const std::optional<std::filesystem::path>& run_evidence_folder = std::nullopt);

// The launch time of a run, stored once its game has started: the run's
// record is opened by the start, so only a time taken after the start
// answer lies inside the run, as the run-exit rule asks. Written over the
// live record while it still carries the key, and read back; answers the
// stamped record, none when the record is gone, another's or not written
// (it then keeps the time of its writing).
std::optional<saves::PendingBackup> stamp_launch_time(const std::filesystem::path& local_data_folder,
                                                      const saves::PendingBackup& pending,
                                                      std::chrono::system_clock::time_point started_at);

// "local-saves/pending-backups" of the local data folder.
std::filesystem::path pending_backups_folder(const std::filesystem::path& local_data_folder);
// The live place of a pending record: its store's record file in that folder.
std::filesystem::path live_pending_backup_path(const std::filesystem::path& local_data_folder,
                                               const saves::PendingBackup& pending);

// Holds the process's pending-record lock, under which every change of a
// record or marker in "pending-backups" runs, for one who changes markers
// outside the worker (the saves page after a manual snapshot).
std::unique_lock<std::mutex> hold_pending_records();

// The pending record of a GTA6 run of the installation whose runtime
// folder is `runtime_root`, under a fresh random key.
Result<saves::PendingBackup, std::string> build_gta6_pending_backup(const std::string& install_id,
                                                                    const std::filesystem::path& runtime_root,
                                                                    std::chrono::system_clock::time_point launched_at);
// The save root a record belongs to; none for a record of another game.
std::optional<saves_local::SaveRoot> save_root_of(const std::filesystem::path& local_data_folder,
                                                  const saves::PendingBackup& pending);

// The save root of a record of either game: GTA6 as above, VevidovORO the
// active Steam user's saves when that user's owner token is the store key.
std::optional<saves_local::SaveRoot> backup_root_of(const AutoBackupSetup& setup, const saves::PendingBackup& pending);
// The store folder a record's snapshot goes to, whoever plays now.
std::filesystem::path snapshots_folder_of(const std::filesystem::path& local_data_folder,
                                          const saves::PendingBackup& pending);

// The pending record of a VevidovORO run of `steam_account` (owner token
// as store key and local player), under a fresh random key: the
// installation record's save declaration and processes when there is one,
// else the game's own save folder and "PBZ.exe". `cloud_account` is the
// signed-in account (0: none).
Result<saves::PendingBackup, std::string> build_pbz_pending_backup(
    const std::string& install_id, const std::filesystem::path& installation, std::uint32_t steam_account,
    std::uint64_t cloud_account, const std::optional<saves::PbzInstallation>& record,
    std::chrono::system_clock::time_point launched_at);
// The installation record of a VevidovORO folder, when one is kept.
std::optional<saves::PbzInstallation> read_pbz_installation_of(const std::filesystem::path& local_data_folder,
                                                               const std::filesystem::path& installation);
// Whether a process named by one of `names` runs a program from inside
// the folder (a Wine-hosted one by its Windows image); a sibling folder
// whose name only begins with the folder's does not count. A failed
// process listing answers false.
bool pbz_game_running_from_install(const std::filesystem::path& installation, const std::vector<std::string>& names);

// The frozen folder of the record when its "pending.json" is this
// record's (same key); none otherwise.
std::optional<std::filesystem::path> frozen_folder_of(const std::filesystem::path& local_data_folder,
                                                      const saves::PendingBackup& pending);

// How a reading of a record's place takes a file that cannot be read:
// `strict` (the worker owns the record file, so a file that disappeared
// means another run took over) or `lenient` (the record was given, and the
// place may hold no file at all).
enum class SupersedeReading : std::uint8_t { lenient, strict };

// The place a copy of a record stands for: the file it was read from
// (`read_from`), or, for a record built in memory (a launch's, written and
// read back at its live place; a given one), its live record file.
std::filesystem::path record_place_of(const std::filesystem::path& local_data_folder,
                                      const saves::PendingBackup& pending);
// Whether two record paths name one place, component by component.
bool same_record_place(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the copy has been superseded at its own place
// (`record_place_of`), and only there: a copy read from the live file
// answers for the live file, one read from the frozen folder for that
// folder's "pending.json". A claim of another launch on the place says
// yes; this record's own claim says no unless the reading is strict.
// Otherwise (no claim, or its own claim read strictly) the file is read
// again: a file that cannot be read answers yes for a strict reading and
// no for a lenient one; a record of another key says yes, this record's
// key no. The claim table's mutex is not held while the file is read.
bool is_pending_backup_superseded(const std::filesystem::path& local_data_folder, const saves::PendingBackup& pending,
                                  SupersedeReading reading);

// Whether the copy is still the record's own at its place (read
// strictly): its place unclaimed or claimed for its key, and the file
// there naming its key. A snapshot of a backup that is no longer current
// is refused (`scope_changed`) at each of the writer's checks; the owning
// worker then reads the record's current copy again (its frozen one, once
// the live place is another's).
bool backup_still_current(const std::filesystem::path& local_data_folder, const saves::PendingBackup& pending);
// The same under the setup's ownership: a given record (which may have no
// file) is current while its place, read leniently, is not superseded.
bool backup_still_current(const AutoBackupSetup& setup, const saves::PendingBackup& pending);
// The reading of the setup's ownership: strict for a record followed on
// disk, lenient for a given one.
SupersedeReading supersede_reading_of(const AutoBackupSetup& setup);

// Writes the live record and reads it back; answers its path.
Result<std::filesystem::path, std::string> record_pending_backup(const std::filesystem::path& local_data_folder,
                                                                 const saves::PendingBackup& pending);

// Whether a launch's record carries the signed-in account (0: nobody) for
// its cloud hand-off: a GTA6 record without a save profile, of a version
// that declares cloud saves, whose scope is that account.
bool carries_cloud_account(const saves::PendingBackup& pending, std::uint64_t signed_in_account);
// The new record of a launch: written and read back without
// `cloudAccount`, then, when it carries the signed-in account, written and
// read back again with it (`pending` gets it). A second write that fails
// puts the record without the account back and is an error, so the game
// does not start with a record that says less than it should.
Result<std::filesystem::path, std::string> record_launch_backup(const std::filesystem::path& local_data_folder,
                                                                saves::PendingBackup& pending,
                                                                std::uint64_t signed_in_account);
// Moves aside a live record of the same saves that another backup left
// (its attempt failed or never ran) before a new run's record takes the
// place: to "resolved-" + its key + ".json" when its saves were frozen or
// its snapshot exists (the launch deletes it once the game started), else
// to "unprotected-other-" + its key + ".json", so the saves page shows the
// saves unprotected; a record that cannot be read goes to "corrupt-" +
// the file name. Nothing is deleted. Answers where it went.
// The unprotected marker's reason is `failure` when given (the protection
// before this launch failed so), else the record's retry reason, else
// "other".
Result<std::optional<std::filesystem::path>, std::string> detach_previous_backup(
    const std::filesystem::path& local_data_folder, const saves::PendingBackup& pending,
    std::optional<saves::BackupRetryReason> failure = std::nullopt);

// The earlier record a launch moved aside: where it went, the record as
// it left (with what its run records know of its run's end; none for a
// damaged file set aside as "corrupt-") and whether its backup was done
// (a "resolved-" marker).
struct DetachedRecord {
  std::filesystem::path marker;
  std::optional<saves::PendingBackup> record;
  bool resolved = false;
};
// `detach_previous_backup` answering the detached record (see above).
Result<std::optional<DetachedRecord>, std::string> detach_previous_record(
    const std::filesystem::path& local_data_folder, const saves::PendingBackup& pending,
    std::optional<saves::BackupRetryReason> failure, const std::optional<std::filesystem::path>& run_evidence_folder);
// Where a launch's record could not take its place.
enum class LaunchRecordStage : std::uint8_t { detach, record };
struct LaunchRecordFailure {
  LaunchRecordStage stage = LaunchRecordStage::record;
  std::string text;
};
// A launch's record taking its place, under the record lock from the
// detach to the end of the write, so that no rewrite of the earlier record
// lands in between: the earlier record of the same saves is moved aside
// (`detach_previous_record`), then the launch's own is written and read
// back (`record_launch_backup`). A record that cannot be written puts the
// earlier one back (`put_back_detached_record`), so nothing of the launch
// stands; a detach that fails moved nothing. Answers the detached record.
Result<std::optional<DetachedRecord>, LaunchRecordFailure> attach_launch_record(
    const std::filesystem::path& local_data_folder, saves::PendingBackup& pending,
    std::optional<saves::BackupRetryReason> failure, const std::optional<std::filesystem::path>& run_evidence_folder,
    std::uint64_t signed_in_account);
// The rollback of a launch that did not start: the new record goes when it
// is still `pending`'s; a resolved earlier record is moved back from its
// marker as it was (its copy carries on beside it); an unprotected one is
// written back to the live place as it left (with its run's end, without
// `cloudAccount`) and read back, its marker then removed, and when that
// write fails its marker is moved back as it was. A damaged record stays
// set aside, and nothing goes back over a record that took the place
// meanwhile.
void put_back_detached_record(const std::filesystem::path& local_data_folder, const saves::PendingBackup& pending,
                              const std::optional<DetachedRecord>& previous);

// Removes the live record when it is still this backup's (a newer run's
// record of the same saves stays).
void remove_pending_backup_if_owned(const std::filesystem::path& local_data_folder,
                                    const saves::PendingBackup& pending);

// Whether a launch or a save operation holds the install lock of a GTA6
// record exclusively now (no permit free); false without the lock table.
bool install_permit_busy(const AutoBackupSetup& setup, const saves::PendingBackup& pending);

// How a settled attempt ended; `awaiting_sign_in`: the run's snapshot is
// in the store and its record stays for a cloud hand-off once its account
// signs in.
enum class AttemptOutcome : std::uint8_t { snapshot_written, unchanged, nothing_to_save, already_taken, awaiting_sign_in };

// What the cloud hand-off of a settled run may do.
enum class CloudHandOff : std::uint8_t { not_eligible, awaiting_sign_in, handed_on };
// The eligibility of a record for the cloud hand-off (see above), given
// the signed-in account (0: nobody): `not_eligible` for a record that does
// not qualify or while another account is signed in, `awaiting_sign_in`
// while nobody is, `handed_on` while its own account is.
CloudHandOff cloud_hand_off_of(const std::filesystem::path& local_data_folder, const saves::PendingBackup& pending,
                               std::uint64_t signed_in_account);
// Runs `work` (the cloud queue's enqueue) under the lock of the record
// files while the record still qualifies for the account's hand-off and
// its live place still holds it unchanged; false (nothing run) otherwise.
// `work` must not touch a record file.
bool run_while_cloud_eligible(const std::filesystem::path& local_data_folder, const saves::PendingBackup& pending,
                              std::uint64_t account, const std::function<void()>& work);
// The same for a record read from `record_path`: only a record read from
// its live place (paths compared component by component) is handed on.
bool run_while_cloud_eligible(const std::filesystem::path& local_data_folder, const saves::PendingBackup& pending,
                              const std::filesystem::path& record_path, std::uint64_t account,
                              const std::function<void()>& work);

// A store's old markers, deleted once a copy of its saves was made: the
// record the launch side set aside as unreadable ("corrupt-" + the
// store's live name) and every unprotected outcome marker whose record
// names the store. Nothing is done in a pending-backups folder reached
// through a link; failures are ignored.
void clear_store_leftovers(const std::filesystem::path& local_data_folder, const saves::PendingBackup& pending);

// Takes the run's snapshot (see above), applies retention, clears the
// store's old markers while the record still holds its live place, and
// removes the record. An error leaves the record.
// With a deadline, the writer's checks refuse the snapshot once it passed.
saves::SaveResult<AttemptOutcome> settle_pending_backup(
    const AutoBackupSetup& setup, const saves::PendingBackup& pending, saves::SaveExitKind exit,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// What settling a record before a restore gave: `settled` (the run's
// snapshot made or found, offered to the cloud, the record gone),
// `awaiting_sign_in` (its snapshot is in the store and the record stays
// for its account's sign-in) or `discarded` (no snapshot could be made,
// and the record went all the same).
enum class RestoreSettle : std::uint8_t { settled, awaiting_sign_in };
// Settles a live record of the saves a restore is about to replace, while
// that restore holds the installation's locks (its install lock and save
// files lock are not tried again): as a worker would, of the end its
// record or run record tells, from the saves still in place (or its
// frozen copy). A record kept for its sign-in has its snapshot taken, so
// no later settle reads the restored saves as its run's. A settle that
// fails answers its error and leaves the record as it was, with its retry
// and its cloud hand-off: the restore is then refused, so the saves the
// record is owed stay in place.
saves::SaveResult<RestoreSettle> settle_pending_backup_before_restore(const AutoBackupSetup& setup,
                                                                      const saves::PendingBackup& pending);

// Removes automatic snapshots beyond the newest `keep`; answers how many
// went.
saves::SaveResult<std::size_t> retire_old_automatic_snapshots(const std::filesystem::path& snapshots_folder,
                                                              std::size_t keep = kept_automatic_snapshots);

// The live GTA6 run of the account: the live record of a GTA6 launch
// that carries the account and whose end is not written into it yet (the
// worker writes the end as soon as it sees the game exit). None when no
// such run is recorded or the folder cannot be read.
std::optional<saves::PendingBackup> find_live_gta6_run(const std::filesystem::path& local_data_folder,
                                                       std::uint64_t account);

// Settles the live records left in the folder (see above); answers how
// many were settled.
std::size_t take_up_left_records(const AutoBackupSetup& setup);

// Waits until the files of the save set have stayed the same for
// `quiet_time` (true), or `limit` passed or `stop` was set (false).
bool wait_for_quiet_saves(const saves::SaveSet& set, std::chrono::milliseconds quiet_time,
                          std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                          const std::atomic<bool>& stop);

// Named crash points of a freeze: the saves copied into the staging
// folder, its "source.json" and "pending.json" written, the staging folder
// renamed to the frozen folder.
inline constexpr std::string_view crash_freeze_after_copy = "auto-backup.freeze.after-copy";
inline constexpr std::string_view crash_freeze_after_source = "auto-backup.freeze.after-source";
inline constexpr std::string_view crash_freeze_after_pending = "auto-backup.freeze.after-pending";
inline constexpr std::string_view crash_freeze_after_rename = "auto-backup.freeze.after-rename";

// The readiness of a backup's saves to be read: `scope_changed` once the
// deadline is not ahead, the backup is no longer the record's own or no
// longer matches its installation's slot binding,
// `game_running` while a restore of the slot is under way ("restore.json"
// in the slot folder) or the game (or its runtime) still runs or cannot be
// checked (`setup.game_still_running`).
saves::SaveResult<void> check_backup_readiness(const AutoBackupSetup& setup, const saves::PendingBackup& pending,
                                               std::optional<std::chrono::steady_clock::time_point> deadline);

// Freezes a pending backup before a later launch can overwrite its saves:
// the live save files are copied into a "staging-" + 32 hex digits work
// folder beside the frozen folder ("source" and its "source.json"), the
// record without `cloudAccount` goes in as "pending.json", and the folder
// is renamed to "frozen-" + key only when complete, so a frozen folder is
// whole or absent. The readiness checks run before any copy, again before
// the copy and twice under the process-wide freeze lock. True when the
// backup is frozen (or already was), false when there was nothing to
// freeze; a staging folder never outlives the call.
saves::SaveResult<bool> freeze_pending_backup(const AutoBackupSetup& setup, const saves::PendingBackup& pending,
                                              std::optional<std::chrono::steady_clock::time_point> deadline);

// What protecting the earlier run's backup of the same saves gave before a
// launch.
enum class ProtectionOutcome : std::uint8_t { no_pending, nothing_to_do, protected_backup, failed };
struct Protection {
  ProtectionOutcome outcome = ProtectionOutcome::no_pending;
  std::optional<saves::PendingBackup> pending;  // the earlier record
  saves::BackupRetryReason reason = saves::BackupRetryReason::other;  // failed
};
// Reads the live record at `record_file`; a snapshot of its key already
// taken is nothing to do; otherwise freezes it within the deadline (a
// failure is logged).
Protection protect_pending_save_before_launch(const AutoBackupSetup& setup, const std::filesystem::path& record_file,
                                              std::chrono::steady_clock::time_point deadline);

// One worker per backup: a thread that polls the game's process, then
// settles the backup, trying again after failures (see above). Destroying
// the worker asks it to stop and joins it; a stopped worker leaves the
// record (with its retry) for the next start-up pass.
// Whether the launched version of a game declares saves to keep.
enum class VersionSaves : std::uint8_t { declared, undeclared };
// Whether a launch gets a pending backup before its game starts.
enum class LaunchBackupNeed : std::uint8_t { none, record };
// A GTA6 launch is backed up only when its version declares saves: there
// is nothing of that run to keep otherwise. A VevidovORO launch always is:
// its saves are named by its installation record, not by the version. No
// other game is backed up.
LaunchBackupNeed launch_backup_need(std::string_view game_key, VersionSaves version_saves);

enum class AwaitLaunch : std::uint8_t { no, yes };
// How long an owning worker waits after an attempt refused because its
// copy's place was taken, before it goes on with the record's current copy.
inline constexpr std::chrono::milliseconds superseded_copy_pause{500};
class AutoBackupWorker {
public:
  AutoBackupWorker(AutoBackupSetup setup, saves::PendingBackup pending, platform::ProcessHandle game,
                   AwaitLaunch await_launch = AwaitLaunch::no);
  ~AutoBackupWorker();
  AutoBackupWorker(const AutoBackupWorker&) = delete;
  AutoBackupWorker& operator=(const AutoBackupWorker&) = delete;

  // True once the worker ended: settled, or its record gone or superseded.
  bool finished() const noexcept { return finished_.load(); }
  // Waits up to `timeout` for the worker to end.
  bool wait_finished(std::chrono::milliseconds timeout) const;
  // Waits up to `timeout` until `count` attempts have ended.
  bool wait_attempts(std::size_t count, std::chrono::milliseconds timeout) const;
  // The latest attempt's result; none before the first one ended.
  std::optional<saves::SaveResult<AttemptOutcome>> result() const;
  // The retry the worker waits for; none while no attempt failed.
  std::optional<saves::BackupRetry> retry() const;
  std::size_t attempts_made() const;
  const saves::PendingBackup& pending() const noexcept { return pending_; }
  // Ends the current retry wait at once, or the next one when none runs.
  void wake();

private:
  void run();
  // Waits until `next_at`, a wake or a stop; false on a stop.
  bool wait_retry(std::chrono::system_clock::time_point next_at);
  // Waits for a sign-in in steps of `sign_in_step` (a wake asks at once);
  // false once the record is no longer current, without a sign-in state
  // or on a stop.
  bool wait_sign_in(const saves::PendingBackup& current);
  std::chrono::system_clock::time_point wall_now() const;
  AutoBackupSetup setup_;
  saves::PendingBackup pending_;
  platform::ProcessHandle game_;
  AwaitLaunch await_launch_ = AwaitLaunch::no;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool woken_ = false;
  std::size_t attempts_ = 0;
  std::optional<saves::BackupRetry> retry_;
  std::optional<saves::SaveResult<AttemptOutcome>> result_;
  std::thread thread_;
};

// The attach of a VevidovORO store launch: for the launch window it looks
// every half second for the game running from the installation and for
// the active Steam user. The backup prepared before the launch goes on
// when that user's owner token is its store key (`start` is handed it);
// otherwise the prepared record is taken back and a record of the user
// who plays is written (`record`, its earlier record of those saves set
// aside as a launch would) and handed to `start`. Nothing is attached
// when the game or its user never appears, or `stop` is set. Answers
// whether a backup was handed on.
struct PbzAttach {
  std::string install_id;
  std::filesystem::path installation;
  std::optional<saves::PendingBackup> prepared;
  std::uint64_t cloud_account = 0;
  std::function<bool()> game_running;
  std::function<void(saves::PendingBackup)> start;
  std::chrono::milliseconds poll{500};
};
bool attach_pbz_launch_backup(const AutoBackupSetup& setup, const PbzAttach& attach, const std::atomic<bool>& stop);

}  // namespace ridod::blocks::auto_backup
