/*
 * Starts, observes and closes stub games and checks what the session code records and answers at
 * each step. Most tests pair a real child process with a fake window list, so exits and process
 * identity come from the system while the windows are whatever the test puts there. A start fills
 * the session table under a key of pid and creation value. A stop looks that session up, asks its
 * window to close and hands back an operation id, which the status, force and cancel calls then
 * need. Status is polled, because a process ends some time after it was asked to. The last test
 * swaps the fake windows for a real X server.
 */
#include "commands/launch/game_sessions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "commands/launch/process_rules.hpp"
#include "core/json/json.hpp"
#include "launch_fixture.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace ridod::launch {
namespace {

using namespace std::chrono_literals;
using fixture::FakeWindows;
using fixture::game_window;
using fixture::install_stub;
using fixture::wait_until;
using ridod::testing::TempDir;

// The comparison is on the exact text, so key order and spacing count as well as the values. The
// two kinds of absence differ: a missing version or install is written as null, while a missing
// close flag drops its key. A false close flag is still written, as s3 shows against s1.
TEST(RunningSessionView, AbsentVersionAndInstallAreNullAndAnAbsentCloseIsLeftOut) {
  struct Case {
    RunningSession session;
    const char* expected;
  };
  const Case cases[] = {
      {RunningSession{"s1", std::nullopt, std::nullopt, std::nullopt, Origin::observed, false, std::nullopt},
       R"({"canStop":false,"installId":null,"origin":"observed","sessionId":"s1","versionId":null})"},
      {RunningSession{"s2", "pc", "abc", std::nullopt, Origin::platform, true, true},
       R"({"canClose":true,"canStop":true,"installId":"abc","origin":"platform","sessionId":"s2","versionId":"pc"})"},
      {RunningSession{"s3", "pc", std::nullopt, std::nullopt, Origin::observed, false, false},
       R"({"canClose":false,"canStop":false,"installId":null,"origin":"observed","sessionId":"s3","versionId":"pc"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_text(running_session_view(c.session)), c.expected);
}

// A process that can't be opened counts as ended. One that opens is asked with a zero wait, so the
// call never blocks, and a wait that fails counts as still running. Callers that expect an exit
// therefore poll this through wait_until.
bool has_ended(std::uint32_t pid) {
  auto handle = platform::ProcessHandle::open(pid);
  if (!handle) return true;
  auto ended = handle->wait_for_exit(0ms);
  return ended && *ended;
}

// A game page's working state with one managed session of a stub game.
struct SessionRig {
  // Declared first because root is built from it. Members are destroyed in reverse order, so the
  // directory outlives everything below it, and the destructor body has ended the stub before
  // that.
  TempDir home;
  std::filesystem::path root = home / "PBZ";
  std::filesystem::path exe;
  GameWorkingState state;
  ProcessKey key;
  std::string session_id;
  // Only the windows are fake. A close request is recorded in closed and has no effect on the real
  // process unless a test sets on_close.
  FakeWindows windows;
  LaunchPorts ports = desktop_launch_ports();

  // The mode is passed to the stub as its only argument. A constructor can't use the ASSERT
  // macros, since they return a value-less failure from a function, so a failed start is reported
  // with EXPECT and the rest of the setup is skipped.
  explicit SessionRig(const char* mode = "ignore") {
    exe = install_stub(root, "PBZ.exe");
    auto started = start_managed_game_process(state.sessions, ExeTarget{exe.string(), {mode}},
                                              {"install-1", "v1", root.string()}, "pbz", ports);
    EXPECT_TRUE(started.has_value());
    if (!started) return;
    key = std::get<ProcessKey>(*started);
    session_id = state.sessions.managed.at(key).running.session_id;
    // Window 7 carries the pid of the real stub, which is what ties it to the session when a close
    // looks for a target.
    windows.windows.push_back(game_window(7, key.pid));
  }
  // Ends whatever sessions are still in the table, so a test may return early without leaving a
  // stub behind. The result is dropped because the process may already be gone.
  ~SessionRig() {
    for (auto& [k, session] : state.sessions.managed) (void)session.process.terminate();
  }
};

TEST(ManagedStart, RegistersAVerifiedSessionForTheStartedExecutable) {
  SessionRig rig("sleep");
  ASSERT_EQ(rig.state.sessions.managed.size(), 1U);
  const ManagedSession& session = rig.state.sessions.managed.at(rig.key);
  EXPECT_EQ(session.running.session_id.size(), 32U);
  EXPECT_EQ(session.running.version_id, "v1");
  EXPECT_EQ(session.running.install_id, "install-1");
  EXPECT_EQ(session.running.origin, Origin::platform);
  ASSERT_TRUE(session.running.verified.has_value());
  // The path is made canonical before the comparison, since the temporary directory may be reached
  // through a symbolic link while the recorded image is compared in its resolved form.
  EXPECT_EQ(session.running.verified->image, comparable_path_text(std::filesystem::canonical(rig.exe).string()));
  // Pids are reused, so the key also holds the creation value. It has to equal what the system
  // reports for this pid, or later identity checks would reject the session's own process.
  EXPECT_EQ(rig.key.creation, *platform::process_creation_identity(rig.key.pid));
  // The stub's own record shows that it ran with the installation root as working directory and
  // got its argument unchanged.
  EXPECT_EQ(fixture::wait_for_start_record(rig.exe), "cwd=" + rig.root.string() + "\narg=sleep\n");
}

// The executable exists and could run, but it lies in Elsewhere while the installation root is
// PBZ. The refusal must come before the start: the stub writes a record when it runs, and none may
// appear within 300 ms.
TEST(ManagedStart, RefusesAnExecutableOutsideTheInstallation) {
  TempDir home;
  const auto exe = install_stub(home / "Elsewhere", "PBZ.exe");
  ProcessSessionTable table;
  auto ports = desktop_launch_ports();
  auto started = start_managed_game_process(table, ExeTarget{exe.string(), {"sleep"}},
                                            {"i", "v", (home / "PBZ").string()}, "pbz", ports);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), game_error(ErrorCode::failed, "the verified game could not be launched"));
  EXPECT_TRUE(fixture::wait_for_start_record(exe, 300ms).empty());
}

TEST(ManagedStart, AProcessThatFailsVerificationIsEndedAndReported) {
  TempDir home;
  const auto exe = install_stub(home / "PBZ", "PBZ.exe");
  const auto impostor = install_stub(home / "Other", "PBZ.exe");
  // The failed start returns no key, so the port keeps the pid here. Without it the test couldn't
  // tell whether the wrong process was really ended.
  std::optional<std::uint32_t> started_pid;
  LaunchPorts ports{std::make_shared<fixture::RecordingOpener>(), [&](const platform::ChildCommand& command) {
                      // The running image is another file than the one asked for.
                      platform::ChildCommand swapped = command;
                      // Both files are called PBZ.exe and differ only in their directory, so a
                      // check of the file name alone would let this one through.
                      swapped.program = impostor;
                      auto child = platform::start_child(swapped);
                      if (child) started_pid = child->pid();
                      return child;
                    }};
  ProcessSessionTable table;
  auto started = start_managed_game_process(table, ExeTarget{exe.string(), {"ignore"}},
                                            {"i", "v", (home / "PBZ").string()}, "pbz", ports);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), game_error(ErrorCode::failed, "the new game process could not be verified"));
  ASSERT_TRUE(started_pid.has_value());
  // The stub runs in ignore mode and is given time to disappear. The empty table afterwards shows
  // that a process which fails the check is never left registered as a session.
  EXPECT_TRUE(wait_until([&] { return has_ended(*started_pid); }));
  EXPECT_TRUE(table.managed.empty());
}

