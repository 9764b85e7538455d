/*
 * Checks how the shell shuts down: the deferred exit, the preparation for an update and its
 * cancellation, exit requests by phase, the quit status and the list of watched installs.
 * ScriptedTools plays the external tools and supplies refusals, installers and failures, while the
 * hooks of the host write into a Recorder whose lists the tests compare. Spawned work runs inline,
 * so the whole chain has finished when a call returns, unless a test replaces a spawn hook. The
 * hooks hold the Recorder by reference, so it is declared before the Lifecycle that uses them.
 */
#include <gtest/gtest.h>

#include "shell/core/lifecycle.hpp"

#include "core/log/log.hpp"
#include "support/log_capture.hpp"

namespace ridod::shell {
namespace {

// The external tools as the exit sees them, driven by the test.
class ScriptedTools : public ToolsExitGate {
public:
  bool refuse = false;
  std::vector<std::string> installers;
  int installing_polls = 0;  // answers "installing" this many times
  int hand_offs = 0;
  int reopened = 0;
  bool runtime_installing = false;
  // A hand-off can fail in two ways: with this error in place of a summary, or with a summary
  // whose failed count is not zero.
  std::optional<std::string> hand_off_error;
  ToolQuitSummary summary;
  Result<std::vector<std::string>, std::string> running = std::vector<std::string>{};
  std::optional<std::vector<std::string>> begin_tools_exit() override {
    // No value means the exit is refused; an empty list lets it go on with no installer to name.
    if (refuse) return std::nullopt;
    return installers;
  }
  bool close_install_gate_if_idle() override { return !refuse; }
  // A start value of 3 answers true three times and then false. The counter keeps falling below
  // zero, which still reads as false.
  bool is_any_tool_installing() override { return installing_polls-- > 0; }
  // Returns at once, so a loop that waits for installers goes straight to its next poll and ends
  // when the polls run out.
  void wait_for_change() override {}
  Result<ToolQuitSummary, std::string> hand_off_quit_to_running_tools() override {
    // Counted before the error is looked at, so a failed attempt counts too.
    ++hand_offs;
    if (hand_off_error) return fail(*hand_off_error);
    return summary;
  }
  void reopen_tools_after_exit() override { ++reopened; }
  Result<std::vector<std::string>, std::string> running_tool_names() override { return running; }
  bool is_game_runtime_installing() override { return runtime_installing; }
};

// The hooks share one steps list so that their order can be compared. Events and exit codes are
// kept apart, so their place among the steps is not recorded.
struct Recorder {
  std::vector<std::string> steps;
  std::vector<std::pair<std::string, json::Value>> events;
  std::vector<std::int32_t> exits;
};

// The window as the test sees it: snapshots as set, restores recorded.
class RecordedWindow final : public MainWindowHost {
public:
  RecordedWindow(Recorder& r, MainWindowSnapshot shown) : r_(r), shown_(shown) {}
  MainWindowSnapshot snapshot() override { return shown_; }
  void restore(MainWindowSnapshot s) override {
    // The digits are visible, minimized and focused, in that order: a snapshot of {1, 1, 0} is
    // recorded as "restore 110".
    r_.steps.push_back("restore " + std::to_string(s.visible) + std::to_string(s.minimized) +
                       std::to_string(s.focused));
  }

private:
  Recorder& r_;
  MainWindowSnapshot shown_;
};

// The test's thread is the main thread.
std::shared_ptr<MainThreadWindow> window(Recorder& r, MainWindowSnapshot shown) {
  return std::make_shared<MainThreadWindow>(std::make_unique<RecordedWindow>(r, shown),
                                            MainLoop{[] { return true; }, {}});
}

LifecycleHost host(Recorder& r) {
  LifecycleHost h;
  // Visible, not minimized and focused; a test that keeps this window expects it back as "restore
  // 101".
  h.main_window = window(r, MainWindowSnapshot{1, 0, 1});
  h.emit = [&r](std::string_view e, json::Value p) { r.events.emplace_back(std::string(e), std::move(p)); };
  h.enter_exiting_mode = [&r] { r.steps.push_back("exiting"); };
  h.spawn = [](std::function<void()> f) { f(); };
  h.spawn_blocking = [](std::function<void()> f) { f(); };
  // Only records the code. No exit request comes back to the Lifecycle from here, so a test that
  // wants one calls on_exit_requested itself.
  h.request_exit = [&r](std::int32_t c) { r.exits.push_back(c); };
  h.flush_reports_for_exit = [&r] { r.steps.push_back("flush"); };
  h.remove_running_marker = [&r] { r.steps.push_back("marker"); };
  h.resume_reports = [&r] { r.steps.push_back("resume"); };
  h.clear_exiting = [&r] { r.steps.push_back("clear"); };
  return h;
}

// The test's host runs every spawn at once, so the preparation has answered
// when the call returns; no answer at all is a failure of its own.
Result<UpdatePreparation, std::string> prepare_now(Lifecycle& lifecycle) {
  std::optional<Result<UpdatePreparation, std::string>> answer;
  int answers = 0;
  // The callback refers to locals of this function, so it must not be called after prepare_now has
  // returned.
  lifecycle.prepare_update([&](Result<UpdatePreparation, std::string> given) {
    // A count also catches a second answer, which would otherwise just replace the first.
    ++answers;
    answer.emplace(std::move(given));
  });
  EXPECT_EQ(answers, 1);
  if (!answer) return fail(std::string("no answer"));
  return std::move(*answer);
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
  // The window state was read on the way out and kept; 1 is the visible value that host gave the
  // window.
  EXPECT_EQ(lifecycle.snapshot().visible, 1);
  // The shell's exit request that follows passes.
  EXPECT_FALSE(lifecycle.on_exit_requested(0));

  auto again = lifecycle.begin_deferred_exit(0);
  ASSERT_FALSE(again);
  // Nothing is installing here; the same text also covers an exit that is already under way.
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
  // The tools are asked before the exiting mode is entered, so a refusal leaves no step to undo.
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
  // Three polls report an installer at work, yet the wait is announced once and not per poll.
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].first, "lifecycle-installers-waiting");
  // The names come from the list begin_tools_exit returned; update is false for a plain exit and
  // true for an update preparation.
  EXPECT_EQ(json::to_text(r.events[0].second), R"({"tools":["trellan-map"],"update":false})");
  EXPECT_EQ(r.exits, (std::vector<std::int32_t>{0}));
}

