// The client probes on real folders, the engine road with a stand-in engine,
// and the commands through their bodies.
#include "commands/poe_engine/engine_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "commands/poe_localization/plan_registry.hpp"
#include "core/async/runtime.hpp"
#include "shell/core/dispatcher.hpp"
#include "support/temp_dir.hpp"

namespace ridod::poe_engine {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::ScopedEnv;
using ridod::testing::TempDir;

void touch(const stdfs::path& path) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(ClientProbes, WhatEachFolderHolds) {
  struct Case {
    const char* what;
    std::vector<const char*> files;
    std::vector<const char*> folders;
    std::optional<ClientKind> kind;
    const char* target;
  };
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
    TempDir install;
    for (const char* f : c.files) touch(install / f);
    for (const char* d : c.folders) stdfs::create_directories(install / d);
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

struct RoadRig {
  TempDir home;
  stdfs::path install = home / "Path of Exile";
  stdfs::path resources = home / "resources";
  stdfs::path root = home / "tmp" / "ridod-poe-chinese";
  stdfs::path log = home / "engine.log";
  ScopedEnv log_env{"RIDOD_TEST_ENGINE_LOG", log.c_str()};
  bool game_running = false;
  EngineServices services;

  RoadRig() {
    stdfs::create_directories(resources / "poe");
    stdfs::copy_file(RIDOD_TEST_ENGINE, resources / "poe" / "Tollmere.dll");
    touch(install / "Bundles2" / "_.index.bin");
    services.engine_root = [this]() -> Result<stdfs::path, std::string> { return root; };
    services.resources = [this]() -> Result<stdfs::path, std::string> { return resources; };
    services.check_game_not_running = [this](const stdfs::path&) -> Result<void, std::string> {
      if (game_running) return fail(std::string("游戏正在运行，请先关闭游戏再安装或还原汉化"));
      return ok;
    };
  }
  std::string calls() const {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

std::string road_text(const Result<bool, std::string>& answer) { return answer ? "true" : answer.error(); }

TEST(EngineRoad, AppliesAndRestoresOnTheTargetAndLeavesNothingBehind) {
  RoadRig rig;
  stdfs::create_directories(rig.root / "1600000000000");  // an earlier run's leftover
  EXPECT_EQ(road_text(run_engine_road(rig.services, EngineRoad::apply_traditional_chinese, rig.install)), "true");
  EXPECT_EQ(road_text(run_engine_road(rig.services, EngineRoad::restore, rig.install)), "true");
  const std::string index = (rig.install / "Bundles2" / "_.index.bin").string();
  EXPECT_EQ(rig.calls(), "apply " + index + " [] null\nrestore " + index + " null\n");
  EXPECT_TRUE(stdfs::is_empty(rig.root));
  ScopedEnv code("RIDOD_TEST_ENGINE_CODE", "-2");
  EXPECT_EQ(road_text(run_engine_road(rig.services, EngineRoad::restore, rig.install)), "不支持的文件格式");
  EXPECT_TRUE(stdfs::is_empty(rig.root));
}

TEST(EngineRoad, RefusalsComeInTheirOrderAndCallNoEngine) {
  {
    RoadRig rig;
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
    EXPECT_NE(missing.error().find("os error"), std::string::npos) << missing.error();
  }
  {
    RoadRig rig;
    // Another localization operation holds the installation.
    auto held = poe_localization::LocalizationRegistry::process_wide().begin_localization_operation(rig.install);
    ASSERT_TRUE(held);
    EXPECT_EQ(road_text(run_engine_road(rig.services, EngineRoad::apply_traditional_chinese, rig.install)),
              "汉化操作进行中: installation");
    EXPECT_EQ(rig.calls(), "");
  }
}

// Calls the body of `name` as the dispatcher would and waits for its answer.
std::pair<bool, json::Value> call_command(async::Runtime& runtime, const EngineServicesRef& services, const char* name,
                                          json::Value payload) {
  std::promise<std::pair<bool, json::Value>> answer;
  auto future = answer.get_future();
  shell::CommandCall call;
  call.name = name;
  call.payload = std::move(payload);
  call.resolver = shell::Resolver([&answer](bool ok, json::Value value) { answer.set_value({ok, std::move(value)}); });
  const std::string_view command = name;
  if (command == "poe_validate_game_path") {
    call.resolver.answer(answer_poe_validate_game_path(call));
  } else if (command == "poe_detect_client_type") {
    call.resolver.answer(answer_poe_detect_client_type(call));
  } else if (command == "poe_execute_chinese3") {
    answer_poe_execute_chinese3(std::move(call), runtime, services);
  } else if (command == "poe_restore_chinese3") {
    answer_poe_restore_chinese3(std::move(call), runtime, services);
  } else {
    ADD_FAILURE() << "no body for " << command;
    return {false, json::Value()};
  }
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

TEST(EngineCommands, TheProbesAndTheRoadThroughTheirBodies) {
  RoadRig rig;
  async::Runtime runtime{async::Runtime::Options{1, 1}};
  const auto services = std::make_shared<const EngineServices>(rig.services);
  // Which commands the program registers these bodies under is the
  // program's registration (tests/program/localization).
  const auto call = [&](const char* name, json::Value payload) {
    return call_command(runtime, services, name, std::move(payload));
  };
  const json::Object at_install{{"installPath", rig.install.string()}};
  EXPECT_EQ(call("poe_validate_game_path", at_install), std::make_pair(true, json::Value(true)));
  EXPECT_EQ(call("poe_detect_client_type", at_install), std::make_pair(true, json::Value("bundles2")));
  const json::Object empty{{"installPath", (rig.home / "empty").string()}};
  EXPECT_EQ(call("poe_validate_game_path", empty), std::make_pair(true, json::Value(false)));
  EXPECT_EQ(call("poe_detect_client_type", empty), std::make_pair(true, json::Value(nullptr)));
  EXPECT_EQ(call("poe_execute_chinese3", at_install), std::make_pair(true, json::Value(true)));
  EXPECT_EQ(call("poe_restore_chinese3", at_install), std::make_pair(true, json::Value(true)));
  const auto no_path = call("poe_restore_chinese3", json::Object{});
  EXPECT_FALSE(no_path.first);
  ASSERT_TRUE(no_path.second.is_string());
  EXPECT_NE(no_path.second.as_string().find("installPath"), std::string::npos);
}

}  // namespace
}  // namespace ridod::poe_engine
