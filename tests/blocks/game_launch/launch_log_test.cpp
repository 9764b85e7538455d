/*
 * Checks the launch log's life against real files in a temporary folder: how its name is built and
 * parsed, how creating one prunes older logs, and how the exit code is appended. The name carries
 * the time, so launch_log_name and launch_log_timestamp must agree with each other and with the
 * pruning in create_launch_log. That call returns both a path and an open file; the tests close
 * the file before reading the path back. The last test hands the file to a child process and a
 * watcher, then polls the path until the full text is there.
 */
#include "blocks/game_launch/launch_log.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fault_injection.hpp"
#include "platform/process_list.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace ridod::game_launch {
namespace {

namespace stdfs = std::filesystem;

// Shared by the names built here, so that two such names differ only in their timestamp and the
// timestamp alone decides their age.
const std::string hex32 = "0123456789abcdef0123456789abcdef";

// The digits must number exactly 20 and fit 64 bits: 18446744073709551615 parses, one more
// overflows and gives no timestamp. The hex part may be upper case, while the prefix and the
// extension must be lower case.
TEST(LaunchLogName, OnlyWellFormedNamesCount) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> timestamp;
  };
  const std::vector<Case> cases = {
      {"gta6-launch-00000000000000000042-" + hex32 + ".log", 42},
      {"gta6-launch-00000000000000000042-0123456789ABCDEF0123456789ABCDEF.log", 42},
      {"GTA6-launch-00000000000000000042-" + hex32 + ".log", std::nullopt},
      {"gta6-launch-0000000000000000042-" + hex32 + ".log", std::nullopt},
      {"gta6-launch-000000000000000000042-" + hex32 + ".log", std::nullopt},
      {"gta6-launch-18446744073709551616-" + hex32 + ".log", std::nullopt},
      {"gta6-launch-18446744073709551615-" + hex32 + ".log", 18446744073709551615ULL},
      {"gta6-launch-00000000000000000042-" + hex32.substr(1) + ".log", std::nullopt},
      {"gta6-launch-latest-and-greatest-word-in-place-of-digits-and-hex!.log", std::nullopt},
      {"gta6-launch-00000000000000000042-" + hex32 + ".LOG", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_log_timestamp(c.name), c.timestamp) << c.name;
  const std::string made = launch_log_name(7, hex32);
  // 12 characters of prefix, 20 digits, a dash, 32 hex digits and 4 of extension make 69; the 7 is
  // padded with zeros to reach the 20 digits.
  EXPECT_EQ(made.size(), 69u);
  EXPECT_EQ(launch_log_timestamp(made), 7u);
}

TEST(LaunchLog, AFreshInstallGetsTheFolderAndANameOfNow) {
  testing::TempDir dir;
  // Taken before the log is made, in the milliseconds that the name uses, so it is a lower bound
  // for the timestamp below.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          platform::wall_now().time_since_epoch()).count();
  auto log = create_launch_log(dir.path());
  ASSERT_TRUE(log) << log.error().display();
  const std::string name = log->path.filename().string();
  EXPECT_EQ(log->path.parent_path(), dir / "data" / "logs");
  EXPECT_EQ(name.size(), 69u);
  const auto timestamp = launch_log_timestamp(name);
  ASSERT_TRUE(timestamp);
  EXPECT_GE(*timestamp, static_cast<std::uint64_t>(before));
  // The hex part starts after 12 + 20 + 1 = 33 characters. New names use lower case only, although
  // the parser also takes upper case.
  const std::string hex = name.substr(33, 32);
  EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  ASSERT_TRUE(log->file.write_all(std::string_view("[host] started\n")));
  ASSERT_TRUE(log->file.close());
  EXPECT_EQ(testing::read_bytes(log->path), "[host] started\n");
}

TEST(LaunchLog, TheFourNewestOlderLogsStayAndOthersAreNeverTouched) {
  testing::TempDir dir;
  const stdfs::path logs = dir / "data" / "logs";
  for (int i = 1; i <= 5; ++i) testing::write_bytes(logs / launch_log_name(static_cast<std::uint64_t>(i) * 1000, hex32), "old");
  // Far ahead of the present time in milliseconds, as if the clock had once been set forward.
  const std::string future = launch_log_name(99999999999999ULL, hex32);
  testing::write_bytes(logs / future, "future");
  const std::vector<std::string> strangers = {"GTA6-launch-00000000000000000001-" + hex32 + ".log",
                                              "gta6-launch-0000000000000000001-" + hex32 + ".log", "notes.txt"};
  for (const auto& s : strangers) testing::write_bytes(logs / s, "x");
  // A folder and a link with well-formed names, stamped 500 and 600. They would be the oldest of
  // all, so pruning that went by names alone would take them first.
  stdfs::create_directories(logs / launch_log_name(500, hex32));
  stdfs::create_symlink(dir / "elsewhere.log", logs / launch_log_name(600, hex32));

  auto log = create_launch_log(dir.path());
  ASSERT_TRUE(log);
  const auto name = log->path.filename().string();
  // A new log must sort last even when the clock is behind an existing log, or the next pruning
  // could take it for an old one. Its timestamp is therefore the newest existing one plus one.
  EXPECT_EQ(launch_log_timestamp(name), 99999999999999ULL + 1) << "sorted after the future log";
  // Six listed logs: the two oldest go.
  EXPECT_FALSE(stdfs::exists(logs / launch_log_name(1000, hex32)));
  EXPECT_FALSE(stdfs::exists(logs / launch_log_name(2000, hex32)));
  for (int i = 3; i <= 5; ++i) EXPECT_TRUE(stdfs::exists(logs / launch_log_name(static_cast<std::uint64_t>(i) * 1000, hex32)));
  EXPECT_TRUE(stdfs::exists(logs / future));
  for (const auto& s : strangers) EXPECT_TRUE(stdfs::exists(logs / s)) << s;
  EXPECT_TRUE(stdfs::is_directory(logs / launch_log_name(500, hex32)));
  // The link's target was never created, so exists() would follow it and report false; is_symlink
  // looks at the link itself.
  EXPECT_TRUE(stdfs::is_symlink(logs / launch_log_name(600, hex32)));

  // Five well-formed logs now (4 older + the new one): the next launch
  // removes the oldest only.
  ASSERT_TRUE(log->file.close());
  auto next = create_launch_log(dir.path());
  ASSERT_TRUE(next);
  // Of 3000, 4000, 5000, the future log and the first new log, the four newest stay and 3000 goes.
  EXPECT_FALSE(stdfs::exists(logs / launch_log_name(3000, hex32)));
  EXPECT_TRUE(stdfs::exists(logs / launch_log_name(4000, hex32)));
  EXPECT_TRUE(stdfs::exists(log->path));
}

