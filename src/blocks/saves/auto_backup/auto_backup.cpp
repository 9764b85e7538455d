#include "blocks/saves/auto_backup/auto_backup.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/base/utc_time.hpp"
#include "core/crypto/random_id.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "core/log/log.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "saves/snapshot/snapshot_listing.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"

namespace ridod::blocks::auto_backup {
namespace {

namespace stdfs = std::filesystem;
using saves::SaveError;
using E = saves::SaveErrorKind;

// The failure as a log line shows it: what failed and the system's error.
std::string failure_text(const SaveError& failure) {
  std::string text = failure.detail;
  const auto& io = failure.io ? failure.io : failure.tree ? failure.tree->io : std::nullopt;
  if (io) text += (text.empty() ? "" : ": ") + io->display();
  return text;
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

}  // namespace

stdfs::path pending_backups_folder(const stdfs::path& local_data_folder) {
  return local_data_folder / "local-saves" / "pending-backups";
}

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

std::optional<stdfs::path> frozen_folder_of(const stdfs::path& local_data_folder, const saves::PendingBackup& pending) {
  const stdfs::path folder = pending_backups_folder(local_data_folder) / ("frozen-" + pending.key);
  auto frozen = saves::load_pending_backup(folder / "pending.json");
  if (!frozen || frozen->key != pending.key) return std::nullopt;
  return folder;
}

bool backup_still_current(const stdfs::path& local_data_folder, const saves::PendingBackup& pending) {
  const auto live =
      saves::load_pending_backup(pending_backups_folder(local_data_folder) / saves::live_pending_backup_name(pending));
  if (live && live->key == pending.key) return true;
  return frozen_folder_of(local_data_folder, pending).has_value();
}

Result<stdfs::path, std::string> record_pending_backup(const stdfs::path& local_data_folder,
                                                       const saves::PendingBackup& pending) {
  auto text = saves::write_pending_backup_text(pending);
  if (!text) return fail(std::string("the record cannot be written"));
  const stdfs::path file = pending_backups_folder(local_data_folder) / saves::live_pending_backup_name(pending);
  if (!saves::accept_pending_backup(pending, file)) return fail(std::string("the record is not valid"));
  if (auto written = fs::write_file_atomically(file, *text); !written)
    return fail(std::string("the record cannot be stored"));
  auto back = saves::load_pending_backup(file);
  if (!back || *back != pending) return fail(std::string("the stored record reads back otherwise"));
  return file;
}

Result<std::optional<stdfs::path>, std::string> detach_previous_backup(const stdfs::path& local_data_folder,
                                                                     const saves::PendingBackup& pending,
                                                                     std::optional<saves::BackupRetryReason> failure) {
  const stdfs::path folder = pending_backups_folder(local_data_folder);
  const std::string name = saves::live_pending_backup_name(pending);
  const stdfs::path file = folder / name;
  std::error_code error;
  if (stdfs::symlink_status(file, error).type() == stdfs::file_type::not_found) return std::optional<stdfs::path>{};
  auto previous = saves::load_pending_backup(file);
  if (previous && previous->key == pending.key) return std::optional<stdfs::path>{};
  stdfs::path aside = folder / ("corrupt-" + name);
  if (previous) {
    std::string word = "resolved-";
    const auto root = save_root_of(local_data_folder, *previous);
    const bool taken = root && saves::read_snapshot_record(root->snapshots_folder / previous->key).has_value();
    if (!taken && !frozen_folder_of(local_data_folder, *previous)) {
      const auto reason = failure ? *failure : previous->retry ? previous->retry->reason : saves::BackupRetryReason::other;
      word = reason == saves::BackupRetryReason::disk_full     ? "unprotected-disk-"
             : reason == saves::BackupRetryReason::file_in_use ? "unprotected-in-use-"
                                                               : "unprotected-other-";
    }
    aside = folder / (word + previous->key + ".json");
  }
  if (auto moved = fs::move_file_replace_checked(file, aside); !moved)
    return fail(std::string("the previous record cannot be moved aside"));
  return std::optional<stdfs::path>{aside};
}

void remove_pending_backup_if_owned(const stdfs::path& local_data_folder, const saves::PendingBackup& pending) {
  const stdfs::path file = pending_backups_folder(local_data_folder) / saves::live_pending_backup_name(pending);
  auto current = saves::load_pending_backup(file);
  if (!current || current->key != pending.key) return;
  (void)fs::remove_regular_file_if_present(file);
}

saves::SaveResult<std::size_t> retire_old_automatic_snapshots(const stdfs::path& snapshots_folder, std::size_t keep) {
  auto entries = RIDOD_TRY(saves::list_snapshot_folder(snapshots_folder));
  std::vector<saves::SnapshotListEntry> automatic;
  for (auto& entry : entries)
    if (saves::is_automatic_reason(entry.reason)) automatic.push_back(std::move(entry));
  if (automatic.size() <= keep) return std::size_t{0};
  // Newest first: by creation time, then by id so that equal times have
  // one order.
  std::sort(automatic.begin(), automatic.end(), [](const auto& a, const auto& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.snapshot_id > b.snapshot_id;
  });
  std::size_t removed = 0;
  for (std::size_t i = automatic.size(); i-- > keep;) {
    if (auto gone = platform::remove_tree(snapshots_folder / automatic[i].snapshot_id); !gone)
      return fail(SaveError::of_io(gone.error(), "retire an automatic snapshot"));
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

saves::SaveResult<AttemptOutcome> settle_pending_backup(const AutoBackupSetup& setup,
                                                        const saves::PendingBackup& pending,
                                                        saves::SaveExitKind exit) {
  const auto store_lock = store_backup_lock(pending.store_key);
  std::lock_guard serialised(*store_lock);
  const auto root = save_root_of(setup.local_data_folder, pending);
  if (!root) return fail(SaveError::of(E::integrity, "the record names no save root"));
  const stdfs::path folder = root->snapshots_folder / pending.key;
  const auto frozen = frozen_folder_of(setup.local_data_folder, pending);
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
    request.snapshots_folder = root->snapshots_folder;
    request.snapshot_id = pending.key;
    request.reason = reason;
    request.previous_content_sha256 =
        RIDOD_TRY(saves::find_latest_automatic_snapshot(root->snapshots_folder, root->game_key, std::nullopt));
    // The backup stays this record's while the snapshot runs: a newer
    // run's record that took its place (this one set aside) means these
    // saves are no longer the ones this backup protects.
    request.guard = [&]() -> saves::SaveResult<void> {
      if (!backup_still_current(setup.local_data_folder, pending))
        return fail(SaveError::of(E::scope_changed, "the pending backup was superseded"));
      return ok;
    };
    request.tool_host = std::move(*host);
    request.tool_time_limit = setup.tool_time_limit;
    auto written = RIDOD_TRY(saves::write_save_snapshot(request, tool));
    if (std::holds_alternative<saves::SnapshotUnchanged>(written)) outcome = AttemptOutcome::unchanged;
    if (std::holds_alternative<saves::SnapshotSkipped>(written)) outcome = AttemptOutcome::nothing_to_save;
  }
  platform::crash_point(crash_after_snapshot);
  (void)RIDOD_TRY(retire_old_automatic_snapshots(root->snapshots_folder));
  platform::crash_point(crash_after_retention);
  // The frozen copy goes first: a record without it is taken from the
  // live saves again, which is still a whole backup. A folder reached
  // through a link is not ours to remove.
  if (frozen && fs::check_path_chain_plain_dirs(*frozen) == fs::PathChainState::complete)
    (void)platform::remove_tree(*frozen);
  if (setup.hand_off) {
    if (auto receipt = saves::read_snapshot_record(folder))
      setup.hand_off(SettledSnapshot{pending, folder, exit, receipt->content_sha256});
  }
  remove_pending_backup_if_owned(setup.local_data_folder, pending);
  if (setup.settled) setup.settled(pending.store_key);
  return outcome;
}

saves::SaveResult<void> check_backup_readiness(const AutoBackupSetup& setup, const saves::PendingBackup& pending,
                                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (deadline && std::chrono::steady_clock::now() >= *deadline)
    return fail(SaveError::of(E::scope_changed, "the deadline passed"));
  if (!backup_still_current(setup.local_data_folder, pending))
    return fail(SaveError::of(E::scope_changed, "the pending backup was superseded"));
  if (!save_root_of(setup.local_data_folder, pending))
    return fail(SaveError::of(E::scope_changed, "the record names no save root"));
  std::error_code error;
  if (stdfs::symlink_status(pending.slot / "restore.json", error).type() != stdfs::file_type::not_found)
    return fail(SaveError::of(E::game_running, "a restore of the saves is under way"));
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
  RIDOD_TRY_VOID(check_backup_readiness(setup, pending, deadline));
  const auto root = save_root_of(setup.local_data_folder, pending);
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
  auto pending = saves::load_pending_backup(record_file);
  if (!pending || saves::live_pending_backup_name(*pending) != record_file.filename().string()) return protection;
  protection.pending = pending;
  const auto root = save_root_of(setup.local_data_folder, *pending);
  if (root && saves::read_snapshot_record(root->snapshots_folder / pending->key)) {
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
    auto pending = saves::load_pending_backup(file);
    if (!pending || keys.contains(pending->key)) continue;
    // A frozen copy does not depend on the game: its saves were taken.
    const auto frozen = frozen_folder_of(setup.local_data_folder, *pending);
    if (!frozen && setup.game_still_running && setup.game_still_running(*pending)) continue;
    keys.insert(pending->key);
    auto exit = pending->exit.value_or(saves::SaveExitKind::after_crash);
    if (frozen) {
      const auto copy = saves::load_pending_backup(*frozen / "pending.json");
      if (copy && copy->exit) exit = *copy->exit;
    }
    auto outcome = settle_pending_backup(setup, *pending, exit);
    if (outcome) {
      ++settled;
      continue;
    }
    // The failure becomes the record's retry, as a worker's would.
    log::write_log_line("[blocks] automatic local save is still pending: " + failure_text(outcome.error()));
    const auto now = setup.wall_clock ? setup.wall_clock() : std::chrono::system_clock::now();
    (void)set_pending_backup_retry(setup.local_data_folder, *pending,
                                   compute_next_retry(pending->retry, outcome.error(), now));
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
  auto live =
      saves::load_pending_backup(pending_backups_folder(local_data_folder) / saves::live_pending_backup_name(pending));
  if (live && live->key == pending.key) return live;
  if (auto frozen = frozen_folder_of(local_data_folder, pending)) return saves::load_pending_backup(*frozen / "pending.json");
  return std::nullopt;
}

bool set_pending_backup_retry(const stdfs::path& local_data_folder, const saves::PendingBackup& pending,
                              const std::optional<saves::BackupRetry>& retry) {
  const stdfs::path file = pending_backups_folder(local_data_folder) / saves::live_pending_backup_name(pending);
  auto current = saves::load_pending_backup(file);
  if (!current || current->key != pending.key) return false;
  if (current->retry == retry) return true;
  current->retry = retry;
  auto text = saves::write_pending_backup_text(*current);
  if (!text) return false;
  return fs::write_file_atomically(file, *text).has_value();
}

AutoBackupWorker::AutoBackupWorker(AutoBackupSetup setup, saves::PendingBackup pending, platform::ProcessHandle game)
    : setup_(std::move(setup)), pending_(std::move(pending)), game_(std::move(game)) {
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
    auto current = read_current_pending_backup(setup_.local_data_folder, pending_);
    if (!current) break;
    // Poll the handle: one missed wake-up cannot keep the worker waiting,
    // and an error of the handle counts as the game's end. A frozen copy
    // needs neither the game's end nor quiet saves.
    const auto frozen_folder = frozen_folder_of(setup_.local_data_folder, *current);
    const bool frozen = frozen_folder.has_value();
    saves::SaveExitKind exit = current->exit.value_or(first ? saves::SaveExitKind::normal : saves::SaveExitKind::unobserved);
    if (frozen) {
      // The run ended before its saves were frozen: the frozen copy of the
      // record says how, else the record given, else nobody saw it.
      const auto copy = saves::load_pending_backup(*frozen_folder / "pending.json");
      exit = copy && copy->exit ? *copy->exit : current->exit.value_or(saves::SaveExitKind::unobserved);
    }
    while (first && !frozen && !stop_.load()) {
      if (!game_.is_open()) break;
      auto ended = game_.wait_for_exit(setup_.poll_interval);
      if (!ended) {
        exit = saves::SaveExitKind::unobserved;
        break;
      }
      if (*ended) break;
    }
    // A game the program did not start (a record taken up after a restart)
    // is followed by its runtime: the saves wait until it has ended.
    while (!frozen && !stop_.load() && setup_.game_still_running && setup_.game_still_running(*current)) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, setup_.poll_interval, [this] { return stop_.load(); });
    }
    if (stop_.load()) break;
    const auto root = save_root_of(setup_.local_data_folder, *current);
    if (root && !frozen)
      (void)wait_for_quiet_saves(root->set, setup_.quiet_time, setup_.settle_limit, setup_.poll_interval, stop_);
    if (stop_.load()) break;
    first = false;
    auto outcome = settle_pending_backup(setup_, *current, exit);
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
    if (outcome) {
      publish(std::nullopt);
      break;
    }
    const SaveError failure = outcome.error();
    if (failure.kind == E::scope_changed && !backup_still_current(setup_.local_data_folder, *current)) {
      publish(std::nullopt);
      break;
    }
    log::write_log_line("[blocks] automatic local save is still pending: " + failure_text(failure));
    auto next = compute_next_retry(retry, failure, wall_now());
    (void)set_pending_backup_retry(setup_.local_data_folder, *current, next);
    publish(next);
    if (setup_.settled) setup_.settled(current->store_key);
  }
  finish();
}

}  // namespace ridod::blocks::auto_backup
