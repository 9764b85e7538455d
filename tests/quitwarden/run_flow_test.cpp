// The guard as the installer runs it: a real quitwarden process against
// real, scripted copies of the main program. The test build of quitwarden
// lets a second of its grace times last 40 ms.
#include <csignal>

#include <gtest/gtest.h>

#include "quitwarden/lib/processes.hpp"
#include "qw_support.hpp"
#include "support/temp_dir.hpp"

namespace ridod::quitwarden {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::copy_program;

constexpr auto ms_per_second = "40";

class GuardRun : public ::testing::Test {
protected:
  ~GuardRun() override {
    // Copies that a scripted copy started on its own are ended here.
    GuardTarget target{program, {}, {}};
    if (!prepare_guard_target(target)) return;
    if (auto left = find_matching_processes(target)) {
      for (auto& process : *left) (void)process.handle.terminate();
    }
  }

  std::map<std::string, std::string> environment() const {
    // The pipes live in the user's own folder, whatever the environment
    // says: both programs find it from the user id alone.
    return {{"RIDOD_QUITWARDEN_TEST_MS_PER_SECOND", ms_per_second}};
  }

  // Starts a scripted copy and waits until it serves its pipe.
  std::unique_ptr<Child> start_copy(const std::string& answer, const std::string& after_exit = "quit") {
    const auto ready = temp / ("ready-" + std::to_string(copies_++));
    auto child = std::make_unique<Child>(program,
                                         std::vector<std::string>{"--answer", answer, "--after-exit", after_exit,
                                                                  "--ready", ready.string(), "--events",
                                                                  events.string(), "--lifetime-ms", "8000"},
                                         environment());
    EXPECT_TRUE(testing::wait_for_file(ready, 3000ms));
    return child;
  }

  // Runs the guard to its end; its exit code, -1 when it did not end.
  int guard(const std::vector<std::string>& arguments, const std::filesystem::path& binary = QW_GUARD_TEST_BUILD,
            std::map<std::string, std::string> extra = {}) {
    auto env = environment();
    for (auto& [name, value] : extra) env[name] = value;
    Child run(binary, arguments, env, output);
    const auto status = run.wait(10000ms);
    if (!status || !status->exited) return -1;
    return status->code;
  }

  std::string events_text() const {
    return std::filesystem::exists(events) ? testing::read_bytes(events) : std::string();
  }

  testing::TempDir temp;
  std::filesystem::path events = temp / "events";
  std::filesystem::path output = temp / "guard-output";
  std::filesystem::path program = copy_program(QW_FAKE_TARGET_2930, std::filesystem::canonical(temp.path()) / "app",
                                               "ridod_tidewell");
  int copies_ = 0;
};

TEST_F(GuardRun, WrongCommandLinesAre10) {
  const std::string path = program.string();
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--check"}, {path}, {"--check", path, "extra"}, {"--CHECK", path}, {"--Close", path}, {"--stop", path},
      {path, "--check"}};
  for (const auto& args : cases) {
    EXPECT_EQ(guard(args, QW_GUARD), 10) << ::testing::PrintToString(args);
  }
  EXPECT_EQ(testing::read_bytes(output), "");
}

TEST_F(GuardRun, UnusableTargetIs12) {
  testing::write_bytes(temp / "notes.txt", "x");
  for (const std::string& path : std::vector<std::string>{"relative/app", (temp / "notes.txt").string(), temp.path().string() + "/"}) {
    EXPECT_EQ(guard({"--check", path}, QW_GUARD), 12) << path;
    EXPECT_EQ(guard({"--close", path}, QW_GUARD), 12) << path;
  }
  EXPECT_EQ(testing::read_bytes(output), "");
}

TEST_F(GuardRun, CheckFindsARunningCopyWithoutAskingIt) {
  EXPECT_EQ(guard({"--check", program.string()}, QW_GUARD), 0);
  const auto copy = start_copy("exiting");
  EXPECT_EQ(guard({"--check", program.string()}, QW_GUARD), 20);
  EXPECT_TRUE(copy->running());
  EXPECT_EQ(events_text(), "");
  EXPECT_EQ(testing::read_bytes(output), "");
}