// A start may first show as a shell (the kernel sets the new program a
// moment after the start returns; a Windows game starts as Wine's launcher
// script): the check looks again while the process runs and accepts the
// game once it is the one running.
TEST(ManagedStart, AProgramReachedThroughALauncherScriptIsVerifiedOnceItRuns) {
  TempDir home;
  const auto exe = install_stub(home / "PBZ", "PBZ.exe");
  LaunchPorts ports{std::make_shared<fixture::RecordingOpener>(), [&](const platform::ChildCommand& command) {
                      platform::ChildCommand through_shell = command;
                      through_shell.program = "/bin/sh";
                      // With sh -c, the first word after the script becomes $0 and the rest become
                      // $@. Here $0 is the path of PBZ.exe and $@ is sleep, so exec runs the game
                      // with its own argument. exec replaces the shell within the same process, so
                      // the pid stays valid, and the short sleep makes sure that the shell is the
                      // running image at first.
                      through_shell.arguments = {"-c", "sleep 0.2; exec \"$0\" \"$@\"", command.program.string()};
                      for (const auto& argument : command.arguments) through_shell.arguments.push_back(argument);
                      return platform::start_child(through_shell);
                    }};
  ProcessSessionTable table;
  auto started = start_managed_game_process(table, ExeTarget{exe.string(), {"sleep"}},
                                            {"i", "v", (home / "PBZ").string()}, "pbz", ports);
  ASSERT_TRUE(started.has_value()) << (started ? "" : started.error().message);
  const ProcessKey key = std::get<ProcessKey>(*started);
  ASSERT_EQ(table.managed.count(key), 1U);
  EXPECT_EQ(table.managed.at(key).running.verified->image,
            comparable_path_text(std::filesystem::canonical(exe).string()));
  EXPECT_EQ(fixture::wait_for_start_record(exe), "cwd=" + (home / "PBZ").string() + "\narg=sleep\n");
  // There is no SessionRig here to end the stub, so the test does it itself.
  for (auto& [k, session] : table.managed) (void)session.process.terminate();
}