// With six logs, 1 and 2 are due for removal and both removals are made to fail. The launch still
// gets its log, and each file that stays adds one identical line to it, which does not name the
// file.
TEST(LaunchLog, AnOldLogThatCannotBeRemovedCostsOneHostLineEach) {
  testing::TempDir dir;
  const stdfs::path logs = dir / "data" / "logs";
  for (int i = 1; i <= 6; ++i) testing::write_bytes(logs / launch_log_name(static_cast<std::uint64_t>(i), hex32), "old");
  platform::ScopedFaults faults;
  platform::arm_fault(platform::FsOp::remove, logs / launch_log_name(1, hex32), 32, 4);
  platform::arm_fault(platform::FsOp::remove, logs / launch_log_name(2, hex32), 32, 4);
  auto log = create_launch_log(dir.path());
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->file.close());
  EXPECT_EQ(testing::read_bytes(log->path),
            "[host] could not remove an old launch log\n[host] could not remove an old launch log\n");
  EXPECT_TRUE(stdfs::exists(logs / launch_log_name(1, hex32)));
}

// A link in place of data/logs is refused before anything is written through it, so the link's
// target stays empty. A relative root is refused as well.
TEST(LaunchLog, ALinkedLogFolderOrARelativeRootCreatesNothing) {
  testing::TempDir dir;
  stdfs::create_directories(dir / "data");
  stdfs::create_directories(dir / "target");
  stdfs::create_directory_symlink(dir / "target", dir / "data" / "logs");
  auto linked = create_launch_log(dir.path());
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("路径含链接或 reparse point"), std::string::npos) << linked.error().display();
  EXPECT_TRUE(stdfs::is_empty(dir / "target"));
  EXPECT_FALSE(create_launch_log("relative/root"));
}

// The text begins with a line feed because the child's output may have stopped in the middle of a
// line. A code that could not be read gets its own wording, so it cannot be mistaken for a real
// code such as -1.
TEST(LaunchLogExit, TheExitLineStandsOnALineOfItsOwn) {
  struct Case {
    std::optional<int> code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "\n[host] exit_code=0\n"},
      {137, "\n[host] exit_code=137\n"},
      {-1, "\n[host] exit_code=-1\n"},
      {std::nullopt, "\n[host] could not read the exit code\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_exit_host_text(c.code), c.text) << c.text;
}

// A real child writes into a fresh log beside a host line, and the log
// takes its exit code once it ended.
TEST(LaunchLogExit, AStartedProcessWritesItsOutputAndTheLogItsExitCode) {
  testing::TempDir dir;
  auto made = create_launch_log(dir.path());
  ASSERT_TRUE(made) << made.error().display();
  // Only the file is moved out of the result; its path stays usable for the polling below.
  auto log = std::make_shared<platform::File>(std::move(made->file));
  write_launch_log_line(*log, "ignored invalid pipeline_cache_dir");
  platform::ChildCommand command;
  command.program = "/bin/sh";
  // The sleep keeps the child alive while its process is opened by number. The first output has no
  // line feed, so the text from stderr follows directly on the same line.
  command.arguments = {"-c", "sleep 0.2; printf 'no line break'; echo oops >&2; exit 5"};
  command.output_descriptor = log->native_handle();
  auto started = platform::start_child(command);
  ASSERT_TRUE(started) << started.error().display();
  auto watched = platform::ProcessHandle::open(started->pid());
  ASSERT_TRUE(watched) << watched.error().display();
  ASSERT_TRUE(watch_launch_exit(std::move(*watched), log));
  log.reset();  // the watcher keeps the log open
  const std::string wanted =
      "[host] ignored invalid pipeline_cache_dir\nno line breakoops\n\n[host] exit_code=5\n";
  std::string text;
  // The child and the watcher write at their own pace, so the whole text is compared again every
  // 20 ms, for at most 500 rounds or about 10 seconds.
  for (int i = 0; i < 500 && text != wanted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = testing::read_bytes(made->path);
  }
  EXPECT_EQ(text, wanted);
}

}  // namespace
}  // namespace ridod::game_launch
