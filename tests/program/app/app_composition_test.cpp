// The shell's own commands as the program registers them over a temporary
// home: they act on the shell host's lifecycle and pending open, and once
// composed a record set aside reaches the windows as "records-rebuilt".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/fs/quarantine.hpp"
#include "core/json/json.hpp"
#include "program/app/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

class AppComposition : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  void SetUp() override { ASSERT_TRUE(register_app_feature(fx.context())); }
};

TEST_F(AppComposition, QuitCommandsActOnTheShellsOwnLifecycle) {
  const auto idle = fx.call("quit_status", "{}");
  ASSERT_TRUE(idle.ok) << json::to_canonical_text(idle.value);
  EXPECT_EQ(json::to_canonical_text(idle.value), R"({"busy":false,"runningTools":[],"runtimeWorkBusy":false})");

  // The watch list the command replaces is the one the lifecycle holds.
  const auto root = (fx.home() / "Games" / "PBZ").string();
  const auto watched =
      fx.call("lifecycle_watch", R"({"installs": [{"game": "pbz", "region": null, "installRoot": ")" + root + R"("}]})");
  ASSERT_TRUE(watched.ok) << json::to_canonical_text(watched.value);
  {
    const auto& watch = fx.shell().lifecycle().watch();
    std::lock_guard lock(watch->mutex);
    ASSERT_EQ(watch->installs.size(), 1u);
    EXPECT_EQ(watch->installs[0].game, "pbz");
  }

  // A quit leaves the lifecycle's idle phase; a second one is refused by it.
  ASSERT_EQ(fx.shell().lifecycle().phase(), shell::LifecyclePhase::idle);
  const auto quit = fx.call("quit_app", "{}");
  ASSERT_TRUE(quit.ok) << json::to_canonical_text(quit.value);
  EXPECT_NE(fx.shell().lifecycle().phase(), shell::LifecyclePhase::idle);
  const auto again = fx.call("quit_app", "{}");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value.as_string(), shell::exit_refused_text);
}

TEST_F(AppComposition, TheOpenRequestIsTheOneTheShellHoldsAndIsTakenOnce) {
  const std::vector<std::string> args{"ridod-tidewell", "--ridod-open=account-link", "--ridod-from=tray",
                                      "--ridod-provider=poe"};
  fx.shell().pending_open().load_from_args(args);
  const auto taken = fx.call("take_open_request", "{}");
  ASSERT_TRUE(taken.ok) << json::to_canonical_text(taken.value);
  EXPECT_EQ(json::to_canonical_text(taken.value), R"({"from":"tray","open":"account-link","provider":"poe"})");
  const auto after = fx.call("take_open_request", "{}");
  ASSERT_TRUE(after.ok);
  EXPECT_TRUE(after.value.is_null()) << json::to_canonical_text(after.value);
}

TEST_F(AppComposition, ARecordSetAsideIsToldToTheWindowsOnceComposed) {
  compose_app(fx.context());
  const auto record = fx.data_folder() / "library.json";
  ridod::testing::write_bytes(record, "{ not json");
  ASSERT_TRUE(fs::quarantine_broken_record(record, "unreadable JSON"));

  const auto events = fx.shell().events();
  EXPECT_NE(std::find(events.begin(), events.end(), "records-rebuilt null"), events.end())
      << ::testing::PrintToString(events);
  // The page then collects the rebuilt record's name through its command.
  const auto names = fx.call("take_rebuilt_records", "{}");
  ASSERT_TRUE(names.ok);
  EXPECT_EQ(json::to_canonical_text(names.value), R"(["library.json"])");
}

}  // namespace
}  // namespace ridod::program
