// Runs numbered steps on the calling thread and a few helpers.
//
// `run_ordered_steps(count, step)` runs `step(i)` for every i below
// `count`, handing out indexes in ascending order to the calling thread
// and up to three helper threads (fewer on a machine with fewer
// processors; none for a single step). A step that fails (returns false)
// stops the hand-out: no further index is given out, and every index below
// the first failing one has been run, since an index once taken is always
// run. A caller that keeps each step's outcome by index can therefore
// report the failure the serial order would have met first. When no thread
// can be started, the calling thread runs everything.
//
// For work that reads or hashes many files: the helpers overlap the waits
// for the disk, the calling thread's work keeps the order's promises.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace ridod {

template <class Step>
void run_ordered_steps(std::size_t count, Step&& step) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  auto work = [&] {
    while (!stopped.load()) {
      const std::size_t i = next++;
      if (i >= count) break;
      if (!step(i)) stopped = true;
    }
  };
  const std::size_t helpers =
      std::min<std::size_t>({count > 1 ? count - 1 : 0, 3, std::max(1u, std::thread::hardware_concurrency()) - 1});
  std::vector<std::future<void>> running;
  for (std::size_t i = 0; i < helpers; ++i) {
    // With both policies a thread that cannot be started leaves the step
    // to the wait below, on the calling thread.
    try {
      running.push_back(std::async(std::launch::async | std::launch::deferred, work));
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& r : running) r.get();
}

}  // namespace ridod