TEST(ManagedStart, ALauncherPlanOpensTheAddressAndRemembersTheKnownSessions) {
  ProcessSessionTable table;
  // A launcher start yields no process key, only the set of sessions known beforehand. This entry
  // must turn up in known_before, so that a game appearing later can be told from one that was
  // already running.
  table.observed.emplace(ProcessKey{4, 5}, RunningSession{});
  auto opener = std::make_shared<fixture::RecordingOpener>();
  // The null start port shows that an address is handled by the opener alone: no child process can
  // be started through these ports.
  LaunchPorts ports{opener, nullptr};
  auto started = start_managed_game_process(table, UrlTarget{"steam://rungameid/1"}, {"i", "v1", "/g"}, "poe1", ports);
  ASSERT_TRUE(started.has_value());
  const auto& launcher = std::get<LauncherStarted>(*started);
  EXPECT_EQ(launcher.version_id, "v1");
  EXPECT_EQ(launcher.known_before, (std::set<ProcessKey>{{4, 5}}));
  EXPECT_EQ(opener->opened, std::vector<std::string>{"steam://rungameid/1"});
  // From here on the opener reports failure, and the start must pass that on as an error rather
  // than as a LauncherStarted.
  opener->refuse = true;
  auto refused = start_managed_game_process(table, UrlTarget{"steam://rungameid/1"}, {"i", "v1", "/g"}, "poe1", ports);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the registered launcher could not be opened");
}

TEST(ProcessIdentity, AProcessWithAnotherCreationIsNotTheOriginal) {
  SessionRig rig("sleep");
  auto target = open_process_target(rig.key, std::filesystem::canonical(rig.exe).string());
  ASSERT_TRUE(target.has_value());
  EXPECT_TRUE(verify_original_process(*target).has_value());
  // Imitates a reused pid: the number still names a live process, but its creation value is one
  // off from the expected one. The same target passed the check just before, so the creation value
  // alone decides.
  target->creation += 1;
  EXPECT_EQ(verify_original_process(*target).error(),
            game_error(ErrorCode::unavailable, "the original game process changed"));
  // The other half of the identity: pid and creation are right, but the expected image is another
  // path, and the target can't even be opened.
  auto other_image = open_process_target(rig.key, "/somewhere/else/PBZ.exe");
  EXPECT_EQ(other_image.error(), game_error(ErrorCode::unavailable, "the original game process changed"));
}

