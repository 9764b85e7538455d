// The shell's own commands as the program registers them over a temporary
// home: they act on the shell host's lifecycle and pending open, and once
// composed a record set aside reaches the windows as "records-rebuilt".
// The whole program's tray lists the maker's tool that runs from its
// install folder, and a choice in it quits or starts that real tool.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/quarantine.hpp"
#include "core/json/json.hpp"
#include "program/app/compose.hpp"
#include "program/support/hosted_program.hpp"
#include "program/support/program_fixture.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

class AppComposition : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  void SetUp() override { ASSERT_TRUE(register_app_feature(fx.context())); }
};

// Listing the running processes may take a while: the answer is made in
// the blocking pool, so the runtime thread the call came in on stays free
// for the page's other calls.
TEST_F(AppComposition, QuitStatusIsAnsweredFromTheBlockingPool) {
  auto answered = std::make_shared<std::promise<std::pair<bool, bool>>>();
  auto answer = answered->get_future();
  shell::Resolver resolver([&runtime = fx.runtime(), answered](bool ok, json::Value) {
    answered->set_value({ok, runtime.in_io_thread()});
  });
  ASSERT_TRUE(fx.context().dispatcher().dispatch_command(
      shell::CommandCall{"quit_status", json::Value(json::Object{}), shell::CallerInfo{"main", "ridod://localhost"}, resolver}));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [ok, on_io_thread] = answer.get();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(on_io_thread);
}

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
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::fresh_process);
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


namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The last list of running tools the tray was given, as "id=title" texts.
std::vector<std::string> last_tray_list(testing::HostedProgram& run) {
  const auto lists = run.fixture().shell().tray_lists();
  std::vector<std::string> out;
  if (lists.empty()) return {"<none given>"};
  for (const auto& entry : lists.back()) out.push_back(entry.id + "=" + entry.title);
  return out;
}

std::size_t count_lines(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) {
    if (at == 0 || text[at - 1] == '\n') ++n;
  }
  return n;
}

// The stand-in tool installed in the home's prefix and named by the
// accepted catalogue, the whole program set up over that home: the tray
// hears from the game-process watcher which tools run, and its choices go
// to `Program::on_tray_tool_choice` as the shell's tray hands them on.
TEST(AppTray, TheTrayListsTheRunningToolAndItsChoicesQuitAndStartTheRealOne) {
  testing::HostedProgram run;
  const auto exe = run.fixture().install_tool("Ridod Obey", "Obey", "obey.exe", RIDOD_STUB_TOOL);
  const auto args_file = exe.string() + ".args";
  ridod::testing::write_bytes(exe.string() + ".mode", "obey");
  run.fixture().plant_tools_catalogue(
      {R"({"id": "obey", "game": "poe2", "name": "Obedient", "contract": {"min": 1, "max": 1},)"
       R"( "install": {"uninstallKey": "Ridod Obey", "exe": "obey.exe"}})"});
  ASSERT_TRUE(run.register_commands());
  run.run_setup();

  // A tool the player started runs from its install folder: the tray lists it.
  testing::RunningTool tool(exe);
  ASSERT_TRUE(tool.started());
  ASSERT_TRUE(eventually([&] { return last_tray_list(run) == std::vector<std::string>{"obey=Obedient"}; }))
      << ::testing::PrintToString(last_tray_list(run));

  // Its quit item asks that very process to quit, and it ends on its own.
  run.program().on_tray_tool_choice("obey", true);
  const auto status = tool.ended_within(10s);
  ASSERT_TRUE(status) << "the tool was not asked to quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(count_lines(ridod::testing::read_bytes(args_file), "--ridod-action=quit"), 1u);
  EXPECT_TRUE(eventually([&] { return last_tray_list(run).empty(); })) << ::testing::PrintToString(last_tray_list(run));

  // Its open item starts the installed tool with the open action; told to
  // hand off, this start ends at once, so nothing is left running.
  ridod::testing::write_bytes(exe.string() + ".mode", "handoff");
  run.program().on_tray_tool_choice("obey", false);
  ASSERT_TRUE(eventually([&] { return count_lines(ridod::testing::read_bytes(args_file), "--ridod-action=open") == 1; }))
      << ridod::testing::read_bytes(args_file);
  // A tool the catalogue does not name is not started.
  run.program().on_tray_tool_choice("unknown", false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_lines(ridod::testing::read_bytes(args_file), "--ridod-launch"), 3u)
      << "the player's start, the quit request and the tray's open";
}

}  // namespace
}  // namespace ridod::program
