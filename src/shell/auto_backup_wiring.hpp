// The program's automatic backups around GTA6 page launches.
//
// What the unit promises:
// - The game host's launch hook resolves the launched installation's save
//   root through the local saves service; an installation without one
//   (no managed runtime, the service not started) launches without a
//   backup. With one, the run's pending record is written and read back
//   before the game starts; when that fails the launch fails with
//   "could not record the pending save backup; the game was not started"
//   and the game does not start.
// - A started game gets a worker that polls its process and turns the
//   run's saves into a post-exit snapshot; a launch that failed takes its
//   record back; a game whose process is found only later leaves its
//   record to the next start-up pass.
// - At start-up the records a stopped program left are settled, except
//   those whose game runtime still runs (or cannot be checked): those get
//   a worker that waits for the game's end, as does every record whose
//   settle failed (it waits for its retry).
// - Workers still waiting when the program ends are stopped; their
//   records stay for the next start.
// - One worker per backup key: starting one for a key that has a running
//   worker only wakes it when asked to (`WakeExisting::yes`), and the
//   given process handle is dropped; a worker started with a wake tries at
//   once and keeps counting the record's attempts.
// - A GTA6 launch whose installation has a save root but whose backup
//   cannot be recorded (no local data folder, no random key, the record
//   not written) does not start: the launch fails with the text above.
// - The saves page's view of a store (`automatic_backup_status`):
//   "retrying" with the reason of the latest `nextAt` among the running
//   workers of the store, else among the store's live records that carry
//   a retry, else the unprotected markers the local saves read; none when
//   nothing is pending. `retry_pending_backups` wakes the store's
//   workers and starts one for every live record of the store that has
//   none; it answers whether anything was woken or started.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "blocks/game/game_host.hpp"
#include "blocks/saves/auto_backup/auto_backup.hpp"
#include "blocks/saves/local/automatic_backup.hpp"
#include "shell/local_save_commands.hpp"

namespace ridod::shell {

class ProgramAutoBackups {
public:
  explicit ProgramAutoBackups(std::shared_ptr<LocalSaveStates> states);
  ~ProgramAutoBackups();

  // The hook for `GameHostServices::prepare_launch_backup`; it keeps this
  // object alive.
  static blocks::game::PrepareLaunchBackup launch_hook(std::shared_ptr<ProgramAutoBackups> backups);

  // Settles the records a stopped program left (blocks; run it on the
  // blocking pool) and starts a worker for each one that failed; answers
  // how many were settled.
  std::size_t take_up_left_records();

  // The workers whose attempt has not ended yet.
  std::size_t waiting_workers();

  enum class WakeExisting : std::uint8_t { no, yes };
  // Starts the worker of `pending` unless one serves its key (see above);
  // answers whether one was started or woken.
  bool start_worker(saves::PendingBackup pending, platform::ProcessHandle game, WakeExisting wake);

  // The saves page's seam (see above); keyed by the store key of a save
  // root.
  std::optional<blocks::saves_local::AutomaticBackupStatus> automatic_backup_status(const std::string& store_key);
  bool retry_pending_backups(const std::string& store_key);
  // Gives the local saves service's page the two above: "automaticBackup"
  // of "save.read" and "save.retry" ({"queued": …}); set before the
  // service takes calls. The service does not keep `backups` alive.
  static void serve_saves_page(const std::shared_ptr<ProgramAutoBackups>& backups,
                               blocks::saves_local::LocalSaveService& service);

  // A test's wall clock for the workers' retries; empty: the system clock.
  void set_wall_clock(std::function<std::chrono::system_clock::time_point()> clock);
  // A test's answer whether a record's game still runs; empty: the game
  // runtime's processes (a process that cannot be examined counts as
  // running, so another program's stub runtime on the machine would hold
  // the workers).
  void set_game_check(std::function<bool(const saves::PendingBackup&)> check);

  // Where each settled run snapshot goes before its record is removed
  // (the cloud upload queue); set by the shell before workers start.
  void set_cloud_hand_off(std::function<void(const blocks::auto_backup::SettledSnapshot&)> hand_off);

  // Quicker polling and a shorter quiet time, for tests.
  void set_timing(std::chrono::milliseconds poll, std::chrono::milliseconds quiet);

private:
  std::optional<blocks::auto_backup::AutoBackupSetup> setup();
  std::shared_ptr<LocalSaveStates> states_;
  std::mutex mutex_;
  std::chrono::milliseconds poll_{250};
  std::chrono::milliseconds quiet_{3500};
  std::function<std::chrono::system_clock::time_point()> wall_clock_;
  std::function<bool(const saves::PendingBackup&)> game_check_;
  std::function<void(const blocks::auto_backup::SettledSnapshot&)> cloud_hand_off_;
  std::vector<std::unique_ptr<blocks::auto_backup::AutoBackupWorker>> workers_;
};

}  // namespace ridod::shell
