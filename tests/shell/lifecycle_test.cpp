#include <gtest/gtest.h>

#include "shell/lifecycle.hpp"

namespace ridod::shell {
namespace {

// The external tools as the exit sees them, driven by the test.
class ScriptedTools : public ToolsExitGate {
public:
  bool refuse = false;
  std::vector<std::string> installers;
  int installing_polls = 0;  // answers "installing" this many times
  int hand_offs = 0;
  std::optional<std::vector<std::string>> begin_tools_exit() override {
    if (refuse) return std::nullopt;
    return installers;
  }
  bool close_install_gate_if_idle() override { return !refuse; }
  bool is_any_tool_installing() override { return installing_polls-- > 0; }
  void wait_for_change() override {}
  Result<void, std::string> hand_off_quit_to_running_tools() override {
    ++hand_offs;
    return ok;
  }
};

struct Recorder {
  std::vector<std::string> steps;
  std::vector<std::pair<std::string, json::Value>> events;
  std::vector<std::int32_t> exits;
};

LifecycleHost host(Recorder& r) {
  LifecycleHost h;
  h.snapshot_main_window = [] { return MainWindowSnapshot{1, 0, 1}; };
  h.emit = [&r](std::string_view e, json::Value p) { r.events.emplace_back(std::string(e), std::move(p)); };
  h.enter_exiting_mode = [&r] { r.steps.push_back("exiting"); };
  h.spawn = [](std::function<void()> f) { f(); };
  h.spawn_blocking = [](std::function<void()> f) { f(); };
  h.request_exit = [&r](std::int32_t c) { r.exits.push_back(c); };
  h.flush_reports_for_exit = [&r] { r.steps.push_back("flush"); };
  h.remove_running_marker = [&r] { r.steps.push_back("marker"); };
  return h;
}

TEST(LifecycleTest, DeferredExitRunsItsStepsOnceAndRefusesASecondQuit) {
  Recorder r;
  auto tools = std::make_shared<ScriptedTools>();
  Lifecycle lifecycle(host(r), tools);
  ASSERT_TRUE(lifecycle.begin_deferred_exit(0));
  EXPECT_EQ(lifecycle.phase(), LifecyclePhase::exit_allowed);
  EXPECT_EQ(r.steps, (std::vector<std::string>{"exiting", "flush"}));
  EXPECT_EQ(r.exits, (std::vector<std::int32_t>{0}));
  EXPECT_EQ(tools->hand_offs, 1);
  EXPECT_TRUE(lifecycle.watch()->quit_final);
  EXPECT_EQ(lifecycle.snapshot().visible, 1);
  // The shell's exit request that follows passes.
  EXPECT_FALSE(lifecycle.on_exit_requested(0));

  auto again = lifecycle.begin_deferred_exit(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "有工具正在安装或正在退出，请稍后再试");
}

TEST(LifecycleTest, RefusedWhileTheRuntimeIsInstalling) {
  Recorder r;
  auto tools = std::make_shared<ScriptedTools>();
  tools->refuse = true;
  Lifecycle lifecycle(host(r), tools);
  auto begun = lifecycle.begin_deferred_exit(0);
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(), exit_refused_text);
  EXPECT_EQ(lifecycle.phase(), LifecyclePhase::idle);
  EXPECT_TRUE(r.steps.empty());
  EXPECT_FALSE(lifecycle.watch()->quit_final);
}

TEST(LifecycleTest, WaitsForInstallersAndAnnouncesThem) {
  Recorder r;
  auto tools = std::make_shared<ScriptedTools>();
  tools->installers = {"trellan-map"};
  tools->installing_polls = 3;
  Lifecycle lifecycle(host(r), tools);
  ASSERT_TRUE(lifecycle.begin_deferred_exit(0));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].first, "lifecycle-installers-waiting");
  EXPECT_EQ(json::to_text(r.events[0].second), R"({"tools":["trellan-map"],"update":false})");
  EXPECT_EQ(r.exits, (std::vector<std::int32_t>{0}));
}