// The answer is a window only when the choice is unambiguous. Two equally good candidates give
// none, because closing a guessed window could hit the wrong one. A title mark outranks size: with
// plain window 1 and marked window 2, the answer is 2. Size matters by flavor: 300 by 200 is
// refused for gta6 when unmarked but accepted for vevidovoro.
TEST(GameWindowChoice, PicksTheOneGoodWindowOrNone) {
  auto marked = [](std::uint64_t id, int w = 800, int h = 600) {
    auto win = game_window(id, 42, w, h);
    win.title = "GTA | VantleCity 1.0";
    return win;
  };
  auto with_class = [](std::uint64_t id, const char* cls, int w = 800, int h = 600) {
    auto win = game_window(id, 42, w, h);
    win.class_name = cls;
    return win;
  };
  auto hidden = game_window(9, 42);
  hidden.visible = false;
  auto owned = game_window(9, 42);
  owned.owned = true;
  struct Row {
    const char* what;
    std::vector<platform::TopWindow> windows;
    GameFlavor flavor;
    // Empty means that no window may be chosen.
    std::optional<std::uint64_t> chosen;
  };
  const std::vector<Row> rows = {
      {"one large window", {game_window(1, 42)}, GameFlavor::gta6, 1},
      {"two large windows", {game_window(1, 42), game_window(2, 42)}, GameFlavor::gta6, std::nullopt},
      {"marked window wins over a large one", {game_window(1, 42), marked(2)}, GameFlavor::gta6, 2},
      {"two marked windows", {marked(1), marked(2)}, GameFlavor::gta6, std::nullopt},
      {"small unmarked gta window", {game_window(1, 42, 300, 200)}, GameFlavor::gta6, std::nullopt},
      {"small vevidovoro window", {game_window(1, 42, 300, 200)}, GameFlavor::vevidovoro, 1},
      {"window of another process", {game_window(1, 43)}, GameFlavor::gta6, std::nullopt},
      {"hidden and owned windows", {hidden, owned}, GameFlavor::gta6, std::nullopt},
      {"input method window", {with_class(1, "MSCTFIME UI")}, GameFlavor::vevidovoro, std::nullopt},
      {"dialog class", {with_class(1, "#32770")}, GameFlavor::gta6, std::nullopt},
      {"runtime class for gta", {with_class(1, "VANTLE")}, GameFlavor::gta6, std::nullopt},
      {"runtime class for vevidovoro", {with_class(1, "vantle")}, GameFlavor::vevidovoro, 1},
  };
  for (const Row& row : rows) {
    FakeWindows windows;
    windows.windows = row.windows;
    EXPECT_EQ(find_game_window(windows, 42, row.flavor), row.chosen) << row.what;
  }
}

// Replaces the clock for the length of each test, so the eight-second limit is reached by
// advancing it and not by waiting. The stub processes still run in real time, which is why their
// exits are polled. scoped_ refers to clock_ and must stay declared after it, so that it is
// destroyed first.
class CloseAttempts : public ::testing::Test {
protected:
  platform::ManualClock clock_{std::chrono::system_clock::now()};
  platform::ScopedClock scoped_{clock_};
};

TEST_F(CloseAttempts, GtaCloseIsClosingForEightSecondsThenForceEndsTheProcess) {
  SessionRig rig;
  // In these tests the first flag is true for a VevidovORO close and the second for the renewal of
  // an earlier one.
  auto op = stop_game_session(rig.state, rig.session_id, false, false, rig.windows);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->size(), 32U);
  EXPECT_EQ(rig.windows.closed, std::vector<std::uint64_t>{7});
  EXPECT_EQ(rig.state.closing_process, rig.key);
  // While one close is pending, a second stop for the same game is refused as busy and sends
  // nothing to the window.
  EXPECT_EQ(stop_game_session(rig.state, rig.session_id, false, false, rig.windows).error(),
            game_error(ErrorCode::busy, "another action is pending for this game"));
  EXPECT_EQ(*request_close_status(rig.state, *op), CloseStatus::closing);
  // Steps to just below the limit: at 7.9 s the close is still closing and force is refused. The
  // next 100 ms make exactly 8 s, which already counts as timed out.
  clock_.advance(7900ms);
  EXPECT_EQ(*request_close_status(rig.state, *op), CloseStatus::closing);
  EXPECT_EQ(request_close_force(rig.state, *op).error(),
            game_error(ErrorCode::not_permitted, "force close is not available for this operation"));
  clock_.advance(100ms);
  EXPECT_EQ(*request_close_status(rig.state, *op), CloseStatus::force_timeout);
  auto forced = request_close_force(rig.state, *op);
  ASSERT_TRUE(forced.has_value());
  // The forced end is confirmed by polling the status. Once it answers succeeded, the outcome is
  // in last_operation, and both the close and the closing mark are gone, so no id is current any
  // more.
  EXPECT_TRUE(wait_until([&] { return *request_close_status(rig.state, *op) == CloseStatus::succeeded; }));
  ASSERT_TRUE(rig.state.last_operation.has_value());
  EXPECT_EQ(rig.state.last_operation->state, OperationState::succeeded);
  EXPECT_FALSE(rig.state.close.has_value());
  EXPECT_FALSE(rig.state.closing_process.has_value());
  EXPECT_EQ(request_close_status(rig.state, "0123").error(),
            game_error(ErrorCode::unavailable, "the close operation is no longer current"));
}

