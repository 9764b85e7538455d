/*
 * Runs the guard from arguments to exit code. A check stops after one search; a close asks every
 * copy to quit, then gives each its grace time and ends those that remain and may be ended. A
 * final search decides the result. The first error ends the whole run with its code, leaving later
 * copies as they are.
 */
#include "quitwarden/lib/run_flow.hpp"

#include <vector>

namespace ridod::quitwarden {
namespace {

enum class FirstAnswer { exiting, no_listener };

struct PlanEntry {
  // Points into the list of matches, which must neither grow nor be cleared while the plan is in
  // use.
  const TargetProcess* process;
  FirstAnswer answer;
};

}  // namespace

Result<RequestResult, GuardError> request_or_exited(const TargetProcess& process, const GuardOptions& options) {
  const auto outcome = send_quit_request(process.identity(), process.user, options.timings.request_deadline);
  if (outcome && *outcome != QuitOutcome::busy) return RequestResult(*outcome);
  // The reason is kept while the copy gets time to end, and is reported only if it still runs. A
  // failing wait reports its own error instead.
  const GuardError noted = outcome ? GuardError::busy : outcome.error();
  const auto waited = wait_process_exit(process, options.timings.answer_wait);
  if (!waited) return fail(waited.error());
  if (*waited == WaitOutcome::ended) return RequestResult(ProcessGone{});
  return fail(noted);
}

int run_process_guard(std::span<const std::string> arguments, const GuardOptions& options) {
  if (arguments.size() != 2 || (arguments[0] != "--check" && arguments[0] != "--close")) return exit_usage;
  const bool close = arguments[0] == "--close";

  GuardTarget target{arguments[1], {}, {}};
  if (auto prepared = prepare_guard_target(target); !prepared) return exit_code(prepared.error());
  auto matches = find_matching_processes(target);
  if (!matches) return exit_code(matches.error());
  if (!close) return matches->empty() ? exit_none_running : exit_running;
  if (options.refuse_terminate) {
    for (TargetProcess& process : *matches) process.may_terminate = false;
  }

  // First pass: ask every copy before any grace time starts, so that they
  // shut down side by side.
  std::vector<PlanEntry> plan;
  for (const TargetProcess& process : *matches) {
    const auto polled = wait_process_exit(process, std::chrono::milliseconds(0));
    if (!polled) return exit_code(polled.error());
    if (*polled == WaitOutcome::ended) continue;
    const auto asked = request_or_exited(process, options);
    if (!asked) return exit_code(asked.error());
    if (std::holds_alternative<ProcessGone>(*asked)) continue;
    const QuitOutcome outcome = std::get<QuitOutcome>(*asked);
    // A busy answer never gets here, because request_or_exited turns it into an error or a gone
    // process.
    plan.push_back({&process, outcome == QuitOutcome::exiting ? FirstAnswer::exiting : FirstAnswer::no_listener});
  }

  // Second pass: the grace times, one copy after another.
  for (const PlanEntry& entry : plan) {
    const TargetProcess& process = *entry.process;
    // Each wait begins when the loop reaches the copy, but all were asked earlier. If the first
    // takes 10 s to end, the second has had those 10 s as well before its own grace starts.
    const auto grace = entry.answer == FirstAnswer::exiting ? options.timings.exiting_grace
                                                            : options.timings.silent_grace;
    const auto waited = wait_process_exit(process, grace);
    if (!waited) return exit_code(waited.error());
    if (*waited == WaitOutcome::ended) continue;

    // A silent copy may have begun to listen during its grace time, so it is asked once more
    // before anything harder happens.
    if (entry.answer == FirstAnswer::no_listener) {
      const auto asked = request_or_exited(process, options);
      if (!asked) return exit_code(asked.error());
      if (std::holds_alternative<ProcessGone>(*asked)) continue;
      if (std::get<QuitOutcome>(*asked) == QuitOutcome::exiting) {
        const auto more = wait_process_exit(process, options.timings.exiting_grace);
        if (!more) return exit_code(more.error());
        if (*more == WaitOutcome::ended) continue;
      } else {
        // Still silent: only an old program may be ended unasked.
        const auto gate = check_target_version_gate(process);
        // An unreadable version is treated like a newer one: the copy is left running and the
        // request error is returned.
        if (!gate) return exit_code(GuardError::request);
        if (*gate == VersionGate::newer) return exit_code(GuardError::request);
      }
    }

    // Reached by a copy that said it was exiting but outlasted its grace, or by a silent one whose
    // version passed the gate.
    if (auto ended = terminate_process(process); !ended) return exit_code(ended.error());
    const auto after = wait_process_exit(process, options.timings.terminate_wait);
    if (!after) return exit_code(after.error());
    if (*after == WaitOutcome::running) return exit_code(GuardError::wait);
  }

  plan.clear();
  matches->clear();
  // A fresh search also sees copies started during the run. They are not asked or ended; finding
  // one gives the wait error.
  const auto remaining = find_matching_processes(target);
  if (!remaining) return exit_code(remaining.error());
  return remaining->empty() ? exit_none_running : exit_code(GuardError::wait);
}

}  // namespace ridod::quitwarden
