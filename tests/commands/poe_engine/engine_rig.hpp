// A home for the engine road: an install holding the index, our test
// engine among the resources, the engine's log, and services whose
// running-game answer the test sets; and the engine commands' bodies
// called by their commands' names as the dispatcher calls them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "commands/poe_engine/engine_commands.hpp"
#include "core/async/runtime.hpp"
#include "shell/core/dispatcher.hpp"
#include "support/temp_dir.hpp"

namespace ridod::poe_engine {

namespace stdfs = std::filesystem;
using ridod::testing::ScopedEnv;
using ridod::testing::TempDir;

inline void touch(const stdfs::path& path) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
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

// Calls the body of `name` as the dispatcher would and waits for its answer.
inline std::pair<bool, json::Value> call_command(async::Runtime& runtime, const EngineServicesRef& services, const char* name,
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

}  // namespace ridod::poe_engine
