#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <set>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"
#include "support/another_user.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

using ridod::testing::ScopedEnv;

TEST(KnownFolders, FollowTheXdgVariablesThenHome) {
  ScopedEnv home("HOME", "/home/ann");
  {
    ScopedEnv data("XDG_DATA_HOME", "/data/ann");
    ScopedEnv config("XDG_CONFIG_HOME", "/config/ann");
    EXPECT_EQ(*local_app_data_folder(), "/data/ann");
    EXPECT_EQ(*roaming_app_data_folder(), "/config/ann");
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "relative/path");  // ignored: not absolute
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(*local_app_data_folder(), "/home/ann/.local/share");
    EXPECT_EQ(*roaming_app_data_folder(), "/home/ann/.config");
  }
}

// A start from a bare service or a sandbox has no HOME: the folders are
// below the home the user database names, the one the runtime folder uses.
TEST(KnownFolders, WithoutHomeTheUserDatabasesHomeServesAndWithoutEitherTheyFail) {
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ScopedEnv cache("XDG_CACHE_HOME", nullptr);
  for (const char* home_value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    ScopedEnv home("HOME", home_value);
    const auto database = home_of_user(current_user_id());
    ASSERT_TRUE(database) << "the test's user has a home in the user database";
    EXPECT_EQ(local_app_data_folder().value_or(""), *database / ".local/share") << (home_value ? home_value : "unset");
    EXPECT_EQ(roaming_app_data_folder().value_or(""), *database / ".config");
    EXPECT_EQ(user_cache_folder().value_or(""), *database / ".cache");
  }
  if (!ridod::testing::can_act_as_other_users()) return;
  ScopedEnv home("HOME", nullptr);
  ridod::testing::run_as(ridod::testing::player_uid, [] {
    ASSERT_FALSE(home_of_user(current_user_id())) << "the player has no account in the user database";
    for (const auto& folder : {local_app_data_folder(), roaming_app_data_folder(), user_cache_folder()}) {
      ASSERT_FALSE(folder);
      EXPECT_FALSE(folder.error().os_code().has_value());
    }
  });
}

TEST(Random, FillsWithDistinctValues) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::uint8_t bytes[16] = {};
    ASSERT_TRUE(fill_random(bytes));
    seen.insert(std::string(reinterpret_cast<char*>(bytes), 16));
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Clock, TestsCanReplaceAndMoveTime) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  ManualClock manual(start);
  {
    ScopedClock scoped(manual);
    EXPECT_EQ(wall_now(), start);
    const auto mono = monotonic_now();
    manual.advance(std::chrono::milliseconds(250));
    EXPECT_EQ(wall_now(), start + std::chrono::milliseconds(250));
    EXPECT_EQ(monotonic_now() - mono, std::chrono::milliseconds(250));
  }
  EXPECT_GT(wall_now(), start);  // the system clock is back
}

TEST(CrashPoint, EndsTheProcessOnlyAtTheArmedName) {
  const auto crashed = ridod::testing::run_in_child(
      [] {
        crash_point("before-write");
        crash_point("armed-point");
        return 0;
      },
      {{"RIDOD_CRASH_AT", "armed-point"}});
  ASSERT_TRUE(crashed.exited);
  EXPECT_EQ(crashed.code, crash_exit_code);

  const auto passed = ridod::testing::run_in_child([] {
    crash_point("armed-point");
    return 7;
  });
  ASSERT_TRUE(passed.exited);
  EXPECT_EQ(passed.code, 7);
}

TEST(Process, IdIsThisProcess) { EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid())); }

}  // namespace
}  // namespace ridod::platform

namespace ridod::platform {
namespace {

// A child that ends at once may be gone before its start returns: its
// handle is open before anything reaps it, so the start never fails and
// the handle still tells how the child ended.
TEST(StartedChild, AChildThatEndsAtOnceIsStartedAndTellsItsCode) {
  for (int round = 0; round < 200; ++round) {
    ChildCommand command;
    command.program = "/bin/sh";
    command.arguments = {"-c", round % 2 == 0 ? "exit 0" : "exit 3"};
    auto started = start_child(command);
    ASSERT_TRUE(started) << "round " << round << ": " << started.error().display();
    auto ended = started->wait_for_exit(std::chrono::seconds(10));
    ASSERT_TRUE(ended && *ended) << "round " << round;
    EXPECT_EQ(started->exit_code(), round % 2 == 0 ? 0 : 3) << "round " << round;
  }
}

}  // namespace
}  // namespace ridod::platform

