// The forms of the shell's own commands' answers (those of the lifecycle,
// the start and the machine, and the Steam link switch the account-link
// page reads) and of "records-rebuilt" as the front end's tests fake them: the commands called through the
// dispatcher as the program registers them over a temporary home, their
// answers written into tests/wire (see support/wire/recorded_forms.hpp).
// The shapes no call here can reach (a quit with tools running, an update
// whose tools quit: the fixture's lifecycle hands nothing off) come from
// the lifecycle's own writers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs/data_dirs.hpp"
#include "core/fs/quarantine.hpp"
#include "core/json/json.hpp"
#include "program/app/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "shell/core/lifecycle.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::program {
namespace {

using ridod::testing::wire::RecordedForms;

class AppWireForms : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  void SetUp() override { ASSERT_TRUE(register_app_feature(fx.context())); }

  // The answer of a call that must succeed.
  json::Value answered(std::string name, const std::string& args) {
    auto reply = fx.call(name, args);
    EXPECT_TRUE(reply.ok) << name << ": " << json::to_canonical_text(reply.value);
    return std::move(reply.value);
  }
  // The rejection of a call that must fail.
  json::Value refused(std::string name, const std::string& args) {
    auto reply = fx.call(name, args);
    EXPECT_FALSE(reply.ok) << name << ": " << json::to_canonical_text(reply.value);
    return std::move(reply.value);
  }
};

TEST_F(AppWireForms, TheLifecycleCommandsAnswerAsTheShellsLifecycleDoes) {
  const auto root = (fx.home() / "Games" / "PBZ").string();
  const auto watched =
      answered("lifecycle_watch", R"({"installs": [{"game": "pbz", "region": null, "installRoot": ")" + root + R"("}]})");
  const auto idle = answered("quit_status", "{}");
  shell::QuitBusyStatus busy;
  busy.busy = true;
  busy.runtime_work_busy = true;
  busy.running_tools = {"Trellan 地图"};

  const auto cancelled = answered("lifecycle_cancel_update", "{}");
  const auto shown = answered("show_main_window", "{}");
  const auto quit = answered("quit_app", "{}");
  const auto quit_again = refused("quit_app", "{}");
  const auto cancel_exiting = refused("lifecycle_cancel_update", "{}");
  const auto busy_update = answered("lifecycle_prepare_update", "{}");

  EXPECT_TRUE(RecordedForms::command("lifecycle_watch").answer("watching", watched).matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("quit_status")
                  .answer("idle", idle)
                  .answer("busy", shell::quit_busy_status_view(busy))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("lifecycle_prepare_update")
                  .answer("ready", shell::update_preparation_view({false, 2}))
                  .answer("busy", busy_update)
                  .error("toolsDidNotQuit", json::Value(std::string(shell::tools_did_not_quit_text)))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("lifecycle_cancel_update")
                  .answer("cancelled", cancelled)
                  .error("exiting", cancel_exiting)
                  .error("notSettled", json::Value(std::string(shell::update_not_settled_text)))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("show_main_window").answer("shown", shown).matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("quit_app")
                  .answer("quitting", quit)
                  .error("refused", quit_again)
                  .matches_checked_in());
}

TEST_F(AppWireForms, TheOpenRequestTheRebuiltRecordsAndTheMachinesSwitches) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
  const auto nothing = answered("take_open_request", "{}");
  const std::vector<std::string> args{"ridod-tidewell", "--ridod-open=account-link", "--ridod-from=tray",
                                      "--ridod-provider=poe"};
  fx.shell().pending_open().load_from_args(args);
  const auto link = answered("take_open_request", "{}");
  const std::vector<std::string> login{"ridod-tidewell", "--ridod-open=login", "--ridod-feature=feedback"};
  fx.shell().pending_open().load_from_args(login);
  const auto signin = answered("take_open_request", "{}");
  EXPECT_TRUE(RecordedForms::command("take_open_request")
                  .answer("accountLink", link)
                  .answer("login", signin)
                  .answer("none", nothing)
                  .matches_checked_in());

  compose_app(fx.context());
  const auto none_rebuilt = answered("take_rebuilt_records", "{}");
  const auto record = fx.data_folder() / "library.json";
  ridod::testing::write_bytes(record, "{ not json");
  ASSERT_TRUE(fs::quarantine_broken_record(record, "unreadable JSON"));
  const auto rebuilt = answered("take_rebuilt_records", "{}");
  // What a start without a data folder leaves for the window (see
  // program_folders_test.cpp for the start itself).
  fs::quarantine_damaged_records(fs::app_identifier);
  const auto no_data_folder = answered("take_rebuilt_records", "{}");
  EXPECT_TRUE(RecordedForms::command("take_rebuilt_records")
                  .answer("rebuilt", rebuilt)
                  .answer("none", none_rebuilt)
                  .answer("noDataFolder", no_data_folder)
                  .matches_checked_in());
  // The event carries nothing: the page then takes the names with the command.
  EXPECT_TRUE(RecordedForms::event("records-rebuilt").payload("rebuilt", json::Value()).matches_checked_in());

  const auto off = answered("autostart_get", "{}");
  const auto set_on = answered("autostart_set", R"({"on": true})");
  const auto on = answered("autostart_get", "{}");
  const auto set_off = answered("autostart_set", R"({"on": false})");
  ASSERT_TRUE(on.is_bool() && on.as_bool()) << json::to_canonical_text(on);
  EXPECT_TRUE(RecordedForms::command("autostart_get").answer("on", on).answer("off", off).matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("autostart_set").answer("on", set_on).answer("off", set_off).matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("network_metered")
                  .answer("metered", answered("network_metered", "{}"))
                  .matches_checked_in());
}

TEST_F(AppWireForms, TheCaptureDriverIsPresentOrMissing) {
  // Without a system folder (as here) the driver counts as present; a
  // system folder without the capture library has none.
  ::unsetenv("SystemRoot");
  const auto present = answered("driver_status", "{}");
  ridod::testing::TempDir windows;
  std::filesystem::create_directories(windows.path() / "System32");
  ::setenv("SystemRoot", windows.path().c_str(), 1);
  const auto missing = answered("driver_status", "{}");
  ::unsetenv("SystemRoot");
  ASSERT_EQ(present, json::Value(true));
  ASSERT_EQ(missing, json::Value(false));
  EXPECT_TRUE(RecordedForms::command("driver_status").answer("present", present).answer("missing", missing).matches_checked_in());
}

TEST_F(AppWireForms, TheSteamLinkSwitchIsABoolean) {
  EXPECT_TRUE(RecordedForms::command("account_link_steam_enabled")
                  .answer("thisBuild", answered("account_link_steam_enabled", "{}"))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::program
