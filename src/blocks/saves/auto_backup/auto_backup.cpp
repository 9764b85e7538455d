#include "blocks/saves/auto_backup/auto_backup.hpp"
#include "blocks/saves/auto_backup/backup_context.hpp"
#include "blocks/saves/auto_backup/run_exit.hpp"
#include "blocks/saves/auto_backup/record_claims.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/base/failure.hpp"
#include "core/base/utc_time.hpp"
#include "core/crypto/random_id.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/log/log.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/steam/steam_players.hpp"
#include "saves/store/save_error.hpp"
#include "saves/store/save_locks.hpp"

namespace ridod::blocks::auto_backup {
namespace {

namespace stdfs = std::filesystem;
using saves::SaveError;
using E = saves::SaveErrorKind;

// The failure as a log line shows it: its debug name (with the system's
// error inside), then what failed.
std::string failure_text(const SaveError& failure) {
  std::string text = saves::debug_text(failure);
  if (!failure.detail.empty()) text += ": " + failure.detail;
  return text;
}

// A failed file step of a record as a save failure: the system's error
// when the status carries one.
SaveError pending_record_io_failure(const RuntimeStatus& status, std::string detail) {
  const std::string message = status.detail.message.value_or(status.display());
  if (status.detail.os_code) return SaveError::of_io(IoError::from_os(*status.detail.os_code, message), std::move(detail));
  return SaveError::of_io(IoError::custom(IoErrorKind::other, message), std::move(detail));
}

// The file list with each file's time: two equal lists mean the saves did
// not change in between.
std::optional<std::vector<std::string>> save_set_signature(const saves::SaveSet& set) {
  auto files = saves::list_save_set_files(set.targets);
  if (!files) return std::nullopt;
  std::vector<std::string> lines;
  lines.reserve(files->size());
  for (const auto& file : *files) {
    lines.push_back(file.key + '\0' + file.relative + '\0' +
                    std::to_string(file.modified.time_since_epoch().count()));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The run's end a snapshot's reason records (the reason is the end moved
// by two); a reason of no run's end leaves `otherwise`.
saves::SaveExitKind exit_of_snapshot(saves::Reason reason, saves::SaveExitKind otherwise) {
  switch (reason) {
    case saves::Reason::post_exit: return saves::SaveExitKind::normal;
    case saves::Reason::post_exit_after_crash: return saves::SaveExitKind::after_crash;
    case saves::Reason::automatic: return saves::SaveExitKind::unobserved;
    default: return otherwise;
  }
}

// The run's end as far as the record and the run records tell it, for an
// end no handle of this worker saw: the record's own, else the one the
// run record of its launch gives, else unobserved.
saves::SaveExitKind recorded_exit_of(const AutoBackupSetup& setup, const saves::PendingBackup& record) {
  auto classified = record;
  classify_gta6_run_exit(classified, live_pending_backup_path(setup.local_data_folder, record), setup.run_evidence_folder);
  return classified.exit.value_or(saves::SaveExitKind::unobserved);
}

}  // namespace

stdfs::path pending_backups_folder(const stdfs::path& local_data_folder) {
  return local_data_folder / "local-saves" / "pending-backups";
}

stdfs::path live_pending_backup_path(const stdfs::path& local_data_folder, const saves::PendingBackup& pending) {
  return pending_backups_folder(local_data_folder) / saves::live_pending_backup_name(pending);
}

namespace {

// Every read-modify-write of a record file in the process runs under this
// lock, so that a rewrite never lands on a newer run's record that took
// the place in between.
std::mutex& pending_record_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::unique_lock<std::mutex> hold_pending_records() { return std::unique_lock(pending_record_lock()); }

Result<saves::PendingBackup, std::string> build_gta6_pending_backup(const std::string& install_id,
                                                                    const stdfs::path& runtime_root,
                                                                    std::chrono::system_clock::time_point launched_at) {
  auto key = crypto::random_hex_id();
  if (!key) return fail(std::move(key).error());
  saves::PendingBackup pending;
  pending.key = std::move(*key);
  pending.scope.game = "gta6";
  pending.scope.install = install_id;
  pending.store_key = saves_local::gta6_store_key(runtime_root);
  pending.installation = runtime_root;
  pending.slot = runtime_root / "data" / "7952987A";
  pending.launched_at = utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(launched_at));
  return pending;
}

std::optional<saves_local::SaveRoot> save_root_of(const stdfs::path& local_data_folder,
                                                  const saves::PendingBackup& pending) {
  if (pending.scope.game != "gta6" || !pending.scope.install) return std::nullopt;
  auto root = saves_local::gta6_save_root(local_data_folder, *pending.scope.install, pending.installation);
  // The record names its store key; a record whose folder gives another
  // key does not belong to these saves.
  if (root.snapshots_folder.filename().string() != pending.store_key) return std::nullopt;
  return root;
}

std::optional<saves_local::SaveRoot> backup_root_of(const AutoBackupSetup& setup, const saves::PendingBackup& pending) {
  if (pending.scope.game != saves::pbz_game_key) return save_root_of(setup.local_data_folder, pending);
  if (!pending.scope.install || !setup.pbz_steam_account) return std::nullopt;
  // The saves of the player the record was made for, and only while Steam
  // names that player: another player's saves are not this backup's.
  const std::uint32_t owner = setup.pbz_steam_account(pending.installation);
  if (owner == 0 || saves::hash_pbz_install_id(owner, pending.installation) != pending.store_key) return std::nullopt;
  return saves_local::pbz_save_root(setup.local_data_folder, *pending.scope.install, pending.installation, owner);
}

stdfs::path snapshots_folder_of(const stdfs::path& local_data_folder, const saves::PendingBackup& pending) {
  if (pending.scope.game == saves::pbz_game_key)
    return local_data_folder / "local-saves" / "pbz" / "snapshots" / pending.store_key;
  return local_data_folder / "local-saves" / "snapshots" / pending.store_key;
}

Result<saves::PendingBackup, std::string> build_pbz_pending_backup(
    const std::string& install_id, const stdfs::path& installation, std::uint32_t steam_account,
    std::uint64_t cloud_account, const std::optional<saves::PbzInstallation>& record,
    std::chrono::system_clock::time_point launched_at) {
  if (steam_account == 0) return fail(std::string("no Steam player is known"));
  auto key = crypto::random_hex_id();
  if (!key) return fail(std::move(key).error());
  saves::PendingBackup pending;
  pending.key = std::move(*key);
  pending.scope.account = cloud_account;
  pending.scope.game = std::string(saves::pbz_game_key);
  pending.scope.install = install_id;
  const std::string token = saves::hash_pbz_install_id(steam_account, installation);
  pending.scope.local_player = token;
  pending.store_key = token;
  pending.installation = installation;
  pending.slot = installation;
  if (record) {
    pending.declaration = record->declaration;
    pending.processes = saves::canonical_process_list(record->processes);
  } else {
    payload::SaveMember member;
    member.member_id = "steamSave";
    member.relative_path = std::string(saves::pbz_save_member_path);
    pending.declaration.members = {std::move(member)};
    pending.processes = saves::canonical_process_list({});
  }
  pending.launched_at = utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(launched_at));
  return pending;
}

std::optional<saves::PbzInstallation> read_pbz_installation_of(const stdfs::path& local_data_folder,
                                                               const stdfs::path& installation) {
  return saves::load_pbz_installation(saves::pbz_installation_record_path(local_data_folder, installation));
}

bool pbz_game_running_from_install(const stdfs::path& installation, const std::vector<std::string>& names) {
  auto running = saves::is_process_running_in_folder(installation, names);
  return running && *running;
}

std::optional<stdfs::path> frozen_folder_of(const stdfs::path& local_data_folder, const saves::PendingBackup& pending) {
  const stdfs::path folder = pending_backups_folder(local_data_folder) / ("frozen-" + pending.key);
  auto frozen = saves::load_pending_backup(pending_backups_folder(local_data_folder), folder / "pending.json");
  if (!frozen || frozen->key != pending.key) return std::nullopt;
  return folder;
}

stdfs::path record_place_of(const stdfs::path& local_data_folder, const saves::PendingBackup& pending) {
  if (!pending.read_from.file.empty()) return pending.read_from.file;
  return live_pending_backup_path(local_data_folder, pending);
}

bool is_pending_backup_superseded(const stdfs::path& local_data_folder, const saves::PendingBackup& pending,
                                  SupersedeReading reading) {
  const bool strict = reading == SupersedeReading::strict;
  const stdfs::path file = record_place_of(local_data_folder, pending);
  // The claim is looked up alone: the file is read with the table free.
  if (const auto claim = record_claim_of(file)) {
    if (claim->key != pending.key) return true;
    if (!strict) return false;
  }
  const auto again = saves::load_pending_backup(pending_backups_folder(local_data_folder), file);
  if (!again) return strict;
  return again->key != pending.key;
}

bool backup_still_current(const stdfs::path& local_data_folder, const saves::PendingBackup& pending) {
  return !is_pending_backup_superseded(local_data_folder, pending, SupersedeReading::strict);
}

SupersedeReading supersede_reading_of(const AutoBackupSetup& setup) {
  return setup.ownership == RecordOwnership::follows_file ? SupersedeReading::strict : SupersedeReading::lenient;
}

bool backup_still_current(const AutoBackupSetup& setup, const saves::PendingBackup& pending) {
  return !is_pending_backup_superseded(setup.local_data_folder, pending, supersede_reading_of(setup));
}

namespace {

// The live record written and read back; run under the record lock.
Result<stdfs::path, std::string> write_live_record(const stdfs::path& local_data_folder,
                                                   const saves::PendingBackup& pending) {
  auto text = saves::write_pending_backup_text(pending);
  if (!text) return fail(failure_text(SaveError::of(E::integrity, "the record cannot be written")));
  const stdfs::path file = live_pending_backup_path(local_data_folder, pending);
  if (!saves::accept_pending_backup(pending, pending_backups_folder(local_data_folder), file))
    return fail(failure_text(SaveError::of(E::integrity, "the record is not valid")));
  if (auto written = fs::write_file_atomically(file, *text); !written)
    return fail(failure_text(pending_record_io_failure(written.error(), "the record cannot be stored")));
  platform::crash_point(crash_record_before_verify);
  auto back = saves::load_pending_backup(pending_backups_folder(local_data_folder), file);
  if (!back || *back != pending)
    return fail(failure_text(SaveError::of(E::integrity, "the stored record reads back otherwise")));
  return file;
}

}  // namespace

Result<stdfs::path, std::string> record_pending_backup(const stdfs::path& local_data_folder,
                                                       const saves::PendingBackup& pending) {
  std::lock_guard record_lock(pending_record_lock());
  return write_live_record(local_data_folder, pending);
}

namespace {

// What a record must say of itself to go to the cloud at all.
bool hand_off_record_qualifies(const saves::PendingBackup& pending) {
  if (pending.scope.game != "gta6" || pending.profile_root || !pending.declaration.cloud) return false;
  return pending.cloud_account && *pending.cloud_account != 0 && *pending.cloud_account == pending.scope.account;
}

// Only the record as its live place holds it now: a copy taken from a
// frozen folder, or one another run replaced, is not handed on. Run under
// the record lock.
bool hand_off_record_is_live(const stdfs::path& local_data_folder, const saves::PendingBackup& pending) {
  const stdfs::path file = live_pending_backup_path(local_data_folder, pending);
  if (!same_record_place(record_place_of(local_data_folder, pending), file)) return false;
  if (!record_path_usable_by(file, pending.key)) return false;
  const auto live = saves::load_pending_backup(pending_backups_folder(local_data_folder), file);
  return live && *live == pending;
}

}  // namespace

CloudHandOff cloud_hand_off_of(const stdfs::path& local_data_folder, const saves::PendingBackup& pending,
                               std::uint64_t signed_in_account) {
  if (!hand_off_record_qualifies(pending)) return CloudHandOff::not_eligible;
  {
    std::lock_guard record_lock(pending_record_lock());
    if (!hand_off_record_is_live(local_data_folder, pending)) return CloudHandOff::not_eligible;
  }
  if (signed_in_account == 0) return CloudHandOff::awaiting_sign_in;
  return signed_in_account == *pending.cloud_account ? CloudHandOff::handed_on : CloudHandOff::not_eligible;
}

bool run_while_cloud_eligible(const stdfs::path& local_data_folder, const saves::PendingBackup& pending,
                              std::uint64_t account, const std::function<void()>& work) {
  if (account == 0 || !hand_off_record_qualifies(pending) || *pending.cloud_account != account) return false;
  std::lock_guard record_lock(pending_record_lock());
  if (!hand_off_record_is_live(local_data_folder, pending)) return false;
  work();
  return true;
}

bool run_while_cloud_eligible(const stdfs::path& local_data_folder, const saves::PendingBackup& pending,
                              const stdfs::path& record_path, std::uint64_t account, const std::function<void()>& work) {
  if (!same_record_place(record_path, live_pending_backup_path(local_data_folder, pending)))
    return false;
  return run_while_cloud_eligible(local_data_folder, pending, account, work);
}

bool carries_cloud_account(const saves::PendingBackup& pending, std::uint64_t signed_in_account) {
  return signed_in_account != 0 && pending.scope.game != saves::pbz_game_key && !pending.profile_root &&
         pending.declaration.cloud && pending.scope.account == signed_in_account;
}

namespace {

// `record_launch_backup` under the record lock.
Result<stdfs::path, std::string> write_launch_record(const stdfs::path& local_data_folder,
                                                     saves::PendingBackup& pending, std::uint64_t signed_in_account) {
  pending.cloud_account.reset();
  auto file = RIDOD_TRY(write_live_record(local_data_folder, pending));
  if (!carries_cloud_account(pending, signed_in_account)) return file;
  auto with_account = pending;
  with_account.cloud_account = signed_in_account;
  auto again = write_live_record(local_data_folder, with_account);
  if (!again) {
    (void)write_live_record(local_data_folder, pending);
    return fail(std::move(again).error());
  }
  pending = std::move(with_account);
  return file;
}

// `detach_previous_record` under the record lock.
Result<std::optional<DetachedRecord>, std::string> move_previous_record_aside(
    const stdfs::path& local_data_folder, const saves::PendingBackup& pending,
    std::optional<saves::BackupRetryReason> failure, const std::optional<stdfs::path>& run_evidence_folder) {
  const stdfs::path folder = pending_backups_folder(local_data_folder);
  const std::string name = saves::live_pending_backup_name(pending);
  const stdfs::path file = folder / name;
  std::error_code error;
  if (stdfs::symlink_status(file, error).type() == stdfs::file_type::not_found) return std::optional<DetachedRecord>{};
  auto previous = saves::load_pending_backup(folder, file);
  if (previous && previous->key == pending.key) return std::optional<DetachedRecord>{};
  DetachedRecord detached;
  detached.marker = folder / ("corrupt-" + name);
  if (previous) {
    std::string word = "resolved-";
    const bool taken =
        saves::read_snapshot_record(snapshots_folder_of(local_data_folder, *previous) / previous->key).has_value();
    detached.resolved = taken || frozen_folder_of(local_data_folder, *previous).has_value();
    if (!detached.resolved) {
      const auto reason = failure ? *failure : previous->retry ? previous->retry->reason : saves::BackupRetryReason::other;
      word = reason == saves::BackupRetryReason::disk_full     ? "unprotected-disk-"
             : reason == saves::BackupRetryReason::file_in_use ? "unprotected-in-use-"
                                                               : "unprotected-other-";
    }
    detached.marker = folder / (word + previous->key + ".json");
    // The record as it leaves its place, with what its run records know of
    // the run's end: a launch that fails puts this copy back.
    classify_gta6_run_exit(*previous, file, run_evidence_folder);
    detached.record = std::move(previous);
  }
  if (auto moved = fs::move_file_replace_checked(file, detached.marker); !moved)
    return fail(failure_text(pending_record_io_failure(moved.error(), "the previous record cannot be moved aside")));
  return std::optional<DetachedRecord>{std::move(detached)};
}

}  // namespace

Result<stdfs::path, std::string> record_launch_backup(const stdfs::path& local_data_folder,
                                                      saves::PendingBackup& pending, std::uint64_t signed_in_account) {
  std::lock_guard record_lock(pending_record_lock());
  return write_launch_record(local_data_folder, pending, signed_in_account);
}

Result<std::optional<DetachedRecord>, std::string> detach_previous_record(
    const stdfs::path& local_data_folder, const saves::PendingBackup& pending,
    std::optional<saves::BackupRetryReason> failure, const std::optional<stdfs::path>& run_evidence_folder) {
  std::lock_guard record_lock(pending_record_lock());
  return move_previous_record_aside(local_data_folder, pending, failure, run_evidence_folder);
}

Result<std::optional<DetachedRecord>, LaunchRecordFailure> attach_launch_record(
    const stdfs::path& local_data_folder, saves::PendingBackup& pending,
    std::optional<saves::BackupRetryReason> failure, const std::optional<stdfs::path>& run_evidence_folder,
    std::uint64_t signed_in_account) {
  std::optional<DetachedRecord> previous;
  std::string unwritten;
  // The launch claims the place first: from here on the earlier record's
  // readers no longer take the live file for theirs.
  const stdfs::path file = live_pending_backup_path(local_data_folder, pending);
  (void)claim_record_path(file, pending.key, pending.store_key);
  {
    std::unique_lock record_lock(pending_record_lock());
    auto moved = move_previous_record_aside(local_data_folder, pending, failure, run_evidence_folder);
    if (!moved) {
      record_lock.unlock();
      // Nothing was moved and the launch does not start: its claim, marked
      // as not recorded, gives the place back.
      mark_claim_not_recorded(file, pending.key);
      release_record_claim(file, pending.key);
      return fail(LaunchRecordFailure{LaunchRecordStage::detach, std::move(moved).error()});
    }
    previous = std::move(*moved);
    platform::crash_point(crash_launch_record_after_detach);
    auto written = write_launch_record(local_data_folder, pending, signed_in_account);
    if (written) return previous;
    unwritten = std::move(written).error();
  }
  // Nothing of this launch stands: the earlier record goes back.
  put_back_detached_record(local_data_folder, pending, previous);
  return fail(LaunchRecordFailure{LaunchRecordStage::record, std::move(unwritten)});
}

Result<std::optional<stdfs::path>, std::string> detach_previous_backup(const stdfs::path& local_data_folder,
                                                                     const saves::PendingBackup& pending,
                                                                     std::optional<saves::BackupRetryReason> failure) {
  auto detached = RIDOD_TRY(detach_previous_record(local_data_folder, pending, failure, std::nullopt));
  if (!detached) return std::optional<stdfs::path>{};
  return std::optional<stdfs::path>{detached->marker};
}

namespace {

// `put_back_detached_record` before the claim is given back.
void put_back_previous_record(const stdfs::path& local_data_folder, const saves::PendingBackup& pending,
                              const std::optional<DetachedRecord>& previous) {
  remove_pending_backup_if_owned(local_data_folder, pending);
  if (!previous) return;
  const stdfs::path live = live_pending_backup_path(local_data_folder, pending);
  // A damaged record stays set aside: it is never put where a record is
  // read from.
  if (!previous->record) return;
  {
    std::lock_guard record_lock(pending_record_lock());
    std::error_code error;
    // A newer record took the place meanwhile: the marker stays.
    if (stdfs::symlink_status(live, error).type() != stdfs::file_type::not_found) return;
    // A resolved record goes back as it was: its copy (frozen or taken)
    // carries on, and the live record keeps what the cloud hand-off needs.
    if (previous->resolved) {
      (void)fs::move_file_replace_checked(previous->marker, live);
      return;
    }
  }
  auto back = *previous->record;
  back.cloud_account.reset();
  if (record_pending_backup(local_data_folder, back)) {
    (void)fs::remove_regular_file_if_present(previous->marker);
    return;
  }
  // The copy could not be written: the record goes back as it was, so
  // nothing is lost.
  (void)fs::move_file_replace_checked(previous->marker, live);
}

}  // namespace

void put_back_detached_record(const stdfs::path& local_data_folder, const saves::PendingBackup& pending,
                              const std::optional<DetachedRecord>& previous) {
  put_back_previous_record(local_data_folder, pending, previous);
  // The place is the earlier launch's again (or nobody's).
  release_record_claim(live_pending_backup_path(local_data_folder, pending),
                       pending.key);
}

void remove_pending_backup_if_owned(const stdfs::path& local_data_folder, const saves::PendingBackup& pending) {
  std::lock_guard record_lock(pending_record_lock());
  const stdfs::path file = live_pending_backup_path(local_data_folder, pending);
  if (!record_path_usable_by(file, pending.key)) return;
  auto current = saves::load_pending_backup(pending_backups_folder(local_data_folder), file);
  if (!current || current->key != pending.key) return;
  platform::crash_point(crash_record_before_remove);
  (void)fs::remove_regular_file_if_present(file);
}

saves::SaveResult<std::size_t> retire_old_automatic_snapshots(const stdfs::path& snapshots_folder, std::size_t keep) {
  // What a stopped retention renamed but did not remove goes first.
  if (fs::check_path_chain_plain_dirs(snapshots_folder) == fs::PathChainState::complete) {
    std::error_code error;
    std::vector<stdfs::path> left;
    for (stdfs::directory_iterator it(snapshots_folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code kind;
      if (it->path().filename().string().ends_with(".retired") &&
          it->symlink_status(kind).type() == stdfs::file_type::directory)
        left.push_back(it->path());
    }
    for (const auto& folder : left) {
      if (auto gone = platform::remove_tree(folder); !gone)
        return fail(SaveError::of_io(gone.error(), "remove a retired snapshot"));
    }
  }
  // Newest first in the order the snapshots were made, so the one a run
  // has just made is the newest even when older ones carry times a clock
  // set wrong put in the future.
  auto entries = RIDOD_TRY(saves::list_snapshot_folder(snapshots_folder));
  std::vector<saves::SnapshotListEntry> automatic;
  for (auto& entry : entries)
    if (saves::is_automatic_reason(entry.reason)) automatic.push_back(std::move(entry));
  // The newest post-exit snapshot stays whatever its age: a run of crashes
  // never pushes out the last save of a run that ended normally.
  const auto kept_normal = std::find_if(automatic.begin(), automatic.end(), [](const saves::SnapshotListEntry& entry) {
    return entry.reason == saves::Reason::post_exit;
  });
  if (kept_normal != automatic.end()) {
    automatic.erase(kept_normal);
    keep = keep == 0 ? 0 : keep - 1;
  }
  std::size_t removed = 0;
  for (std::size_t i = automatic.size(); i-- > keep;) {
    // A snapshot is first renamed out of the listing, then removed: a stop
    // in between leaves a ".retired" folder, never a snapshot with half its
    // files.
    const stdfs::path folder = snapshots_folder / automatic[i].snapshot_id;
    const stdfs::path retired = snapshots_folder / (automatic[i].snapshot_id + ".retired");
    if (fs::check_path_chain_plain_dirs(folder) != fs::PathChainState::complete)
      return fail(SaveError::of(E::integrity, "an automatic snapshot is not a plain folder"));
    if (auto moved = platform::rename_no_replace(folder, retired); !moved)
      return fail(SaveError::of_io(moved.error(), "retire an automatic snapshot"));
    platform::crash_point(crash_retention_after_retire);
    if (auto gone = platform::remove_tree(retired); !gone)
      return fail(SaveError::of_io(gone.error(), "remove a retired snapshot"));
    ++removed;
  }
  return removed;
}

namespace {

// One backup of a store at a time in the process: a second settle of the
// same backup (a worker and the start-up pass) then finds the first one's
// snapshot instead of writing into its folder.
std::shared_ptr<std::mutex> store_backup_lock(const std::string& store_key) {
  static std::mutex table_lock;
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  std::lock_guard lock(table_lock);
  auto& slot = table[store_key];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

}  // namespace

namespace {

// The store's backup lock, tried every 50 ms until it is held; without the
// program's lock table, the process-wide mutex of the store.
struct StoreBackupHold {
  std::optional<async::NamedExclusiveGuard> named;
  std::shared_ptr<std::mutex> local;
  std::unique_lock<std::mutex> held;
};

saves::SaveResult<void> hold_store_backup_lock(const AutoBackupSetup& setup, const std::string& store_key,
                                               StoreBackupHold& hold) {
  if (!setup.named_locks) {
    hold.local = store_backup_lock(store_key);
    hold.held = std::unique_lock(*hold.local);
    return ok;
  }
  for (;;) {
    auto taken = async::try_lock_named_exclusive(*setup.named_locks, store_backup_lock_name, store_key);
    if (taken) {
      hold.named.emplace(std::move(*taken));
      return ok;
    }
    if (taken.error() != async::LockError::busy)
      return fail(SaveError::of(E::unavailable, "the store's backup lock cannot be used"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// One permit of the install lock of a GTA6 record (its shared side), tried
// once: a launch or a save operation of the install holds it exclusively.
saves::SaveResult<std::optional<async::NamedSharedGuard>> try_install_permit(const AutoBackupSetup& setup,
                                                                            const saves::PendingBackup& pending) {
  if (!setup.named_locks || pending.scope.game != "gta6") return std::optional<async::NamedSharedGuard>{};
  if (!pending.scope.install) return fail(SaveError::of(E::scope_changed, "the record names no installation"));
  auto permit = async::try_lock_named_shared(*setup.named_locks, saves::gta6_scope_lock, *pending.scope.install);
  if (!permit) {
    return fail(SaveError::of(permit.error() == async::LockError::busy ? E::game_running : E::unavailable,
                              "the installation is busy"));
  }
  return std::optional<async::NamedSharedGuard>{std::move(*permit)};
}

}  // namespace

bool install_permit_busy(const AutoBackupSetup& setup, const saves::PendingBackup& pending) {
  auto permit = try_install_permit(setup, pending);
  return !permit && permit.error().kind == E::game_running;
}

void clear_store_leftovers(const stdfs::path& local_data_folder, const saves::PendingBackup& pending) {
  const stdfs::path folder = pending_backups_folder(local_data_folder);
  if (fs::check_path_chain_plain_dirs(folder) != fs::PathChainState::complete) return;
  const auto plain_file = [](const stdfs::path& path) {
    std::error_code error;
    return stdfs::symlink_status(path, error).type() == stdfs::file_type::regular;
  };
  // The store's record the launch side set aside as unreadable.
  if (const stdfs::path corrupt = folder / ("corrupt-" + saves::live_pending_backup_name(pending)); plain_file(corrupt))
    (void)fs::remove_file_checked(corrupt);
  // The unprotected outcome markers of the store's records.
  std::error_code error;
  for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("unprotected-") || !name.ends_with(".json") || !plain_file(it->path())) continue;
    const auto marked = saves::load_pending_backup(folder, it->path());
    if (marked && marked->store_key == pending.store_key) (void)fs::remove_file_checked(it->path());
  }
}

namespace {

// Whether a settled backup copied any saves: a frozen copy, or a snapshot
// whose files hold at least one byte.
bool settled_copy_holds_saves(const std::optional<stdfs::path>& frozen,
                              const std::optional<saves::Receipt>& receipt) {
  if (frozen) return true;
  if (!receipt) return false;
  for (const auto& [member, tree] : receipt->tree) {
    if (!tree) continue;
    for (const auto& [path, file] : tree->files)
      if (file.bytes > 0) return true;
  }
  return false;
}

// Whether a settle may clear the store's old markers; run under the record
// lock. Only a copy read from its own live place that is not superseded
// there (one reading of that place), and a given record only while that
// place is claimed for its key: a copy from the frozen folder, or a record
// another launch superseded, keeps them.
bool settle_may_clear_leftovers(const AutoBackupSetup& setup, const saves::PendingBackup& pending) {
  const stdfs::path live = live_pending_backup_path(setup.local_data_folder, pending);
  if (!same_record_place(record_place_of(setup.local_data_folder, pending), live)) return false;
  if (is_pending_backup_superseded(setup.local_data_folder, pending, supersede_reading_of(setup))) return false;
  if (setup.ownership == RecordOwnership::follows_file) return true;
  const auto claim = record_claim_of(live);
  return claim && claim->key == pending.key;
}

}  // namespace

namespace {

// Who holds the installation's locks for a settle: the settle itself
// (`tried`: one permit of the install lock and, for the live VevidovORO
// saves, the save files lock, each tried once) or a restore of the same
// saves that runs the settle while it holds their exclusive sides.
enum class InstallLocks : std::uint8_t { tried, held_by_restore };

saves::SaveResult<AttemptOutcome> settle_record(const AutoBackupSetup& setup, const saves::PendingBackup& pending,
                                                saves::SaveExitKind exit,
                                                std::optional<std::chrono::steady_clock::time_point> deadline,
                                                InstallLocks locks) {
  StoreBackupHold store_hold;
  RIDOD_TRY_VOID(hold_store_backup_lock(setup, pending.store_key, store_hold));
  std::optional<async::NamedSharedGuard> install_permit;
  if (locks == InstallLocks::tried) install_permit = RIDOD_TRY(try_install_permit(setup, pending));
  const auto root = backup_root_of(setup, pending);
  if (!root) {
    // A VevidovORO record waits while another player (or nobody) is known.
    return fail(SaveError::of(pending.scope.game == saves::pbz_game_key ? E::scope_changed : E::integrity,
                              "the record names no save root"));
  }
  const stdfs::path folder = root->snapshots_folder / pending.key;
  const auto frozen = frozen_folder_of(setup.local_data_folder, pending);
  // The live VevidovORO saves are not read while another operation writes
  // them.
  std::optional<async::NamedExclusiveGuard> save_files;
  if (locks == InstallLocks::tried && setup.named_locks && pending.scope.game == saves::pbz_game_key && !frozen) {
    auto files = saves::try_lock_pbz_save_files(setup.named_locks.get(), pending.installation);
    if (!files) {
      return fail(SaveError::of(files.error() == saves::SaveLockError::busy ? E::scope_changed : E::unavailable,
                                "the save files are in use"));
    }
    save_files.emplace(std::move(*files));
  }
  AttemptOutcome outcome = AttemptOutcome::snapshot_written;
  if (saves::read_snapshot_record(folder)) {
    outcome = AttemptOutcome::already_taken;
  } else {
    if (!setup.open_tool) return fail(SaveError::of(E::unavailable, "no save tool"));
    auto tool = RIDOD_TRY(setup.open_tool());
    auto host = saves::save_tool_host_of(tool);
    if (!host) return fail(SaveError::of(E::unavailable, "the save tool cannot run"));
    if (auto made = platform::make_directories(root->snapshots_folder); !made)
      return fail(SaveError::of_io(made.error(), "create the snapshot folder"));
    // A folder without a receipt is what a stopped writer left.
    std::error_code present;
    if (stdfs::symlink_status(folder, present).type() != stdfs::file_type::not_found) {
      if (auto gone = platform::remove_tree(folder); !gone)
        return fail(SaveError::of_io(gone.error(), "remove an unfinished snapshot"));
    }
    // The reason is the exit kind moved by two: an end nobody saw is an
    // automatic snapshot, not a crash.
    const auto reason = exit == saves::SaveExitKind::normal        ? saves::Reason::post_exit
                        : exit == saves::SaveExitKind::after_crash ? saves::Reason::post_exit_after_crash
                                                                   : saves::Reason::automatic;
    saves::SnapshotRequest request;
    request.game_key = root->game_key;
    for (const auto& target : root->set.targets) request.members.push_back({target.key, target.folder});
    request.require_all_members = root->require_all;
    request.frozen_folder = frozen;
    // A VevidovORO player's files keep the times Steam knows them by (a
    // frozen copy carries the times taken with it).
    if (root->game_key == saves::pbz_game_key && !frozen) request.steam_times = saves::SteamTimesPolicy::recorded;
    request.snapshots_folder = root->snapshots_folder;
    request.snapshot_id = pending.key;
    request.reason = reason;
    // The newest automatic snapshot is the unchanged test's only while it
    // is of the same kind of end (a normal run's saves after a crash's
    // snapshot are still its post-exit one); a VevidovORO end nobody saw
    // compares with any.
    const bool any_kind = pending.scope.game == saves::pbz_game_key && exit == saves::SaveExitKind::unobserved;
    request.previous_content_sha256 = RIDOD_TRY(saves::find_latest_automatic_snapshot(
        root->snapshots_folder, root->game_key, any_kind ? std::nullopt : std::optional<saves::Reason>(reason)));
    // A normal run's saves the cloud has not got yet are kept even when
    // unchanged: the new snapshot is the one its upload queue can take.
    if (exit == saves::SaveExitKind::normal && request.previous_content_sha256 && setup.cloud_needs_snapshot &&
        setup.cloud_needs_snapshot(pending, *request.previous_content_sha256))
      request.previous_content_sha256.reset();
    // The backup stays this record's while the snapshot runs: a newer
    // run's record that took its place (this one set aside) means these
    // saves are no longer the ones this backup protects.
    // So do the deadline and the installation's slot binding.
    request.guard = [&]() -> saves::SaveResult<void> { return check_backup_context_current(setup, pending, deadline); };
    request.tool_host = std::move(*host);
    request.tool_time_limit = setup.tool_time_limit;
    auto written = RIDOD_TRY(saves::write_save_snapshot(request, tool));
    if (std::holds_alternative<saves::SnapshotUnchanged>(written)) outcome = AttemptOutcome::unchanged;
    if (std::holds_alternative<saves::SnapshotSkipped>(written)) outcome = AttemptOutcome::nothing_to_save;
  }
  platform::crash_point(crash_after_snapshot);
  // Only this run's new snapshot (made now, or by a settle cut off after
  // it) can push the store past its thirty; the backup is whole whatever
  // the retention meets, so its failure is only logged and the store keeps
  // more until a later run.
  if ((outcome == AttemptOutcome::snapshot_written || outcome == AttemptOutcome::already_taken) &&
      !retire_old_automatic_snapshots(root->snapshots_folder))
    log::write_log_line("[blocks] local automatic save retention did not complete");
  platform::crash_point(crash_after_retention);
  // The run's snapshot as the store now holds it, read once: whether it
  // copied any saves and what the cloud hand-off is offered.
  const auto receipt = saves::read_snapshot_record(folder);
  if (receipt && setup.snapshot_settled) setup.snapshot_settled(pending, *receipt);
  // Once the saves are copied, the store's old markers go: the unreadable
  // records set aside and the unprotected outcomes of earlier runs.
  if (outcome != AttemptOutcome::nothing_to_save && settled_copy_holds_saves(frozen, receipt)) {
    std::lock_guard record_lock(pending_record_lock());
    if (settle_may_clear_leftovers(setup, pending)) clear_store_leftovers(setup.local_data_folder, pending);
  }
  // A run's snapshot is offered to the cloud while its account is signed
  // in; while nobody is, the record and its frozen copy stay for the
  // worker, which settles again after a sign-in (the snapshot is then
  // already taken).
  if (receipt) {
    const std::uint64_t account = setup.signed_in_account ? setup.signed_in_account() : 0;
    const auto answer = cloud_hand_off_of(setup.local_data_folder, pending, account);
    if (answer == CloudHandOff::awaiting_sign_in && setup.ownership == RecordOwnership::follows_file) {
      if (setup.settled) setup.settled(pending.store_key);
      return AttemptOutcome::awaiting_sign_in;
    }
    // The cloud is told the run's end the snapshot records (taken by this
    // attempt or an earlier one), not this attempt's reading of it.
    if (answer == CloudHandOff::handed_on && setup.hand_off)
      setup.hand_off(SettledSnapshot{pending, folder, exit_of_snapshot(receipt->reason, exit), receipt->content_sha256});
  }
  // The frozen copy goes first: a record without it is taken from the
  // live saves again, which is still a whole backup. A folder reached
  // through a link is not ours to remove.
  if (frozen && fs::check_path_chain_plain_dirs(*frozen) == fs::PathChainState::complete)
    (void)platform::remove_tree(*frozen);
  remove_pending_backup_if_owned(setup.local_data_folder, pending);
  if (setup.settled) setup.settled(pending.store_key);
  return outcome;
}

}  // namespace

saves::SaveResult<AttemptOutcome> settle_pending_backup(const AutoBackupSetup& setup,
                                                        const saves::PendingBackup& pending,
                                                        saves::SaveExitKind exit,
                                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  return settle_record(setup, pending, exit, deadline, InstallLocks::tried);
}

saves::SaveResult<RestoreSettle> settle_pending_backup_before_restore(const AutoBackupSetup& setup,
                                                                      const saves::PendingBackup& pending) {
  // The saves still in place are the run's: its snapshot is made from
  // them (or found already made), of the end its record tells.
  auto settled = settle_record(setup, pending, recorded_exit_of(setup, pending), std::nullopt,
                               InstallLocks::held_by_restore);
  if (settled) return *settled == AttemptOutcome::awaiting_sign_in ? RestoreSettle::awaiting_sign_in
                                                                    : RestoreSettle::settled;
  // A record whose place a newer launch took is owed nothing by these
  // saves: its worker lets it go, and so does the restore.
  if (settled.error().kind == E::scope_changed &&
      is_pending_backup_superseded(setup.local_data_folder, pending, supersede_reading_of(setup)))
    return RestoreSettle::settled;
  // No snapshot of the run could be made: the record keeps its retry and
  // its hand-off, and the restore that asked does not replace the saves it
  // is owed.
  log::write_log_line("[blocks] a pending automatic backup could not be settled before a restore: " +
                      failure_text(settled.error()));
  return fail(std::move(settled).error());
}

saves::SaveResult<void> check_backup_readiness(const AutoBackupSetup& setup, const saves::PendingBackup& pending,
                                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The deadline, the record's currency and the installation's slot
  // binding, in that order.
  RIDOD_TRY_VOID(check_backup_context_current(setup, pending, deadline));
  const auto root = backup_root_of(setup, pending);
  if (!root) return fail(SaveError::of(E::scope_changed, "the record names no save root"));
  // A restore under way: VevidovORO keeps its journal in the player's
  // restore folder; a GTA6 restore of the local saves keeps it under
  // "local-saves/restores" by the saves' store key, and one run in the
  // slot keeps it there. Half-swapped folders are never frozen or copied.
  std::vector<stdfs::path> journals{root->journal_path};
  if (pending.scope.game != saves::pbz_game_key) journals.push_back(pending.slot / "restore.json");
  for (const auto& journal : journals) {
    std::error_code error;
    if (stdfs::symlink_status(journal, error).type() != stdfs::file_type::not_found)
      return fail(SaveError::of(E::game_running, "a restore of the saves is under way"));
  }
  if (setup.game_still_running && setup.game_still_running(pending))
    return fail(SaveError::of(E::game_running, "the game still runs"));
  return ok;
}

namespace {

std::mutex& freeze_lock() {
  static std::mutex lock;
  return lock;
}

// Removes the staging folder on every way out but the final rename.
class StagingFolder {
public:
  explicit StagingFolder(stdfs::path path) : path_(std::move(path)) {}
  ~StagingFolder() {
    if (path_.empty()) return;
    // Only a folder still reached through plain folders is ours.
    if (fs::check_path_chain_plain_dirs(path_.parent_path()) == fs::PathChainState::complete)
      (void)platform::remove_tree(path_);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const stdfs::path& path() const { return path_; }
  void release() { path_.clear(); }

private:
  stdfs::path path_;
};

}  // namespace

saves::SaveResult<bool> freeze_pending_backup(const AutoBackupSetup& setup, const saves::PendingBackup& pending,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (frozen_folder_of(setup.local_data_folder, pending)) return true;
  // One permit of the install lock for the whole freeze.
  const auto install_permit = RIDOD_TRY(try_install_permit(setup, pending));
  if (frozen_folder_of(setup.local_data_folder, pending)) return true;
  RIDOD_TRY_VOID(check_backup_readiness(setup, pending, deadline));
  const auto root = backup_root_of(setup, pending);
  if (!root) return fail(SaveError::of(E::integrity, "the record names no save root"));
  if (frozen_folder_of(setup.local_data_folder, pending)) return true;
  RIDOD_TRY_VOID(check_backup_readiness(setup, pending, deadline));
  const stdfs::path folder = pending_backups_folder(setup.local_data_folder);
  if (fs::check_path_chain_plain_dirs(folder) != fs::PathChainState::complete)
    return fail(SaveError::of(E::integrity, "the pending backups folder is not a plain folder"));
  auto suffix = crypto::random_hex_id();
  if (!suffix) return fail(SaveError::of(E::unavailable, "no random bytes for the staging folder"));
  StagingFolder staging(folder / ("staging-" + *suffix));

  auto trees = saves::collect_save_root_trees(root->set.targets);
  if (!trees) return fail(SaveError::of_tree(std::move(trees).error()));
  bool any_file = false;
  for (const auto& [key, tree] : *trees) any_file = any_file || (tree && !tree->files.empty());
  if (!any_file) return false;
  std::map<std::string, stdfs::path> sources;
  for (const auto& target : root->set.targets) sources.emplace(target.key, target.folder);
  if (auto made = platform::make_directory(staging.path()); !made)
    return fail(SaveError::of_io(made.error(), "create the staging folder"));
  if (auto copied = saves::materialize_save_root_trees(*trees, sources, staging.path() / "source"); !copied)
    return fail(SaveError::of_tree(std::move(copied).error()));
  // Saves that changed while they were copied are not this run's whole.
  auto again = saves::collect_save_root_trees(root->set.targets);
  if (!again) return fail(SaveError::of_tree(std::move(again).error()));
  if (*again != *trees)
    return fail(SaveError::of_tree(saves::TreeError{saves::TreeErrorKind::changed, std::nullopt, "the saves changed"}));
  platform::crash_point(crash_freeze_after_copy);
  saves::FrozenSource source;
  source.tree = std::move(*trees);
  source.live_automatic = false;
  RIDOD_TRY_VOID(saves::write_backup_source_file(staging.path(), source));
  platform::crash_point(crash_freeze_after_source);

  std::lock_guard lock(freeze_lock());
  if (frozen_folder_of(setup.local_data_folder, pending)) return true;
  RIDOD_TRY_VOID(check_backup_readiness(setup, pending, deadline));
  // The frozen record names no cloud account: the cloud hand-off belongs
  // to the live record of the run.
  auto frozen = read_current_pending_backup(setup.local_data_folder, pending).value_or(pending);
  frozen.cloud_account.reset();
  // The frozen copy keeps how the run ended when its run record knows.
  classify_gta6_run_exit(frozen, live_pending_backup_path(setup.local_data_folder, pending),
                         setup.run_evidence_folder);
  auto text = saves::write_pending_backup_text(frozen);
  if (!text) return fail(SaveError::of(E::integrity, "the frozen record cannot be written"));
  if (auto written = fs::write_file_atomically(staging.path() / "pending.json", *text); !written)
    return fail(SaveError::of_text("could not write the frozen record"));
  platform::crash_point(crash_freeze_after_pending);
  RIDOD_TRY_VOID(check_backup_readiness(setup, pending, deadline));
  if (auto moved = platform::rename_no_replace(staging.path(), folder / ("frozen-" + pending.key)); !moved)
    return fail(SaveError::of_io(moved.error(), "move the frozen folder into place"));
  staging.release();
  platform::crash_point(crash_freeze_after_rename);
  return true;
}

Protection protect_pending_save_before_launch(const AutoBackupSetup& setup, const stdfs::path& record_file,
                                              std::chrono::steady_clock::time_point deadline) {
  Protection protection;
  auto pending = saves::load_pending_backup(pending_backups_folder(setup.local_data_folder), record_file);
  if (!pending || saves::live_pending_backup_name(*pending) != record_file.filename().string()) return protection;
  protection.pending = pending;
  if (saves::read_snapshot_record(snapshots_folder_of(setup.local_data_folder, *pending) / pending->key)) {
    protection.outcome = ProtectionOutcome::nothing_to_do;
    return protection;
  }
  auto frozen = freeze_pending_backup(setup, *pending, deadline);
  if (!frozen) {
    log::write_log_line("[blocks] could not protect a pending save before launch: " + failure_text(frozen.error()));
    protection.outcome = ProtectionOutcome::failed;
    protection.reason = retry_reason_of(frozen.error());
    return protection;
  }
  protection.outcome = *frozen ? ProtectionOutcome::protected_backup : ProtectionOutcome::nothing_to_do;
  return protection;
}

std::optional<saves::PendingBackup> find_live_gta6_run(const stdfs::path& local_data_folder, std::uint64_t account) {
  if (account == 0) return std::nullopt;
  const stdfs::path folder = pending_backups_folder(local_data_folder);
  std::vector<stdfs::path> files;
  std::error_code error;
  for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    if (name.ends_with(".json")) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::lock_guard record_lock(pending_record_lock());
  for (const auto& file : files) {
    auto pending = saves::load_pending_backup(folder, file);
    // Only a live record (not an outcome marker or a set-aside copy) of a
    // GTA6 launch under this account whose end is not written yet.
    if (!pending || saves::live_pending_backup_name(*pending) != file.filename().string()) continue;
    if (pending->scope.game != "gta6" || pending->exit || pending->profile_root) continue;
    if (pending->cloud_account != std::optional<std::uint64_t>(account) || pending->scope.account != account) continue;
    return pending;
  }
  return std::nullopt;
}

std::size_t take_up_left_records(const AutoBackupSetup& setup) {
  const stdfs::path folder = pending_backups_folder(setup.local_data_folder);
  std::error_code error;
  std::vector<stdfs::path> files;
  for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    // Live records and frozen copies: outcome markers are the saves
    // page's to show.
    // A freeze a stopped program left unfinished: never a frozen copy.
    if (name.starts_with("staging-")) {
      std::error_code kind;
      if (it->symlink_status(kind).type() == stdfs::file_type::directory &&
          fs::check_path_chain_plain_dirs(folder) == fs::PathChainState::complete)
        (void)platform::remove_tree(it->path());
      continue;
    }
    if (name.starts_with("frozen-")) {
      std::error_code kind;
      if (it->symlink_status(kind).type() == stdfs::file_type::directory) files.push_back(it->path() / "pending.json");
      continue;
    }
    if (!name.ends_with(".json") || name.starts_with("unprotected-")) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::size_t settled = 0;
  std::set<std::string> keys;
  for (const auto& file : files) {
    auto pending = saves::load_pending_backup(folder, file);
    if (!pending || keys.contains(pending->key)) continue;
    // A frozen copy does not depend on the game: its saves were taken.
    const auto frozen = frozen_folder_of(setup.local_data_folder, *pending);
    if (!frozen && setup.game_still_running && setup.game_still_running(*pending)) continue;
    keys.insert(pending->key);
    // A run whose end nobody wrote into the record may still have it in
    // its run record; without it nobody saw how the run ended (the program
    // that started it was stopped first), so it is unobserved, not a crash.
    auto classified = *pending;
    classify_gta6_run_exit(classified, file, setup.run_evidence_folder);
    auto exit = classified.exit.value_or(saves::SaveExitKind::unobserved);
    if (frozen) {
      const auto copy = saves::load_pending_backup(folder, *frozen / "pending.json");
      if (copy && copy->exit) exit = *copy->exit;
    }
    auto outcome = settle_pending_backup(setup, *pending, exit);
    if (outcome) {
      // A record kept for its account's sign-in is left to its worker.
      if (*outcome != AttemptOutcome::awaiting_sign_in) ++settled;
      continue;
    }
    // The failure becomes the record's retry, as a worker's would.
    log::write_log_line("[blocks] automatic local save is still pending: " + failure_text(outcome.error()));
    const auto now = setup.wall_clock ? setup.wall_clock() : std::chrono::system_clock::now();
    (void)set_pending_backup_retry(setup.local_data_folder, *pending,
                                   compute_next_retry(pending->retry, outcome.error(), now), setup.run_evidence_folder);
  }
  return settled;
}

bool wait_for_quiet_saves(const saves::SaveSet& set, std::chrono::milliseconds quiet_time,
                          std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                          const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto last = save_set_signature(set);
  auto quiet_since = Clock::now();
  while (!stop.load()) {
    if (Clock::now() - quiet_since >= quiet_time) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
    auto now = save_set_signature(set);
    if (now != last) {
      last = std::move(now);
      quiet_since = Clock::now();
    }
  }
  return false;
}

saves::BackupRetryReason retry_reason_of(const SaveError& failure) {
  using R = saves::BackupRetryReason;
  auto by_code = [](const std::optional<IoError>& io) {
    const auto code = io ? io->os_code() : std::nullopt;
    if (!code) return R::other;
    if (*code == win_error::sharing_violation || *code == win_error::lock_violation) return R::file_in_use;
    if (*code == win_error::handle_disk_full || *code == win_error::disk_full) return R::disk_full;
    return R::other;
  };
  switch (failure.kind) {
    case E::game_running: return R::file_in_use;
    case E::io: return by_code(failure.io);
    case E::tree:
      if (!failure.tree) return R::other;
      if (failure.tree->kind == saves::TreeErrorKind::changed) return R::file_in_use;
      if (failure.tree->kind == saves::TreeErrorKind::io) return by_code(failure.tree->io);
      return R::other;
    default: return R::other;
  }
}

saves::BackupRetry compute_next_retry(const std::optional<saves::BackupRetry>& previous, const SaveError& failure,
                                      std::chrono::system_clock::time_point now) {
  saves::BackupRetry next;
  next.reason = retry_reason_of(failure);
  const std::uint8_t before = previous ? previous->attempts : 0;
  next.attempts = previous ? static_cast<std::uint8_t>(std::min<int>(before + 1, 3)) : 1;
  const std::chrono::seconds delay = !previous || before == 0 ? std::chrono::seconds(60)
                                     : before == 1            ? std::chrono::seconds(300)
                                                              : std::chrono::seconds(900);
  next.next_at = utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(now + delay));
  return next;
}

std::optional<saves::PendingBackup> read_current_pending_backup(const stdfs::path& local_data_folder,
                                                                const saves::PendingBackup& pending) {
  const stdfs::path file = live_pending_backup_path(local_data_folder, pending);
  if (record_path_usable_by(file, pending.key)) {
    auto live = saves::load_pending_backup(pending_backups_folder(local_data_folder), file);
    if (live && live->key == pending.key) return live;
  }
  if (auto frozen = frozen_folder_of(local_data_folder, pending))
    return saves::load_pending_backup(pending_backups_folder(local_data_folder), *frozen / "pending.json");
  return std::nullopt;
}

std::optional<saves::PendingBackup> rewrite_pending_backup(
    const stdfs::path& local_data_folder, const std::optional<stdfs::path>& run_evidence_folder,
    const saves::PendingBackup& pending, const std::function<void(saves::PendingBackup&)>& change) {
  std::lock_guard record_lock(pending_record_lock());
  const stdfs::path folder = pending_backups_folder(local_data_folder);
  const stdfs::path places[] = {folder / saves::live_pending_backup_name(pending),
                                folder / ("frozen-" + pending.key) / "pending.json"};
  std::optional<saves::PendingBackup> answer;
  for (const auto& file : places) {
    if (!record_path_usable_by(file, pending.key)) continue;
    auto current = saves::load_pending_backup(folder, file);
    if (!current || current->key != pending.key) continue;
    // A frozen copy reached through a link is not this program's to write.
    if (file.parent_path() != folder && fs::check_path_chain_plain_dirs(file.parent_path()) != fs::PathChainState::complete)
      continue;
    auto copy = *current;
    // What the run records know of the run's end goes along with every
    // rewrite, so the record never says less than they do.
    classify_gta6_run_exit(copy, file, run_evidence_folder);
    change(copy);
    if (copy != *current) {
      auto text = saves::write_pending_backup_text(copy);
      if (!text || !fs::write_file_atomically(file, *text)) continue;
    }
    if (!answer) answer = std::move(copy);
  }
  return answer;
}

bool set_pending_backup_retry(const stdfs::path& local_data_folder, const saves::PendingBackup& pending,
                              const std::optional<saves::BackupRetry>& retry,
                              const std::optional<stdfs::path>& run_evidence_folder) {
  return rewrite_pending_backup(local_data_folder, run_evidence_folder, pending,
                                [&retry](saves::PendingBackup& copy) { copy.retry = retry; })
      .has_value();
}

bool set_pending_backup_exit(const stdfs::path& local_data_folder, const saves::PendingBackup& pending,
                             saves::SaveExitKind exit, const std::optional<stdfs::path>& run_evidence_folder) {
  return rewrite_pending_backup(local_data_folder, run_evidence_folder, pending,
                                [exit](saves::PendingBackup& copy) { copy.exit = exit; })
      .has_value();
}

std::optional<saves::PendingBackup> stamp_launch_time(const stdfs::path& local_data_folder,
                                                      const saves::PendingBackup& pending,
                                                      std::chrono::system_clock::time_point started_at) {
  platform::crash_point(crash_launch_before_stamp);
  std::lock_guard record_lock(pending_record_lock());
  const stdfs::path file = live_pending_backup_path(local_data_folder, pending);
  if (!record_path_usable_by(file, pending.key)) return std::nullopt;
  auto current = saves::load_pending_backup(pending_backups_folder(local_data_folder), file);
  if (!current || current->key != pending.key) return std::nullopt;
  auto stamped = *current;
  stamped.launched_at = utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(started_at));
  auto text = saves::write_pending_backup_text(stamped);
  if (!text || !fs::write_file_atomically(file, *text)) return std::nullopt;
  auto back = saves::load_pending_backup(pending_backups_folder(local_data_folder), file);
  if (!back || *back != stamped) return std::nullopt;
  return stamped;
}

AutoBackupWorker::AutoBackupWorker(AutoBackupSetup setup, saves::PendingBackup pending, platform::ProcessHandle game,
                                   AwaitLaunch await_launch)
    : setup_(std::move(setup)), pending_(std::move(pending)), game_(std::move(game)), await_launch_(await_launch) {
  retry_ = pending_.retry;
  thread_ = std::thread([this] { run(); });
}

AutoBackupWorker::~AutoBackupWorker() {
  {
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool AutoBackupWorker::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return finished_.load(); });
}

bool AutoBackupWorker::wait_attempts(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return attempts_ >= count || finished_.load(); }) && attempts_ >= count;
}

std::optional<saves::SaveResult<AttemptOutcome>> AutoBackupWorker::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

std::optional<saves::BackupRetry> AutoBackupWorker::retry() const {
  std::lock_guard lock(mutex_);
  return retry_;
}

std::size_t AutoBackupWorker::attempts_made() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

void AutoBackupWorker::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

std::chrono::system_clock::time_point AutoBackupWorker::wall_now() const {
  return setup_.wall_clock ? setup_.wall_clock() : std::chrono::system_clock::now();
}

bool AutoBackupWorker::wait_retry(std::chrono::system_clock::time_point next_at) {
  std::unique_lock lock(mutex_);
  while (!stop_.load()) {
    if (woken_) {
      woken_ = false;
      return true;
    }
    const auto now = wall_now();
    if (now >= next_at) return true;
    // The wall clock may be moved (or be a test's): look again at least
    // once a poll interval.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_at - now);
    changed_.wait_for(lock, std::min(left + std::chrono::milliseconds(1), setup_.poll_interval));
  }
  return false;
}

void AutoBackupWorker::run() {
  auto finish = [this] {
    {
      std::lock_guard lock(mutex_);
      finished_.store(true);
    }
    changed_.notify_all();
  };
  bool first = true;
  while (!stop_.load()) {
    std::optional<saves::BackupRetry> retry = this->retry();
    if (retry) {
      const auto next_at = to_nanosecond_instant(retry->next_at);
      if (next_at && !wait_retry(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*next_at))) break;
    }
    // The record as it is now: gone or taken by a newer run ends the
    // worker; its saves are that run's to protect.
    auto current = setup_.ownership == RecordOwnership::given
                       ? (backup_still_current(setup_, pending_) ? std::optional(pending_) : std::nullopt)
                       : read_current_pending_backup(setup_.local_data_folder, pending_);
    if (!current) break;
    // Poll the handle: one missed wake-up cannot keep the worker waiting,
    // and an error of the handle counts as the game's end. A frozen copy
    // needs neither the game's end nor quiet saves.
    const auto frozen_folder = frozen_folder_of(setup_.local_data_folder, *current);
    const bool frozen = frozen_folder.has_value();
    // An end is normal or a crash only when a handle of the game saw it
    // (below) or the record or its run record says so; a run whose end
    // nobody saw, a first attempt without a handle included, is
    // unobserved.
    saves::SaveExitKind exit = recorded_exit_of(setup_, *current);
    if (frozen) {
      // The run ended before its saves were frozen: the frozen copy of the
      // record says how, else the record given, else nobody saw it.
      const auto copy = saves::load_pending_backup(pending_backups_folder(setup_.local_data_folder),
                                                   *frozen_folder / "pending.json");
      exit = copy && copy->exit ? *copy->exit : recorded_exit_of(setup_, *current);
    }
    // A store launch gives no handle: the game is looked for first, and a
    // game never seen within the launch window is a failed attempt.
    std::optional<saves::SaveResult<AttemptOutcome>> not_started;
    if (first && await_launch_ == AwaitLaunch::yes && !game_.is_open() && !frozen) {
      exit = recorded_exit_of(setup_, *current);
      const auto until = std::chrono::steady_clock::now() + setup_.launch_window;
      bool seen = false;
      while (!stop_.load() && std::chrono::steady_clock::now() < until) {
        if (setup_.game_still_running && setup_.game_still_running(*current)) {
          seen = true;
          break;
        }
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, setup_.poll_interval, [this] { return stop_.load(); });
      }
      if (stop_.load()) break;
      if (!seen) not_started = saves::SaveResult<AttemptOutcome>(fail(SaveError::of(E::scope_changed, "the game did not start")));
    }
    while (first && !frozen && !stop_.load() && !not_started) {
      if (!game_.is_open()) break;
      auto ended = game_.wait_for_exit(setup_.poll_interval);
      if (!ended) {
        exit = saves::SaveExitKind::unobserved;
        break;
      }
      if (*ended) {
        // A game this program started tells how it ended (a crash is any
        // code but 0); of any other process only its end is known.
        const auto code = game_.exit_code();
        exit = code ? (*code == 0 ? saves::SaveExitKind::normal : saves::SaveExitKind::after_crash)
                    : recorded_exit_of(setup_, *current);
        // The end the worker saw is kept in the record: a program stopped
        // before the backup settles still knows how the run ended.
        if (current->exit != exit) {
          if (auto written = rewrite_pending_backup(setup_.local_data_folder, setup_.run_evidence_folder, *current,
                                                    [exit](saves::PendingBackup& copy) { copy.exit = exit; }))
            current = std::move(written);
        }
        break;
      }
    }
    // A game the program did not start (a record taken up after a restart)
    // is followed by its runtime: the saves wait until it has ended.
    while (!frozen && !not_started && !stop_.load() && setup_.game_still_running &&
           setup_.game_still_running(*current)) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, setup_.poll_interval, [this] { return stop_.load(); });
    }
    if (stop_.load()) break;
    const auto root = backup_root_of(setup_, *current);
    if (root && !frozen && !not_started)
      (void)wait_for_quiet_saves(root->set, setup_.quiet_time, setup_.settle_limit, setup_.poll_interval, stop_);
    // A launch or a save operation holding the install keeps the backup
    // waiting, not failing.
    while (!not_started && !stop_.load() && install_permit_busy(setup_, *current)) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, setup_.poll_interval, [this] { return stop_.load(); });
    }
    if (stop_.load()) break;
    first = false;
    auto outcome = not_started ? std::move(*not_started) : settle_pending_backup(setup_, *current, exit);
    // An attempt counts once its result and the retry it leads to are
    // both known to readers.
    auto publish = [&](std::optional<saves::BackupRetry> next) {
      {
        std::lock_guard lock(mutex_);
        if (next) retry_ = next;
        result_ = std::move(outcome);
        ++attempts_;
      }
      changed_.notify_all();
    };
    if (outcome && *outcome == AttemptOutcome::awaiting_sign_in) {
      // The local copy exists: no retry is owed, only the sign-in.
      {
        std::lock_guard lock(mutex_);
        retry_.reset();
      }
      (void)set_pending_backup_retry(setup_.local_data_folder, *current, std::nullopt, setup_.run_evidence_folder);
      publish(std::nullopt);
      if (setup_.settled) setup_.settled(current->store_key);
      if (wait_sign_in(*current)) continue;
      if (stop_.load() || backup_still_current(setup_, *current)) break;
      continue;  // the record moved: the next pass reads what is left of it
    }
    if (outcome) {
      publish(std::nullopt);
      break;
    }
    const SaveError failure = outcome.error();
    if (failure.kind == E::scope_changed &&
        is_pending_backup_superseded(setup_.local_data_folder, *current, supersede_reading_of(setup_))) {
      publish(std::nullopt);
      // A given record has no other copy: its saves are the newer run's.
      if (setup_.ownership == RecordOwnership::given) break;
      // The place this copy was read from is another's now; the record
      // may still have a copy of its own (its frozen one) to go on with.
      if (!read_current_pending_backup(setup_.local_data_folder, pending_)) break;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, superseded_copy_pause, [this] { return stop_.load(); });
      continue;
    }
    log::write_log_line("[blocks] automatic local save is still pending: " + failure_text(failure));
    if (setup_.backup_failed) setup_.backup_failed(*current, failure);
    auto next = compute_next_retry(retry, failure, wall_now());
    // The saves page's view learns the retry no later than the record, so
    // a reader who sees it in the record sees it in the view too.
    {
      std::lock_guard lock(mutex_);
      retry_ = next;
    }
    (void)set_pending_backup_retry(setup_.local_data_folder, *current, next, setup_.run_evidence_folder);
    publish(next);
    if (setup_.settled) setup_.settled(current->store_key);
  }
  finish();
}