TEST(LifecycleTest, ExitRequestsByPhaseAndCode) {
  {
    // Without a code in Idle: held back and turned into the deferred exit.
    Recorder r;
    Lifecycle lifecycle(host(r), std::make_shared<ScriptedTools>());
    EXPECT_TRUE(lifecycle.on_exit_requested(std::nullopt));
    EXPECT_EQ(r.exits, (std::vector<std::int32_t>{0}));
  }
  {
    // The restart code in Idle passes at once after hand-off and flush.
    Recorder r;
    auto tools = std::make_shared<ScriptedTools>();
    Lifecycle lifecycle(host(r), tools);
    EXPECT_FALSE(lifecycle.on_exit_requested(restart_exit_code));
    EXPECT_EQ(lifecycle.phase(), LifecyclePhase::exit_allowed);
    EXPECT_EQ(tools->hand_offs, 1);
    EXPECT_EQ(r.steps, (std::vector<std::string>{"exiting", "flush"}));
    EXPECT_TRUE(r.exits.empty());
  }
  {
    // The restart code with an install running passes without preparation.
    Recorder r;
    auto tools = std::make_shared<ScriptedTools>();
    tools->refuse = true;
    Lifecycle lifecycle(host(r), tools);
    EXPECT_FALSE(lifecycle.on_exit_requested(restart_exit_code));
    EXPECT_EQ(tools->hand_offs, 0);
    EXPECT_TRUE(r.steps.empty());
  }
  {
    // During an update preparation: held back, nothing else.
    Recorder r;
    Lifecycle lifecycle(host(r), std::make_shared<ScriptedTools>());
    lifecycle.set_phase(LifecyclePhase::update_preparing);
    EXPECT_TRUE(lifecycle.on_exit_requested(3));
    EXPECT_TRUE(r.exits.empty());
    EXPECT_EQ(lifecycle.phase(), LifecyclePhase::update_preparing);
    EXPECT_FALSE(lifecycle.on_exit_requested(restart_exit_code));
  }
  {
    Recorder r;
    Lifecycle lifecycle(host(r), std::make_shared<ScriptedTools>());
    lifecycle.set_phase(LifecyclePhase::update_ready);
    EXPECT_FALSE(lifecycle.on_exit_requested(std::nullopt));
  }
}

Install install(std::string game, std::string root) { return Install{std::move(game), std::nullopt, std::move(root)}; }

TEST(LifecycleWatchTest, ValidatesAndReplacesTheWatchedList) {
  Recorder r;
  Lifecycle lifecycle(host(r), std::make_shared<ScriptedTools>());
  std::vector<Install> many(257, install("poe1", "/games/poe"));
  EXPECT_EQ(lifecycle.replace_watch(many).error(), "要观察的安装过多");
  many.pop_back();
  EXPECT_TRUE(lifecycle.replace_watch(many));
  EXPECT_EQ(lifecycle.watch()->installs.size(), 1u);

  const std::uint64_t revision = lifecycle.watch()->revision;
  EXPECT_EQ(lifecycle.replace_watch({install("poe1", "games/poe")}).error(), "游戏安装目录不合规");
  EXPECT_EQ(lifecycle.replace_watch({install("poe1", "/games/\"poe")}).error(), "游戏安装目录不合规");
  EXPECT_EQ(lifecycle.watch()->revision, revision);

  ASSERT_TRUE(lifecycle.replace_watch({install("poe1", "/games/poe"), install("poe1", "/games/poe/"),
                                       install("poe2", "/games/poe"), install("torchlightInfinite", "/games/t")}));
  ASSERT_EQ(lifecycle.watch()->installs.size(), 2u);
  EXPECT_EQ(lifecycle.watch()->installs[0].install_root, "/games/poe");
  EXPECT_EQ(lifecycle.watch()->installs[1].game, "poe2");

  lifecycle.set_quit_flags(true, false);
  EXPECT_TRUE(lifecycle.replace_watch({}));  // an update preparation does not refuse
  lifecycle.on_final_exit();
  EXPECT_EQ(lifecycle.replace_watch({}).error(), "Lanternhall正在退出");
  EXPECT_EQ(r.steps, (std::vector<std::string>{"marker"}));
}

}  // namespace
}  // namespace ridod::shell
