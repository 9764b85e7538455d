// The program's automatic backups around GTA6 page launches.
//
// What the unit promises:
// - The game host's launch hook resolves the launched installation's save
//   root through the local saves service; an installation without one
//   (no managed runtime, the service not started) launches without a
//   backup. With one, the run's pending record is written and read back
//   before the game starts; when that fails the launch fails with
//   "could not record the pending save backup; the game was not started"
//   and the game does not start. The record names the launched version's
//   save declaration and, as its scope's account, the account signed in at
//   the launch; it carries `cloudAccount` where its cloud hand-off may use
//   it (see `record_launch_backup`).
// - A page launch that checked its save scope records the profile it
//   starts on: a chosen profile other than the default one as the
//   record's `profileRoot` and `profileToken` (when its folder and ledger
//   still name it), and, for the installation's own saves under a current
//   and settled sign-in at profile revision 0, the launch's cloud origin
//   as `profileOrigin` (the launch's login and the account generation).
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
//   workers of the store, else among the store's pending records that
//   carry a retry (its live records, and its frozen copies whose live
//   record is gone), else the unprotected markers the local saves read;
//   none when nothing is pending. `retry_pending_backups` wakes the
//   store's workers and starts one for every pending record of the store
//   that has none; it answers whether anything was woken or started. Before a
//   restore replaces a store's saves `settle_pending_backups` settles the
//   store's live records from the saves still in place (each run's
//   snapshot made and offered to the cloud; one waiting for its account's
//   sign-in stays with its snapshot taken), clears the store's
//   unprotected markers and wakes its workers. A record that cannot be
//   settled stops it with its error, the record and the markers as they
//   were, so the restore is refused.
// - A VevidovORO page launch (through Steam, so no handle): a running
//   restore of the install ("pbz" lock) is waited for, announced to the
//   main window as "pbz-restore-launch-wait" true, then false (at most
//   10 minutes, then the launch fails as busy), and the lock then stays
//   with the launch (`LaunchBackup::install_lock`) to its end; the save
//   files lock is tried every 50 ms for 3 s, and still busy the launch
//   fails as busy ("the save files are in use; the game was not started")
//   rather than start without a backup. With the lock an unfinished
//   restore of the active Steam player is completed or rolled back; one
//   that stays unfinished is put to the player ("存档还原未完成"):
//   "取消" fails the launch with "玩家取消启动", "照样启动" sets its journal
//   aside (only while the same player is active) and the page's restore
//   task ends "failed" ("abandoned"). Then the player's record is written
//   as for GTA6 (an earlier record frozen first). Once Steam has started
//   the game, an attach task looks for it 120 s and hands the record (or
//   a record of the player Steam actually runs) to a worker that awaits
//   the launch.
// - A VevidovORO launch from the main page's own game page
//   (`launch_pbz_with_save_restore`) takes the same steps around its open,
//   for a folder with an installation record (`find_pbz_installation_record`):
//   the player's saves are those of the Steam player of the folder, and a
//   folder whose player is not known opens without a backup. The cancel
//   text is the launch's failure, as is every refusal's message; a failed
//   open takes its record back.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blocks/game/game_host.hpp"
#include "blocks/saves/auto_backup/auto_backup.hpp"
#include "blocks/saves/auto_backup/cloud_origin.hpp"
#include "blocks/saves/auto_backup/watcher_scans.hpp"
#include "blocks/saves/local/automatic_backup.hpp"
#include "program/saves/local_save_commands.hpp"

namespace ridod::sessions {
class Sessions;
}
namespace ridod::cloud_account {
class CloudAccountTracker;
}