bool AutoBackupWorker::wait_sign_in(const saves::PendingBackup& current) {
  // Without a sign-in state nobody can sign in: the wait ends at once.
  if (!setup_.signed_in_account) return false;
  while (!stop_.load()) {
    if (!backup_still_current(setup_, current)) return false;
    if (setup_.signed_in_account() != 0) return true;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, setup_.sign_in_step, [this] { return stop_.load() || woken_; });
    woken_ = false;
  }
  return false;
}

bool attach_pbz_launch_backup(const AutoBackupSetup& setup, const PbzAttach& attach, const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + setup.launch_window;
  std::optional<saves::PendingBackup> prepared = attach.prepared;
  auto pause = [&] {
    const auto wake = std::min(Clock::now() + attach.poll, until);
    while (!stop.load() && Clock::now() < wake) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  while (!stop.load() && Clock::now() < until) {
    const bool running = attach.game_running && attach.game_running();
    const std::uint32_t account =
        running && setup.pbz_steam_account ? setup.pbz_steam_account(attach.installation) : 0;
    if (account == 0) {
      pause();
      continue;
    }
    if (prepared) {
      // The player Steam runs the game for is the one the record was
      // made for: its backup goes on.
      if (saves::hash_pbz_install_id(account, attach.installation) == prepared->store_key) {
        if (attach.start) attach.start(std::move(*prepared));
        return true;
      }
      remove_pending_backup_if_owned(setup.local_data_folder, *prepared);
      prepared.reset();
    }
    auto built = build_pbz_pending_backup(attach.install_id, attach.installation, account, attach.cloud_account,
                                          read_pbz_installation_of(setup.local_data_folder, attach.installation),
                                          std::chrono::system_clock::now());
    if (!built) {
      pause();
      continue;
    }
    // Attached as a launch would be, without a launch step: an earlier
    // record of these saves is moved aside first.
    platform::crash_point(crash_attach_claimed);
    auto detached = detach_previous_record(setup.local_data_folder, *built, std::nullopt, setup.run_evidence_folder);
    platform::crash_point(crash_attach_after_detach);
    if (!detached) {
      log::write_log_line("[blocks] could not detach the previous backup: " + detached.error());
      return false;
    }
    if (auto recorded = record_pending_backup(setup.local_data_folder, *built); !recorded) {
      log::write_log_line("[blocks] could not record the new pending backup: " + recorded.error());
      return false;
    }
    if (*detached && (*detached)->resolved) (void)fs::remove_regular_file_if_present((*detached)->marker);
    if (attach.start) attach.start(std::move(*built));
    return true;
  }
  return false;
}

LaunchBackupNeed launch_backup_need(std::string_view game_key, VersionSaves version_saves) {
  if (game_key == saves::pbz_game_key) return LaunchBackupNeed::record;
  if (game_key == "gta6" && version_saves == VersionSaves::declared) return LaunchBackupNeed::record;
  return LaunchBackupNeed::none;
}

}  // namespace ridod::blocks::auto_backup