// on_exit_requested returns true when the request is held back and false when it may pass. The
// blocks vary the phase, the code and whether the tools refuse.
TEST(LifecycleTest, ExitRequestsByPhaseAndCode) {
  {
    // Without a code in Idle: held back and turned into the deferred exit.
    Recorder r;
    Lifecycle lifecycle(host(r), std::make_shared<ScriptedTools>());
    EXPECT_TRUE(lifecycle.on_exit_requested(std::nullopt));
    // The request without a code stays held back; the deferred exit it started asks for an exit of
    // its own, with code 0.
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
    // The restart request itself goes through, so no second exit is requested.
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
    // The inline host runs through this phase within a single call, so the test has to set it
    // directly to see a request arrive in it.
    lifecycle.set_phase(LifecyclePhase::update_preparing);
    EXPECT_TRUE(lifecycle.on_exit_requested(3));
    EXPECT_TRUE(r.exits.empty());
    EXPECT_EQ(lifecycle.phase(), LifecyclePhase::update_preparing);
    // The restart code passes even in this phase, unlike the 3 above.
    EXPECT_FALSE(lifecycle.on_exit_requested(restart_exit_code));
  }
  {
    Recorder r;
    Lifecycle lifecycle(host(r), std::make_shared<ScriptedTools>());
    lifecycle.set_phase(LifecyclePhase::update_ready);
    // In idle the same request without a code was held back; once the update is ready it passes.
    EXPECT_FALSE(lifecycle.on_exit_requested(std::nullopt));
  }
}

