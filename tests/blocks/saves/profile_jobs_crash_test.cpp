// A profile job cut off at each named point in a child process: after the
// next start's settle the state is exactly the old one or the new one, no
// staging folder is left, and a new profile's folder stays only when the
// state lists it.
#include <gtest/gtest.h>

#include "core/fs/durable_write.hpp"
#include "platform/system.hpp"
#include "profile_jobs_fixture.hpp"
#include "support/child_process.hpp"

namespace ridod::blocks::saves_local {
namespace {

namespace stdfs = std::filesystem;

TEST(ProfileJobCrash, AfterTheSettleTheStateIsOldOrNewAndNothingHalfMadeStays) {
  const std::string operation(32, 'e');
  struct Row {
    std::string_view point;
    ProfileJobKind kind;
    bool committed;
  } rows[] = {
      {fs::crash_durable_after_temp_synced, ProfileJobKind::profile_switch, false},
      {fs::crash_durable_after_replace, ProfileJobKind::profile_switch, true},
      {crash_profile_written, ProfileJobKind::profile_switch, true},
      {fs::crash_durable_after_temp_synced, ProfileJobKind::profile_create, false},  // its controls.ini
      {crash_profile_staged, ProfileJobKind::profile_create, false},
      {crash_profile_moved, ProfileJobKind::profile_create, false},
      {fs::crash_durable_after_replace, ProfileJobKind::profile_create, false},  // its controls.ini
      {crash_profile_written, ProfileJobKind::profile_create, true},
      {fs::crash_durable_after_temp_synced, ProfileJobKind::exit_experience, false},
      {crash_profile_written, ProfileJobKind::exit_experience, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.point) + " kind " + std::to_string(static_cast<int>(row.kind)));
    ProfileJobHome home;
    const auto old_state = home.store(row.kind == ProfileJobKind::exit_experience);
    ProfileJob job{row.kind, home.local_scope, "新档", operation};
    const auto child = testing::run_in_child(
        [&] {
          return run_profile_job(job, home.place, old_state, []() -> saves::SaveResult<void> { return ok; }) ? 0 : 1;
        },
        {{"RIDOD_CRASH_AT", std::string(row.point)}});
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.code, platform::crash_exit_code);

    auto settled = settle_profile_job(home.place, operation);
    ASSERT_TRUE(settled) << settled.error().detail;
    EXPECT_EQ(*settled, row.committed);
    const auto now = home.read();
    if (row.committed) {
      EXPECT_EQ(now.revision, old_state.revision + 1);
      EXPECT_EQ(now.operation, operation);
    } else {
      EXPECT_EQ(now, old_state);
    }
    EXPECT_EQ(home.folders_named("profile-"), 0u);
    const bool listed = std::any_of(now.profiles.begin(), now.profiles.end(),
                                    [&](const saves::SaveProfile& p) { return p.scope == operation; });
    EXPECT_EQ(stdfs::exists(home.folder_of(operation)), listed);
    EXPECT_EQ(listed, row.committed && row.kind == ProfileJobKind::profile_create);
  }
}

}  // namespace
}  // namespace ridod::blocks::saves_local
