// The disk a managed page names: the drive label read from a path's text,
// and the room on a real folder's volume as the free-space probe answers it.
#include "blocks/managed/engine/disk_facts.hpp"

#include <gtest/gtest.h>

#include "platform/free_space.hpp"
#include "support/temp_dir.hpp"

namespace ridod::managed {
namespace {

// A label needs an ASCII letter followed by a colon, at the start or right after the "\\?\"
// prefix, and comes back upper-cased, so "d:/Games" gives "D:". A digit before the colon, a bare
// "C", a share or a rooted path without a drive all fall back to the neutral name.
TEST(ManagedDiskFacts, TheLabelIsThePathsDriveLetterOrTheNeutralName) {
  struct Case {
    std::optional<std::filesystem::path> path;
    std::string label;
  };
  const std::vector<Case> cases = {
      {std::filesystem::path("C:\\Games\\GTA"), "C:"},
      {std::filesystem::path("d:/Games"), "D:"},
      {std::filesystem::path("\\\\?\\E:\\Games"), "E:"},
      {std::filesystem::path("z:"), "Z:"},
      {std::filesystem::path("\\\\server\\share\\Games"), "目标磁盘"},
      {std::filesystem::path("\\\\?\\UNC\\server\\share"), "目标磁盘"},
      {std::filesystem::path("/home/player/Games"), "目标磁盘"},
      {std::filesystem::path("1:\\Games"), "目标磁盘"},
      {std::filesystem::path("C"), "目标磁盘"},
      {std::nullopt, "目标磁盘"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path ? c.path->string() : std::string("no path"));
    EXPECT_EQ(disk_label_of(c.path), c.label);
  }
}

// The cap is 2^53 - 1, the last value before a double starts skipping integers. 9007199254740991
// passes unchanged, and one byte more already reports the same number.
TEST(ManagedDiskFacts, TheFreeBytesAreTheVolumesCappedWhereTheFrontEndStopsBeingExact) {
  const ridod::testing::TempDir home;
  struct Case {
    std::optional<std::uint64_t> free;
    std::optional<std::uint64_t> reported;
  };
  const std::vector<Case> cases = {
      {1234, 1234},
      {9007199254740991ULL, 9007199254740991ULL},
      {9007199254740992ULL, 9007199254740991ULL},
      {1ULL << 62, 9007199254740991ULL},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free ? std::to_string(*c.free) : std::string("unreadable"));
    // Replaces the probe's answer before the call below; nullopt plays a probe that failed, which
    // must stay "unknown" and not turn into 0.
    const platform::ScopedFreeSpace space(c.free);
    EXPECT_EQ(read_disk_facts(home.path()), (DiskFacts{disk_label_of(home.path()), c.reported}));
  }
  // Without a path nothing is asked.
  const platform::ScopedFreeSpace space(1234);
  // The 1234 set above would show up here if the probe were consulted.
  EXPECT_EQ(read_disk_facts(std::nullopt), (DiskFacts{"目标磁盘", std::nullopt}));
}

}  // namespace
}  // namespace ridod::managed