namespace ridod::program {

// The unfinished restores of a GTA6 installation's saves, settled before
// a launch: recovery finishes or undoes what it can (it takes the
// installation's locks itself, so `release_locks` gives the caller's up
// first and `hold_locks` takes them again, nothing more being done when
// that fails); one it cannot finish is put to the player ("GTA6 存档还原未
// 完成"), "照样启动" setting its journal aside. False only when the player
// cancels the launch.
bool archive_abandoned_gta6_restores(blocks::saves_local::LocalSaveService& service, const payload::Scope& scope,
                                     const blocks::saves_local::SaveRoot& root,
                                     const std::function<void()>& release_locks,
                                     const std::function<bool()>& hold_locks);

// The session context the program's cloud origins are built and resolved
// under (`capture_cloud_origin_session`), with the login text that
// launches (the game host's instance).
std::function<std::optional<blocks::auto_backup::OriginSession>()> program_origin_session(
    std::shared_ptr<sessions::Sessions> sessions, std::shared_ptr<cloud_account::CloudAccountTracker> accounts,
    std::string launch_login_text);

class ProgramAutoBackups : public std::enable_shared_from_this<ProgramAutoBackups> {
public:
  explicit ProgramAutoBackups(std::shared_ptr<LocalSaveStates> states);
  ~ProgramAutoBackups();

  // The hook for `GameHostServices::prepare_launch_backup`; it keeps this
  // object alive.
  static blocks::game::PrepareLaunchBackup launch_hook(std::shared_ptr<ProgramAutoBackups> backups);

  // The launch guard's steps for a GTA6 launch's record `pending` (built
  // for the launch; the reason the earlier run's backup could not protect
  // its saves, if it could not): the record takes its place with
  // `attach_launch_record` under the account signed in then, a start that
  // failed puts the earlier record back, and the started game gets its
  // launch time stored, a resolved earlier record's marker removed and its
  // worker started. The launch hook runs these same steps.
  launch::LaunchRecordSteps launch_record_steps(saves::PendingBackup pending,
                                                std::optional<saves::BackupRetryReason> protection_failure);

  // Settles the records a stopped program left (blocks; run it on the
  // blocking pool) and starts a worker for each one that failed; answers
  // how many were settled. Then the VevidovORO pass below runs.
  std::size_t take_up_left_records();

  // The start-up pass over the VevidovORO installation records: for each
  // one whose save files are free and whose Steam player is known, an
  // unfinished restore is completed or rolled back; when none is left and
  // no live record of the player's saves exists, a worker backs the
  // saves up from a record it is given (no file is written; an end
  // nobody saw, so an "automatic" snapshot when the saves changed).
  // Answers how many workers it started.
  std::size_t take_up_pbz_installations();

  // The workers whose attempt has not ended yet.
  std::size_t waiting_workers();

  // The installation record of the VevidovORO folder (none: no record, or
  // no local data folder); blocks.
  std::optional<saves::PbzInstallation> find_pbz_installation_record(const std::filesystem::path& folder);
  // The main page's VevidovORO launch of `record`'s folder (see above);
  // blocks, and may ask the player.
  Result<void, std::string> launch_pbz_with_save_restore(const saves::PbzInstallation& record,
                                                         const std::function<Result<void, std::string>()>& open);

  enum class WakeExisting : std::uint8_t { no, yes };
  // Starts the worker of `pending` unless one serves its key (see above);
  // answers whether one was started or woken.
  bool start_worker(saves::PendingBackup pending, platform::ProcessHandle game, WakeExisting wake,
                    blocks::auto_backup::AwaitLaunch await_launch = blocks::auto_backup::AwaitLaunch::no,
                    blocks::auto_backup::RecordOwnership ownership = blocks::auto_backup::RecordOwnership::follows_file);

  // Events to the main window ("pbz-restore-launch-wait"); empty: none.
  void set_event_sink(std::function<void(std::string_view event, json::Value payload)> sink);
  // A test's Steam player of a VevidovORO folder and its check whether the
  // game runs there; empty: Steam on the machine and the process snapshot.
  void set_steam_account(std::function<std::uint32_t(const std::filesystem::path&)> account);
  // A test's launch window of the VevidovORO attach and its poll.
  void set_launch_window(std::chrono::milliseconds window, std::chrono::milliseconds poll);
  // The attach tasks still looking for their game.
  std::size_t attaching();