TEST_F(GuardRun, CloseWithNothingRunningIs0) {
  EXPECT_EQ(guard({"--close", program.string()}), 0);
  EXPECT_EQ(guard({"--close", (temp / "not" / "installed" / "app").string()}), 0);
}

TEST_F(GuardRun, CopyThatExitsByItselfIsNeverTerminated) {
  const auto first = start_copy("exiting");
  const auto second = start_copy("exiting");
  // A longer grace time here, so that a slow machine cannot turn an
  // orderly exit into a termination; the run ends as soon as both are gone.
  EXPECT_EQ(guard({"--close", program.string()}, QW_GUARD_TEST_BUILD,
                  {{"RIDOD_QUITWARDEN_TEST_MS_PER_SECOND", "400"}}),
            0);
  for (const auto* copy : {first.get(), second.get()}) {
    const auto status = const_cast<Child*>(copy)->wait(1000ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
  }
  EXPECT_EQ(events_text(), "exit-began\nexit-began\n");
  EXPECT_EQ(testing::read_bytes(output), "");
}

TEST_F(GuardRun, CopyThatSaidExitingButHangsIsTerminated) {
  const auto copy = start_copy("exiting", "hang");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(guard({"--close", program.string()}), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15 * 40ms);  // its grace time first
  const auto status = copy->wait(1000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST_F(GuardRun, BusyCopyIsLeftRunningWith14) {
  const auto copy = start_copy("busy");
  EXPECT_EQ(guard({"--close", program.string()}), 14);
  EXPECT_TRUE(copy->running());
}

TEST_F(GuardRun, RefusedRequestIs15) {
  const auto copy = start_copy("bad");
  EXPECT_EQ(guard({"--close", program.string()}), 15);
  EXPECT_TRUE(copy->running());
}

// The first failure ends the close: when the first copy asked is busy or
// refuses the request, the copy after it is neither asked nor ended.
TEST_F(GuardRun, TheFirstFailureEndsTheCloseBeforeTheNextCopyIsAsked) {
  const struct {
    const char* answer;
    int code;
  } cases[] = {{"busy", 14}, {"bad", 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto failing = start_copy(c.answer);
    const auto next = start_copy("exiting");
    // Copies are asked in the order of the process list, lowest id first.
    if (next->pid() < failing->pid()) GTEST_SKIP() << "process ids wrapped between the two copies";
    EXPECT_EQ(guard({"--close", program.string()}), c.code);
    EXPECT_TRUE(failing->running());
    EXPECT_TRUE(next->running());
    EXPECT_EQ(events_text().find("exit-began"), std::string::npos) << events_text();
  }
}

TEST_F(GuardRun, SilentOldCopyIsTerminated) {
  const auto copy = start_copy("silent");
  EXPECT_EQ(guard({"--close", program.string()}), 0);
  const auto status = copy->wait(1000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST_F(GuardRun, SilentNewerCopyIsLeftRunningWith15) {
  program = copy_program(QW_FAKE_TARGET_2931, program.parent_path(), "ridod_tidewell");
  const auto copy = start_copy("silent");
  EXPECT_EQ(guard({"--close", program.string()}), 15);
  EXPECT_TRUE(copy->running());
}

TEST_F(GuardRun, CopyThatMayNotBeEndedIs16) {
  const auto copy = start_copy("silent");
  EXPECT_EQ(guard({"--close", program.string()}, QW_GUARD_TEST_BUILD,
                  {{"RIDOD_QUITWARDEN_TEST_REFUSE_TERMINATE", "1"}}),
            16);
  EXPECT_TRUE(copy->running());
}

TEST_F(GuardRun, CopyStartedDuringTheCloseIs17) {
  const auto copy = start_copy("exiting", "respawn");
  EXPECT_EQ(guard({"--close", program.string()}, QW_GUARD_TEST_BUILD,
                  {{"RIDOD_QUITWARDEN_TEST_MS_PER_SECOND", "400"}}),
            17);
  const auto status = copy->wait(1000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace ridod::quitwarden
