// Which copy the guard talks to and how it judges it: the creation identity
// both sides compute, the pipe folder both sides compute, the user whose
// copies are looked after under sudo, and the version of the image a copy
// really runs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/local_socket.hpp"
#include "platform/process.hpp"
#include "quitwarden/lib/processes.hpp"
#include "quitwarden/lib/version_gate.hpp"
#include "quitwarden/pipe/client.hpp"
#include "quitwarden/pipe/listener.hpp"
#include "quitwarden/pipe/local_pipe.hpp"
#include "qw_support.hpp"
#include "support/temp_dir.hpp"

namespace ridod::quitwarden {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::copy_program;

// The listener names its pipe after the identity it reads of itself; a
// client reading the same process from outside must arrive at the same
// name. Both come from start ticks and the boot id.
TEST(QuitPipeIdentity, ListenerAndClientAgreeOnTheCreationIdentity) {
  testing::TempDir temp;
  testing::PrivatePipeRoots pipes{temp.path()};
  const auto own = read_current_process_identity();
  ASSERT_TRUE(own);
  const auto start = platform::process_start(own->pid);
  ASSERT_TRUE(start);
  EXPECT_EQ(own->creation_time, platform::creation_identity(*start));

  ListenerSetup setup;
  setup.variant = ListenerVariant::uninstall_preparation;
  setup.own = *own;
  auto endpoint = InstallerQuitEndpoint::start(setup);
  ASSERT_TRUE(endpoint);
  const auto seen = read_process_identity(own->pid);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(same_process_identity(*seen, (*endpoint)->identity()));
  EXPECT_EQ(send_quit_request(*seen, 2000ms).value_or(QuitOutcome::no_listener), QuitOutcome::busy);
}

// Where the pipes of a user live depends on the user id alone.
TEST(QuitPipeFolder, RuleLooksOnlyAtTheUsersOwnRuntimeFolder) {
  const std::uint32_t uid = platform::current_user_id();
  struct Case {
    const char* name;
    std::optional<mode_t> runtime_mode;  // nothing: /run/user/<uid> is missing
    bool runtime_is_link;
    bool uses_runtime;
  };
  const std::vector<Case> cases = {
      {"private runtime folder", 0700, false, true},
      {"runtime folder open to others", 0755, false, false},
      {"runtime folder is a link", 0700, true, false},
      {"no runtime folder", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    testing::TempDir temp;
    ScopedQuitPipeRoots roots{{temp / "user", temp / "home"}};
    const auto runtime = temp / "user" / std::to_string(uid);
    if (c.runtime_mode) {
      const auto real = c.runtime_is_link ? temp / "elsewhere" : runtime;
      std::filesystem::create_directories(real);
      ASSERT_EQ(::chmod(real.c_str(), *c.runtime_mode), 0);
      if (c.runtime_is_link) {
        std::filesystem::create_directories(runtime.parent_path());
        std::filesystem::create_symlink(real, runtime);
      }
    }
    // Else a folder in the user's home, which no other user can make first.
    const auto expected = c.uses_runtime ? runtime / "ridod" : temp / "home" / ".ridod-run";
    EXPECT_EQ(quit_pipe_folder(uid), expected) << c.name;
    // The caller's environment plays no part.
    testing::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (temp / "somewhere").c_str()};
    testing::ScopedEnv temp_env{"TMPDIR", (temp / "other").c_str()};
    testing::ScopedEnv home_env{"HOME", (temp / "another home").c_str()};
    EXPECT_EQ(quit_pipe_folder(uid), expected) << c.name;
  }
}

// A pipe folder that is not private to the user is never used: the client
// finds no listener there.
TEST(QuitPipeFolder, ClientIgnoresAFolderThatIsNotPrivate) {
  testing::TempDir temp;
  testing::PrivatePipeRoots pipes{temp.path()};
  const auto own = *read_current_process_identity();
  ListenerSetup setup;
  setup.variant = ListenerVariant::uninstall_preparation;
  setup.own = own;
  auto endpoint = InstallerQuitEndpoint::start(setup);
  ASSERT_TRUE(endpoint);
  ASSERT_EQ(::chmod(pipes.folder().c_str(), 0777), 0);
  EXPECT_EQ(send_quit_request(own, 1000ms).value_or(QuitOutcome::busy), QuitOutcome::no_listener);
  ASSERT_EQ(::chmod(pipes.folder().c_str(), 0700), 0);
  EXPECT_EQ(send_quit_request(own, 1000ms).value_or(QuitOutcome::no_listener), QuitOutcome::busy);
}

TEST(GuardUser, SudoHandsOverTheInstallingUser) {
  struct Case {
    const char* name;
    std::uint32_t effective, real;
    std::optional<std::string_view> sudo_uid;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"plain user", 1000, 1000, std::nullopt, 1000},
      {"plain user with a SUDO_UID of its own", 1000, 1000, "0", 1000},
      {"root through sudo", 0, 0, "1000", 1000},
      {"root without sudo", 0, 0, std::nullopt, 0},
      {"root, empty SUDO_UID", 0, 0, "", 0},
      {"root, SUDO_UID not a number", 0, 0, "10x0", 0},
      {"root, SUDO_UID with a sign", 0, 0, "-1", 0},
      {"root, SUDO_UID too large", 0, 0, "4294967296", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_guard_user(c.effective, c.real, c.sudo_uid), c.expected) << c.name;
  }
}

