/*
 * Checks whether a game is reported as running, whether an install folder may be opened, how the
 * command bodies wrap both answers, and how a watcher thread reports game starts and exits. The
 * plain answers come from tables over fixed process lists, and the bodies run through a resolver
 * with a recording opener in place of the system's. The watcher is driven through a shared watch
 * record: a test changes it under its mutex, raises its revision and notifies. Events come back
 * through a second structure with its own mutex, on which the tests wait.
 */
#include "commands/launch_commands/launch_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/async/runtime.hpp"
#include "support/temp_dir.hpp"

namespace ridod::launch_commands {
namespace {

using namespace std::chrono_literals;
using Snapshot = Result<std::vector<platform::RunningProcess>, IoError>;

// The pid doubles as the creation value, so a fixture is the same on each run and two pids give
// two distinct processes. The owner is the user running the test.
platform::RunningProcess process_named(std::uint32_t pid, std::string name, std::string image) {
  platform::RunningProcess p;
  p.pid = pid;
  p.name = std::move(name);
  p.image = std::filesystem::path(std::move(image));
  p.user_id = platform::current_user_id();
  p.creation = pid;
  return p;
}

// A folder narrows the answer for poe1 but not for gta6, and a tool update turns into errors two
// cases that a plain check answers with a bool.
TEST(GameRunning, AnswersByGameFolderAndForToolUpdates) {
  const Snapshot poe = std::vector{process_named(5, "PathOfExile.exe", "/g/PoE/PathOfExile.exe")};
  const Snapshot shipping = std::vector{process_named(6, "VevidovORO-Win64-Shipping.exe", "/x/y.exe")};
  const Snapshot gta = std::vector{process_named(7, "game_scarlett_master.exe", "/anywhere/g.exe")};
  // Stands for a process list that could not be read. In a plain check gta6 then counts as running
  // and poe1 does not; a tool update for poe1 passes the failure on as text.
  const Snapshot unreadable = fail(IoError::from_os(5, "denied"));
  struct Row {
    const char* what;
    const char* game;
    std::optional<std::string> folder;
    bool tool_update;
    // Points at one of the lists above, which outlive the table, so several rows share a list
    // without copying it.
    const Snapshot* snapshot;
    Result<bool, std::string> answer;
  };
  // Folders match by containment: the image /g/PoE/PathOfExile.exe lies below both /g/PoE and /g,
  // but not below /g/Other. The pbz rows differ only in the tool update flag, and the shipping
  // executable counts only when it is set.
  const std::vector<Row> rows = {
      {"from the folder", "poe1", "/g/PoE", false, &poe, true},
      {"from below the folder", "poe1", "/g", false, &poe, true},
      {"from another folder", "poe1", "/g/Other", false, &poe, false},
      {"no folder", "poe1", std::nullopt, false, &poe, true},
      {"gta whatever the folder", "gta6", "/nowhere", false, &gta, true},
      {"gta when the list cannot be read", "gta6", std::nullopt, false, &unreadable, true},
      {"poe when the list cannot be read", "poe1", std::nullopt, false, &unreadable, false},
      {"key without names", "torchlightInfinite", std::nullopt, false, &poe, false},
      {"shipping executable before a tool update", "pbz", std::nullopt, true, &shipping, true},
      {"shipping executable in a plain check", "pbz", std::nullopt, false, &shipping, false},
      {"tool update, key without names", "torchlightInfinite", std::nullopt, true, &poe,
       fail(std::string("缺少游戏进程规则"))},
      {"tool update, list unreadable", "poe1", std::nullopt, true, &unreadable,
       fail(std::string("读取游戏进程失败: ") + unreadable.error().display())},
  };
  for (const Row& row : rows) {
    const auto answer = answer_game_running(row.game, row.folder, row.tool_update, *row.snapshot);
    // Fatal on purpose: past this line both sides hold a value or both hold an error, which the
    // reads of *row.answer and row.answer.error() below depend on.
    ASSERT_EQ(answer.has_value(), row.answer.has_value()) << row.what;
    if (answer) {
      EXPECT_EQ(*answer, *row.answer) << row.what;
    } else {
      EXPECT_EQ(answer.error(), row.answer.error()) << row.what;
    }
  }
}

// Takes the place of the system's opener, so nothing is really opened. Folders and addresses go
// into one list, in call order.
class FolderRecorder final : public platform::AddressOpener {
public:
  Result<void, std::string> open_address(std::string_view address) override {
    // Copies the text into an owned string, since the view is only good for as long as the
    // caller's buffer.
    opened.emplace_back(address);
    return ok;
  }
  Result<void, std::string> open_folder(const std::string& folder) override { return open_address(folder); }
  std::vector<std::string> opened;
};

// A plain file and a missing path are refused with the same text, so existing is not enough: the
// path has to be a folder.
TEST(OpenInstallFolder, OpensOnlyAnExistingFolder) {
  ridod::testing::TempDir home;
  ridod::testing::write_bytes(home / "file.txt", "x");
  FolderRecorder opener;
  EXPECT_TRUE(open_folder_in_shell(home.path().string(), opener).has_value());
  EXPECT_EQ(open_folder_in_shell((home / "file.txt").string(), opener).error(), "这个目录不在了");
  EXPECT_EQ(open_folder_in_shell((home / "gone").string(), opener).error(), "这个目录不在了");
  // One entry after three calls shows that both refusals came before the opener was reached.
  EXPECT_EQ(opener.opened, std::vector<std::string>{home.path().string()});
}

// The bodies as the dispatcher calls them: the call's arguments read (an
// optional one missing or null is none), then the answer through the
// call's resolver, over services a test chooses.
struct BodyRig {
  async::Runtime runtime{async::Runtime::Options{1, 2}};
  std::shared_ptr<LaunchCommandServices> services = std::make_shared<LaunchCommandServices>();
  std::shared_ptr<FolderRecorder> opener = std::make_shared<FolderRecorder>();

