// Reading the autostart entry: a missing entry or folder is "off", every
// other failure is the read-failed text followed by the system's reason.
#include <gtest/gtest.h>

#include "platform/errno_map.hpp"
#include "platform/fault_injection.hpp"
#include "shell/core/autostart.hpp"
#include "support/temp_dir.hpp"

namespace ridod::shell {
namespace {

using platform::FsOp;

// The expected reason is built from the same code through the platform's own message lookup, so no
// system wording is fixed in the tests.
std::string os_reason(std::int32_t code) { return IoError::from_os(code, platform::system_message_for_code(code)).display(); }

TEST(AutostartRead, InjectedFailuresCarryTheReadPrefixAndReason) {
  struct Case {
    const char* what;
    FsOp op;
    std::int32_t code;
    std::optional<bool> answer;  // none: a failure is expected
  };
  const Case cases[] = {
      {"access denied at open", FsOp::open_read, 5, std::nullopt},
      {"sharing violation at open", FsOp::open_read, 32, std::nullopt},
      {"device error while reading", FsOp::read, 1117, std::nullopt},
      {"entry missing", FsOp::open_read, 2, false},
      {"folder missing", FsOp::open_read, 3, false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const auto folder = dir / "autostart";
    // A real, enabled entry is written before the fault is armed. A row that expects false
    // therefore gets it from the injected code, not because the entry is really absent.
    ASSERT_TRUE(set_autostart(folder, true, "/opt/ridod/ridod_tidewell")) << c.what;
    // Declared inside the loop, so one row's faults do not outlive that row.
    platform::ScopedFaults faults;
    platform::arm_fault(c.op, autostart_entry_path(folder), c.code);
    auto read = read_autostart_entry(folder);
    if (c.answer) {
      ASSERT_TRUE(read) << c.what << ": " << read.error();
      EXPECT_EQ(*read, *c.answer) << c.what;
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error(), "读取开机自启失败: " + os_reason(c.code)) << c.what;
    }
    // The fault was one call only: the entry itself is intact.
    EXPECT_EQ(read_autostart_entry(folder).value(), true) << c.what;
  }
}

TEST(AutostartRead, AFolderInPlaceOfTheEntryIsAReadFailure) {
  testing::TempDir dir;
  const auto folder = dir / "autostart";
  // Creates a directory at the entry's own path: something exists there, but it cannot be read as
  // a file, so the answer must not be "off".
  std::filesystem::create_directories(autostart_entry_path(folder));
  auto read = read_autostart_entry(folder);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("读取开机自启失败: ")) << read.error();
  // The reason depends on the system, so the test asks just that some text follows the prefix.
  EXPECT_GT(read.error().size(), std::string_view("读取开机自启失败: ").size());
}

TEST(AutostartRead, MissingEntryAndMissingFolderReadAsOff) {
  testing::TempDir dir;
  // Here the parent folders are absent too; the second half has the folder but no entry in it.
  EXPECT_EQ(read_autostart_entry(dir / "nowhere" / "autostart").value(), false);
  std::filesystem::create_directories(dir / "autostart");
  EXPECT_EQ(read_autostart_entry(dir / "autostart").value(), false);
}

}  // namespace
}  // namespace ridod::shell