TEST_F(CloseAttempts, AGameThatExitsOnTheRequestSucceedsWithoutForce) {
  SessionRig rig;
  rig.windows.on_close = [&](std::uint64_t) {
    // The game takes a moment to quit after its window was asked to close.
    std::thread([pid = rig.key.pid] {
      std::this_thread::sleep_for(200ms);
      if (auto handle = platform::ProcessHandle::open(pid)) (void)handle->terminate();
    }).detach();
  };
  auto op = stop_game_session(rig.state, rig.session_id, false, false, rig.windows);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(*request_close_status(rig.state, *op), CloseStatus::closing);
  EXPECT_TRUE(wait_until([&] { return *request_close_status(rig.state, *op) == CloseStatus::succeeded; }));
  // The finished session has left the running list, but its id is kept in ended. That lets a later
  // lookup answer that the session has ended, where an id never seen is answered as unknown.
  auto [uncertain, running] = list_running_sessions(rig.state.sessions, rig.state.closing_process, rig.windows);
  EXPECT_TRUE(running.empty());
  EXPECT_EQ(rig.state.sessions.ended, std::deque<std::string>{rig.session_id});
  EXPECT_EQ(find_managed_session(rig.state.sessions, rig.session_id, rig.windows).error(),
            game_error(ErrorCode::unavailable, "the managed game session has ended"));
}

TEST_F(CloseAttempts, WithoutAWindowForceIsAllowedAtOnce) {
  SessionRig rig;
  // With no window there is nothing to ask and so nothing to wait for: no request is sent and
  // force is allowed without the clock moving.
  rig.windows.windows.clear();
  auto op = stop_game_session(rig.state, rig.session_id, false, false, rig.windows);
  ASSERT_TRUE(op.has_value());
  EXPECT_TRUE(rig.windows.closed.empty());
  EXPECT_EQ(*request_close_status(rig.state, *op), CloseStatus::force_no_window);
  ASSERT_TRUE(request_close_force(rig.state, *op).has_value());
  EXPECT_TRUE(wait_until([&] { return has_ended(rig.key.pid); }));
}

TEST_F(CloseAttempts, AVevidovoroCloseWaitsForARenewalBeforeForce) {
  SessionRig rig;
  auto op = stop_game_session(rig.state, rig.session_id, true, false, rig.windows);
  ASSERT_TRUE(op.has_value());
  // At the same 8 s where the other kind of close allows force, this one answers retry_for_force.
  // The closing mark is released so that a new stop can be made, but the close itself stays and no
  // outcome is recorded, since the game is still running. Force stays refused until the renewal.
  clock_.advance(8s);
  EXPECT_EQ(*request_close_status(rig.state, *op), CloseStatus::retry_for_force);
  EXPECT_FALSE(rig.state.last_operation.has_value());
  EXPECT_FALSE(rig.state.closing_process.has_value());
  EXPECT_EQ(request_close_force(rig.state, *op).error(),
            game_error(ErrorCode::not_permitted, "force close is not available for this operation"));
  ASSERT_TRUE(rig.state.close.has_value());

  // The renewal gets an id of its own and allows force at once, because the clock still stands at
  // 8 s after the first request. The old id goes stale, so force can only be asked for with the
  // new one.
  auto renewed = stop_game_session(rig.state, rig.session_id, true, true, rig.windows);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(*renewed, *op);
  EXPECT_EQ(rig.windows.closed.size(), 1U);  // the renewal sends nothing
  EXPECT_EQ(*request_close_status(rig.state, *renewed), CloseStatus::force_timeout);
  EXPECT_EQ(request_close_force(rig.state, *op).error(),
            game_error(ErrorCode::unavailable, "the close operation is no longer current"));
  ASSERT_TRUE(request_close_force(rig.state, *renewed).has_value());
  EXPECT_TRUE(wait_until([&] { return *request_close_status(rig.state, *renewed) == CloseStatus::succeeded; }));
}

