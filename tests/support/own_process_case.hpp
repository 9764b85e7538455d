// Runs a test case again in a process of its own, started from this test
// program (the way a death test re-executes itself), for the cases that
// cannot share their process with whatever ran before them:
//
//   - a case of the program's setup, which sets up parts that are set once
//     per process and never cleared (the log sink, reporting and its running
//     marker, the records-rebuilt emitter, the finder rules' loader), so
//     that the second such case in a process would meet the first one's;
//   - a case that talks to the Secret Service, which needs the private
//     session bus and keyring of tests/platform/secrets/with_secret_service.sh
//     and leaves GLib's bus threads running for the rest of its process;
//   - a case that forks a crash-point child, which must be the only thread
//     of its process (see child_process.hpp), after cases that left a
//     thread running.
//
// A test program that runs all its suites in one process, in any order,
// thus runs these as their own entries do. At the top of the case's body:
//
//   TEST_F(ReportsComposition, ...) {
//     RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
//     ...
//   }
//
// In the test process the case then ends there, with the own process's
// result (its failures, or its skip, reported as the case's); in the own
// process the body goes on. The own process runs that one case alone (no
// shards, no shuffle, no result file of the parent's) with the parent's
// environment, so a replay of the parent's command line replays it too.
// A fixture whose constructor or SetUp touches process-wide state asks
// `case_runs_elsewhere()` first and leaves it alone in the test process.
#pragma once

namespace ridod::testing {

enum class CaseNeeds {
  // Always a process of its own.
  fresh_process,
  // The private session bus with its keyring: a process of its own under
  // the wrapper, unless this process already runs under it.
  secret_service_session,
  // No other thread beside the case's: a process of its own only when
  // another thread runs at the case's start.
  only_thread,
};

enum class CasePlace {
  // The case's body runs in this process.
  here,
  // The case ran in its own process, and its result is already this case's.
  elsewhere,
};

// Decides once per case (later calls in the same case repeat the answer):
// starts the own process and waits for it when the case needs one.
CasePlace place_case(CaseNeeds needs);

// True when the current case was placed elsewhere.
bool case_runs_elsewhere();

// True in the own process of the current case: the process is the case's
// alone, and goes with it.
bool case_has_own_process();

}  // namespace ridod::testing

#define RIDOD_RUN_CASE_WHERE(needs)                                                     \
  if (::ridod::testing::place_case(needs) == ::ridod::testing::CasePlace::elsewhere) { \
    return;                                                                             \
  }
