/*
 * Follows a game operation from its start to its settlement: an action begins it under the state
 * lock, a background worker then checks the process between sleeps until it has the expected
 * outcome or the deadline passes. The rig supplies the worker's host, with real threads, a manual
 * clock and a hook before each sleep, so a test can end the game at a chosen pass. State is shared
 * through one lock that can be poisoned by a failing holder. The later tests cover the guard
 * before a launch: target check, launch record, start, and rollback when the start fails.
 */
#include "commands/launch/game_actions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/async/mutex.hpp"
#include "core/fs/durable_write.hpp"
#include "core/json/text_reader.hpp"
#include "launch_fixture.hpp"
#include "platform/fault_injection.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace ridod::launch {
namespace {

using namespace std::chrono_literals;

// Expects valid JSON, as the reader's result is used without a check.
json::Value parsed_args(std::string_view text) {
  json::TextReader reader(text);
  return *reader.value();
}

// A page host around a working state: the lock the worker takes again, a
// manual clock the worker's sleeps move, and the worker threads it joins.
struct OperationRig {
  platform::ManualClock clock{std::chrono::system_clock::now()};
  platform::ScopedClock scoped{clock};
  ridod::testing::TempDir home;
  async::Mutex<GameWorkingState> cell;
  fixture::FakeWindows windows;
  std::vector<std::thread> workers;
  std::atomic<int> passes{0};
  std::function<void(int)> on_pass;  // runs before pass n (counted from 1)
  // Written on a worker thread, hence the mutex; the tests read it after the workers were joined.
  std::vector<std::string> announced;
  std::mutex announced_mutex;
  // Its size numbers the folders and install ids, so the first stub gets Game0 and install-0 and a
  // second one does not collide with it.
  std::vector<ProcessKey> started;

  // The functions keep a pointer to the rig, so it has to outlive the workers that use them. The
  // destructor sees to that by joining first.
  GameOperationHost host(std::string game_key) {
    GameOperationHost h;
    h.game_key = std::move(game_key);
    h.with_state = [this](const std::function<void(GameWorkingState&)>& visit) -> Result<void, GameBlockError> {
      // A poisoned lock is reported as an error and not entered, which is how the worker learns
      // that the state can no longer be used.
      auto guard = cell.lock();
      if (!guard) return fail(game_error(ErrorCode::failed, "the game state is unusable"));
      visit(**guard);
      return ok;
    };
    h.announce_game_used = [this](std::string_view key) {
      std::lock_guard lock(announced_mutex);
      announced.emplace_back(key);
    };
    // The thread starts at once, often while the caller still holds the state lock. It then waits
    // at its first visit to the state, so the caller sees the operation pending.
    h.run_in_background = [this](std::function<void()> work) { workers.emplace_back(std::move(work)); };
    // Runs the hook and then moves the clock without really sleeping, so a deadline is reached
    // after enough passes in very little time. The hooks may take the state lock themselves, so
    // the worker must not hold it while it sleeps.
    h.sleep = [this](std::chrono::milliseconds by) {
      const int n = ++passes;
      if (on_pass) on_pass(n);
      clock.advance(by);
    };
    return h;
  }

  // The stub started as a managed session of this state.
  ProcessKey start_stub(const char* mode, const std::string& game = "poe1") {
    const auto root = home / ("Game" + std::to_string(started.size()));
    const auto exe = fixture::install_stub(root, "Game.exe");
    auto ports = desktop_launch_ports();
    // Takes the state lock itself, so a caller that already holds a guard of this cell must let it
    // go first. Ignoring the poison keeps the helper usable after a holder has failed.
    auto guard = cell.lock_ignoring_poison();
    auto outcome = start_managed_game_process(guard->sessions, ExeTarget{exe.string(), {mode}},
                                              {"install-" + std::to_string(started.size()), "v1", root.string()},
                                              game, ports);
    EXPECT_TRUE(outcome.has_value());
    const ProcessKey key = std::get<ProcessKey>(*outcome);
    started.push_back(key);
    return key;
  }