TEST_F(CloseAttempts, CancelFailsTheStopAndReleasesTheRequestMark) {
  SessionRig rig;
  auto op = stop_game_session(rig.state, rig.session_id, false, false, rig.windows);
  ASSERT_TRUE(op.has_value());
  // This copy shares the cell with the session, so the test can watch the request mark after the
  // cancel. The mark is what keeps a window from being asked twice. If the cancel left it set, the
  // next stop would send nothing, and closed would hold one entry in place of two.
  auto cell = rig.state.sessions.managed.at(rig.key).cell;
  ASSERT_TRUE(cell && cell->requested_at.has_value());
  EXPECT_EQ(*request_close_cancel(rig.state, *op), CloseStatus::failed);
  ASSERT_TRUE(rig.state.last_operation.has_value());
  EXPECT_EQ(rig.state.last_operation->state, OperationState::failed);
  EXPECT_EQ(rig.state.last_operation->error, game_error(ErrorCode::cancelled, "the close request was cancelled"));
  EXPECT_FALSE(cell->requested_at.has_value());
  EXPECT_FALSE(has_ended(rig.key.pid));
  // The next stop asks the window again.
  auto again = stop_game_session(rig.state, rig.session_id, false, false, rig.windows);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(rig.windows.closed.size(), 2U);
}

TEST_F(CloseAttempts, AnEarlierRequestRecordedInTheCellIsNotSentAgain) {
  SessionRig rig;
  // Stands for a request made before this stop. The mark is set at the current time and the clock
  // then moves 9 s, past the limit of 8, so the new stop counts from the old request: it sends
  // nothing and may force immediately.
  auto cell = std::make_shared<CloseRequestCell>();
  cell->requested_at = platform::monotonic_now();
  rig.state.sessions.managed.at(rig.key).cell = cell;
  clock_.advance(9s);
  auto op = stop_game_session(rig.state, rig.session_id, false, false, rig.windows);
  ASSERT_TRUE(op.has_value());
  EXPECT_TRUE(rig.windows.closed.empty());
  EXPECT_EQ(*request_close_status(rig.state, *op), CloseStatus::force_timeout);
}

TEST(SessionLookups, AnswerWhatKindOfSessionAnIdNames) {
  SessionRig rig("sleep");
  // The session has no verified image, which is what makes it impossible to resolve as a close
  // target below.
  rig.state.sessions.observed.emplace(ProcessKey{1, 2}, RunningSession{"obs", {}, {}, {}, Origin::observed, false, {}});
  EXPECT_EQ(find_managed_session(rig.state.sessions, "obs", rig.windows).error(),
            game_error(ErrorCode::not_permitted, "observed games cannot be stopped"));
  EXPECT_EQ(find_managed_session(rig.state.sessions, "nobody", rig.windows).error(),
            game_error(ErrorCode::invalid_params, "unknown game session"));
  // The two lookups answer the same ids differently. For an unknown id, the managed lookup reports
  // invalid parameters, while the close target reports a session that has ended.
  EXPECT_EQ(resolve_close_target(rig.state.sessions, "nobody").error(),
            game_error(ErrorCode::unavailable, "the game session has ended"));
  EXPECT_EQ(resolve_close_target(rig.state.sessions, "obs").error(),
            game_error(ErrorCode::not_permitted, "the game process is outside the verified installation"));
  auto [uncertain, running] = list_running_sessions(rig.state.sessions, std::nullopt, rig.windows);
  ASSERT_EQ(running.size(), 2U);
  EXPECT_TRUE(running[1].can_stop);  // the managed one has its window
  // The process still runs, but without a window the managed session has no close target, and both
  // the lookup and the close say so.
  rig.windows.windows.clear();
  EXPECT_EQ(find_managed_session(rig.state.sessions, rig.session_id, rig.windows).error(),
            game_error(ErrorCode::unavailable, "the managed session no longer has a close target"));
  EXPECT_EQ(close_managed_session_window(rig.state.sessions, rig.session_id, rig.windows).error(),
            game_error(ErrorCode::unavailable, "the managed session no longer has a close target"));
  // The new window has id 8, not 7, so the close has to look the window up afresh. It returns the
  // key of the process it asked.
  rig.windows.windows.push_back(game_window(8, rig.key.pid));
  EXPECT_EQ(*close_managed_session_window(rig.state.sessions, rig.session_id, rig.windows), rig.key);
  EXPECT_EQ(rig.windows.closed, std::vector<std::uint64_t>{8});
}