  BodyRig() {
    // The services hold the opener through its interface, while the rig keeps the concrete type so
    // that a test can read the opened list.
    services->launch.ports.opener = opener;
    // Gives the same single process on each call, so a row's answer depends on its arguments
    // alone.
    services->snapshot = [] {
      return Snapshot(std::vector{process_named(5, "PathOfExile.exe", "/g/PoE/PathOfExile.exe")});
    };
  }

  // Runs one body and blocks until its resolver is called. The reply is turned into JSON text, so
  // an empty answer reads "null" and a bool reads "true" or "false".
  std::pair<bool, std::string> call(LaunchCommandBody body, json::Value payload) {
    std::promise<std::pair<bool, std::string>> promise;
    auto answered = promise.get_future();
    shell::Resolver resolver([&](bool ok, json::Value v) { promise.set_value({ok, json::to_text(v)}); });
    body(shell::CommandCall{"launch_command", std::move(payload), shell::CallerInfo{"main", "ridod://localhost"},
                            std::move(resolver)},
         runtime, services);
    // Keeps a body that does not answer from hanging the run. A row that expects a rejection fails
    // as well, because "no answer" contains none of the expected parts.
    if (answered.wait_for(20s) != std::future_status::ready) return {false, "no answer"};
    return answered.get();
  }
};

TEST(LaunchCommandBodies, ReadTheirArgumentsAndAnswer) {
  BodyRig rig;
  ridod::testing::TempDir home;
  struct Row {
    const char* what;
    LaunchCommandBody body;
    json::Value payload;
    bool ok;
    std::string answer;  // the answer's text, or a part of the rejection's
  };
  // A null installPath behaves like a missing one, but a forToolUpdate of the wrong type is
  // rejected by name rather than taken as absent. The two launch rows stop at their missing
  // argument, before any target is looked up.
  const std::vector<Row> rows = {
      {"running in the folder", answer_game_running_call,
       json::Object{{"gameKey", "poe1"}, {"installPath", "/g/PoE"}}, true, "true"},
      {"running elsewhere", answer_game_running_call,
       json::Object{{"gameKey", "poe1"}, {"installPath", "/g/Other"}}, true, "false"},
      {"a null folder is none", answer_game_running_call,
       json::Object{{"gameKey", "poe1"}, {"installPath", json::Value()}}, true, "true"},
      {"a mistyped optional argument", answer_game_running_call,
       json::Object{{"gameKey", "poe1"}, {"forToolUpdate", "yes"}}, false, "forToolUpdate"},
      {"no game key", answer_game_running_call, json::Object{}, false, "gameKey"},
      {"an existing folder", answer_open_install_folder_call, json::Object{{"installPath", home.path().string()}},
       true, "null"},
      {"a folder that is gone", answer_open_install_folder_call,
       json::Object{{"installPath", (home / "gone").string()}}, false, "这个目录不在了"},
      {"no folder", answer_open_install_folder_call, json::Object{}, false, "installPath"},
      {"a launch without its folder", answer_launch_game_call, json::Object{{"gameKey", "poe1"}}, false,
       "installPath"},
      {"a lead launch without its lead", answer_launch_game_lead_call, json::Object{{"gameKey", "poe1"}}, false,
       "leadId"},
  };
  for (const Row& row : rows) {
    const auto [ok, answer] = rig.call(row.body, row.payload);
    EXPECT_EQ(ok, row.ok) << row.what << ": " << answer;
    if (row.ok) {
      EXPECT_EQ(answer, row.answer) << row.what;
    } else {
      // A rejection is matched by a part, such as the argument's name, which leaves the rest of
      // its wording free to change.
      EXPECT_NE(answer.find(row.answer), std::string::npos) << row.what << ": " << answer;
    }
  }
  // One rig serves the whole table, so this list gathers what every row opened: just the one
  // folder that exists.
  EXPECT_EQ(rig.opener->opened, std::vector<std::string>{home.path().string()});
}

// The watcher thread against a scripted process list. What the thread
// reaches is shared with it, so it may outlive the test by one cycle.
struct WatcherShared {
  // Guards events and running. The snapshot counter is atomic and is read without it.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<json::Value> events;
  std::vector<platform::RunningProcess> running;
  // Raised once for each time the process list is read, which lets a test see that the watcher has
  // stopped cycling even when no event would be due.
  std::atomic<int> snapshots{0};
};

struct WatcherRig {
  std::shared_ptr<shell::LifecycleWatch> watch = std::make_shared<shell::LifecycleWatch>();
  std::shared_ptr<WatcherShared> shared = std::make_shared<WatcherShared>();