  // Called from the hook on the worker's thread as well as from the tests. It waits for the exit,
  // so the worker's next look finds the process gone; the table entry stays, and an unknown key
  // does nothing.
  void end_process(const ProcessKey& key) {
    auto guard = cell.lock_ignoring_poison();
    auto it = guard->sessions.managed.find(key);
    if (it != guard->sessions.managed.end()) {
      (void)it->second.process.terminate();
      (void)it->second.process.wait_for_exit(5s);
    }
  }

  void join() {
    for (auto& worker : workers) worker.join();
    // A thread can be joined once. Clearing the list lets the destructor call join again after a
    // test already did.
    workers.clear();
  }

  // Needs an operation that was begun, since the optional is read without a check. It returns a
  // copy, so the caller holds no lock afterwards.
  GameOperation last() {
    auto guard = cell.lock_ignoring_poison();
    return *guard->last_operation;
  }

  ~OperationRig() {
    // Joined before the lock is taken: a worker still waiting for the state would otherwise never
    // finish, and neither would the destructor.
    join();
    auto guard = cell.lock_ignoring_poison();
    for (auto& [key, session] : guard->sessions.managed) (void)session.process.terminate();
  }
};

// Two ids in a row must differ, since a page finds its operation by this id alone.
TEST(GameOperations, OperationIdsAreThirtyTwoLowercaseHexDigits) {
  auto a = allocate_operation_id();
  auto b = allocate_operation_id();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32U);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

enum class Expect : std::uint8_t { alive, ended, ended_unknown_process };

struct WorkerCase {
  const char* name;
  const char* game;
  OperationKind kind;
  Expect expect;
  int end_at_pass;             // the stub is ended before this pass (0: never)
  std::chrono::seconds begun;  // how long before now the operation began
  OperationState state;
  const char* error;  // "" for none
  bool announced;
};

// The hook runs before the worker looks at the process, which is why a stub ended at pass 1 makes
// the launch fail. With begun at 120s the deadline has passed before the first look, and the
// operation fails although the process is alive.
TEST(GameOperations, WorkerSettlesEachOperationByItsProcessAndDeadline) {
  const std::vector<WorkerCase> cases = {
      {"launch of a running game succeeds", "gta6", OperationKind::launch, Expect::alive, 0, 0s,
       OperationState::succeeded, "", true},
      {"launch of VevidovORO is announced", "pbz", OperationKind::launch, Expect::alive, 0, 0s,
       OperationState::succeeded, "", true},
      {"launch of another game is not announced", "poe1", OperationKind::launch, Expect::alive, 0, 0s,
       OperationState::succeeded, "", false},
      {"launched process already gone", "gta6", OperationKind::launch, Expect::alive, 1, 0s, OperationState::failed,
       "could not verify the game operation", false},
      {"deadline wins over a verified launch", "gta6", OperationKind::launch, Expect::alive, 0, 120s,
       OperationState::failed, "game observation deadline elapsed", false},
      {"stop of a process that exits late", "poe1", OperationKind::stop, Expect::ended, 5, 0s,
       OperationState::succeeded, "", false},
      {"stop of a process that ignores the request", "poe1", OperationKind::stop, Expect::ended, 0, 0s,
       OperationState::failed, "game observation deadline elapsed", false},
      {"stop of a process the table does not hold", "poe1", OperationKind::stop, Expect::ended_unknown_process, 0, 0s,
       OperationState::failed, "could not verify the game operation", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperationRig rig;
    const ProcessKey key = rig.start_stub("ignore", c.game);
    if (c.end_at_pass > 0) {
      // The key and the pass number are captured by value, because the hook runs later on the
      // worker's thread.
      rig.on_pass = [&rig, key, at = c.end_at_pass](int n) {
        if (n == at) rig.end_process(key);
      };
    }
    ProcessExpectation expectation = ExpectAlive{key};
    if (c.expect == Expect::ended) expectation = ExpectEnded{key};
    // The same pid with another creation time is another process, so the table has no entry for
    // it. The stop must then fail and not take the absence for a successful end.
    if (c.expect == Expect::ended_unknown_process) expectation = ExpectEnded{ProcessKey{key.pid, key.creation + 1}};
    // A plain shared value plays the locks an operation holds. The weak pointer tells when the
    // last owner has let go, without being an owner itself.
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    {
      // Held over the checks below: the worker needs this lock to settle anything, so pending is
      // certain here even if its thread is already running.
      auto guard = rig.cell.lock();
      auto answer = begin_game_operation(**guard, rig.host(c.game), std::move(expectation), c.kind, "op-1",
                                         platform::monotonic_now() - c.begun, {held});
      EXPECT_EQ(answer, json::Value(json::Object{{"operationId", "op-1"}}));
      EXPECT_EQ((*guard)->last_operation->state, OperationState::pending);
      // A stop marks the process being closed, a launch does not. The mark has to be gone once the
      // operation settles, whatever the outcome.
      EXPECT_EQ((*guard)->closing_process.has_value(), c.kind == OperationKind::stop);
    }
    // Drops the test's own share, so that from here on the weak pointer reflects the worker's
    // share alone.
    held.reset();
    rig.join();
    const GameOperation settled = rig.last();
    EXPECT_EQ(settled.state, c.state);
    if (*c.error == '\0') {
      EXPECT_FALSE(settled.error.has_value());
    } else {
      EXPECT_EQ(settled.error, game_error(ErrorCode::failed, c.error));
    }
    EXPECT_EQ(rig.announced.size(), c.announced ? 1U : 0U);
    EXPECT_TRUE(watch.expired()) << "the held locks are released when the operation settles";
    EXPECT_FALSE(rig.cell.lock_ignoring_poison()->closing_process.has_value());
  }
}

TEST(GameOperations, PoisonedStateLockEndsTheWorkerWithoutEndingTheProgram) {
  OperationRig rig;
  const ProcessKey key = rig.start_stub("ignore");
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  // A holder that fails while holding the lock poisons it. Set before the
  // worker starts: its first pass may come at once.
  rig.on_pass = [&rig](int n) {
    if (n != 1) return;
    try {
      auto guard = rig.cell.lock_ignoring_poison();
      // Thrown while the guard is alive, so the lock is released by stack unwinding, and that is
      // what poisons it.
      throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
  };
  {
    auto guard = rig.cell.lock();
    (void)begin_game_operation(**guard, rig.host("gta6"), ExpectAlive{key}, OperationKind::launch, "op-p",
                               platform::monotonic_now(), {held});
  }
  held.reset();
  rig.join();
  EXPECT_TRUE(rig.cell.is_poisoned());
  EXPECT_TRUE(watch.expired());
  // The worker cannot write to a poisoned state, so the operation stays pending. Its held locks
  // are released all the same, or later actions would be shut out by them.
  EXPECT_EQ(rig.last().state, OperationState::pending);
  EXPECT_TRUE(rig.announced.empty());
}

TEST(GameOperations, AHostWithoutItsStateEndsTheWorkerWithoutEndingTheProgram) {
  OperationRig rig;
  const ProcessKey key = rig.start_stub("ignore");
  GameOperationHost host = rig.host("gta6");
  // An empty function in place of one that reports an error: calling it unchecked would throw on
  // the worker's thread and end the program.
  host.with_state = nullptr;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  {
    auto guard = rig.cell.lock();
    (void)begin_game_operation(**guard, host, ExpectAlive{key}, OperationKind::launch, "op-n",
                               platform::monotonic_now(), {held});
  }
  held.reset();
  rig.join();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(rig.last().state, OperationState::pending);
}

TEST(GameOperations, StopOfAnotherGameClosesItsWindowAndWaitsForTheExit) {
  OperationRig rig;
  const ProcessKey key = rig.start_stub("ignore");
  rig.windows.windows.push_back(fixture::game_window(9, key.pid));
  std::string session_id;
  {
    auto guard = rig.cell.lock();
    session_id = (*guard)->sessions.managed.at(key).running.session_id;
  }
  // The game quits a few passes after the close request.
  rig.on_pass = [&rig, key](int n) {
    // Ended at the third pass, so the worker has to keep looking after the close request and
    // settles by the exit, not by the request having been sent.
    if (n == 3) rig.end_process(key);
  };
  const GameOperationHost host = rig.host("poe1");
  {
    // One guard covers all the calls below. Between separate guards the worker could settle the
    // stop, and the second request would no longer be refused.
    auto guard = rig.cell.lock();
    auto answer = run_close_action(**guard, host, "game.stop", parsed_args("{\"sessionId\":\"" + session_id + "\"}"),
                                   GameFlavor::other, rig.windows);
    ASSERT_TRUE(answer.has_value());
    const std::string id = answer->as_object().find("operationId")->as_string();
    EXPECT_EQ(id.size(), 32U);
    EXPECT_EQ(rig.windows.closed, std::vector<std::uint64_t>{9});
    // While it is pending every further stop is refused.
    auto again = run_close_action(**guard, host, "game.close", parsed_args("[\"" + session_id + "\"]"),
                                  GameFlavor::other, rig.windows);
    EXPECT_EQ(again.error(), game_error(ErrorCode::busy, "another action is pending for this game"));
    // Asking for the stop target is refused too, although it closes nothing.
    auto target = run_close_action(**guard, host, "host.stop-target", parsed_args("[\"" + session_id + "\"]"),
                                   GameFlavor::other, rig.windows);
    EXPECT_EQ(target.error(), game_error(ErrorCode::busy, "another action is pending for this game"));
  }
  rig.join();
  EXPECT_EQ(rig.last().kind, OperationKind::stop);
  EXPECT_EQ(rig.last().state, OperationState::succeeded);
  EXPECT_TRUE(rig.announced.empty());
}

TEST(GameOperations, RegisteredLaunchStartsTheGameAndFollowsIt) {
  OperationRig rig;
  const auto root = rig.home / "Registered";
  const auto exe = fixture::install_stub(root, "Game.exe");
  auto ports = desktop_launch_ports();
  auto held = std::make_shared<int>(3);
  std::weak_ptr<int> watch = held;
  {
    // Keeps the first launch pending while the second is tried, so the busy answer does not depend
    // on how fast the worker is.
    auto guard = rig.cell.lock();
    auto answer = start_registered_launch(**guard, rig.host("gta6"), ExeTarget{exe.string(), {"ignore"}},
                                          {"install-r", "v1", root.string()}, ports, {held});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*guard)->sessions.managed.size(), 1U);
    auto second = start_registered_launch(**guard, rig.host("gta6"), ExeTarget{exe.string(), {"ignore"}},
                                          {"install-r", "v1", root.string()}, ports, {});
    EXPECT_EQ(second.error(), game_error(ErrorCode::busy, "another action is pending for this game"));
  }
  held.reset();
  rig.join();
  EXPECT_EQ(rig.last().state, OperationState::succeeded);
  EXPECT_EQ(rig.announced, std::vector<std::string>{"gta6"});
  EXPECT_TRUE(watch.expired());
  // The stub writes this record itself, which proves that the process really ran and was not just
  // entered in the table.
  EXPECT_FALSE(fixture::wait_for_start_record(exe).empty());
}

// ---- The action guard ----------------------------------------------------------------------

struct GuardRig : OperationRig {
  // The target the user agreed to, against the one found at launch time in `current`. It is
  // declared first because `current` is copied from it, so the two agree until a test changes one.
  ApprovedTarget approved{"v1", "install-a", "/games/GTA6"};
  ApprovedTarget current = approved;
  bool mods_enabled = false;
  bool gentle = false;
  bool launch_fails = false;
  // What start_launch was asked for, including a start that then fails. An empty list proves that
  // the guard stopped before the launch.
  std::vector<Vanilla> launches;
  std::vector<ProcessKey> armed;
  // What happened, in order: "record", "start", "roll back", "started <pid>".
  std::vector<std::string> order;
  std::optional<LaunchRecordFailure> record_fails;
  ProcessKey game{};

