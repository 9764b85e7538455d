// The runs in flight of managed game launches, as readers wait for them.
//
// A launch registers a handle for its run (the evidence folder, the slot
// key of its runtime root and the operation id) and holds it while the run
// lasts; dropping the last hold marks the run done and wakes every waiter.
// A reader that is about to read a named run waits here for at most three
// seconds, so it reads the finished record when the run is just ending and
// never hangs on one that keeps running. A later launch of the same slot
// marks the older runs superseded; the finishing step of such a run leaves
// out what only the newest run of a slot may claim.
//
// The registry keeps weak references: a run nobody holds any more is
// pruned at the next scan and never waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ridod::blocks::logs {

class RunHandle {
public:
  RunHandle(std::filesystem::path evidence_folder, std::string slot_key, std::string operation);
  const std::filesystem::path& evidence_folder() const noexcept { return evidence_folder_; }
  const std::string& slot_key() const noexcept { return slot_key_; }
  const std::string& operation() const noexcept { return operation_; }

  bool superseded() const;
  bool done() const;
  void mark_superseded();
  // Sets done (for good) and wakes every waiter.
  void mark_done();
  // Waits until done or until `limit` passed; true when done.
  bool wait_done(std::chrono::milliseconds limit) const;

private:
  std::filesystem::path evidence_folder_;
  std::string slot_key_;
  std::string operation_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool superseded_ = false;
  bool done_ = false;
};

// What a launch holds while its run lasts: the run is done when the last
// hold is dropped.
class RunHold {
public:
  explicit RunHold(std::shared_ptr<RunHandle> handle) : handle_(std::move(handle)) {}
  RunHold(RunHold&&) noexcept = default;
  RunHold& operator=(RunHold&& other) noexcept;
  RunHold(const RunHold&) = delete;
  RunHold& operator=(const RunHold&) = delete;
  ~RunHold();
  const std::shared_ptr<RunHandle>& handle() const noexcept { return handle_; }

private:
  std::shared_ptr<RunHandle> handle_;
};

inline constexpr std::chrono::milliseconds run_finish_wait_limit{3000};

// Registers a new run after pruning the entries nobody holds.
RunHold register_run(const std::filesystem::path& evidence_folder, std::string slot_key, std::string operation);
// Marks every live run of the slot superseded; called before a new launch
// of that slot registers its own run.
void supersede_slot_runs(std::string_view slot_key);
// The run in flight that is the current one: the newest registered run
// that is neither done nor superseded, looked at under the registry's lock
// and then under the run's own; none when there is none.
struct CurrentRun {
  std::filesystem::path evidence_folder;
  std::string slot_key;
  std::string operation;
};
std::optional<CurrentRun> find_current_run();
// Waits at most `limit` for the first live run of that evidence folder
// (compared component by component) and operation id (byte for byte) to be
// done. Returns at once when no such run is live.
void wait_for_run_to_finish(const std::filesystem::path& evidence_folder, std::string_view operation,
                            std::chrono::milliseconds limit = run_finish_wait_limit);

}  // namespace ridod::blocks::logs
