// A process killed at each named step of the durable writer and of retiring
// a file leaves the target with its old content or its new one, never a
// torn file; the next write then succeeds over whatever was left.
#include <gtest/gtest.h>

#include <string>

#include "core/fs/durable_write.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::run_in_child;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;
namespace stdfs = std::filesystem;

// Large enough that a torn copy would show.
std::string content(char fill) { return std::string(64 * 1024, fill); }

// One place where the writer can be killed, with the content the target must then have.
struct DurableStep {
  std::string_view point;
  bool target_is_new;  // the step comes after the replacing move
};

class DurableWriteKilled : public ::testing::TestWithParam<DurableStep> {};

TEST_P(DurableWriteKilled, LeavesOldOrNewContent) {
  const auto e = GetParam();
  // Both contents have the same length and differ in every byte, so a mix of the two equals
  // neither.
  const std::string old_content = content('o');
  const std::string new_content = content('n');
  TempDir dir;
  const auto target = dir / "state.json";
  write_bytes(target, old_content);
  // The crash point is named in the child's environment. The child would return 0 or 1 if it ran
  // to its end.
  const auto exit = run_in_child([&] { return write_file_atomically(target, new_content) ? 0 : 1; },
                                 {{"RIDOD_CRASH_AT", std::string(e.point)}});
  ASSERT_TRUE(exit.exited);
  // This code shows that the child died at the named step; without the check, a step never reached
  // could pass for one that left the old content.
  ASSERT_EQ(exit.code, platform::crash_exit_code);

  EXPECT_EQ(read_bytes(target), e.target_is_new ? new_content : old_content);
  if (!e.target_is_new) {
    // The temporary file is already complete at this step, so the move that follows can only bring
    // in whole content.
    EXPECT_EQ(read_bytes(dir / "state.durable-tmp"), new_content);
  }
  // Nothing else was left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(dir.path())) ++entries;
  // Before the move there are two entries, the target and the temporary file; after it only the
  // target, as the move used up the temporary name.
  EXPECT_EQ(entries, e.target_is_new ? 1u : 2u);

  // Five bytes are written where a 64 KiB temporary file may still lie, so any leftover tail would
  // show in the target.
  ASSERT_TRUE(write_file_atomically(target, "after"));
  EXPECT_EQ(read_bytes(target), "after");
  EXPECT_FALSE(stdfs::exists(dir / "state.durable-tmp"));
}

INSTANTIATE_TEST_SUITE_P(Steps, DurableWriteKilled,
                         ::testing::Values(DurableStep{crash_durable_after_temp_synced, false},
                                           DurableStep{crash_durable_after_replace, true}),
                         [](const ::testing::TestParamInfo<DurableStep>& info) {
                           // The flag is enough for a name while each value occurs once; a second
                           // step with the same flag would need its own name, as gtest refuses
                           // duplicates.
                           return info.param.target_is_new ? std::string("AfterReplace")
                                                           : std::string("AfterTempSynced");
                         });

// The folder does not exist beforehand, so the writer has to make it. With no old content to fall
// back on, the target must be missing and not empty or partial.
TEST(CrashPoints, DurableWriteOfANewFileKilledBeforeTheReplaceLeavesNoTarget) {
  TempDir dir;
  const auto target = dir / "folder/new.json";
  const auto exit = run_in_child([&] { return write_file_atomically(target, "new") ? 0 : 1; },
                                 {{"RIDOD_CRASH_AT", std::string(crash_durable_after_temp_synced)}});
  ASSERT_TRUE(exit.exited);
  ASSERT_EQ(exit.code, platform::crash_exit_code);
  EXPECT_FALSE(stdfs::exists(target));
  EXPECT_EQ(read_bytes(dir / "folder/new.durable-tmp"), "new");
}

class RetireKilled : public ::testing::TestWithParam<std::string_view> {};

// Retiring moves the file to "state.retired" and then removes that. At either step the original
// name is already free; only the first leaves the old content under the other name.
TEST_P(RetireKilled, HasFreedTheName) {
  {
    const auto point = GetParam();
    TempDir dir;
    const auto target = dir / "state.json";
    write_bytes(target, content('o'));
    const auto exit = run_in_child([&] { return retire_file(target) ? 0 : 1; },
                                   {{"RIDOD_CRASH_AT", std::string(point)}});
    ASSERT_TRUE(exit.exited);
    ASSERT_EQ(exit.code, platform::crash_exit_code);
    EXPECT_FALSE(stdfs::exists(target));
    if (point == crash_retire_after_move) {
      EXPECT_EQ(read_bytes(dir / "state.retired"), content('o'));
    } else {
      EXPECT_FALSE(stdfs::exists(dir / "state.retired"));
    }
    // A new file under the name can be written and retired again.
    ASSERT_TRUE(write_file_atomically(target, "again"));
    // After a kill between move and removal an old "state.retired" is still there. The second
    // retirement must cope with it and clear it, which the empty folder at the end proves.
    ASSERT_TRUE(retire_file(target));
    EXPECT_TRUE(stdfs::is_empty(dir.path()));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, RetireKilled, ::testing::ValuesIn(retire_crash_points),
                         [](const ::testing::TestParamInfo<std::string_view>& info) {
                           return info.param == crash_retire_after_move ? std::string("AfterMove")
                                                                        : std::string("AfterRemove");
                         });

// The counterpart to the tests above: a name that matches no step kills nothing, so their exit
// code comes from the armed step and not from running in a child.
TEST(CrashPoints, UnarmedRunCompletes) {
  TempDir dir;
  const auto target = dir / "state.json";
  write_bytes(target, "old");
  const auto exit = run_in_child([&] { return write_file_atomically(target, "new") ? 0 : 1; },
                                 {{"RIDOD_CRASH_AT", "some-other-step"}});
  ASSERT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(read_bytes(target), "new");
}

}  // namespace
}  // namespace ridod::fs
