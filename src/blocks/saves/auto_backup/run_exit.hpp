// How the GTA6 run a pending backup belongs to ended, as its run record
// tells it.
//
// What this unit promises:
// - `apply_run_exit` is the whole rule and touches nothing: a record
//   without a launch time takes the time its file was last written; an
//   exit already known, or a VevidovORO record, is kept; otherwise the
//   exit comes from the run only when that run is this launch's (same
//   runtime, started no later than the launch and at most 60 minutes
//   before it, ended no earlier) and its exit code is known: 0 is
//   "normal", anything else "after_crash". Every other case leaves the
//   exit unset; "unobserved" is never concluded from a run record.
// - `classify_gta6_run_exit` gathers the facts (the file's time, the
//   latest run record of the record's account and install in the run
//   evidence folder) and applies the rule; a fact it cannot read counts
//   as absent.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "blocks/logs/run_records.hpp"
#include "core/base/utc_time.hpp"
#include "saves/snapshot/pending_backup.hpp"

namespace ridod::blocks::auto_backup {

// The longest time between a run's start and its launch record.
inline constexpr std::chrono::minutes run_exit_launch_window{60};

// The rule above over a copy of a record: `file_written` is when the file
// the record was loaded from was last written (none: unknown),
// `latest_run` the latest run record of its scope (none: none found).
void apply_run_exit(saves::PendingBackup& copy, const std::optional<payload::UtcTime>& file_written,
                    const std::optional<logs::RunRecord>& latest_run);

// The rule with its facts read: `loaded_from` is the file the record was
// read from, `run_evidence_folder` the data folder holding the run
// records (none: no run is known).
void classify_gta6_run_exit(saves::PendingBackup& copy, const std::filesystem::path& loaded_from,
                            const std::optional<std::filesystem::path>& run_evidence_folder);

}  // namespace ridod::blocks::auto_backup
