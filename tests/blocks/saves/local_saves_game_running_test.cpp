// A write of the local saves while a real stub game process runs: the
// restore asked again before it runs is refused busy, a snapshot's job
// ends "game_running", and the saves stay as they were; a process of the same name running from
// elsewhere does not stop it. VevidovORO by the install's executables
// inside its folder, GTA6 by its process rules for the game folder and by
// the managed runtime's "bin/vantle.exe".
#include <gtest/gtest.h>

#include "blocks/saves/local/local_saves.hpp"
#include "local_saves_fixture.hpp"
#include "core/json/json.hpp"
#include "platform/process_list.hpp"
#include "saves/steam/steam_players.hpp"
#include "support/running_stub_game.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::saves_local {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// One row of the table at the end. The stub's folder decides the outcome, not its file name alone:
// "games/Game/PBZ.exe" lies inside the install and gives refused true, while "games/Other/PBZ.exe"
// has the same name elsewhere and gives false.
struct RunningCase {
  const char* name;
  // The key handed to open_page_save_service. SetUp and slot() compare it with "pbz" and treat any
  // other value as GTA6.
  const char* game;
  // Where the stub runs, below the test's folder.
  const char* stub;
  bool refused;
};

class LocalSavesGameRunning : public ::testing::TestWithParam<RunningCase> {
protected:
  // Declared first because members are built in order and the folders below are made from it.
  // Their names must stay in step with the stub paths in the table, or a refused case would start
  // its stub outside the folders the service is told about.
  TempDir dir;
  stdfs::path local = dir / "local";
  // VevidovORO's install folder, or GTA6's game folder.
  stdfs::path game = dir / "games" / "Game";
  stdfs::path runtime = dir / "slot" / "Vantle";
  std::shared_ptr<PagePermit> permit = std::make_shared<PagePermit>();
  std::shared_ptr<LocalSaveService> service;
  SaveRoot root;

  // Opens the service for the row's game, writes saves that hold "first", then fills the hooks the
  // service asks. A fatal failure here keeps the test body from running, so the body can use
  // service unchecked.
  void SetUp() override {
    const std::string key = GetParam().game;
    service = open_page_save_service(local, key, permit);
    ASSERT_TRUE(service);
    if (key == "pbz") {
      write_bytes(game / "PBZ.exe", "MZ");
      // Account 7 is used for the root, for the file written next and again in slot(); all three
      // must name the same player.
      root = pbz_save_root(local, "inst1", game, 7);
      write_bytes(saves::pbz_player_folder(game, 7) / "slot.sav", "first");
    } else {
      root = gta6_save_root(local, "inst1", runtime);
      write_bytes(root.data_folder / "saves" / "slot.sav", "first");
      write_bytes(root.data_folder / "storage" / "profile.bin", "profile");
    }
    // Ignores the scope, so a restore, which sends no installId, gets the same root as the other
    // calls.
    service->neighbours.resolve_root = [this](const payload::Scope&) -> Result<SaveRoot, TaskError> { return root; };
    // The key is captured by value because it is a local of SetUp and the hook runs after SetUp
    // has returned.
    service->neighbours.game_facts = [this, key](const payload::Scope&, const SaveRoot&) -> Result<SaveGameFacts, TaskError> {
      SaveGameFacts facts;
      if (key == "pbz") {
        // PBZ.exe is not in this list, so the row that runs it from the install can be refused
        // only through where it lies.
        facts.process_names = {"PBZ-Win64-Shipping.exe"};
      } else {
        // Each folder serves one way of finding GTA6: gta6.exe runs below the game folder,
        // vantle.exe below the runtime root.
        facts.game_folder = game;
        facts.runtime_root = runtime;
      }
      return facts;
    };
    // Every dialog is accepted, so a refused restore cannot come from a player who said no.
    service->neighbours.confirm = [](const ConfirmRequest&) { return true; };
    service->neighbours.tool_time_limit = std::chrono::seconds(60);
  }

  stdfs::path slot() const {
    return std::string(GetParam().game) == "pbz" ? saves::pbz_player_folder(game, 7) / "slot.sav"
                                                 : root.data_folder / "saves" / "slot.sav";
  }