  // The steps read the rig's fields when they are called, not when they are made, so a test may
  // change a field afterwards.
  GuardSteps steps() {
    GuardSteps s;
    s.confirm_target = [this](GameWorkingState&) -> Result<ApprovedTarget, GameBlockError> { return current; };
    s.saved_mods_enabled = [this] { return mods_enabled; };
    s.saved_gentle_alt_f4 = [this] { return gentle; };
    s.start_launch = [this](Vanilla vanilla) -> Result<ProcessKey, GameBlockError> {
      launches.push_back(vanilla);
      order.emplace_back("start");
      if (launch_fails) return fail(game_error(ErrorCode::failed, "the verified game could not be launched"));
      // Nothing is started here: the key belongs to a stub the test started beforehand. A test
      // that forgets this hands the worker an empty key.
      return game;
    };
    s.arm_close_hotkey = [this](const ProcessKey& key) { armed.push_back(key); };
    return s;
  }

  LaunchRecordSteps record_steps() {
    LaunchRecordSteps steps;
    steps.record = [this]() -> Result<void, LaunchRecordFailure> {
      // Noted before the failure is returned, so a failed attempt still shows in the order.
      order.emplace_back("record");
      if (record_fails) return fail(*record_fails);
      return ok;
    };
    steps.roll_back = [this] { order.emplace_back("roll back"); };
    steps.started = [this](std::optional<std::uint32_t> pid) {
      order.push_back("started " + (pid ? std::to_string(*pid) : std::string("none")));
    };
    return steps;
  }