TEST(UpdatePreparationTest, ReadyOnceThenAnsweredWithoutWork) {
  Recorder r;
  auto tools = std::make_shared<ScriptedTools>();
  tools->summary.quit_tools = 2;
  Lifecycle lifecycle(host(r), tools);
  auto first = prepare_now(lifecycle);
  ASSERT_TRUE(first);
  EXPECT_EQ(json::to_text(update_preparation_view(*first)), R"({"kind":"ready","quitTools":2})");
  EXPECT_EQ(lifecycle.phase(), LifecyclePhase::update_ready);
  // No exit is requested by the preparation; it stops at update_ready and leaves the relaunch to
  // the updater.
  EXPECT_EQ(r.steps, (std::vector<std::string>{"exiting", "flush"}));
  // The closing event of an update preparation goes out even without names.
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(json::to_text(r.events[0].second), R"({"tools":[],"update":true})");
  // A preparation can still be cancelled, so it sets only quit_pending; the deferred exit is what
  // sets quit_final.
  EXPECT_TRUE(lifecycle.watch()->quit_pending);
  EXPECT_FALSE(lifecycle.watch()->quit_final);

  // Asked again in update_ready, the Lifecycle repeats the kept result: quitTools is 2 once more,
  // while the hand-offs and the events both stay at 1.
  auto second = prepare_now(lifecycle);
  ASSERT_TRUE(second);
  EXPECT_EQ(json::to_text(update_preparation_view(*second)), R"({"kind":"ready","quitTools":2})");
  EXPECT_EQ(tools->hand_offs, 1);
  EXPECT_EQ(r.events.size(), 1u);
  // The updater's relaunch passes now; a plain exit request too.
  EXPECT_FALSE(lifecycle.on_exit_requested(restart_exit_code));
}

TEST(UpdatePreparationTest, BusyWhileTheRuntimeInstallsAndNothingChanges) {
  Recorder r;
  auto tools = std::make_shared<ScriptedTools>();
  tools->refuse = true;
  Lifecycle lifecycle(host(r), tools);
  auto answer = prepare_now(lifecycle);
  // Busy is a successful answer with its own kind, not an error, so callers have to look at the
  // kind before they go on.
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::to_text(update_preparation_view(*answer)), R"({"kind":"busy"})");
  EXPECT_EQ(lifecycle.phase(), LifecyclePhase::idle);
  EXPECT_TRUE(r.steps.empty());
  EXPECT_TRUE(r.events.empty());
}

TEST(UpdatePreparationTest, AFailedHandOffPutsEverythingBack) {
  struct Case {
    std::optional<std::string> error;
    std::uint64_t failed;
    std::string text;
  };
  // A summary with one failed tool and no error gets a fixed text; an error from the hand-off is
  // passed on unchanged.
  for (const Case& c : {Case{std::nullopt, 1, "工具没能退出，更新未开始"}, Case{"无法核对工具进程路径", 0, "无法核对工具进程路径"}}) {
    Recorder r;
    auto tools = std::make_shared<ScriptedTools>();
    tools->installers = {"voice-kit"};
    tools->hand_off_error = c.error;
    tools->summary.failed = c.failed;
    LifecycleHost h = host(r);
    h.main_window = window(r, MainWindowSnapshot{1, 1, 0});  // minimized before
    Lifecycle lifecycle(std::move(h), tools);
    auto answer = prepare_now(lifecycle);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.text);
    EXPECT_EQ(lifecycle.phase(), LifecyclePhase::idle);
    // The tools were closed for the exit, so a failed preparation has to open them again, once.
    EXPECT_EQ(tools->reopened, 1);
    // There is no "flush" because the hand-off fails before that step. The undo leaves the exiting
    // mode first, then restores the window, and resumes the reports last.
    EXPECT_EQ(r.steps, (std::vector<std::string>{"exiting", "clear", "restore 110", "resume"}));
    EXPECT_FALSE(lifecycle.watch()->quit_pending);
    // The first event names the installer being waited for; the second, with an empty list, takes
    // that notice back.
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(json::to_text(r.events[0].second), R"({"tools":["voice-kit"],"update":true})");
    EXPECT_EQ(json::to_text(r.events[1].second), R"({"tools":[],"update":true})");
  }
}