// The gate judges the program a copy runs, not the file now at its path:
// an installer that already replaced the file must not let a newer silent
// copy pass as old, nor an old one as new.
TEST(GuardVersionGate, JudgesTheRunningImage) {
  struct Case {
    const char* name;
    const char* started;
    const char* placed_after;
    VersionGate expected;
  };
  const std::vector<Case> cases = {
      {"old copy, newer file placed", QW_FAKE_TARGET_2930, QW_FAKE_TARGET_2931, VersionGate::not_newer},
      {"new copy, older file placed", QW_FAKE_TARGET_2931, QW_FAKE_TARGET_2930, VersionGate::newer},
  };
  for (const Case& c : cases) {
    testing::TempDir temp;
    const auto base = std::filesystem::canonical(temp.path());
    const auto program = copy_program(c.started, base / "bin", "app");
    Child copy(program, {"--lifetime-ms", "5000"});
    GuardTarget target{program, {}, {}};
    ASSERT_TRUE(prepare_guard_target(target)) << c.name;
    auto matches = find_matching_processes(target);
    ASSERT_TRUE(matches) << c.name;
    ASSERT_EQ(matches->size(), 1u) << c.name;
    // Replaced the way installers do it: a new file renamed over the name.
    const auto replacement = copy_program(c.placed_after, base / "bin", "app.new");
    std::filesystem::rename(replacement, program);
    EXPECT_EQ(check_target_version_gate(matches->front()).value_or(VersionGate::newer) == VersionGate::newer,
              c.expected == VersionGate::newer)
        << c.name;
    EXPECT_NE(check_file_version_gate(program).value_or(c.expected), c.expected) << c.name << " (file at the path)";
  }
}

TEST(GuardVersionGate, CopyThatEndedCountsAsHandled) {
  testing::TempDir temp;
  const auto base = std::filesystem::canonical(temp.path());
  const auto program = copy_program(QW_FAKE_TARGET_2931, base / "bin", "app");
  Child copy(program, {"--lifetime-ms", "5000"});
  GuardTarget target{program, {}, {}};
  ASSERT_TRUE(prepare_guard_target(target));
  auto matches = find_matching_processes(target);
  ASSERT_TRUE(matches);
  ASSERT_EQ(matches->size(), 1u);
  copy.kill();
  ASSERT_TRUE(copy.wait(3000ms));
  EXPECT_EQ(check_target_version_gate(matches->front()).value_or(VersionGate::newer), VersionGate::not_newer);
}

}  // namespace
}  // namespace ridod::quitwarden
