#include "shell/auto_backup_wiring.hpp"

#include <algorithm>
#include <string>

#include "blocks/configuration/config_installation.hpp"
#include "core/fs/durable_write.hpp"
#include "core/log/log.hpp"

namespace ridod::shell {
namespace {

namespace ab = blocks::auto_backup;
namespace local = blocks::saves_local;

// The runtime folder of a GTA6 save root ("<runtime>/data/7952987A").
std::filesystem::path runtime_root_of(const local::SaveRoot& root) {
  return root.data_folder.parent_path().parent_path();
}

}  // namespace

ProgramAutoBackups::ProgramAutoBackups(std::shared_ptr<LocalSaveStates> states) : states_(std::move(states)) {}

ProgramAutoBackups::~ProgramAutoBackups() {
  std::vector<std::unique_ptr<ab::AutoBackupWorker>> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  workers.clear();  // each worker stops and is joined
}

void ProgramAutoBackups::set_timing(std::chrono::milliseconds poll, std::chrono::milliseconds quiet) {
  std::lock_guard lock(mutex_);
  poll_ = poll;
  quiet_ = quiet;
}

void ProgramAutoBackups::set_cloud_hand_off(std::function<void(const ab::SettledSnapshot&)> hand_off) {
  std::lock_guard lock(mutex_);
  cloud_hand_off_ = std::move(hand_off);
}

std::optional<ab::AutoBackupSetup> ProgramAutoBackups::setup() {
  auto service = states_ ? states_->service() : nullptr;
  if (!service) return std::nullopt;
  ab::AutoBackupSetup setup;
  setup.local_data_folder = service->data_folder;
  setup.open_tool = service->neighbours.open_tool;
  setup.tool_time_limit = service->neighbours.tool_time_limit;
  {
    std::lock_guard lock(mutex_);
    setup.poll_interval = poll_;
    setup.quiet_time = quiet_;
    setup.wall_clock = wall_clock_;
    setup.game_still_running = game_check_;
    setup.hand_off = cloud_hand_off_;
  }
  if (!setup.game_still_running) {
    setup.game_still_running = [](const saves::PendingBackup& pending) {
      auto running = blocks::config::is_game_runtime_running(pending.installation);
      return !running || *running;
    };
  }
  std::weak_ptr<local::LocalSaveService> weak = service;
  setup.settled = [weak](const std::string& key) {
    if (auto held = weak.lock()) local::notify_save_root_changed(*held, key);
  };
  return setup;
}

void ProgramAutoBackups::set_wall_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(mutex_);
  wall_clock_ = std::move(clock);
}

void ProgramAutoBackups::set_game_check(std::function<bool(const saves::PendingBackup&)> check) {
  std::lock_guard lock(mutex_);
  game_check_ = std::move(check);
}

bool ProgramAutoBackups::start_worker(saves::PendingBackup pending, platform::ProcessHandle game, WakeExisting wake) {
  auto made = setup();
  if (!made) return false;
  std::lock_guard lock(mutex_);
  // Finished workers go; their threads have ended their work.
  workers_.erase(std::remove_if(workers_.begin(), workers_.end(), [](const auto& w) { return w->finished(); }),
                 workers_.end());
  for (const auto& worker : workers_) {
    if (worker->pending().key != pending.key) continue;
    if (wake == WakeExisting::no) return false;
    worker->wake();
    return true;
  }
  workers_.push_back(std::make_unique<ab::AutoBackupWorker>(*made, std::move(pending), std::move(game)));
  // Asked to wake: a new worker tries at once, keeping the record's retry
  // for the count of its attempts.
  if (wake == WakeExisting::yes) workers_.back()->wake();
  return true;
}

