// A step of the program held at one of its named points (a test build's
// hold: RIDOD_HOLD_AT names the point, RIDOD_HOLD_FILE the file whose
// presence keeps the thread waiting there), so that a test can change the
// world at exactly that moment and then let the step go on: no race, no
// loop of tries.
//
// `run_held_at` runs `step` on a thread of its own, waits (at most a
// minute) for it to reach `point`, runs `meanwhile` while it waits there,
// then lets it go and waits for it to end. Only the first arrival at the
// point waits; later ones pass. It answers whether the point was reached:
// when it was not (the step ended first), `meanwhile` did not run.
//
// With `StepThread::caller` the step runs on the calling thread and
// `meanwhile` on a thread of its own: for a step that must run where it
// always runs (the program's setup sets up the calling thread's signal
// handling, which a short-lived thread cannot give back at its end).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "support/temp_dir.hpp"

namespace ridod::testing {

enum class StepThread { own, caller };

inline bool run_held_at(std::string_view point, const std::filesystem::path& hold_file,
                        const std::function<void()>& step, const std::function<void()>& meanwhile,
                        StepThread where = StepThread::own) {
  const std::filesystem::path reached = hold_file.string() + ".reached";
  std::filesystem::remove(reached);
  write_bytes(hold_file, "hold");
  ScopedEnv hold_at("RIDOD_HOLD_AT", std::string(point).c_str());
  ScopedEnv hold_file_env("RIDOD_HOLD_FILE", hold_file.c_str());
  std::atomic<bool> ended{false};
  bool was_reached = false;
  const std::function<void()> watch = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(reached) && !ended && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    was_reached = std::filesystem::exists(reached);
    if (was_reached) meanwhile();
    std::filesystem::remove(hold_file);
  };
  const std::function<void()> run_step = [&] {
    step();
    ended = true;
  };
  std::thread other(where == StepThread::own ? run_step : watch);
  if (where == StepThread::own) watch();
  else run_step();
  other.join();
  return was_reached;
}

}  // namespace ridod::testing