  Result<json::Value, GameBlockError> guard(Vanilla vanilla, const std::optional<LaunchRecordSteps>& backup) {
    // The lock is released when this returns, and the worker that was begun can then proceed. Do
    // not call it while another guard of the cell is held.
    auto locked = cell.lock();
    return guard_pending_game_action(**locked, host("gta6"), approved, vanilla, backup, steps(), {});
  }
};

TEST(GameActionGuard, RefusesWhilePendingOrWhenTheTargetChanged) {
  GuardRig rig;
  rig.game = rig.start_stub("ignore", "gta6");
  rig.current.folder = "/games/gta6";  // the same folder in another letter case is another target
  EXPECT_EQ(rig.guard(Vanilla::no, std::nullopt).error(),
            game_error(ErrorCode::unavailable, "the managed launch target changed"));
  EXPECT_TRUE(rig.launches.empty());
  rig.current = rig.approved;
  // With the saved setting on, the guard arms the close hotkey for the process that start_launch
  // returned.
  rig.gentle = true;
  // The worker waits until the test has seen the pending operation.
  std::atomic<bool> go{false};
  rig.on_pass = [&go](int) {
    while (!go) std::this_thread::sleep_for(1ms);
  };
  auto first = rig.guard(Vanilla::no, std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(rig.armed, std::vector<ProcessKey>{rig.game});
  EXPECT_EQ(rig.guard(Vanilla::no, std::nullopt).error(),
            game_error(ErrorCode::busy, "another action is pending for this game"));
  // The worker waits inside its sleep without holding the state lock, so the stub can be ended
  // from here. It must be gone before `go` is set, or the worker could find it alive and report
  // success.
  rig.end_process(rig.game);
  go = true;
  rig.join();
  // The next operation's worker may outlive `go`: it runs without the hook.
  rig.on_pass = nullptr;
  EXPECT_EQ(rig.last().state, OperationState::failed);
  rig.game = rig.start_stub("ignore", "gta6");
  EXPECT_TRUE(rig.guard(Vanilla::no, std::nullopt).has_value()) << "a settled operation lets the next one pass";
}

// Mods stay on in one of the four combinations: not asked for vanilla, and saved as enabled. In
// the others the launch is vanilla.
TEST(GameActionGuard, KeepsModsOnlyWhenAskedAndSaved) {
  struct ModsCase {
    Vanilla vanilla;
    bool saved;
    Vanilla launched;
  };
  const std::vector<ModsCase> cases = {{Vanilla::no, true, Vanilla::no},
                                       {Vanilla::no, false, Vanilla::yes},
                                       {Vanilla::yes, true, Vanilla::yes},
                                       {Vanilla::yes, false, Vanilla::yes}};
  for (const auto& c : cases) {
    // A new rig for each row, because the operation begun by the row before could still be pending
    // and would refuse this one.
    GuardRig rig;
    rig.game = rig.start_stub("ignore", "gta6");
    rig.mods_enabled = c.saved;
    ASSERT_TRUE(rig.guard(c.vanilla, std::nullopt).has_value());
    EXPECT_EQ(rig.launches, std::vector<Vanilla>{c.launched});
  }
}

// The records themselves (their places, the detach with its outcome names,
// the unreadable record set aside, the rollback) are the automatic
// backups' and are tested through the program's steps in the shell's
// tests; here the guard's order around them.
TEST(GameActionGuard, WritesTheLaunchRecordBeforeTheGameStartsAndTellsItTheStartedGame) {
  GuardRig rig;
  rig.game = rig.start_stub("ignore", "gta6");
  // The worker waits until the test has seen the pending operation: its
  // first pass would otherwise find the started game and settle it.
  std::atomic<bool> go{false};
  rig.on_pass = [&go](int) {
    while (!go) std::this_thread::sleep_for(1ms);
  };
  // Kept in a variable and asserted after the join. An ASSERT that returned here would leave the
  // worker waiting for `go` while the destructor joins it.
  const bool begun = rig.guard(Vanilla::no, rig.record_steps()).has_value();
  const auto order = rig.order;
  const bool pending = begun && rig.last().state == OperationState::pending;
  go = true;
  rig.join();
  rig.on_pass = nullptr;
  ASSERT_TRUE(begun);
  EXPECT_EQ(order, (std::vector<std::string>{"record", "start", "started " + std::to_string(rig.game.pid)}));
  EXPECT_TRUE(pending);
}

TEST(GameActionGuard, StopsTheLaunchWhenItsRecordCannotBeWritten) {
  struct FaultCase {
    const char* name;
    std::optional<LaunchRecordFailure> failure;
    bool no_writer;
  };
  const std::vector<FaultCase> cases = {
      {"the earlier record cannot be moved aside", LaunchRecordFailure{LaunchRecordStage::detach, "disk full"}, false},
      {"the launch's record cannot be written", LaunchRecordFailure{LaunchRecordStage::record, "disk full"}, false},
      {"no writer of the records", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardRig rig;
    rig.game = rig.start_stub("ignore", "gta6");
    rig.record_fails = c.failure;
    auto steps = rig.record_steps();
    // With the function empty nothing can be recorded, and the guard has to answer as it does for
    // a failed write and not skip the step.
    if (c.no_writer) steps.record = nullptr;
    auto answer = rig.guard(Vanilla::no, steps);
    EXPECT_TRUE(rig.launches.empty()) << "the game must not start without its record";
    ASSERT_FALSE(answer.has_value());
    // Both stages of failure and the absent writer give this same message; the detail "disk full"
    // does not reach the page.
    EXPECT_EQ(answer.error(), game_error(ErrorCode::failed,
                                         "could not record the pending save backup; the game was not started"));
    // No operation may be left behind, as a pending one would make the next attempt answer busy.
    EXPECT_FALSE(rig.cell.lock_ignoring_poison()->last_operation.has_value());
    // A record that was not written has nothing to roll back.
    EXPECT_EQ(rig.order, c.no_writer ? std::vector<std::string>{} : std::vector<std::string>{"record"});
  }
}

TEST(GameActionGuard, AFailedStartRollsTheRecordBack) {
  GuardRig rig;
  // No stub is started for this test: the launch step fails before it would return a process key.
  rig.launch_fails = true;
  auto answer = rig.guard(Vanilla::no, rig.record_steps());
  EXPECT_EQ(answer.error(), game_error(ErrorCode::failed, "the verified game could not be launched"));
  // The record was written before the start, so it has to be taken back. No "started" entry
  // follows, since there is no game to tell of.
  EXPECT_EQ(rig.order, (std::vector<std::string>{"record", "start", "roll back"}));
  EXPECT_FALSE(rig.cell.lock_ignoring_poison()->last_operation.has_value());
}

}  // namespace
}  // namespace ridod::launch
