#include "core/log/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/log/log_sink.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"

namespace ridod::log {
namespace {

namespace fs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::run_in_child;
using ridod::testing::TempDir;

// The sink cell is process-wide and set once, so each case runs in a child
// process of its own with its error stream sent to a file, forked from a
// process of the case's own (a child of the test process would inherit the
// sink an earlier case of the program installed there).
int redirect_stderr(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return -1;
  ::close(fd);
  return 0;
}

std::chrono::system_clock::time_point wall(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) + milliseconds(ms);
}

const std::map<std::string, std::string> environment(const TempDir& dir) {
  return {{"USERPROFILE", "C:\\Users\\Ann"},
          {"XDG_CONFIG_HOME", (dir / "roaming").string()},
          {"HOME", (dir / "home").string()}};
}

TEST(WriteLogLine, BeforeTheSinkExistsLinesGoRedactedToTheErrorStreamOnly) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  TempDir dir;
  const auto exit = run_in_child(
      [&] {
        if (redirect_stderr(dir / "stderr.txt") != 0) return 2;
        if (installed_log_sink() != nullptr) return 3;
        write_log_line("[ridod-tidewell] open C:\\Users\\Ann\\Documents\\x.txt failed");
        write_log_line("[account-link] sent Bearer abc.def== to ann@example.com");
        return 0;
      },
      environment(dir));
  ASSERT_TRUE(exit.exited);
  ASSERT_EQ(exit.code, 0);
  EXPECT_EQ(read_bytes(dir / "stderr.txt"),
            "[ridod-tidewell] open %USERPROFILE%\\Documents\\x.txt failed\n"
            "[account-link] sent Bearer <redacted> to <redacted>\n");
  EXPECT_FALSE(fs::exists(dir / "roaming"));
}

TEST(WriteLogLine, AfterSetupLinesGoToTheDailyFileAndTheTail) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  TempDir dir;
  const auto exit = run_in_child(
      [&] {
        if (redirect_stderr(dir / "stderr.txt") != 0) return 2;
        platform::ManualClock clock(wall(2026, 1, 5, 8, 9, 10, 999));
        platform::ScopedClock scoped(clock);
        auto roaming = platform::roaming_app_data_folder();
        if (!roaming || !set_up_log_sink(*roaming / "com.ridod.tidewell")) return 3;
        LogSink* sink = installed_log_sink();
        if (sink == nullptr) return 4;
        // A second set-up keeps the sink in place.
        if (!set_up_log_sink(dir / "other") || installed_log_sink() != sink) return 5;
        write_log_line("[reports] started from C:\\Users\\Ann\\app");
        clock.set_wall(wall(2026, 1, 6, 0, 0, 0, 1));
        write_log_line("[reports] next day");
        if (sink->tail().find("[reports] next day") == std::string::npos) return 6;
        return 0;
      },
      environment(dir));
  ASSERT_TRUE(exit.exited);
  ASSERT_EQ(exit.code, 0);
  const fs::path logs = dir / "roaming" / "com.ridod.tidewell" / "logs";
  EXPECT_EQ(read_bytes(logs / "2026-01-05.log"),
            "2026-01-05T08:09:10+00:00 [reports] started from %USERPROFILE%\\app\n");
  EXPECT_EQ(read_bytes(logs / "2026-01-06.log"), "2026-01-06T00:00:00+00:00 [reports] next day\n");
  EXPECT_EQ(read_bytes(dir / "stderr.txt"), "");
  EXPECT_FALSE(fs::exists(dir / "other"));
}

// What the start says before setup (its folder steps, lines naming what
// another user left) reaches the day's log too, each line at its own time,
// and the first lines only: a start that logs without end before the sink
// holds no more than the cap.
TEST(WriteLogLine, LinesFromBeforeTheSinkReachTheLogAtTheirOwnTimesOnceItIsInstalled) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  TempDir dir;
  const auto exit = run_in_child(
      [&] {
        if (redirect_stderr(dir / "stderr.txt") != 0) return 2;
        platform::ManualClock clock(wall(2026, 1, 5, 8, 9, 10, 0));
        platform::ScopedClock scoped(clock);
        write_log_line("[ridod-tidewell] an entry was set aside: C:\\Users\\Ann\\x");
        clock.set_wall(wall(2026, 1, 5, 8, 9, 11, 0));
        for (std::size_t i = 0; i < early_lines_kept + 10; ++i) write_log_line("[t] early " + std::to_string(i));
        clock.set_wall(wall(2026, 1, 5, 8, 9, 12, 0));
        if (!set_up_log_sink(dir / "roaming")) return 3;
        write_log_line("[t] after");
        return 0;
      },
      environment(dir));
  ASSERT_TRUE(exit.exited);
  ASSERT_EQ(exit.code, 0);
  const std::string log = read_bytes(dir / "roaming" / "logs" / "2026-01-05.log");
  EXPECT_TRUE(log.starts_with("2026-01-05T08:09:10+00:00 [ridod-tidewell] an entry was set aside: "
                              "%USERPROFILE%\\x\n2026-01-05T08:09:11+00:00 [t] early 0\n"))
      << log.substr(0, 200);
  const std::string last_kept = "[t] early " + std::to_string(early_lines_kept - 2) + "\n";
  EXPECT_NE(log.find(last_kept), std::string::npos);
  EXPECT_EQ(log.find("[t] early " + std::to_string(early_lines_kept - 1) + "\n"), std::string::npos)
      << "past the cap nothing is kept";
  EXPECT_TRUE(log.ends_with(last_kept + "2026-01-05T08:09:12+00:00 [t] after\n")) << log.substr(log.size() - 200);
  // On the error stream as before, every one of them.
  const std::string err = read_bytes(dir / "stderr.txt");
  EXPECT_NE(err.find("[t] early " + std::to_string(early_lines_kept + 9) + "\n"), std::string::npos);
  EXPECT_EQ(err.find("[t] after"), std::string::npos);
}

TEST(WriteLogLine, AFailedAppendIsDroppedSilently) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  TempDir dir;
  const auto exit = run_in_child(
      [&] {
        if (redirect_stderr(dir / "stderr.txt") != 0) return 2;
        if (!set_up_log_sink(dir / "roaming")) return 3;
        // The logs folder replaced by a link: every append is refused.
        fs::remove(dir / "roaming" / "logs");
        fs::create_directory_symlink(dir.path(), dir / "roaming" / "logs");
        write_log_line("[t] lost");
        return 0;
      },
      environment(dir));
  ASSERT_TRUE(exit.exited);
  ASSERT_EQ(exit.code, 0);
  EXPECT_EQ(read_bytes(dir / "stderr.txt"), "");
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".log") << entry.path();
  }
}

}  // namespace
}  // namespace ridod::log
