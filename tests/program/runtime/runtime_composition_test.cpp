// The runtime's commands as the program registers them, over a temporary
// home: removing a tool that runs asks it to quit the way the exit does,
// and the removal goes on once it has quit.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "commands/game_runtime/api/runtime_services.hpp"
#include "core/json/json.hpp"
#include "program/reports/compose.hpp"
#include "program/runtime/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "program/tools/compose.hpp"
#include "shell/core/lifecycle.hpp"

extern char** environ;

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A tool process started from its install folder, reaped by the test: how
// it ended tells whether it quit when asked or was ended by force.
class RunningTool {
public:
  explicit RunningTool(const stdfs::path& image) {
    const std::string program = image.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--ridod-launch"), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    if (pid_ > 0) {
      ended_ = std::async(std::launch::async, [pid = pid_] {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
      });
    }
  }
  ~RunningTool() {
    if (pid_ > 0 && ended_.valid() && ended_.wait_for(0s) != std::future_status::ready) {
      ::kill(pid_, SIGKILL);
      ended_.wait();
    }
  }
  bool started() const { return pid_ > 0; }
  // The wait status once it ended within `limit`; none while it runs.
  std::optional<int> ended_within(std::chrono::milliseconds limit) {
    if (!ended_.valid() || ended_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return ended_.get();
  }

private:
  pid_t pid_ = -1;
  std::future<int> ended_;
};

class RuntimeComposition : public ::testing::Test {
protected:
  testing::ProgramFixture fx;
  shell::ProgramExitParts parts;

  // The tools and the runtime, opened and registered in the program's order.
  void start_program_parts() {
    open_reports(fx.context());
    open_tools(fx.context(), parts);
    ASSERT_TRUE(register_tools_feature(fx.context()));
    ASSERT_TRUE(register_runtime_feature(fx.context()));
  }
};

// A tool's removal looks for the runtime in the roots the lifecycle
// watches (the page's installs of the game), read when it asks.
TEST_F(RuntimeComposition, TheRuntimeReadsTheRootsTheLifecycleWatchesWhenItAsks) {
  start_program_parts();
  const auto services = fx.context().states().runtime_services;
  ASSERT_TRUE(services && services->watched_roots);
  EXPECT_TRUE(services->watched_roots("pbz").empty());
  const auto root = (fx.home() / "Games" / "PBZ").string();
  ASSERT_TRUE(fx.shell().lifecycle().replace_watch(
      {shell::Install{"pbz", std::nullopt, root}, shell::Install{"gta6", std::nullopt, "/elsewhere"}}));
  EXPECT_EQ(services->watched_roots("pbz"), std::vector<stdfs::path>{root});
  EXPECT_EQ(services->watched_roots("gta6"), std::vector<stdfs::path>{"/elsewhere"});
  EXPECT_TRUE(services->watched_roots("poe2").empty());
}

TEST_F(RuntimeComposition, RemovingARunningToolAsksItToQuitAndGoesPastTheQuitStep) {
  const auto exe = fx.install_tool("Ridod Obey", "Obey", "obey.exe", RIDOD_STUB_TOOL);
  ridod::testing::write_bytes(exe.string() + ".mode", "obey");
  fx.plant_tools_catalogue({R"({"id": "obey", "game": "poe2", "name": "Obedient", "contract": {"min": 1, "max": 1},)"
                            R"( "install": {"uninstallKey": "Ridod Obey", "exe": "obey.exe"}})"});
  start_program_parts();
  RunningTool tool(exe);
  ASSERT_TRUE(tool.started());
  // The tool runs: its process shows its image.
  for (int i = 0; i < 100 && read_text(exe.string() + ".args").empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(tool.ended_within(0ms));

  const auto removed = fx.call("ext_tool_remove", R"({"id": "obey", "purge": false})");
  ASSERT_TRUE(removed.ok) << json::to_canonical_text(removed.value);
  const auto& steps = removed.value.as_object().find("steps")->as_array();
  ASSERT_GE(steps.size(), 2u) << json::to_canonical_text(removed.value);
  EXPECT_EQ(json::to_canonical_text(steps[0]),
            R"({"detail":null,"skipped":false,"step":"quit","success":true,"warning":false})");
  EXPECT_EQ(steps[1].as_object().find("step")->as_string(), "gameStopped");

  // Asked to quit with the quit action, it ended on its own with 0 rather
  // than being ended by force.
  const auto status = tool.ended_within(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(read_text(exe.string() + ".args").find("--ridod-action=quit\n"), std::string::npos);
}

}  // namespace
}  // namespace ridod::program