TEST(Observation, KeepsSessionIdsAcrossRefreshesAndTellsWhenItCannotAttribute) {
  const std::uint32_t own = platform::current_user_id();
  // Builds one snapshot entry. Pid, creation, image and user are what the cases below vary; the
  // name is fixed to the one listed for the version.
  auto process = [&](std::uint32_t pid, std::uint64_t creation, const char* image, std::optional<std::uint32_t> uid) {
    platform::RunningProcess p;
    p.pid = pid;
    p.name = "PathOfExile.exe";
    p.image = std::filesystem::path(image);
    p.user_id = uid;
    p.creation = creation;
    return p;
  };
  const std::vector<VersionProcesses> versions = {{"steam", {"PathOfExile.exe"}}};
  // The image /g/PoE/PathOfExile.exe lies under the first root only, so the session is attributed
  // to i1 without doubt.
  const std::vector<ObservedInstallation> installs = {{"steam", "i1", "/g/PoE"}, {"steam", "i2", "/g/PoE2"}};
  ProcessSessionTable table;
  Result<std::vector<platform::RunningProcess>, IoError> snapshot =
      std::vector<platform::RunningProcess>{process(10, 1, "/g/PoE/PathOfExile.exe", own),
                                            process(11, 1, "/g/PoE/PathOfExile.exe", own + 1)};
  observe_game_processes(table, "poe1", versions, installs, snapshot);
  ASSERT_EQ(table.observed.size(), 1U);  // the other user's process is not ours to see
  EXPECT_FALSE(table.uncertain);
  const RunningSession first = table.observed.begin()->second;
  EXPECT_EQ(first.install_id, "i1");
  // An identical snapshot must keep the session id, or every refresh would invalidate the ids that
  // callers hold.
  observe_game_processes(table, "poe1", versions, installs, snapshot);
  EXPECT_EQ(table.observed.begin()->second.session_id, first.session_id);
  // Same pid and image, but creation goes from 1 to 2, so this is another process under a reused
  // number.
  snapshot = std::vector<platform::RunningProcess>{process(10, 2, "/g/PoE/PathOfExile.exe", own)};
  observe_game_processes(table, "poe1", versions, installs, snapshot);
  EXPECT_NE(table.observed.begin()->second.session_id, first.session_id);  // restarted: a new session

  // Now the image lies under both /g and /g/PoE. The deeper root is not preferred: the session
  // stays listed, but without an install id, and the table is marked uncertain.
  const std::vector<ObservedInstallation> nested = {{"steam", "i1", "/g"}, {"steam", "i2", "/g/PoE"}};
  observe_game_processes(table, "poe1", versions, nested, snapshot);
  EXPECT_TRUE(table.uncertain);
  EXPECT_FALSE(table.observed.begin()->second.install_id.has_value());

  const auto kept = table.observed;
  // A failed snapshot says nothing about which games run, so the known sessions are kept and not
  // taken for ended.
  observe_game_processes(table, "poe1", versions, installs, fail(IoError::from_os(5, "denied")));
  EXPECT_TRUE(table.uncertain);
  EXPECT_EQ(table.observed, kept);
}

