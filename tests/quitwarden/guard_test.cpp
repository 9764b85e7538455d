#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "platform/fault_injection.hpp"
#include "quitwarden/lib/processes.hpp"
#include "quitwarden/lib/run_flow.hpp"
#include "quitwarden/lib/version_gate.hpp"
#include "qw_support.hpp"
#include "support/temp_dir.hpp"

namespace ridod::quitwarden {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::copy_program;

std::u16string u16(const std::filesystem::path& path) { return *utf8_to_utf16(path.native()); }

class Guard : public ::testing::Test {
protected:
  testing::TempDir temp;
  std::filesystem::path base = std::filesystem::canonical(temp.path());
};

TEST_F(Guard, TargetPathRules) {
  const auto program = copy_program(QW_FAKE_TARGET_2930, base / "bin", "app");
  testing::write_bytes(base / "notes.txt", "x");
  std::filesystem::create_symlink(program, base / "link");

  struct Case {
    const char* name;
    std::filesystem::path given;
    std::optional<std::filesystem::path> normalized;  // nothing: 12
  };
  const std::vector<Case> cases = {
      {"executable file", program, program},
      {"through a link", base / "link", program},
      {"with dot-dot", base / "bin" / ".." / "bin" / "app", program},
      {"not installed yet", base / "new" / "sub" / "app", base / "new" / "sub" / "app"},
      {"relative", "bin/app", std::nullopt},
      {"empty", "", std::nullopt},
      {"root only", "/", std::nullopt},
      {"trailing separator", base / "bin" / "", std::nullopt},
      {"a folder", base / "bin", std::nullopt},
      {"not executable", base / "notes.txt", std::nullopt},
      {"not UTF-8", base / "bin" / "\xff\xfe", std::nullopt},
  };
  for (const Case& c : cases) {
    GuardTarget target{c.given, {}, {}};
    const auto prepared = prepare_guard_target(target);
    if (c.normalized) {
      ASSERT_TRUE(prepared) << c.name;
      EXPECT_EQ(target.normalized, u16(*c.normalized)) << c.name;
      EXPECT_EQ(target.user, ::geteuid()) << c.name;
    } else {
      ASSERT_FALSE(prepared) << c.name;
      EXPECT_EQ(prepared.error(), GuardError::target_path) << c.name;
    }
  }
}

TEST_F(Guard, VersionNoteDecidesTheGate) {
  struct Case {
    FileVersion version;
    VersionGate expected;
  };
  const std::vector<Case> cases = {
      {{2, 9, 3, 0}, VersionGate::not_newer},    {{2, 9, 3, 1}, VersionGate::newer},
      {{2, 10, 0, 0}, VersionGate::newer},       {{2, 9, 2, 65535}, VersionGate::not_newer},
      {{1, 99, 99, 99}, VersionGate::not_newer}, {{3, 0, 0, 0}, VersionGate::newer},
  };
  const auto program = copy_program(QW_FAKE_TARGET_2930, base, "app");
  for (const Case& c : cases) {
    testing::patch_version_note(program, c.version);
    EXPECT_EQ(read_file_version(program), c.version);
    EXPECT_EQ(check_file_version_gate(program).value_or(VersionGate::newer), c.expected)
        << c.version[0] << "." << c.version[1] << "." << c.version[2] << "." << c.version[3];
  }
  // Notes written by the build itself.
  EXPECT_EQ(read_file_version(QW_FAKE_TARGET_2931), (FileVersion{2, 9, 3, 1}));
  EXPECT_EQ(read_file_version(QW_GUARD), (FileVersion{2, 10, 4, 0}));
}

TEST_F(Guard, UnreadableVersionFailsTheGate) {
  const auto program = copy_program(QW_FAKE_TARGET_2930, base, "app");
  const std::string head = testing::read_bytes(program).substr(0, 64 * 1024);
  testing::write_bytes(base / "truncated", head.substr(0, 200));
  testing::write_bytes(base / "text", "#!/bin/sh\nexit 0\n");
  // Whole programs with one byte changed in place.
  auto changed_copy = [&](const char* name, std::size_t offset, char value) {
    const auto copy = copy_program(program, base, name);
    std::fstream out(copy, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.put(value);
  };
  const auto note = head.find(std::string("Ridod\0\0\0", 8));
  ASSERT_NE(note, std::string::npos);
  changed_copy("no-note", note, 'X');
  changed_copy("big-endian", 5, 2);

  for (const char* name : {"truncated", "text", "no-note", "big-endian", "missing"}) {
    EXPECT_FALSE(read_file_version(base / name)) << name;
    EXPECT_EQ(check_file_version_gate(base / name).error(), GuardError::request) << name;
  }
  EXPECT_EQ(check_file_version_gate("app").error(), GuardError::request);
}

TEST_F(Guard, MatchesOnlyRunningCopiesOfTheExactFileForThisUser) {
  const auto a = copy_program(QW_FAKE_TARGET_2930, base / "a", "app");
  const auto b = copy_program(QW_FAKE_TARGET_2930, base / "b", "app");
  Child a1(a, {"--lifetime-ms", "5000"});
  Child a2(a, {"--lifetime-ms", "5000"});
  Child b1(b, {"--lifetime-ms", "5000"});
  Child ended(a, {"--lifetime-ms", "1"});
  ASSERT_TRUE(ended.wait(3000ms));

  GuardTarget target{a, {}, {}};
  ASSERT_TRUE(prepare_guard_target(target));
  auto matches = find_matching_processes(target);
  ASSERT_TRUE(matches);
  std::vector<std::uint32_t> pids;
  for (const auto& m : *matches) {
    pids.push_back(m.pid);
    EXPECT_EQ(m.path, u16(a));
    EXPECT_TRUE(m.may_terminate);
    EXPECT_EQ(m.creation_time, platform::process_creation_identity(m.pid).value_or(0));
  }
  std::sort(pids.begin(), pids.end());
  std::vector<std::uint32_t> expected{static_cast<std::uint32_t>(a1.pid()), static_cast<std::uint32_t>(a2.pid())};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pids, expected);
}

TEST_F(Guard, NeverMatchesItself) {
  // A guard asked about its own file finds nothing: the only copy running
  // is the guard itself.
  const auto guard = copy_program(QW_GUARD, base, "quitwarden");
  Child self_check(guard, {"--check", guard.string()});
  const auto status = self_check.wait(5000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST_F(Guard, CopyOfAnotherUserIsNeverMatched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a copy as another user";
  const auto program = copy_program(QW_FAKE_TARGET_2930, base, "app");
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::execl(program.c_str(), program.c_str(), "--lifetime-ms", "60000", nullptr);
    ::_exit(91);
  }
  // Wait until the other user's copy runs the program (a loaded machine
  // may take its time over the fork's exec); both copies outlive any such
  // wait and are stopped at the end.
  for (int i = 0; i < 6000 && platform::process_image_path(other).value_or("") != program; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(platform::process_image_path(other).value_or(""), program);
  Child mine(program, {"--lifetime-ms", "60000"});

  GuardTarget target{program, {}, {}};
  ASSERT_TRUE(prepare_guard_target(target));
  const auto matches = find_matching_processes(target);
  ASSERT_TRUE(matches);
  ASSERT_EQ(matches->size(), 1u);
  EXPECT_EQ(matches->front().pid, static_cast<std::uint32_t>(mine.pid()));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST_F(Guard, UnreadableProcessListIs13) {
  const auto program = copy_program(QW_FAKE_TARGET_2930, base, "app");
  platform::ScopedFaults faults;
  platform::arm_fault(platform::FsOp::list_dir, "/proc", 5);
  GuardTarget target{program, {}, {}};
  ASSERT_TRUE(prepare_guard_target(target));
  EXPECT_EQ(find_matching_processes(target).error(), GuardError::process_list);
  platform::arm_fault(platform::FsOp::list_dir, "/proc", 5);
  const std::vector<std::string> args{"--close", program.string()};
  EXPECT_EQ(run_process_guard(args), 13);
}

TEST_F(Guard, WaitingAndEnding) {
  const auto program = copy_program(QW_FAKE_TARGET_2930, base, "app");
  Child child(program, {"--lifetime-ms", "5000"});
  GuardTarget target{program, {}, {}};
  ASSERT_TRUE(prepare_guard_target(target));
  auto matches = find_matching_processes(target);
  ASSERT_TRUE(matches);
  ASSERT_EQ(matches->size(), 1u);
  TargetProcess& process = matches->front();

  EXPECT_EQ(wait_process_exit(process, 0, 0).value_or(WaitOutcome::ended), WaitOutcome::running);
  EXPECT_EQ(wait_process_exit(process, 0, 20'000'000).value_or(WaitOutcome::ended), WaitOutcome::running);
  EXPECT_EQ(wait_process_exit(process, 4'294'968, 0).error(), GuardError::wait);  // past 32-bit milliseconds
  EXPECT_EQ(wait_process_exit(process, 4'294'967, 296'000'000).error(), GuardError::wait);

  process.may_terminate = false;
  EXPECT_EQ(terminate_process(process).error(), GuardError::terminate);
  EXPECT_TRUE(child.running());

  process.may_terminate = true;
  ASSERT_TRUE(terminate_process(process));
  EXPECT_EQ(wait_process_exit(process, 2, 0).value_or(WaitOutcome::running), WaitOutcome::ended);
  const auto status = child.wait(2000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  // Once it has ended, ending it succeeds even without the right to.
  process.may_terminate = false;
  EXPECT_TRUE(terminate_process(process));
}

}  // namespace
}  // namespace ridod::quitwarden