TEST(UpdatePreparationTest, AHandOffThatNeverRanCountsAsFailed) {
  Recorder r;
  LifecycleHost h = host(r);
  h.spawn_blocking = [](std::function<void()>) {};  // the pool is gone: the work is dropped
  Lifecycle lifecycle(std::move(h), std::make_shared<ScriptedTools>());
  auto answer = prepare_now(lifecycle);
  // prepare_now has already checked that one answer came. The preparation must therefore notice
  // that its work was destroyed without running, and fail, or it would stay in its phase with the
  // caller still waiting.
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
  EXPECT_EQ(lifecycle.phase(), LifecyclePhase::idle);
}

TEST(UpdatePreparationTest, CancelByPhase) {
  Recorder r;
  auto tools = std::make_shared<ScriptedTools>();
  Lifecycle lifecycle(host(r), tools);
  // Idle: nothing to undo.
  EXPECT_TRUE(lifecycle.cancel_update());
  EXPECT_TRUE(r.steps.empty());
  // A preparation still in progress and an exit under way are refused with different texts, and a
  // refused cancel leaves the phase as it was.
  for (auto [phase, text] : {std::pair{LifecyclePhase::update_preparing, "更新退出准备尚未完成"},
                             std::pair{LifecyclePhase::update_cancelling, "更新退出准备尚未完成"},
                             std::pair{LifecyclePhase::exit_requested, "Lanternhall正在退出"},
                             std::pair{LifecyclePhase::exit_allowed, "Lanternhall正在退出"}}) {
    lifecycle.set_phase(phase);
    auto cancelled = lifecycle.cancel_update();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), text);
    EXPECT_EQ(lifecycle.phase(), phase);
  }
  lifecycle.set_phase(LifecyclePhase::idle);
  // A real preparation, not set_phase, since the cancel needs the window snapshot taken on the
  // way. The steps are then cleared so that only the undo is compared.
  ASSERT_TRUE(prepare_now(lifecycle));
  r.steps.clear();
  ASSERT_TRUE(lifecycle.cancel_update());
  // The window comes back visible and focused as it was.
  EXPECT_EQ(r.steps, (std::vector<std::string>{"clear", "restore 101", "resume"}));
  EXPECT_EQ(lifecycle.phase(), LifecyclePhase::idle);
  EXPECT_EQ(lifecycle.quit_tools(), 0u);
  // The stored snapshot no longer holds the 1 that the window reported for the preparation.
  EXPECT_EQ(lifecycle.snapshot().visible, 2);
  // A deferred exit can start again.
  EXPECT_TRUE(lifecycle.begin_deferred_exit(0));
}

TEST(QuitStatusTest, RunningToolsSortedOnceAndTheBusyFlags) {
  Recorder r;
  auto tools = std::make_shared<ScriptedTools>();
  // Out of order and with a duplicate: the view must list atlas first and trellan-map once.
  tools->running = std::vector<std::string>{"trellan-map", "atlas", "trellan-map"};
  tools->installing_polls = 1;
  tools->runtime_installing = true;
  Lifecycle lifecycle(host(r), tools);
  auto status = lifecycle.quit_busy_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(json::to_text(quit_busy_status_view(*status)),
            R"({"busy":true,"runningTools":["atlas","trellan-map"],"runtimeWorkBusy":true})");
  tools->running = fail(std::string("进程列表读取失败"));
  // When the process list cannot be read the whole status fails, rather than reporting that no
  // tool runs.
  EXPECT_EQ(lifecycle.quit_busy_status().error(), "进程列表读取失败");
}