  // Takes args as bare JSON members and wraps them: "requestId":"r1" for save.snapshot becomes
  // {"name":"save.snapshot","args":{"installId":"inst1","requestId":"r1"}}. The install part ends
  // in a comma, so args must hold at least one member.
  Result<json::Value, TaskError> call(const std::string& name, const std::string& args) {
    SavePageCall page{CallerView{"main", std::string(app_origin)}, 1, std::string(64, 'a'), "inst1"};
    // A restore names its plan only.
    const std::string install = name == "save.restore" ? "" : R"("installId":"inst1",)";
    auto request = json::from_text<json::Value>(R"({"name":")" + name + R"(","args":{)" + install + args + "}}");
    EXPECT_TRUE(request) << args;
    return handle_local_save_call(service, page, *request);
  }
};

TEST_P(LocalSavesGameRunning, ARestoreAndASnapshotAreRefusedOnlyWhileTheGameUsesTheSaves) {
  const RunningCase& c = GetParam();
  auto snap = call("save.snapshot", R"("requestId":"r1")");
  ASSERT_TRUE(snap) << payload::task_error_word(snap.error());
  const std::string id = save_folder_id(snap->as_object().find("operationId")->as_string());
  // Written after the snapshot, so the file's content later tells whether the restore ran: "first"
  // if it did, "second" if not.
  write_bytes(slot(), "second");
  auto plan = call("save.preview", R"("source":{"kind":"snapshot","snapshotId":")" + id + R"("})");
  ASSERT_TRUE(plan) << payload::task_error_word(plan.error());
  // The plan has to be ready before the stub starts; otherwise the restore could be refused for a
  // reason other than the running game.
  ASSERT_EQ(plan->as_object().find("state")->as_string(), "ready") << json_text(*plan);
  const std::string plan_id = plan->as_object().find("planId")->as_string();

  // Lives in the test's outer scope, so it covers the restore, the snapshot and the state read
  // below.
  testing::RunningStubGame stub(LAUNCH_STUB_GAME, dir / c.stub);
  auto restore = call("save.restore", R"("planId":")" + plan_id + R"(","requestId":"r2")");
  auto again = call("save.snapshot", R"("requestId":"r3")");
  if (c.refused) {
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error(), TaskError::busy);
    // The snapshot's job meets the game at its check and ends so.
    ASSERT_TRUE(again) << payload::task_error_word(again.error());
    // Asking by operation id makes row 0 this snapshot's own; the earlier snapshot "r1" was a task
    // of the same page.
    auto state = call("save.state", R"("operationId":")" + again->as_object().find("operationId")->as_string() + "\"");
    ASSERT_TRUE(state);
    const auto& row = state->as_object().find("tasks")->as_array().at(0).as_object();
    EXPECT_EQ(row.find("status")->as_string(), "failed") << json_text(*state);
    EXPECT_EQ(json_text(*row.find("error")), R"({"code":"game_running"})");
    EXPECT_EQ(read_bytes(slot()), "second");
  } else {
    ASSERT_TRUE(restore) << payload::task_error_word(restore.error());
    EXPECT_EQ(read_bytes(slot()), "first");
    EXPECT_TRUE(again) << payload::task_error_word(again.error());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalSavesGameRunning,
    ::testing::Values(RunningCase{"PbzExeInTheInstall", "pbz", "games/Game/PBZ.exe", true},
                      RunningCase{"VersionExecutableBelowTheInstall", "pbz",
                                  "games/Game/VevidovORO/Binaries/Win64/PBZ-Win64-Shipping.exe", true},
                      RunningCase{"PbzExeOfAnotherFolder", "pbz", "games/Other/PBZ.exe", false},
                      RunningCase{"Gta6ExecutableInTheGameFolder", "gta6", "games/Game/gta6.exe", true},
                      RunningCase{"VantleOfTheRuntime", "gta6", "slot/Vantle/bin/vantle.exe", true},
                      RunningCase{"VantleOfAnotherRuntime", "gta6", "other/Vantle/bin/vantle.exe", false}),
    [](const ::testing::TestParamInfo<RunningCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ridod::blocks::saves_local
