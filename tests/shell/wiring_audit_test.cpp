// Faults found in the shell that must not come back: a command body that
// throws, the window toolkit touched off its main thread, and a later start
// that a running instance did not take.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <thread>

#include "shell/core/dispatcher.hpp"
#include "shell/core/lifecycle.hpp"
#include "shell/core/main_thread_window.hpp"
#include "shell/core/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace ridod::shell {
namespace {

// What the resolver of a call delivered. With answered still false the call got no reply at all,
// which is different from a reply with ok false.
struct Answer {
  bool answered = false;
  bool ok = false;
  json::Value value;
};

// The resolver holds a reference to answer, so answer must outlive the call and any work that
// carries the call.
CommandCall make_call(std::string name, Answer& answer) {
  return CommandCall{std::move(name), json::Value(json::Object{}), CallerInfo{"main", "ridod://localhost"},
                     Resolver([&answer](bool ok, json::Value v) {
                       answer.answered = true;
                       answer.ok = ok;
                       answer.value = std::move(v);
                     })};
}

// An exception must not leave dispatch_command or the spawned work, and the caller must still get
// a failed answer.
TEST(DispatcherAudit, ABodyThatThrowsAnswersItsCallAsFailed) {
  struct Case {
    std::string name;
    std::function<void()> thrower;
    std::string answer;
  };
  // An exception derived from std::exception adds its text to the answer; a thrown int has none,
  // so that answer names just the command.
  const auto std_error = [] { throw std::runtime_error("disk on fire"); };
  const auto other = [] { throw 7; };
  const Case cases[] = {
      // Synchronous commands run inside the window toolkit's callback.
      {"quit_app", std_error, "command quit_app failed: disk on fire"},
      {"autostart_get", other, "command autostart_get failed"},
      // Task commands, plain and answering later.
      {"driver_status", other, "command driver_status failed"},
      {"voice_manifest", other, "command voice_manifest failed"},
      {"hub_load", std_error, "command hub_load failed: disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Spawned work is collected and run later, so an exception that escapes the dispatch can be
    // told from one that escapes the task.
    std::vector<std::function<void()>> spawned;
    Dispatcher dispatcher([&](std::function<void()> work) { spawned.push_back(std::move(work)); });
    if (c.name == "voice_manifest" || c.name == "hub_load") {
      // The body takes the call by value and throws before using its resolver, so the answer
      // cannot come from the body.
      ASSERT_TRUE(dispatcher.register_deferred_command(c.name, [&c](CommandCall) { c.thrower(); }));
    } else {
      ASSERT_TRUE(dispatcher.register_command(c.name, [&c](const CommandCall&) -> CommandAnswer {
        c.thrower();
        return json::Value();
      }));
    }
    Answer answer;
    bool handled = false;
    EXPECT_NO_THROW(handled = dispatcher.dispatch_command(make_call(c.name, answer)));
    EXPECT_TRUE(handled);
    // For a command that already ran inside dispatch_command there is nothing here to run.
    for (auto& work : spawned) EXPECT_NO_THROW(work());
    EXPECT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json::Value(c.answer));
  }
}

// A main loop of its own: a thread that runs posted work until it ends.
class TestMainLoop {
public:
  TestMainLoop() : thread_([this] { serve(); }) {}
  ~TestMainLoop() { end(); }

  MainLoop loop() {
    // After end() has joined the thread, thread_ holds the empty id, which equals that of no
    // running thread. A late caller is therefore not taken for the loop's own and goes on to post,
    // which answers false. Both functions point at this object and must not be used after it is
    // gone.
    return MainLoop{[this] { return std::this_thread::get_id() == thread_.get_id(); },
                    [this](std::function<void()> work) {
                      std::lock_guard lock(mutex_);
                      // Read under the lock that end() takes to set it, so work is either queued
                      // in time and run, or refused; it is not accepted and then lost.
                      if (ended_) return false;
                      queue_.push_back(std::move(work));
                      changed_.notify_all();
                      return true;
                    }};
  }
  std::thread::id id() const { return thread_.get_id(); }
  // May be called again, as the destructor does after a test has ended the loop itself; joinable()
  // guards the second join. It must not run on the loop's own thread, which would then join
  // itself.
  void end() {
    {
      // This lock has to be released before the join, because serve() needs the mutex in order to
      // return.
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return ended_ || !queue_.empty(); });
      // An empty queue after the wait means that the loop has ended. Work queued before the end is
      // run first.
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      // The mutex is free while the work runs, so that the work can itself post to the loop
      // without a deadlock.
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool ended_ = false;
  // Declared last because members are initialised in this order: serve() may start at once and
  // uses the mutex, the condition, the queue and the flag.
  std::thread thread_;
};

// The window as the toolkit would offer it; notes the thread of each call.
class ThreadNotingWindow final : public MainWindowHost {
public:
  // The list belongs to the test, must outlive the window and has no lock of its own.
  explicit ThreadNotingWindow(std::vector<std::pair<std::string, std::thread::id>>& calls) : calls_(calls) {}
  MainWindowSnapshot snapshot() override {
    calls_.emplace_back("snapshot", std::this_thread::get_id());
    return MainWindowSnapshot{1, 1, 0};
  }
  void restore(MainWindowSnapshot) override { calls_.emplace_back("restore", std::this_thread::get_id()); }

private:
  std::vector<std::pair<std::string, std::thread::id>>& calls_;
};

// Lets an exit begin with no tool named and nothing installing, then fails at the hand-off, so
// that the preparation has to be undone after it has started.
class FailingToolHandOff final : public ToolsExitGate {
public:
  std::optional<std::vector<std::string>> begin_tools_exit() override { return std::vector<std::string>{}; }
  bool close_install_gate_if_idle() override { return true; }
  bool is_any_tool_installing() override { return false; }
  void wait_for_change() override {}
  Result<ToolQuitSummary, std::string> hand_off_quit_to_running_tools() override {
    return fail(std::string("无法核对工具进程路径"));
  }
  void reopen_tools_after_exit() override {}
  Result<std::vector<std::string>, std::string> running_tool_names() override { return std::vector<std::string>{}; }
  bool is_game_runtime_installing() override { return false; }
};

TEST(MainThreadWindowAudit, AnUpdatePreparationOnAWorkerTouchesTheWindowOnlyOnTheMainThread) {
  TestMainLoop main_loop;
  std::vector<std::pair<std::string, std::thread::id>> calls;  // written on the main loop only
  LifecycleHost host;
  host.main_window = std::make_shared<MainThreadWindow>(std::make_unique<ThreadNotingWindow>(calls), main_loop.loop());
  // Both spawners run their work in place, so the preparation stays on the worker thread and its
  // answer is there once that thread is joined.
  host.spawn = [](std::function<void()> f) { f(); };
  host.spawn_blocking = [](std::function<void()> f) { f(); };
  host.request_exit = [](std::int32_t) {};
  Lifecycle lifecycle(std::move(host), std::make_shared<FailingToolHandOff>());

  // lifecycle_prepare_update runs as a task on a runtime worker; the failed
  // hand-off undoes the preparation and puts the window back.
  const std::thread::id main_thread = main_loop.id();
  // Starts as a success, so a callback that never comes fails the check below.
  Result<UpdatePreparation, std::string> answer = UpdatePreparation{};
  std::thread worker([&] { lifecycle.prepare_update([&](Result<UpdatePreparation, std::string> given) { answer = std::move(given); }); });
  worker.join();
  // Joining the loop's thread puts its writes to calls before the reads below.
  main_loop.end();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "无法核对工具进程路径");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "snapshot");
  EXPECT_EQ(calls[1].first, "restore");
  for (const auto& [what, thread] : calls) EXPECT_EQ(thread, main_thread) << what << " ran off the main thread";
}