  WatcherRig() {
    EXPECT_TRUE(start_game_process_watcher(
        watch,
        [shared = shared](json::Value payload) {
          std::lock_guard lock(shared->mutex);
          shared->events.push_back(std::move(payload));
          shared->arrived.notify_all();
        },
        [shared = shared]() -> Snapshot {
          ++shared->snapshots;
          std::lock_guard lock(shared->mutex);
          return shared->running;
        }));
  }
  // Asks the watcher to end but does not wait for it, so a test's end is not held up by a cycle
  // under way.
  ~WatcherRig() { set_flags(false, true); }

  // Changes the list without waking the watcher, which sees it at its next snapshot. Call it
  // before replace_watch when the first look at an install should already find the game.
  void set_running(std::vector<platform::RunningProcess> running) {
    std::lock_guard lock(shared->mutex);
    shared->running = std::move(running);
  }
  void replace_watch(std::vector<shell::Install> installs) {
    std::lock_guard lock(watch->mutex);
    watch->installs = std::move(installs);
    // Raised under the same lock as the change, so whoever holds the mutex cannot see one without
    // the other.
    ++watch->revision;
    watch->changed.notify_all();
  }
  void set_flags(bool pending, bool final) {
    std::lock_guard lock(watch->mutex);
    watch->quit_pending = pending;
    // Once final, the exit stays final: a later call with false cannot take it back. The pending
    // flag is simply overwritten, which is how a test cancels an exit.
    watch->quit_final = watch->quit_final || final;
    ++watch->revision;
    watch->changed.notify_all();
  }
  // The count is the total since the rig was made, not the number of new events. Events that have
  // already arrived satisfy it at once, and false means the time ran out.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds within = 2s) {
    std::unique_lock lock(shared->mutex);
    return shared->arrived.wait_for(lock, within, [&] { return shared->events.size() >= count; });
  }
  // Returns a copy made under the lock, so a test can compare it while the watcher may still be
  // adding events.
  std::vector<json::Value> events() {
    std::lock_guard lock(shared->mutex);
    return shared->events;
  }
};

// The payload expected for the one install these tests watch. Its region is written as an explicit
// null, not left out.
json::Value event_view(const char* state, std::uint32_t pid) {
  return json::Value(json::Object{{"game", "poe2"},
                                  {"installRoot", "/g/PoE2"},
                                  {"pid", std::uint64_t{pid}},
                                  {"region", json::Value()},
                                  {"state", state}});
}

TEST(GameProcessWatcher, ReportsAStartAtOnceAndTheExitWhenTheWatchIsEmptied) {
  WatcherRig rig;
  rig.set_running({process_named(40, "PathOfExile_x64Steam.exe", "/g/PoE2/PathOfExile_x64Steam.exe")});
  rig.replace_watch({{"poe2", std::nullopt, "/g/PoE2"}});
  ASSERT_TRUE(rig.wait_for_events(1));
  // The process list still holds pid 40 here, so the exit comes from dropping the install from the
  // watch, not from the game ending.
  rig.replace_watch({});
  ASSERT_TRUE(rig.wait_for_events(2));
  EXPECT_EQ(rig.events(), (std::vector<json::Value>{event_view("started", 40), event_view("exited", 40)}));
}

TEST(GameProcessWatcher, SendsNothingWhileAnExitIsPreparedAndOnlyChangesAfterACancel) {
  WatcherRig rig;
  rig.set_running({process_named(41, "PathOfExile.exe", "/g/PoE2/PathOfExile.exe")});
  rig.replace_watch({{"poe2", std::nullopt, "/g/PoE2"}});
  ASSERT_TRUE(rig.wait_for_events(1));
  rig.set_flags(true, false);
  // Lets a cycle that had already begun finish before the count is taken; otherwise its snapshot
  // would look like one made during the pause.
  std::this_thread::sleep_for(100ms);
  const int paused_at = rig.shared->snapshots.load();
  // The game ends during the pause. Without this there would be no change left to report after the
  // cancel.
  rig.set_running({});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.shared->snapshots.load(), paused_at);  // paused: no cycles at all
  EXPECT_EQ(rig.events().size(), 1U);
  // Cancels the exit. The end missed during the pause is now reported, still with the pid 41 seen
  // at the start.
  rig.set_flags(false, false);
  ASSERT_TRUE(rig.wait_for_events(2));
  EXPECT_EQ(rig.events().back(), event_view("exited", 41));
}