namespace {

// The live records of a store: each still its save root's pending backup.
std::vector<saves::PendingBackup> live_records_of(const std::filesystem::path& local, const std::string& store_key) {
  std::vector<saves::PendingBackup> records;
  std::error_code error;
  for (std::filesystem::directory_iterator it(ab::pending_backups_folder(local), error), end; !error && it != end;
       it.increment(error)) {
    const auto name = it->path().filename().string();
    if (!name.ends_with(".json") || name.starts_with("unprotected-") || name.starts_with("resolved-")) continue;
    auto record = saves::load_pending_backup(it->path());
    if (!record || record->store_key != store_key) continue;
    if (saves::live_pending_backup_name(*record) != name) continue;
    records.push_back(std::move(*record));
  }
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return records;
}

std::optional<local::AutomaticBackupStatus> retrying(const std::optional<saves::BackupRetry>& retry) {
  if (!retry) return std::nullopt;
  const char* word = retry->reason == saves::BackupRetryReason::disk_full     ? "disk_full"
                     : retry->reason == saves::BackupRetryReason::file_in_use ? "file_in_use"
                                                                              : "other";
  return local::AutomaticBackupStatus{"retrying", word};
}

}  // namespace

std::optional<local::AutomaticBackupStatus> ProgramAutoBackups::automatic_backup_status(const std::string& store_key) {
  auto service = states_ ? states_->service() : nullptr;
  if (!service) return std::nullopt;
  const auto records = live_records_of(service->data_folder, store_key);
  std::optional<saves::BackupRetry> latest;
  auto consider = [&latest](const std::optional<saves::BackupRetry>& retry) {
    if (retry && (!latest || !(retry->next_at < latest->next_at))) latest = retry;
  };
  {
    std::lock_guard lock(mutex_);
    for (const auto& worker : workers_) {
      if (worker->finished() || worker->pending().store_key != store_key) continue;
      consider(worker->retry());
    }
  }
  if (latest) return retrying(latest);
  for (const auto& record : records) consider(record.retry);
  if (latest) return retrying(latest);
  return local::compute_automatic_backup_status(service->data_folder, store_key);
}

bool ProgramAutoBackups::retry_pending_backups(const std::string& store_key) {
  auto service = states_ ? states_->service() : nullptr;
  if (!service) return false;
  bool queued = false;
  std::vector<std::string> woken;
  {
    std::lock_guard lock(mutex_);
    for (const auto& worker : workers_) {
      if (worker->finished() || worker->pending().store_key != store_key) continue;
      worker->wake();
      woken.push_back(worker->pending().key);
      queued = true;
    }
  }
  for (auto& record : live_records_of(service->data_folder, store_key)) {
    if (std::find(woken.begin(), woken.end(), record.key) != woken.end()) continue;
    queued = start_worker(std::move(record), platform::ProcessHandle{}, WakeExisting::yes) || queued;
  }
  return queued;
}

void ProgramAutoBackups::serve_saves_page(const std::shared_ptr<ProgramAutoBackups>& backups,
                                          local::LocalSaveService& service) {
  // The workers know a retry's time before any record does, so the view
  // comes from them; the store key is the save root's snapshot folder.
  service.neighbours.automatic_backup = [weak = std::weak_ptr(backups)](const local::SaveRoot& root) {
    auto owner = weak.lock();
    return local::write_save_retry_status(owner ? owner->automatic_backup_status(root.snapshots_folder.filename().string())
                                                : std::nullopt);
  };
  service.neighbours.retry_backup = [weak = std::weak_ptr(backups)](
                                        const local::SaveRoot& root) -> Result<json::Value, payload::TaskError> {
    auto owner = weak.lock();
    if (!owner) return fail(payload::TaskError::unavailable);
    const bool queued = owner->retry_pending_backups(root.snapshots_folder.filename().string());
    return json::Value(json::Object{{"queued", json::Value(queued)}});
  };
}

std::size_t ProgramAutoBackups::take_up_left_records() {
  auto made = setup();
  if (!made) return 0;
  const auto settled = ab::take_up_left_records(*made);
  // What could not be settled gets its worker, which waits for the
  // record's retry, or for the end of a game that still runs (a program
  // stopped while its game ran).
  std::error_code error;
  std::vector<saves::PendingBackup> left;
  for (std::filesystem::directory_iterator it(ab::pending_backups_folder(made->local_data_folder), error), end;
       !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    if (!name.ends_with(".json") || name.starts_with("unprotected-")) continue;
    auto record = saves::load_pending_backup(it->path());
    if (!record || saves::live_pending_backup_name(*record) != name) continue;
    left.push_back(std::move(*record));
  }
  for (auto& record : left) (void)start_worker(std::move(record), platform::ProcessHandle{}, WakeExisting::no);
  return settled;
}

