#include "core/async/blocking_pool.hpp"

namespace ridod::async {

BlockingPool::BlockingPool(std::size_t most_threads) : most_threads_(most_threads == 0 ? 1 : most_threads) {}

BlockingPool::~BlockingPool() {
  stop();
  join();
}

asio::any_io_executor BlockingPool::executor() {
  return asio::any_io_executor(Executor<asio::thread_pool::executor_type>(this, pool_.get_executor()));
}

namespace {
thread_local BlockingPool* current_pool = nullptr;
}  // namespace

BlockingPool* BlockingPool::current() noexcept { return current_pool; }

void BlockingPool::start_thread_for_queued_work_locked(std::size_t outstanding) {
  const std::size_t bound = most_threads_ + waiting_.load(std::memory_order_acquire);
  if (stopped_ || threads_.size() >= bound || threads_.size() >= outstanding) return;
  threads_.emplace_back([this] {
    current_pool = this;
    pool_.attach();
  });
  started_.store(threads_.size(), std::memory_order_release);
}

void BlockingPool::note_work_handed() {
  const std::size_t outstanding = outstanding_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (outstanding <= started_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  start_thread_for_queued_work_locked(outstanding);
}

void BlockingPool::begin_wait() {
  std::lock_guard lock(mutex_);
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  // A shut-down may wait for this thread to be waiting.
  drained_.notify_all();
  // Work already queued behind the waiting threads gets its thread now,
  // not only when the next piece comes.
  start_thread_for_queued_work_locked(outstanding_.load(std::memory_order_acquire));
}

void BlockingPool::end_wait() noexcept { waiting_.fetch_sub(1, std::memory_order_seq_cst); }

WaitingInPool::WaitingInPool() : pool_(BlockingPool::current()) {
  if (pool_) pool_->begin_wait();
}

WaitingInPool::~WaitingInPool() {
  if (pool_) pool_->end_wait();
}

void BlockingPool::note_work_begun() noexcept { running_.fetch_add(1, std::memory_order_seq_cst); }

void BlockingPool::note_work_done() noexcept {
  outstanding_.fetch_sub(1, std::memory_order_acq_rel);
  running_.fetch_sub(1, std::memory_order_seq_cst);
  note_running_changed();
}

void BlockingPool::note_running_changed() noexcept {
  // The counts change before the flag is read, and the waiter sets the flag
  // before it reads the counts (all sequentially consistent), so one of the
  // two sees the other; the lock makes the wake land after its check.
  if (!draining_.load(std::memory_order_seq_cst)) return;
  std::lock_guard lock(mutex_);
  drained_.notify_all();
}

void BlockingPool::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  pool_.stop();
}

bool BlockingPool::wait_until_only_waits_run(std::chrono::steady_clock::duration bound) {
  {
    std::unique_lock lock(mutex_);
    draining_.store(true, std::memory_order_seq_cst);
    const bool drained = drained_.wait_for(lock, bound, [this] {
      return running_.load(std::memory_order_seq_cst) <= waiting_.load(std::memory_order_seq_cst);
    });
    if (!drained) return false;
  }
  pool_.destroy_queued_work();
  return true;
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  pool_.join();
}

}  // namespace ridod::async