// An observed process gets a verified image, and with it a close target,
// only when it is VevidovORO's: a game the program did not start and
// whose processes it may not end is answered not_permitted.
TEST(Observation, OnlyVevidovorosObservedProcessesGetAVerifiedImage) {
  const std::uint32_t own = platform::current_user_id();
  struct Case {
    const char* game_key;
    const char* name;
    bool verified;
  };
  const Case cases[] = {
      {"pbz", "VevidovORO.exe", true},
      {"gta6", "game_scarlett_master.exe", false},
      {"poe1", "PathOfExile.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game_key);
    platform::RunningProcess p;
    p.pid = 10;
    p.name = c.name;
    p.image = std::filesystem::path("/g/Game") / c.name;
    p.user_id = own;
    p.creation = 1;
    const std::vector<VersionProcesses> versions = {{"pc", {c.name}}};
    const std::vector<ObservedInstallation> installs = {{"pc", "i1", "/g/Game"}};
    ProcessSessionTable table;
    observe_game_processes(table, c.game_key, versions, installs,
                           Result<std::vector<platform::RunningProcess>, IoError>(std::vector{p}));
    ASSERT_EQ(table.observed.size(), 1U);
    const RunningSession& session = table.observed.begin()->second;
    EXPECT_EQ(session.install_id, "i1");
    EXPECT_EQ(session.verified.has_value(), c.verified);
    auto target = resolve_close_target(table, session.session_id);
    // The refused rows have an install id too, so being inside a known installation is not enough
    // for a close target. Pid 10 is invented, so nothing is expected of the answer for the pbz
    // row.
    if (!c.verified) {
      ASSERT_FALSE(target.has_value());
      EXPECT_EQ(target.error(),
                game_error(ErrorCode::not_permitted, "the game process is outside the verified installation"));
    }
  }
}

// The real window system under a private X server: the stub's window is
// found by its process id and closes on WM_DELETE_WINDOW.
TEST(X11GameWindows, TheStubWindowClosesOnTheRegularRequest) {
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb is not installed";
  TempDir home;
  // Xvfb picks a free display itself: probing numbers raced with other runs.
  fixture::PrivateXServer server;
  ASSERT_FALSE(server.display.empty()) << "Xvfb did not start: " << server.what_it_said();
  // Set before the window system is opened and the game is started, so that both use the private
  // server and not the desktop of whoever runs the tests.
  ridod::testing::ScopedEnv env("DISPLAY", server.display.c_str());
  ridod::testing::ScopedEnv no_cookie("XAUTHORITY", nullptr);
  auto windows = platform::x11_window_system();
  // A server that has named its display may not accept clients yet; xdpyinfo succeeds only once a
  // connection works.
  ASSERT_TRUE(wait_until([&] { return std::system("xdpyinfo >/dev/null 2>&1") == 0; }, 20s));
  GameWorkingState state;
  const auto root = home / "Game";
  const auto exe = install_stub(root, "PBZ.exe");
  auto ports = desktop_launch_ports();
  auto started = start_managed_game_process(state.sessions, ExeTarget{exe.string(), {"window"}},
                                            {"i", "v", root.string()}, "pbz", ports);
  ASSERT_TRUE(started.has_value());
  const ProcessKey key = std::get<ProcessKey>(*started);
  // A failed ASSERT returns from the test at once, so the stub is ended by a destructor. If the
  // game has already closed, opening its pid can fail and nothing more is done.
  struct EndGame {
    std::uint32_t pid;
    ~EndGame() {
      if (auto handle = platform::ProcessHandle::open(pid)) (void)handle->terminate();
    }
  } end_game{key.pid};
  // The process is registered before its window is on screen. A stop made too early would find no
  // window and send no request, which is the very thing under test.
  ASSERT_TRUE(
      wait_until([&] { return find_game_window(*windows, key.pid, GameFlavor::vevidovoro).has_value(); }, 20s))
      << "no window of the game (pid " << key.pid << "); the windows:\n" << fixture::describe_windows(*windows);
  const auto session_id = state.sessions.managed.at(key).running.session_id;
  auto op = stop_game_session(state, session_id, true, false, *windows);
  ASSERT_TRUE(op.has_value());
  // Kept outside the lambda so that a timeout can print the last status seen. Force is never
  // requested here, so success means that the game ended after the window's regular close request.
  CloseStatus status = CloseStatus::closing;
  EXPECT_TRUE(wait_until(
      [&] {
        status = *request_close_status(state, *op);
        return status == CloseStatus::succeeded;
      },
      20s))
      << close_status_text(status);
}

}  // namespace
}  // namespace ridod::launch
