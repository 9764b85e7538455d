#include "blocks/saves/auto_backup/auto_backup.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/base/utc_time.hpp"
#include "core/crypto/random_id.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "saves/snapshot/snapshot_listing.hpp"

namespace ridod::blocks::auto_backup {
namespace {

namespace stdfs = std::filesystem;
using saves::SaveError;
using E = saves::SaveErrorKind;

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
                                                                     const saves::PendingBackup& pending) {
  const stdfs::path folder = pending_backups_folder(local_data_folder);
  const std::string name = saves::live_pending_backup_name(pending);
  const stdfs::path file = folder / name;
  std::error_code error;
  if (stdfs::symlink_status(file, error).type() == stdfs::file_type::not_found) return std::optional<stdfs::path>{};
  auto previous = saves::load_pending_backup(file);
  if (previous && previous->key == pending.key) return std::optional<stdfs::path>{};
  const stdfs::path aside = previous ? folder / ("unprotected-other-" + previous->key + ".json") : folder / ("corrupt-" + name);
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

saves::SaveResult<AttemptOutcome> settle_pending_backup(const AutoBackupSetup& setup,
                                                        const saves::PendingBackup& pending,
                                                        saves::SaveExitKind exit) {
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
  remove_pending_backup_if_owned(setup.local_data_folder, pending);
  if (setup.settled) setup.settled(pending.store_key);
  return outcome;
}

std::size_t take_up_left_records(const AutoBackupSetup& setup) {
  const stdfs::path folder = pending_backups_folder(setup.local_data_folder);
  std::error_code error;
  std::vector<stdfs::path> files;
  for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    // Live records and frozen copies: outcome markers are the saves
    // page's to show.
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
    if (settle_pending_backup(setup, *pending, exit)) ++settled;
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

AutoBackupWorker::AutoBackupWorker(AutoBackupSetup setup, saves::PendingBackup pending, platform::ProcessHandle game)
    : setup_(std::move(setup)), pending_(std::move(pending)), game_(std::move(game)) {
  thread_ = std::thread([this] { run(); });
}

AutoBackupWorker::~AutoBackupWorker() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

bool AutoBackupWorker::wait_finished(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!finished_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<saves::SaveResult<AttemptOutcome>> AutoBackupWorker::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

void AutoBackupWorker::run() {
  // Poll the handle: one missed wake-up cannot keep the worker waiting,
  // and an error of the handle counts as the game's end. A frozen copy
  // needs neither the game's end nor quiet saves.
  const auto frozen_folder = frozen_folder_of(setup_.local_data_folder, pending_);
  const bool frozen = frozen_folder.has_value();
  saves::SaveExitKind exit = saves::SaveExitKind::normal;
  if (frozen) {
    // The run ended before its saves were frozen: the frozen copy of the
    // record says how, else the record given, else nobody saw it.
    const auto copy = saves::load_pending_backup(*frozen_folder / "pending.json");
    exit = copy && copy->exit ? *copy->exit : pending_.exit.value_or(saves::SaveExitKind::unobserved);
  }
  while (!frozen && !stop_.load()) {
    if (!game_.is_open()) break;
    auto ended = game_.wait_for_exit(setup_.poll_interval);
    if (!ended) {
      exit = saves::SaveExitKind::unobserved;
      break;
    }
    if (*ended) break;
  }
  if (stop_.load()) {
    finished_.store(true);
    return;
  }
  const auto root = save_root_of(setup_.local_data_folder, pending_);
  if (root && !frozen) (void)wait_for_quiet_saves(root->set, setup_.quiet_time, setup_.settle_limit, setup_.poll_interval, stop_);
  if (stop_.load()) {
    finished_.store(true);
    return;
  }
  auto outcome = settle_pending_backup(setup_, pending_, exit);
  {
    std::lock_guard lock(mutex_);
    result_ = std::move(outcome);
  }
  finished_.store(true);
}

}  // namespace ridod::blocks::auto_backup