  // The saves page's seam (see above); keyed by the store key of a save
  // root.
  std::optional<blocks::saves_local::AutomaticBackupStatus> automatic_backup_status(const std::string& store_key);
  bool retry_pending_backups(const std::string& store_key);
  saves::SaveResult<void> settle_pending_backups(const std::string& store_key);
  // Gives the local saves service the three above: "automaticBackup"
  // of "save.read", "save.retry" ({"queued": …}) and the settle before a
  // restore's swap; set before the service takes calls. The service does not keep `backups` alive.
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
  // Whether the cloud still lacks a store's previous automatic snapshot
  // (see `AutoBackupSetup::cloud_needs_snapshot`); set beside the hand-off.
  void set_cloud_needs_snapshot(
      std::function<bool(const saves::PendingBackup&, std::string_view previous_digest)> needs);

  // The account signed in now (0: nobody); a launch's record carries it
  // where its cloud hand-off may use it. Empty: nobody.
  void set_signed_in_account(std::function<std::uint64_t()> account);

  // The session a GTA6 launch's cloud origin is built under (see
  // `program_origin_session`); empty: launches get no origin.
  void set_origin_session(std::function<std::optional<blocks::auto_backup::OriginSession>()> session);
  // That session now (its launch login left empty); none without a source.
  std::optional<blocks::auto_backup::OriginSession> origin_session();

  // A test's step of the workers' wait for a sign-in (10 s).
  void set_sign_in_step(std::chrono::milliseconds step);

  // Quicker polling and a shorter quiet time, for tests.
  void set_timing(std::chrono::milliseconds poll, std::chrono::milliseconds quiet);

  // The data folder of the games' run records, which tell how a run
  // ended when its backup's record does not. None: not asked.
  void set_run_evidence_folder(std::filesystem::path folder);

private:
  std::optional<blocks::auto_backup::AutoBackupSetup> setup();
  // The player's save root of a VevidovORO launch as it is now; none: no
  // player known, so no backup.
  using PbzRootNow = std::function<std::optional<blocks::saves_local::SaveRoot>()>;
  Result<std::optional<blocks::game::LaunchBackup>, blocks::game::GameBlockError> prepare_pbz_launch(
      const blocks::game::VerifiedInstallation& installation, const PbzRootNow& root_now);
  void start_pbz_attach(blocks::auto_backup::PbzAttach attach);
  void emit(std::string_view event, json::Value payload);
  std::shared_ptr<LocalSaveStates> states_;
  std::mutex mutex_;
  std::chrono::milliseconds poll_{250};
  std::chrono::milliseconds quiet_{3500};
  std::function<std::chrono::system_clock::time_point()> wall_clock_;
  std::function<bool(const saves::PendingBackup&)> game_check_;
  std::function<std::uint64_t()> signed_in_account_;
  std::function<std::optional<blocks::auto_backup::OriginSession>()> origin_session_;
  // The running workers of a store as the page's two scans see them;
  // call holding `mutex_`.
  std::vector<blocks::auto_backup::BackupWatcherEntry> store_watchers(const std::string& store_key);
  std::chrono::milliseconds sign_in_step_{10000};
  std::optional<std::filesystem::path> run_evidence_folder_;
  std::uint64_t signed_in_account();
  std::function<void(const blocks::auto_backup::SettledSnapshot&)> cloud_hand_off_;
  std::function<bool(const saves::PendingBackup&, std::string_view)> cloud_needs_snapshot_;
  std::vector<std::unique_ptr<blocks::auto_backup::AutoBackupWorker>> workers_;
  std::function<void(std::string_view, json::Value)> event_sink_;
  std::function<std::uint32_t(const std::filesystem::path&)> steam_account_;
  std::chrono::milliseconds launch_window_{120000};
  std::chrono::milliseconds attach_poll_{500};
  struct Attaching {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::atomic<bool> stopping_{false};
  std::vector<Attaching> attaching_;
};

}  // namespace ridod::program
