/*
 * Keeps one process-wide list of runs, so that readers can wait for a run to end and a new launch
 * can outdate older ones. register_run returns the owning hold and stores only a weak reference;
 * dropping the hold marks the run done and wakes wait_for_run_to_finish. Where two locks are
 * needed, the list's mutex is taken first and the run's own inside it. No method of a run reaches
 * for the list, which keeps that order free of deadlock.
 */
#include "blocks/logs/run_registry.hpp"

#include <algorithm>
#include <vector>

namespace ridod::blocks::logs {
namespace {

struct RunRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<RunHandle>> runs;
};

RunRegistry& run_registry() {
  static RunRegistry registry;
  return registry;
}

void prune_gone_runs(RunRegistry& registry) {
  std::erase_if(registry.runs, [](const std::weak_ptr<RunHandle>& run) { return run.expired(); });
}

}  // namespace

RunHandle::RunHandle(std::filesystem::path evidence_folder, std::string slot_key, std::string operation)
    : evidence_folder_(std::move(evidence_folder)), slot_key_(std::move(slot_key)), operation_(std::move(operation)) {}

bool RunHandle::superseded() const {
  std::lock_guard lock(mutex_);
  return superseded_;
}

bool RunHandle::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void RunHandle::mark_superseded() {
  std::lock_guard lock(mutex_);
  superseded_ = true;
}

void RunHandle::mark_done() {
  {
    // Set under the mutex, so a waiter cannot test the flag, miss the change and then sleep
    // through the wake-up.
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

bool RunHandle::wait_done(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return done_; });
}

RunHold& RunHold::operator=(RunHold&& other) noexcept {
  // Moving a hold onto itself must not mark its live run done. A moved-from hold is left null, so
  // its destructor marks nothing.
  if (this != &other) {
    if (handle_) handle_->mark_done();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

RunHold::~RunHold() {
  if (handle_) handle_->mark_done();
}

RunHold register_run(const std::filesystem::path& evidence_folder, std::string slot_key, std::string operation) {
  auto handle = std::make_shared<RunHandle>(evidence_folder, std::move(slot_key), std::move(operation));
  RunRegistry& registry = run_registry();
  std::lock_guard lock(registry.mutex);
  prune_gone_runs(registry);
  registry.runs.push_back(handle);
  return RunHold(std::move(handle));
}

void supersede_slot_runs(std::string_view slot_key) {
  RunRegistry& registry = run_registry();
  std::lock_guard lock(registry.mutex);
  prune_gone_runs(registry);
  for (const auto& entry : registry.runs) {
    if (auto run = entry.lock(); run && run->slot_key() == slot_key) run->mark_superseded();
  }
}

std::optional<CurrentRun> find_current_run() {
  RunRegistry& registry = run_registry();
  std::lock_guard lock(registry.mutex);
  // Runs are appended as they register, so scanning backwards meets the newest first.
  for (auto it = registry.runs.rbegin(); it != registry.runs.rend(); ++it) {
    const auto run = it->lock();
    if (!run || run->done() || run->superseded()) continue;
    return CurrentRun{run->evidence_folder(), run->slot_key(), run->operation()};
  }
  return std::nullopt;
}

void wait_for_run_to_finish(const std::filesystem::path& evidence_folder, std::string_view operation,
                            std::chrono::milliseconds limit) {
  // This reference keeps the run's mutex and condition variable alive during the wait, even if its
  // hold is dropped meanwhile.
  std::shared_ptr<RunHandle> found;
  {
    RunRegistry& registry = run_registry();
    std::lock_guard lock(registry.mutex);
    for (const auto& entry : registry.runs) {
      auto run = entry.lock();
      if (run && run->operation() == operation &&
          std::ranges::equal(run->evidence_folder(), evidence_folder)) {
        found = std::move(run);
        break;
      }
    }
  }
  // The registry lock is released before the wait: launches register and
  // supersede meanwhile.
  if (found) (void)found->wait_done(limit);
}

}  // namespace ridod::blocks::logs
