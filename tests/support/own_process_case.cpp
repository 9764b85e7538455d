#include "support/own_process_case.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.hpp"

extern char** environ;

namespace ridod::testing {

namespace {

// Set in the own process to the full name of the case it runs.
constexpr std::string_view own_case_variable = "RIDOD_TEST_OWN_CASE";
// Set by with_secret_service.sh in the process it runs.
constexpr const char* secret_service_variable = "RIDOD_EXPECT_SECRET_SERVICE";

struct Placement {
  const ::testing::TestInfo* info = nullptr;
  CasePlace place = CasePlace::here;
};

Placement& placement_of_current_case() {
  static Placement placement;
  return placement;
}

// Each start of a case (a repeated run's too) decides anew.
class ForgetPlacementAtStart : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& /*info*/) override { placement_of_current_case() = Placement{}; }
};

[[maybe_unused]] const bool placement_forgotten_at_each_start = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetPlacementAtStart);
  return true;
}();

std::string name_of_case(const ::testing::TestInfo& info) {
  return std::string(info.test_suite_name()) + "." + info.name();
}

bool runs_as_own_process_of(const std::string& name) {
  const char* value = std::getenv(std::string(own_case_variable).c_str());
  return value != nullptr && name == value;
}

// The parent's variables, less those that would make the own process run
// other cases than this one (or none: a shard of one case), reorder them,
// or overwrite the parent's result file.
std::vector<std::string> environment_of_own_process(const std::string& name) {
  static constexpr std::string_view left_out[] = {
      "GTEST_TOTAL_SHARDS=", "GTEST_SHARD_INDEX=", "GTEST_SHARD_STATUS_FILE=", "GTEST_OUTPUT=", "GTEST_FILTER=",
      "GTEST_SHUFFLE=",      "GTEST_RANDOM_SEED=", "GTEST_BRIEF=",             "GTEST_COLOR=",  "GTEST_REPEAT="};
  std::vector<std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    bool keep = !variable.starts_with(std::string(own_case_variable) + "=");
    for (const auto prefix : left_out) keep = keep && !variable.starts_with(prefix);
    if (keep) variables.emplace_back(variable);
  }
  variables.push_back(std::string(own_case_variable) + "=" + name);
  return variables;
}

struct OwnRun {
  int status = 0;
  std::string output;
};

std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts this test program again for the one case, its output (both
// streams) kept in a temporary file, and waits for it. posix_spawn rather
// than fork: the test process may run other threads.
OwnRun run_own_process(const std::string& name, CaseNeeds needs) {
  std::error_code ec;
  std::vector<std::string> arguments;
  if (needs == CaseNeeds::secret_service_session) arguments.emplace_back(RIDOD_WITH_SECRET_SERVICE_SCRIPT);
  // This program as it runs, even when a build has replaced its file since:
  // by this process's number, as under the wrapper's shell "/proc/self"
  // would be the shell.
  arguments.push_back("/proc/" + std::to_string(::getpid()) + "/exe");
  arguments.push_back("--gtest_filter=" + name);
  if (GTEST_FLAG_GET(also_run_disabled_tests)) arguments.emplace_back("--gtest_also_run_disabled_tests");
  arguments.emplace_back("--gtest_brief=1");
  arguments.emplace_back("--gtest_color=no");
  std::vector<std::string> variables = environment_of_own_process(name);

  std::string output_path = (std::filesystem::temp_directory_path() / "ridod-own-case-XXXXXX").string();
  const int output = ::mkstemp(output_path.data());
  if (output < 0) throw std::runtime_error("no file for the own process's output: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(output);
  OwnRun run;
  if (started != 0) {
    std::filesystem::remove(output_path, ec);
    throw std::runtime_error("the own process did not start: " + std::string(std::strerror(started)));
  }
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  run.output = read_whole_file(output_path);
  std::filesystem::remove(output_path, ec);
  return run;
}

std::string describe_end(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The own process's result as this case's: its failures, its skip, or a
// run that ran no case at all (a name the filter did not find).
void report_own_run(const std::string& name, const OwnRun& run) {
  const bool ran_one = run.output.find("[==========] 1 test from 1 test suite ran.") != std::string::npos;
  const bool passed = run.output.find("[  PASSED  ] 1 test.") != std::string::npos;
  const bool skipped = run.output.find("[  SKIPPED ] 1 test.") != std::string::npos;
  const bool ended_well = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
  if (ended_well && ran_one && skipped) {
    GTEST_SKIP() << name << " skipped in its own process:\n" << run.output;
  }
  if (!ended_well || !ran_one || !passed) {
    ADD_FAILURE() << name << " failed in its own process (" << describe_end(run.status) << "):\n" << run.output;
  }
}

bool needs_own_process(CaseNeeds needs) {
  switch (needs) {
    case CaseNeeds::fresh_process:
      return true;
    case CaseNeeds::secret_service_session:
      return std::getenv(secret_service_variable) == nullptr;
    case CaseNeeds::only_thread:
      return count_threads_once_settled(std::chrono::milliseconds(500)) != 1;
  }
  return true;
}

}  // namespace

CasePlace place_case(CaseNeeds needs) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) throw std::logic_error("place_case: no case is running");
  Placement& placement = placement_of_current_case();
  if (placement.info == info) return placement.place;
  placement = Placement{info, CasePlace::here};
  const std::string name = name_of_case(*info);
  if (runs_as_own_process_of(name) || !needs_own_process(needs)) return CasePlace::here;
  placement.place = CasePlace::elsewhere;
  report_own_run(name, run_own_process(name, needs));
  return CasePlace::elsewhere;
}

bool case_runs_elsewhere() {
  const Placement& placement = placement_of_current_case();
  return placement.info != nullptr && placement.info == ::testing::UnitTest::GetInstance()->current_test_info() &&
         placement.place == CasePlace::elsewhere;
}

bool case_has_own_process() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info != nullptr && runs_as_own_process_of(name_of_case(*info));
}

}  // namespace ridod::testing
