// A case placed in a process of its own runs there, apart from what the
// test program's other cases left in this one, and its result is the
// case's: a failure there fails it here, and a run there that found no
// case is no pass. The own process is the test program itself, started
// again for the one case.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "support/own_process_case.hpp"

namespace ridod::testing {
namespace {

using namespace std::chrono_literals;

// Process-wide state as the program's once-only parts keep it: never
// cleared once set.
std::atomic<int> set_in_this_process{0};

std::string own_case_variable() {
  const char* value = std::getenv("RIDOD_TEST_OWN_CASE");
  return value == nullptr ? std::string() : std::string(value);
}

TEST(OwnProcessCase, AFreshProcessCaseMeetsNothingThisProcessHolds) {
  // What the cases before it left: only in the test process.
  if (own_case_variable().empty()) set_in_this_process.store(1);
  RIDOD_RUN_CASE_WHERE(CaseNeeds::fresh_process);
  // Only the own process gets here (in the test process the value is set):
  // it was started for this case by name.
  EXPECT_EQ(set_in_this_process.load(), 0);
  EXPECT_EQ(own_case_variable(), "OwnProcessCase.AFreshProcessCaseMeetsNothingThisProcessHolds");
}

TEST(OwnProcessCase, ACaseThatNeedsTheOnlyThreadRunsHereWhenNoOtherRuns) {
  if (count_threads_once_settled(1s) != 1) GTEST_SKIP() << "a thread of an earlier case still runs";
  EXPECT_EQ(place_case(CaseNeeds::only_thread), CasePlace::here);
  EXPECT_FALSE(case_runs_elsewhere());
  EXPECT_EQ(own_case_variable(), "");
}

TEST(OwnProcessCase, ACaseThatNeedsTheOnlyThreadGoesElsewhereBesideARunningOne) {
  std::atomic<bool> stop{false};
  std::thread beside;
  // The thread runs in the test process only: the own process is started
  // for this case while it runs, and there no other thread runs.
  if (own_case_variable().empty()) {
    beside = std::thread([&stop] {
      while (!stop.load()) std::this_thread::sleep_for(1ms);
    });
  }
  const CasePlace place = place_case(CaseNeeds::only_thread);
  stop.store(true);
  if (beside.joinable()) beside.join();
  if (place == CasePlace::elsewhere) {
    EXPECT_TRUE(case_runs_elsewhere());
    return;
  }
  EXPECT_EQ(own_case_variable(), "OwnProcessCase.ACaseThatNeedsTheOnlyThreadGoesElsewhereBesideARunningOne");
  const ChildExit child = run_in_child([] { return 7; });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.code, 7);
}

// Runs a failing case of this program the way the entries do; its own
// process fails, and so must the case that placed it.
TEST(OwnProcessCase, AFailureInTheOwnProcessIsTheCasesFailure) {
  // This program as it runs, even if a build has replaced its file since.
  const std::string command = "/proc/" + std::to_string(::getpid()) +
                              "/exe --gtest_filter=OwnProcessCaseProbe.DISABLED_FailsWhereItRuns"
                              " --gtest_also_run_disabled_tests --gtest_brief=1 --gtest_color=no 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << output;
  EXPECT_NE(output.find("OwnProcessCaseProbe.DISABLED_FailsWhereItRuns failed in its own process (exit code 1)"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("the probe's own failure"), std::string::npos) << output;
  EXPECT_NE(output.find("[  FAILED  ] OwnProcessCaseProbe.DISABLED_FailsWhereItRuns"), std::string::npos) << output;
}

// Run only by the case above.
TEST(OwnProcessCaseProbe, DISABLED_FailsWhereItRuns) {
  RIDOD_RUN_CASE_WHERE(CaseNeeds::fresh_process);
  ADD_FAILURE() << "the probe's own failure";
}

}  // namespace
}  // namespace ridod::testing
