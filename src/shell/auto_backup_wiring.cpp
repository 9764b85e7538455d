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
  }
  setup.game_still_running = [](const saves::PendingBackup& pending) {
    auto running = blocks::config::is_game_runtime_running(pending.installation);
    return !running || *running;
  };
  std::weak_ptr<local::LocalSaveService> weak = service;
  setup.settled = [weak](const std::string& key) {
    if (auto held = weak.lock()) local::notify_save_root_changed(*held, key);
  };
  return setup;
}

std::size_t ProgramAutoBackups::take_up_left_records() {
  auto made = setup();
  if (!made) return 0;
  return ab::take_up_left_records(*made);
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
    auto service = backups->states_ ? backups->states_->service() : nullptr;
    auto made = backups->setup();
    if (!service || !made || !service->neighbours.resolve_root) return None{};
    payload::Scope scope;
    scope.game = "gta6";
    scope.install = installation.install_id;
    auto root = service->neighbours.resolve_root(scope);
    if (!root) return None{};
    auto refused = [](std::string_view why) {
      log::write_log_line("[blocks] could not record the new pending backup: " + std::string(why));
      return blocks::game::block_error(payload::ErrorCode::failed, std::string(ab::record_failure_text));
    };
    auto pending = ab::build_gta6_pending_backup(installation.install_id, runtime_root_of(*root),
                                                 std::chrono::system_clock::now());
    if (!pending) return fail(refused(pending.error()));
    // A record an earlier run left keeps its saves shown unprotected.
    auto detached = ab::detach_previous_backup(made->local_data_folder, *pending);
    if (!detached) return fail(refused(detached.error()));
    if (auto recorded = ab::record_pending_backup(made->local_data_folder, *pending); !recorded)
      return fail(refused(recorded.error()));
    blocks::game::LaunchBackup backup;
    const auto setup = *made;
    const auto record = *pending;
    std::weak_ptr<ProgramAutoBackups> weak = backups;
    // A launch that did not start puts the earlier run's record back.
    backup.failed = [setup, record, previous = *detached] {
      ab::remove_pending_backup_if_owned(setup.local_data_folder, record);
      if (previous && previous->filename().string().starts_with("unprotected-other-"))
        (void)ridod::fs::move_file_replace_checked(
            *previous, ab::pending_backups_folder(setup.local_data_folder) / saves::live_pending_backup_name(record));
    };
    backup.started = [weak, setup, record](std::optional<std::uint32_t> pid) {
      auto held = weak.lock();
      if (!held || !pid) return;  // the start-up pass settles it
      auto game = platform::ProcessHandle::open(*pid);
      if (!game) return;
      auto worker = std::make_unique<ab::AutoBackupWorker>(setup, record, std::move(*game));
      std::lock_guard lock(held->mutex_);
      // Finished workers go; their threads have ended their work.
      held->workers_.erase(std::remove_if(held->workers_.begin(), held->workers_.end(),
                                          [](const auto& w) { return w->finished(); }),
                           held->workers_.end());
      held->workers_.push_back(std::move(worker));
    };
    return None{std::move(backup)};
  };
}

}  // namespace ridod::shell