TEST(MainThreadWindowAudit, AnEndedLoopIsAFailureAndTheWindowIsNotTouched) {
  TestMainLoop main_loop;
  std::vector<std::pair<std::string, std::thread::id>> calls;
  MainThreadWindow window(std::make_unique<ThreadNotingWindow>(calls), main_loop.loop());
  // Ended before the window is first used, so posting is refused and the call must fail without
  // running the work on the caller's thread.
  main_loop.end();
  auto taken = window.snapshot();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "the window loop has ended");
  EXPECT_FALSE(window.restore(MainWindowSnapshot{1, 0, 1}));
  EXPECT_TRUE(calls.empty());

  // A loop that drops the work unrun, and one that keeps it but never runs
  // it: the caller does not wait for ever.
  MainThreadWindow dropping(std::make_unique<ThreadNotingWindow>(calls),
                            MainLoop{[] { return false; }, [](std::function<void()>) { return true; }});
  // The loop claims to have taken the work, but the function is destroyed when the lambda returns.
  // The answer is that of an ended loop and not that of a time limit, so the loss itself must be
  // noticed.
  auto dropped = dropping.snapshot();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "the window loop has ended");
  std::vector<std::function<void()>> kept;
  MainThreadWindow stuck(std::make_unique<ThreadNotingWindow>(calls),
                         MainLoop{[] { return false; },
                                  [&kept](std::function<void()> work) {
                                    // The work stays alive here, so no loss can be noticed and the
                                    // limit of 50 ms has to end the wait.
                                    kept.push_back(std::move(work));
                                    return true;
                                  }},
                         std::chrono::milliseconds(50));
  auto late = stuck.snapshot();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the window did not answer");
  // The three windows share this list, so the check covers all of them.
  EXPECT_TRUE(calls.empty());
}

TEST(SingleInstanceAudit, AStartThatTheRunningInstanceDoesNotTakeEnds) {
  testing::TempDir dir;
  // Another process holds the instance but never listens (it hangs).
  const int held = ::open((dir / "com.ridod.test.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the open file description, not to the process, so this descriptor can
  // stand for another process although acquire runs in the same one.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto later = SingleInstance::acquire(dir.path(), "com.ridod.test", {{"prog"}, "/"}, {});
  ::close(held);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().failure, InstanceFailure::forward_failed);
  // A start that could not pass on its arguments ends; it does not run beside the instance that
  // holds the lock.
  EXPECT_EQ(start_role_after_acquire(false, &later.error()), StartRole::end_unforwarded);

  struct Case {
    bool acquired;
    std::optional<InstanceFailure> failure;
    StartRole role;
  };
  // Not acquired and no error means that the running instance took the start. Of the two failures,
  // only unavailable lets the program run without the single-instance rule.
  for (const Case& c : {Case{true, std::nullopt, StartRole::run_as_the_instance},
                        Case{false, std::nullopt, StartRole::end_after_forwarding},
                        Case{false, InstanceFailure::forward_failed, StartRole::end_unforwarded},
                        Case{false, InstanceFailure::unavailable, StartRole::run_without_single_instance}}) {
    std::optional<SingleInstanceError> error;
    if (c.failure) error.emplace("x", *c.failure);
    EXPECT_EQ(start_role_after_acquire(c.acquired, error ? &*error : nullptr), c.role);
  }
}

}  // namespace
}  // namespace ridod::shell