namespace ridod::platform {
namespace {

std::string started_child_output_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A child given an output file writes both its streams there, after what
// the file already held, and reads nothing from this program's input;
// attached and detached starts alike.
TEST(StartedChild, AChildGivenAnOutputFileWritesBothStreamsThereAfterItsText) {
  enum class How { attached, detached };
  for (const How how : {How::attached, How::detached}) {
    ridod::testing::TempDir dir;
    const auto path = dir.path() / "child.log";
    auto file = File::open(path, OpenOptions{OpenMode::append_new, true, false});
    ASSERT_TRUE(file) << file.error().display();
    ASSERT_TRUE(file->write_all(std::string_view("before\n")));
    ChildCommand command;
    command.program = "/bin/sh";
    command.arguments = {"-c", "echo out; echo err >&2; read line; echo \"in=$line rc=$?\"; exit 4"};
    command.output_descriptor = file->native_handle();
    std::optional<int> code;
    if (how == How::attached) {
      auto started = start_child(command);
      ASSERT_TRUE(started) << started.error().display();
      auto ended = started->wait_for_exit(std::chrono::seconds(10));
      ASSERT_TRUE(ended && *ended);
      code = started->exit_code();
    } else {
      auto started = start_detached_child(command);
      ASSERT_TRUE(started) << started.error().display();
      for (int i = 0; i < 1000 && !started->exit_code(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      code = started->exit_code();
    }
    EXPECT_EQ(code, 4);
    ASSERT_TRUE(file->write_all(std::string_view("after\n")));
    EXPECT_EQ(started_child_output_text(path), "before\nout\nerr\nin= rc=1\nafter\n");
  }
}

// A child started with null streams has the null device as its input,
// output and error (it reads nothing and shows nothing of this program's),
// and the inherited variables of the withheld prefixes, in any letter case,
// do not reach it while its own and the others do; attached and detached
// starts alike.
TEST(StartedChild, NullStreamsAndWithheldPrefixesKeepThisProgramsStreamsAndVariablesFromTheChild) {
  enum class How { attached, detached };
  ::setenv("RIDOD_WITHHELD_ONE", "a", 1);
  ::setenv("ridod_withheld_two", "b", 1);
  ::setenv("RIDOD_KEPT", "c", 1);
  for (const How how : {How::attached, How::detached}) {
    ridod::testing::TempDir dir;
    const auto report = dir.path() / "report";
    ChildCommand command;
    command.program = "/bin/sh";
    command.arguments = {"-c",
                         "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2); "
                         "printf '%s\\n' \"$a\" \"$b\" \"$c\" > \"$1\"; "
                         "env | grep -i -e '^ridod_withheld_' -e '^ridod_kept=' | sort >> \"$1\"",
                         "child", report.string()};
    command.streams = StandardStreams::null_device;
    command.withheld_prefixes = {"ridod_withheld_"};
    command.environment = {{"RIDOD_WITHHELD_OWN", "d"}};
    if (how == How::attached) {
      auto started = start_child(command);
      ASSERT_TRUE(started) << started.error().display();
      auto ended = started->wait_for_exit(std::chrono::seconds(10));
      ASSERT_TRUE(ended && *ended);
    } else {
      auto started = start_detached_child(command);
      ASSERT_TRUE(started) << started.error().display();
      for (int i = 0; i < 1000 && !started->exit_code(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(started->exit_code());
    }
    EXPECT_EQ(started_child_output_text(report),
              "/dev/null\n/dev/null\n/dev/null\nRIDOD_KEPT=c\nRIDOD_WITHHELD_OWN=d\n");
  }
  ::unsetenv("RIDOD_WITHHELD_ONE");
  ::unsetenv("ridod_withheld_two");
  ::unsetenv("RIDOD_KEPT");
}

}  // namespace
}  // namespace ridod::platform
