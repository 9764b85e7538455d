// The writing side of a managed GTA6 launch's run record: opened when the
// runtime is about to start, written once its process is started and
// verified ("latest.json" then names it), and finished when the process
// ends, by a thread of its own ("vantle-exit-log") that first appends the
// exit to the launch's host log.
//
// What this unit promises:
// - Nothing is written before the process is known: a run opened for a
//   launch that then fails leaves no file, and its registration ends with
//   it (a reader waiting for it is woken).
// - "latest.json" is written only after the record it names: a reader
//   never follows it to a launch that has no record.
// - Every write is the durable writer's (temporary, sync, rename), into the
//   scope's evidence folder, refused when a link stands anywhere on its way.
// - A run launched under a checked save scope names that scope's profile
//   texts (scope, revision, store key): the readers take it as the
//   install's only while the install is still on that profile.
// - A later launch of the same slot marks the earlier runs superseded; a
//   superseded run claims no appended log range and no play-log samples.
// - A finished record carries the runtime's exit code when the process
//   layer kept it (a child this program started, its handle opened before
//   it was reaped), else a null "exit_code"; and the time the end was seen.
// - The host log's range is recorded only when the file at its name is
//   still the one opened at the start. A tracked game log's range is what
//   the run appended to it (its bytes before the launch size unchanged), or
//   the whole file when the run created it; a log touched in any other way
//   is left out. Logs are never read whole: only identities, sizes and the
//   last bytes before the launch size, and the sampled ranges under a
//   deadline, so the exit code is on disk before any sampling starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blocks/logs/log_install_context.hpp"
#include "blocks/logs/run_records.hpp"
#include "blocks/logs/run_registry.hpp"
#include "platform/held_folder.hpp"
#include "platform/process.hpp"

namespace ridod::blocks::logs {

// The slot key of a runtime root: the SHA-256 of its path text with "/"
// and "\" folded and trailing separators removed; letter case counts.
std::string hash_slot_root(const std::filesystem::path& runtime_root);

// The launch-time facts of one tracked game log: its relative path below
// the runtime root and, unless it was absent then, its identity, size and
// last bytes (at most 128). The file is held from before its identity is
// read until the run ends: a drive that numbers its files as it meets
// them (exFAT through exfat-fuse) gives a log nobody holds another number
// once the kernel forgets it, and the game's own log would read as new.
struct LogBaseline {
  struct AtLaunch {
    LogFileIdentity identity;
    std::uint64_t size = 0;
    std::string tail;
    platform::KeptEntry kept;
  };
  std::string source_id;
  std::string relative_path;
  std::optional<AtLaunch> at_launch;
};

inline constexpr std::string_view play_log_relative_path = "logs/play.log";
inline constexpr std::size_t baseline_tail_bytes = 128;

// Where a log source is tracked below the runtime root: the play log
// ("logs/play.log" of the runtime root), the crash and stall logs of its
// data folder; none for any other source.
std::optional<std::string> tracked_log_relative_path(const LogSource& source);
// None when the source is not tracked, or its log cannot be checked (any
// failure but a missing file, which is recorded as absent).
std::optional<LogBaseline> capture_log_baseline(const std::filesystem::path& runtime_root, const LogSource& source);
// The baselines of the tracked sources, in list order.
std::vector<LogBaseline> capture_log_baselines(const std::filesystem::path& runtime_root,
                                               std::span<const LogSource> sources);

struct ManagedRunFacts {
  std::filesystem::path data_folder;
  std::uint64_t account = 0;
  std::string install_id;
  std::filesystem::path runtime_root;
  std::string game_sha256;
  std::string operation;  // 32 hexadecimal digits
  // The texts of the save scope the launch was checked under; none when
  // it checked none.
  std::optional<ProfileToken> profile;
  // The game version's log sources, and their baselines taken just before
  // the runtime started.
  std::vector<LogSource> log_sources;
  std::vector<LogBaseline> baselines;
  // When the launch began, taken with the baselines; none: now.
  std::optional<payload::UtcTime> started_at;
};

class ManagedRun {
public:
  // None for an operation id that is not 32 hexadecimal digits or an
  // evidence folder reached through a link. Supersedes the slot's older
  // runs and registers this one.
  static std::optional<ManagedRun> open(const ManagedRunFacts& facts);

  const RunRecord& record() const noexcept { return record_; }
  const std::filesystem::path& evidence_folder() const noexcept { return folder_; }

  // The started process: its id into the record, the host log's name (when
  // it is a launch log name) and its identity now, the record written, then
  // "latest.json" pointing at it.
  Result<void, std::string> record_started(std::uint32_t process_id,
                                           const std::optional<std::filesystem::path>& host_log = std::nullopt);
  // The end seen now: the exit code, the host log's range, the appended
  // ranges of the tracked logs and, for a clean end, the samples; the
  // record written (first with the exit code alone when the run ended
  // cleanly); the run is done.
  Result<void, std::string> record_ended(std::optional<std::int32_t> exit_code);

private:
  ManagedRun(std::filesystem::path folder, RunRecord record, RunHold hold)
      : folder_(std::move(folder)), record_(std::move(record)), hold_(std::make_unique<RunHold>(std::move(hold))) {}
  Result<void, std::string> write_record() const;
  void take_log_ranges(std::optional<std::pair<std::filesystem::path, LogRange>>& play_log);

  std::filesystem::path folder_;
  RunRecord record_;
  std::unique_ptr<RunHold> hold_;
  std::filesystem::path runtime_root_;
  std::vector<LogBaseline> baselines_;
  bool has_launch_log_source_ = false;
  std::optional<LogFileIdentity> host_log_at_launch_;
  platform::KeptEntry host_log_kept_;
};

// Waits on its own thread for the process to end, appends the exit to the
// host log (when there is one), then finishes the run (when there is one).
// False when the thread could not be started (the run is then done,
// unfinished, and nothing was written to the log).
bool watch_managed_run_exit(platform::ProcessHandle process, std::optional<ManagedRun> run,
                            std::shared_ptr<platform::File> host_log = nullptr);

}  // namespace ridod::blocks::logs