std::size_t ProgramAutoBackups::waiting_workers() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(workers_.begin(), workers_.end(),
                                                [](const auto& worker) { return !worker->finished(); }));
}

blocks::game::PrepareLaunchBackup ProgramAutoBackups::launch_hook(std::shared_ptr<ProgramAutoBackups> backups) {
  return [backups](std::string_view game_key, const blocks::game::VerifiedInstallation& installation)
             -> Result<std::optional<blocks::game::LaunchBackup>, blocks::game::GameBlockError> {
    using None = std::optional<blocks::game::LaunchBackup>;
    if (game_key != "gta6") return None{};
    auto refused = [](std::string_view why) {
      log::write_log_line("[blocks] could not record the new pending backup: " + std::string(why));
      return blocks::game::block_error(payload::ErrorCode::failed, std::string(ab::record_failure_text));
    };
    // Without the local saves service there is no data folder to hold the
    // record: the game would run unprotected, so it does not start.
    auto service = backups->states_ ? backups->states_->service() : nullptr;
    auto made = backups->setup();
    if (!service || !made) return fail(refused("the local data folder is not available"));
    if (!service->neighbours.resolve_root) return None{};
    payload::Scope scope;
    scope.game = "gta6";
    scope.install = installation.install_id;
    auto root = service->neighbours.resolve_root(scope);
    if (!root) return None{};
    auto pending = ab::build_gta6_pending_backup(installation.install_id, runtime_root_of(*root),
                                                 std::chrono::system_clock::now());
    if (!pending) return fail(refused(pending.error()));
    // An earlier run's backup of the same saves that is still pending is
    // frozen first (3 s at most), so that this run cannot overwrite what
    // it protects; one that could not be frozen is shown unprotected.
    const auto live = ab::pending_backups_folder(made->local_data_folder) / saves::live_pending_backup_name(*pending);
    const auto protection =
        ab::protect_pending_save_before_launch(*made, live, std::chrono::steady_clock::now() + std::chrono::seconds(3));
    std::optional<saves::BackupRetryReason> failure;
    if (protection.outcome == ab::ProtectionOutcome::failed) failure = protection.reason;
    auto detached = ab::detach_previous_backup(made->local_data_folder, *pending, failure);
    if (!detached) return fail(refused(detached.error()));
    if (auto recorded = ab::record_pending_backup(made->local_data_folder, *pending); !recorded)
      return fail(refused(recorded.error()));
    // The earlier record's worker learns at once that its record moved:
    // it goes on from the frozen copy, or ends.
    if (protection.pending && protection.pending->key != pending->key)
      (void)backups->start_worker(*protection.pending, platform::ProcessHandle{}, WakeExisting::yes);
    blocks::game::LaunchBackup backup;
    const auto setup = *made;
    const auto record = *pending;
    std::weak_ptr<ProgramAutoBackups> weak = backups;
    // A launch that did not start puts the earlier run's record back.
    backup.failed = [setup, record, previous = *detached] {
      ab::remove_pending_backup_if_owned(setup.local_data_folder, record);
      if (previous && !previous->filename().string().starts_with("corrupt-"))
        (void)ridod::fs::move_file_replace_checked(
            *previous, ab::pending_backups_folder(setup.local_data_folder) / saves::live_pending_backup_name(record));
    };
    backup.started = [weak, setup, record, previous = *detached](std::optional<std::uint32_t> pid) {
      // A resolved earlier record has its copy: its marker goes once the
      // game started. An unprotected one stays for the saves page.
      if (previous && previous->filename().string().starts_with("resolved-"))
        (void)ridod::fs::remove_regular_file_if_present(*previous);
      auto held = weak.lock();
      if (!held || !pid) return;  // the start-up pass settles it
      auto game = platform::ProcessHandle::open(*pid);
      if (!game) return;
      (void)held->start_worker(record, std::move(*game), WakeExisting::no);
    };
    return None{std::move(backup)};
  };
}

}  // namespace ridod::shell