Install install(std::string game, std::string root) { return Install{std::move(game), std::nullopt, std::move(root)}; }

// A watched game folder may hold the player's name; from the watch on,
// log lines and reports name it only as a game folder.
TEST(LifecycleWatchTest, AWatchedFolderIsHiddenInTheLogFromThenOn) {
  auto& log = ridod::testing::fresh_log();
  Recorder r;
  Lifecycle lifecycle(host(r), std::make_shared<ScriptedTools>());
  const std::string root = "/mnt/张三的游戏/Path of Exile";
  log::write_log_line("[t] before " + root + "/Client.txt");
  // Shows that the name is written as it is before the watch, so its absence later is the work of
  // replace_watch.
  EXPECT_NE(log.tail().find("张三"), std::string::npos) << log.tail();
  ASSERT_TRUE(lifecycle.replace_watch({install("poe1", root)}));
  // Starts the log over, because the line written before the watch still holds the name and would
  // fail the next search.
  ridod::testing::fresh_log();
  log::write_log_line("[t] after " + root + "/Client.txt");
  EXPECT_EQ(log.tail().find("张三"), std::string::npos) << log.tail();
  EXPECT_NE(log.tail().find("<game>/Client.txt"), std::string::npos) << log.tail();
}

TEST(LifecycleWatchTest, ValidatesAndReplacesTheWatchedList) {
  Recorder r;
  Lifecycle lifecycle(host(r), std::make_shared<ScriptedTools>());
  // One entry above the limit: 257 are refused and 256 accepted. The count is taken before
  // duplicates are merged, since these equal entries would otherwise shrink to one and pass.
  std::vector<Install> many(257, install("poe1", "/games/poe"));
  EXPECT_EQ(lifecycle.replace_watch(many).error(), "要观察的安装过多");
  many.pop_back();
  EXPECT_TRUE(lifecycle.replace_watch(many));
  EXPECT_EQ(lifecycle.watch()->installs.size(), 1u);

  const std::uint64_t revision = lifecycle.watch()->revision;
  // A relative path and a path with a double quote are refused with the same text.
  EXPECT_EQ(lifecycle.replace_watch({install("poe1", "games/poe")}).error(), "游戏安装目录不合规");
  EXPECT_EQ(lifecycle.replace_watch({install("poe1", "/games/\"poe")}).error(), "游戏安装目录不合规");
  // A refused list leaves the one in force untouched, and the unchanged revision shows that
  // nothing was replaced.
  EXPECT_EQ(lifecycle.watch()->revision, revision);

  // Four entries become two. The trailing slash is dropped, which makes the second a duplicate of
  // the first; the same folder under another game counts as its own install; the
  // torchlightInfinite entry is left out without failing the call.
  ASSERT_TRUE(lifecycle.replace_watch({install("poe1", "/games/poe"), install("poe1", "/games/poe/"),
                                       install("poe2", "/games/poe"), install("torchlightInfinite", "/games/t")}));
  ASSERT_EQ(lifecycle.watch()->installs.size(), 2u);
  EXPECT_EQ(lifecycle.watch()->installs[0].install_root, "/games/poe");
  EXPECT_EQ(lifecycle.watch()->installs[1].game, "poe2");

  // Sets only the pending flag, as an update preparation does; the final flag is what makes
  // replace_watch refuse.
  lifecycle.set_quit_flags(QuitPending::yes, QuitFinal::unchanged);
  EXPECT_TRUE(lifecycle.replace_watch({}));  // an update preparation does not refuse
  lifecycle.on_final_exit();
  // After the final exit even an empty list is refused.
  EXPECT_EQ(lifecycle.replace_watch({}).error(), "Lanternhall正在退出");
  // The final exit removes the running marker and runs none of the other recorded steps.
  EXPECT_EQ(r.steps, (std::vector<std::string>{"marker"}));
}

}  // namespace
}  // namespace ridod::shell
