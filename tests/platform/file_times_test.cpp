#include "platform/file_times.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/fault_injection.hpp"
#include "platform/fs.hpp"
#include "platform/open_file_times.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

using ridod::testing::TempDir;
using ridod::testing::write_bytes;
using Clock = std::chrono::system_clock;

TEST(FileTimes, ATimeReadBackIsKeptWithinTheCoarsestDrivesStep) {
  struct Case {
    const char* name;
    ModifiedTime asked;
    ModifiedTime found;
    bool kept;
  };
  const std::vector<Case> cases{
      {"exactly", {1600000000, 0}, {1600000000, 0}, true},
      {"hundredths kept (exFAT)", {1600000000, 123456789}, {1600000000, 120000000}, true},
      {"an odd second kept as the even one before it (FAT)", {1600000001, 0}, {1600000000, 0}, true},
      {"just under two seconds early", {1600000002, 0}, {1600000000, 1}, true},
      {"two seconds early", {1600000002, 0}, {1600000000, 0}, false},
      {"two seconds late", {1600000000, 500}, {1600000002, 500}, false},
      {"the moment of the copy instead", {1600000000, 0}, {1798923527, 0}, false},
      {"before the epoch", {-5, 0}, {-5, 0}, true},
      {"far apart in both directions", {INT64_MIN / 2, 0}, {INT64_MAX / 2, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(modified_time_kept(c.asked, c.found), c.kept) << c.name;
}

// Both setters: by the file's path and through a handle open for writing.
struct Setter {
  const char* name;
  std::function<Result<void, IoError>(const std::filesystem::path&, Clock::time_point)> set;
};
const std::vector<Setter>& setters() {
  static const std::vector<Setter> all{
      {"by path", [](const std::filesystem::path& path, Clock::time_point when) { return set_modified_time(path, when); }},
      {"by handle",
       [](const std::filesystem::path& path, Clock::time_point when) -> Result<void, IoError> {
         auto file = File::open(path, {.mode = OpenMode::read_write, .no_follow = true});
         if (!file) return fail(std::move(file).error());
         return set_open_file_modified_time(*file, when);
       }},
  };
  return all;
}

std::int64_t seconds_of(const std::filesystem::path& path) {
  auto time = modified_time_no_follow(path);
  EXPECT_TRUE(time) << path;
  return time ? time->seconds : 0;
}

// On the drive the run is on (the test's temporary folder: a real exFAT
// or NTFS volume through tests/platform/on_drive_without_no_replace.sh),
// a last-write time set holds, a whole second and a part of one.
TEST(FileTimesOnADrive, ALastWriteTimeSetByPathOrThroughTheHandleHoldsThere) {
  TempDir dir;
  for (const auto& setter : setters()) {
    for (const auto when : {Clock::time_point(std::chrono::seconds(1600000000)),
                            Clock::time_point(std::chrono::seconds(1500000000) + std::chrono::milliseconds(250))}) {
      const auto file = dir / (std::string("存档 ") + setter.name + ".sav");
      write_bytes(file, "save");
      ASSERT_TRUE(setter.set(file, when)) << setter.name;
      const auto since = when.time_since_epoch();
      const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
      const ModifiedTime asked{seconds.count(),
                               static_cast<std::uint32_t>(std::chrono::nanoseconds(since - seconds).count())};
      auto found = modified_time_no_follow(file);
      ASSERT_TRUE(found);
      EXPECT_TRUE(modified_time_kept(asked, *found)) << setter.name << " " << found->seconds;
      std::filesystem::remove(file);
    }
  }
}

// A drive that answers success and keeps nothing: one that drops a time
// given without the access time (exFAT through exfat-fuse) is given both
// and keeps it; one that drops every change fails the setter, and the
// file keeps the time it had.
TEST(FileTimes, ATimeTheDriveDidNotKeepFailsInsteadOfAnsweringSuccess) {
  TempDir dir;
  const auto drive = dir / "drive";
  struct Case {
    IgnoredTimeSets ignored;
    bool holds;
  };
  for (const auto& c : {Case{IgnoredTimeSets::modified_alone, true}, Case{IgnoredTimeSets::every_set, false}}) {
    for (const auto& setter : setters()) {
      const auto file = drive / "Slot.sav";
      write_bytes(file, "save");
      const auto before = seconds_of(file);
      const ScopedVolumeIgnoringTimeSets ignoring(drive, c.ignored);
      auto set = setter.set(file, Clock::time_point(std::chrono::seconds(1600000000)));
      EXPECT_EQ(static_cast<bool>(set), c.holds) << setter.name;
      if (c.holds) {
        EXPECT_EQ(seconds_of(file), 1600000000) << setter.name;
      } else {
        EXPECT_EQ(set.error().os_code(), win_error::gen_failure) << setter.name;
        EXPECT_EQ(seconds_of(file), before) << setter.name;
      }
    }
  }
}

}  // namespace
}  // namespace ridod::platform
