// Runs numbered steps on the calling thread and a few helpers.
//
// `run_ordered_steps(count, step)` runs `step(i)` for every i below
// `count`, handing out indexes in ascending order to the calling thread
// and up to three helper threads (fewer on a machine with fewer
// processors; none for a single step); with `StepHelpers::more`, up to
// seven. A step that fails (returns false)
// stops the hand-out: no further index is given out, and every index below
// the first failing one has been run, since an index once taken is always
// run. A caller that keeps each step's outcome by index can therefore
// report the failure the serial order would have met first. When no thread
// can be started, the calling thread runs everything.
//
// `run_ordered_results(count, step[, helpers])` does the same with steps that return
// a `Result`, and gives what running them one after another would have:
// every value in index order (nothing for `Result<void, E>`), or the
// failure of the lowest failing index.
//
// `start_beside(work)` starts one piece of work on a thread of its own and
// hands back its future; when no thread can be started the work runs when
// its result is asked for, on the asking thread.
//
// For work that reads or hashes many files: the helpers overlap the waits
// for the disk, the calling thread's work keeps the order's promises.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/base/result.hpp"

namespace ridod {

// How many helpers a run may start beside the calling thread: `few` (up to
// three) for work that waits for the disk as much as it computes, `more`
// (up to seven) for work the processor bounds, such as hashing and copying
// files the system still holds in memory because they were just written.
enum class StepHelpers : std::uint8_t { few, more };

template <class Step>
void run_ordered_steps(std::size_t count, Step&& step, StepHelpers allowed = StepHelpers::few) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  auto work = [&] {
    while (!stopped.load()) {
      const std::size_t i = next++;
      if (i >= count) break;
      if (!step(i)) stopped = true;
    }
  };
  const std::size_t helpers = std::min<std::size_t>({count > 1 ? count - 1 : 0,
                                                      allowed == StepHelpers::more ? std::size_t{7} : std::size_t{3},
                                                      std::max(1u, std::thread::hardware_concurrency()) - 1});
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

template <class Step>
auto run_ordered_results(std::size_t count, Step&& step, StepHelpers allowed = StepHelpers::few) {
  using Outcome = std::invoke_result_t<Step&, std::size_t>;
  using Value = typename Outcome::value_type;
  using Error = typename Outcome::error_type;
  std::vector<std::optional<Outcome>> outcomes(count);
  run_ordered_steps(count, [&](std::size_t i) {
    outcomes[i].emplace(step(i));
    return outcomes[i]->has_value();
  }, allowed);
  if constexpr (std::is_void_v<Value>) {
    for (auto& outcome : outcomes) {
      if (!outcome) break;
      if (!*outcome) return Result<void, Error>(fail(std::move(*outcome).error()));
    }
    return Result<void, Error>();
  } else {
    std::vector<Value> values;
    values.reserve(count);
    for (auto& outcome : outcomes) {
      if (!outcome) break;
      if (!*outcome) return Result<std::vector<Value>, Error>(fail(std::move(*outcome).error()));
      values.push_back(std::move(**outcome));
    }
    return Result<std::vector<Value>, Error>(std::move(values));
  }
}

template <class Work>
auto start_beside(Work work) -> std::future<decltype(work())> {
  try {
    return std::async(std::launch::async | std::launch::deferred, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(work));
  }
}

}  // namespace ridod
