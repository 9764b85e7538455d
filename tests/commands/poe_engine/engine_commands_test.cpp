// The client probes on real folders, the engine road with a stand-in engine,
// and the commands through their bodies.
#include "commands/poe_engine/engine_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "commands/poe_localization/plan_registry.hpp"
#include "core/async/runtime.hpp"
#include "engine_rig.hpp"
#include "shell/core/dispatcher.hpp"
#include "support/temp_dir.hpp"

namespace ridod::poe_engine {
namespace {

TEST(ClientProbes, WhatEachFolderHolds) {
  struct Case {
    const char* what;
    std::vector<const char*> files;
    std::vector<const char*> folders;
    std::optional<ClientKind> kind;
    // Null means that no target is expected, and then the lookup must fail with its fixed text.
    const char* target;
  };
  // Content.ggpk wins when both forms are present, and it counts by mere existence, even as a
  // folder. Bundles2 counts only with its index inside, and names must match in case.
  const Case cases[] = {
      {"empty", {}, {}, std::nullopt, nullptr},
      {"the archive", {"Content.ggpk"}, {}, ClientKind::ggpk, "Content.ggpk"},
      {"an archive that is a folder", {}, {"Content.ggpk"}, ClientKind::ggpk, "Content.ggpk"},
      {"the index", {"Bundles2/_.index.bin"}, {}, ClientKind::bundles2, "Bundles2/_.index.bin"},
      {"both", {"Content.ggpk", "Bundles2/_.index.bin"}, {}, ClientKind::ggpk, "Content.ggpk"},
      {"a Bundles2 folder without its index", {}, {"Bundles2"}, std::nullopt, nullptr},
      {"another case", {"content.ggpk"}, {}, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each row, so no file of an earlier row can decide a later one.
    TempDir install;
    // touch also creates the parent folders, which is why the index rows list no folder.
    for (const char* f : c.files) touch(install / f);
    for (const char* d : c.folders) stdfs::create_directories(install / d);
    // Both probes look at the same folder and have to agree: a row without a kind has no target
    // either.
    EXPECT_EQ(detect_client_kind(install.path()), c.kind);
    auto target = find_engine_target(install.path());
    if (c.target == nullptr) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error(), "未找到 Content.ggpk 或 Bundles2/_.index.bin");
    } else {
      ASSERT_TRUE(target);
      EXPECT_EQ(*target, install / c.target);
    }
  }
}

// A success prints as "true" from its presence alone; the bool it holds is not looked at.
std::string road_text(const Result<bool, std::string>& answer) { return answer ? "true" : answer.error(); }

TEST(EngineRoad, AppliesAndRestoresOnTheTargetAndLeavesNothingBehind) {
  RoadRig rig;
  stdfs::create_directories(rig.root / "1600000000000");  // an earlier run's leftover
  EXPECT_EQ(road_text(run_engine_road(rig.services, EngineRoad::apply_traditional_chinese, rig.install)), "true");
  EXPECT_EQ(road_text(run_engine_road(rig.services, EngineRoad::restore, rig.install)), "true");
  // The rig's install has no Content.ggpk, so the road settles on the index.
  const std::string index = (rig.install / "Bundles2" / "_.index.bin").string();
  EXPECT_EQ(rig.calls(), "apply " + index + " [] null\nrestore " + index + " null\n");
  // Both the planted leftover and the folders of the two runs are gone.
  EXPECT_TRUE(stdfs::is_empty(rig.root));
  ScopedEnv code("RIDOD_TEST_ENGINE_CODE", "-2");
  EXPECT_EQ(road_text(run_engine_road(rig.services, EngineRoad::restore, rig.install)), "不支持的文件格式");
  // A failing engine call must clean up its working copy just as a successful one does.
  EXPECT_TRUE(stdfs::is_empty(rig.root));
}

TEST(EngineRoad, RefusalsComeInTheirOrderAndCallNoEngine) {
  {
    RoadRig rig;
    // Two reasons to refuse hold at once here, the running game and the missing target; the text
    // shows that the game is checked first.
    rig.game_running = true;
    stdfs::remove_all(rig.install / "Bundles2");
    EXPECT_EQ(road_text(run_engine_road(rig.services, EngineRoad::restore, rig.install)),
              "游戏正在运行，请先关闭游戏再安装或还原汉化");
  }
  {
    RoadRig rig;
    stdfs::remove_all(rig.install / "Bundles2");
    EXPECT_EQ(road_text(run_engine_road(rig.services, EngineRoad::restore, rig.install)),
              "未找到 Content.ggpk 或 Bundles2/_.index.bin");
    EXPECT_EQ(rig.calls(), "");
  }
  {
    RoadRig rig;
    const auto missing = run_engine_road(rig.services, EngineRoad::restore, rig.home / "no such folder");
    ASSERT_FALSE(missing);
    // A folder that does not exist gives the system's error, not the "not found" text of an
    // existing folder without a client.
    EXPECT_NE(missing.error().find("os error"), std::string::npos) << missing.error();
  }
  {
    RoadRig rig;
    // Another localization operation holds the installation.
    auto held = poe_localization::LocalizationRegistry::process_wide().begin_localization_operation(rig.install);
    // The registry is shared by the whole process, so this hold reaches the road without passing
    // through the services. `held` has to stay alive until the road has answered.
    ASSERT_TRUE(held);
    EXPECT_EQ(road_text(run_engine_road(rig.services, EngineRoad::apply_traditional_chinese, rig.install)),
              "汉化操作进行中: installation");
    EXPECT_EQ(rig.calls(), "");
  }
}

TEST(EngineCommands, TheProbesAndTheRoadThroughTheirBodies) {
  RoadRig rig;
  async::Runtime runtime{async::Runtime::Options{1, 1}};
  // This copies the services, but their functions still point into `rig`, so `rig` has to outlive
  // the runtime. It is declared first and therefore destroyed last.
  const auto services = std::make_shared<const EngineServices>(rig.services);
  // Which commands the program registers these bodies under is the
  // program's registration (tests/program/localization).
  const auto call = [&](const char* name, json::Value payload) {
    return call_command(runtime, services, name, std::move(payload));
  };
  const json::Object at_install{{"installPath", rig.install.string()}};
  EXPECT_EQ(call("poe_validate_game_path", at_install), std::make_pair(true, json::Value(true)));
  EXPECT_EQ(call("poe_detect_client_type", at_install), std::make_pair(true, json::Value("bundles2")));
  // This folder is never created: for the probes a missing install is a plain "no", answered with
  // false or null and not with an error.
  const json::Object empty{{"installPath", (rig.home / "empty").string()}};
  EXPECT_EQ(call("poe_validate_game_path", empty), std::make_pair(true, json::Value(false)));
  EXPECT_EQ(call("poe_detect_client_type", empty), std::make_pair(true, json::Value(nullptr)));
  EXPECT_EQ(call("poe_execute_chinese3", at_install), std::make_pair(true, json::Value(true)));
  EXPECT_EQ(call("poe_restore_chinese3", at_install), std::make_pair(true, json::Value(true)));
  const auto no_path = call("poe_restore_chinese3", json::Object{});
  EXPECT_FALSE(no_path.first);
  ASSERT_TRUE(no_path.second.is_string());
  // The refusal has to name the missing field; the rest of its wording is left open.
  EXPECT_NE(no_path.second.as_string().find("installPath"), std::string::npos);
}

}  // namespace
}  // namespace ridod::poe_engine
