/*
 * Settles a pending backup's exit in two stages: the facts are read from disk first, then a rule
 * that does no reading of its own matches the run to the launch and turns its exit code into an
 * exit kind. The match goes by the runtime folder's hash and by time, not by a shared id. Both
 * stages change the caller's copy in memory; nothing is written back to the record's file here.
 */
#include "blocks/saves/auto_backup/run_exit.hpp"

#include <chrono>
#include <system_error>

#include "blocks/logs/run_writer.hpp"

namespace ridod::blocks::auto_backup {
namespace {

// The run record names its runtime folder; a GTA6 record names the save
// folder two levels below it ("<runtime>/data/7952987A").
std::string run_exit_slot_key(const std::filesystem::path& slot) {
  return logs::hash_slot_root(slot.parent_path().parent_path());
}

// Whether `run` is the run of the launch at `launched`.
bool run_exit_belongs_to_launch(const logs::RunRecord& run, const std::filesystem::path& slot,
                                const payload::UtcTime& launched) {
  if (run.slot_key != run_exit_slot_key(slot)) return false;
  if (run.started_at > launched || run.observed_at < launched) return false;
  const auto start = to_nanosecond_instant(run.started_at);
  const auto launch = to_nanosecond_instant(launched);
  if (!start || !launch) return false;
  // A run started at 10:00 still matches a launch at 11:00, but not one a nanosecond later. The
  // order check above has already refused a start after the launch, whose negative difference
  // would pass this test.
  return *launch - *start <= run_exit_launch_window;
}

std::optional<payload::UtcTime> run_exit_file_time(const std::filesystem::path& file) {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(file, error);
  if (error) return std::nullopt;
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it becomes a UTC time.
  const auto system = std::chrono::file_clock::to_sys(written);
  return utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(system));
}

}  // namespace

void apply_run_exit(saves::PendingBackup& copy, const std::optional<payload::UtcTime>& file_written,
                    const std::optional<logs::RunRecord>& latest_run) {
  // Comes before the early return, so a record whose exit is already known still gets its missing
  // launch time.
  if (!copy.launched_at) copy.launched_at = file_written;
  if (copy.exit || copy.scope.game == saves::pbz_game_key) return;
  copy.exit = std::nullopt;
  if (!copy.scope.install || !copy.launched_at || !latest_run) return;
  if (!run_exit_belongs_to_launch(*latest_run, copy.slot, *copy.launched_at) || !latest_run->exit_code) return;
  copy.exit = *latest_run->exit_code == 0 ? saves::SaveExitKind::normal : saves::SaveExitKind::after_crash;
}

void classify_gta6_run_exit(saves::PendingBackup& copy, const std::filesystem::path& loaded_from,
                            const std::optional<std::filesystem::path>& run_evidence_folder) {
  std::optional<payload::UtcTime> written;
  if (!copy.launched_at) written = run_exit_file_time(loaded_from);
  std::optional<logs::RunRecord> run;
  // The run is looked up only where the rule could use it; in the other cases `run` stays empty
  // and the exit is left as it was.
  const bool wanted = !copy.exit && copy.scope.game == "gta6" && copy.scope.install;
  if (wanted && run_evidence_folder) {
    payload::Scope scope;
    scope.game = "gta6";
    scope.account = copy.scope.account;
    scope.install = copy.scope.install;
    // The run records are found by scope; the runtime folder only has to
    // be known.
    run = logs::find_launch_run_record(copy.slot, *run_evidence_folder, scope, std::nullopt);
  }
  apply_run_exit(copy, written, run);
}

}  // namespace ridod::blocks::auto_backup