// The process's static records go as it exits: the final exit waits for a
// watcher in the middle of its cycle to end before it lets them go.
TEST(GameProcessWatcher, TheFinalExitWaitsForACycleUnderWayToEndAndForTheWatcherToLeave) {
  auto watch = std::make_shared<shell::LifecycleWatch>();
  struct Gate {
    // One mutex and condition variable serve both directions: the watcher sets entered, the test
    // sets released, and each side waits on the other's flag.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(start_game_process_watcher(
      watch, [](json::Value) {}, []() -> Snapshot { return std::vector<platform::RunningProcess>{}; }, {},
      [gate](const std::vector<launch::WatchedInstall>&, const std::vector<launch::GameProcessEvent>&) {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        // Waiting gives up the mutex, so the test can read entered and set released while the
        // watcher is held here. Released stays true, so a later pass would not block.
        gate->changed.wait(lock, [&] { return gate->released; });
      }));
  {
    std::unique_lock lock(gate->mutex);
    // The flags may be raised only once the watcher is inside its cycle; raised earlier, they
    // could let it leave without ever being held. The 60 seconds are a ceiling, not an expected
    // wait.
    ASSERT_TRUE(gate->changed.wait_for(lock, 60s, [&] { return gate->entered; }));
  }
  {
    std::lock_guard lock(watch->mutex);
    watch->quit_pending = true;
    watch->quit_final = true;
    ++watch->revision;
  }
  watch->changed.notify_all();
  // Held in its cycle, the watcher has not left, however long the wait.
  EXPECT_FALSE(shell::wait_for_watchers_to_end(*watch, 200ms));
  {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
  }
  gate->changed.notify_all();
  EXPECT_TRUE(shell::wait_for_watchers_to_end(*watch, 60s));
  // The count belongs to the watch's mutex, so it is read under it even though the watcher has
  // left.
  std::lock_guard lock(watch->mutex);
  EXPECT_EQ(watch->watchers_running, 0);
}

}  // namespace
}  // namespace ridod::launch_commands
