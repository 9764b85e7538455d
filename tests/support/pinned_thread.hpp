// Runs a piece of a test on a thread pinned to some of the processors the
// test itself may run on, the way `taskset` pins a whole program: what the
// code under test counts as its processors, and every thread it starts
// (they inherit the mask), then sees that many. The test's own thread keeps
// its mask.
#pragma once

#include <sched.h>

#include <cstddef>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace ridod::testing {

// The processors the calling thread may run on, by number.
inline std::vector<int> allowed_processors() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> ids;
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return ids;
  for (int id = 0; id < CPU_SETSIZE; ++id) {
    if (CPU_ISSET(id, &mask)) ids.push_back(id);
  }
  return ids;
}

// `run()` on a new thread allowed only the first `count` of the calling
// thread's processors; none when there are fewer than `count` or the mask
// cannot be set.
template <class F>
std::optional<std::invoke_result_t<F&>> run_on_processors(std::size_t count, F run) {
  const std::vector<int> ids = allowed_processors();
  if (count == 0 || ids.size() < count) return std::nullopt;
  std::optional<std::invoke_result_t<F&>> result;
  std::thread pinned([&] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(ids[i], &mask);
    if (::sched_setaffinity(0, sizeof mask, &mask) != 0) return;
    result.emplace(run());
  });
  pinned.join();
  return result;
}

}  // namespace ridod::testing
