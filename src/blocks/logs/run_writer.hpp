// The writing side of a managed GTA6 launch's run record: opened when the
// runtime is about to start, written once its process is started and
// verified ("latest.json" then names it), and finished when the process
// ends, by a thread of its own ("vantle-exit-log").
//
// What this unit promises:
// - Nothing is written before the process is known: a run opened for a
//   launch that then fails leaves no file, and its registration ends with
//   it (a reader waiting for it is woken).
// - "latest.json" is written only after the record it names: a reader
//   never follows it to a launch that has no record.
// - Every write is the durable writer's (temporary, sync, rename), into the
//   scope's evidence folder, refused when a link stands anywhere on its way.
// - A later launch of the same slot marks the earlier runs superseded.
// - A finished record carries the runtime's exit code when the process
//   layer kept it (a child this program started, its handle opened before
//   it was reaped), else a null "exit_code"; and the time the end was seen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "blocks/logs/run_records.hpp"
#include "blocks/logs/run_registry.hpp"
#include "platform/process.hpp"

namespace ridod::blocks::logs {

// The slot key of a runtime root: the SHA-256 of its path text with "/"
// and "\" folded and trailing separators removed; letter case counts.
std::string hash_slot_root(const std::filesystem::path& runtime_root);

struct ManagedRunFacts {
  std::filesystem::path data_folder;
  std::uint64_t account = 0;
  std::string install_id;
  std::filesystem::path runtime_root;
  std::string game_sha256;
  std::string operation;  // 32 hexadecimal digits
};

class ManagedRun {
public:
  // None for an operation id that is not 32 hexadecimal digits or an
  // evidence folder reached through a link. Supersedes the slot's older
  // runs and registers this one.
  static std::optional<ManagedRun> open(const ManagedRunFacts& facts);

  const RunRecord& record() const noexcept { return record_; }
  const std::filesystem::path& evidence_folder() const noexcept { return folder_; }

  // The started process: its id into the record, the record written, then
  // "latest.json" pointing at it.
  Result<void, std::string> record_started(std::uint32_t process_id);
  // The end seen now; the record written again; the run is done.
  Result<void, std::string> record_ended(std::optional<std::int32_t> exit_code);

private:
  ManagedRun(std::filesystem::path folder, RunRecord record, RunHold hold)
      : folder_(std::move(folder)), record_(std::move(record)), hold_(std::make_unique<RunHold>(std::move(hold))) {}
  Result<void, std::string> write_record() const;

  std::filesystem::path folder_;
  RunRecord record_;
  std::unique_ptr<RunHold> hold_;
};

// Waits on its own thread for the process to end, then finishes the run.
// False when the thread could not be started (the run is then done,
// unfinished).
bool watch_managed_run_exit(platform::ProcessHandle process, ManagedRun run);

}  // namespace ridod::blocks::logs
