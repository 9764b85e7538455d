// The whole run of the guard: "--check <path>" tells whether the program
// runs for this user, "--close <path>" makes every copy end, asking each
// copy to quit by itself first. The answer is the exit code alone.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <variant>

#include "core/base/result.hpp"
#include "quitwarden/lib/processes.hpp"
#include "quitwarden/pipe/client.hpp"

namespace ridod::quitwarden {

inline constexpr int exit_none_running = 0;
inline constexpr int exit_usage = 10;
inline constexpr int exit_running = 20;

struct GuardTimings {
  std::chrono::milliseconds exiting_grace{15000};  // after a copy said it is exiting
  std::chrono::milliseconds silent_grace{20000};   // after nobody listened
  std::chrono::milliseconds answer_wait{15000};    // after a busy answer or a failed request
  std::chrono::milliseconds terminate_wait{5000};  // after ending a copy
  std::chrono::milliseconds request_deadline{quit_request_deadline};
};

struct GuardOptions {
  GuardTimings timings;
  // Treat every copy as one this guard may not end (for tests of the
  // refusal, which a process of the same user cannot otherwise provoke).
  bool refuse_terminate = false;
};

// What asking a copy came to: an answer, or the copy ended while waited for.
struct ProcessGone {};
using RequestResult = std::variant<QuitOutcome, ProcessGone>;

// Asks once. An exiting or silent copy is reported at once; after a busy
// answer (14) or a failed request (15) the copy gets `answer_wait` to end
// by itself, and that code stands when it still runs.
Result<RequestResult, GuardError> request_or_exited(const TargetProcess& process, const GuardOptions& options);

// The arguments without the program name; returns the exit code.
int run_process_guard(std::span<const std::string> arguments, const GuardOptions& options = {});

}  // namespace ridod::quitwarden
