// The automatic repairs of the watcher's cycles with injected process
// events, the full-screen rule over a fake window system, and the
// runtime's commands' bodies, each handed its call as the dispatcher hands it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/operation/mod_operations.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "commands/community_mods/transaction/stored_files.hpp"
#include "commands/community_mods/transaction/transaction_records.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/fullscreen.hpp"
#include "commands/game_runtime/api/repair_cycle.hpp"
#include "commands/game_runtime/api/runtime_commands.hpp"
#include "commands/game_runtime/api/tool_removal.hpp"
#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "core/text/path_text.hpp"
#include "games/game_operations.hpp"
#include "runtime_scene.hpp"

namespace ridod::runtime_api::test {
namespace {

using namespace std::chrono_literals;

// Feeds hand-built watched roots and process events to the repair cycle, and hand-built calls to
// the runtime's command bodies. The fixtures share one scene, whose services, consent flag, tool
// and ledger the tests change between steps. In the first fixture a launch is only recorded. The
// last one also runs it through the real launcher on a worker runtime, so its tests must wait for
// the root to be free before they look at results. The cycle state lives as long as its test and
// counts cycles, so the number of `cycle` calls is itself part of what is tested.
class Automation : public RuntimeScene, public ::testing::Test {
protected:
  // Runs one cycle and returns each launch as "game|root|reason", in launch order. The callback
  // repairs nothing, so a later cycle sees changes only if the test made them. An extra call
  // shifts the light check, which is due at a fixed count of cycles.
  std::vector<std::string> cycle(const std::vector<WatchedRoot>& installs, const std::vector<ProcessChange>& events) {
    std::vector<std::string> launched;
    run_runtime_repair_cycle(state_, services_, installs, events,
                             [&](std::string_view game, std::string_view root, std::string_view reason) {
                               launched.push_back(std::string(game) + "|" + std::string(root) + "|" +
                                                  std::string(reason));
                             });
    return launched;
  }
  // Carried from one `cycle` call to the next: the targets already seen and the count towards the
  // next light check depend on it.
  RepairCycleState state_;
};

TEST_F(Automation, RepairCycleReasons) {
  const std::vector<WatchedRoot> watched = {{"lostark", root()}};
  const std::string target = "lostark|" + root() + "|";
  // First cycle: every target is new.
  EXPECT_EQ(cycle(watched, {}), (std::vector<std::string>{target + "startup"}));
  // Same inputs: nothing.
  EXPECT_TRUE(cycle(watched, {}).empty());
  // The game exited from this root: gameExited; from another root: nothing.
  EXPECT_EQ(cycle(watched, {{"lostark", root() + "/", "exited"}}), (std::vector<std::string>{target + "gameExited"}));
  // The path above matched despite its trailing slash. This one merely begins with the watched
  // root's text, so a plain prefix comparison would wrongly launch here.
  EXPECT_TRUE(cycle(watched, {{"lostark", root() + "-other", "exited"}}).empty());
  // Only the exit of a game asks for a repair; the same root with a start event stays quiet.
  EXPECT_TRUE(cycle(watched, {{"lostark", root(), "started"}}).empty());
  // Consent given: every fingerprint changes.
  consent_ = false;
  // The root has been a target since the first cycle, so `startup` is also the reason given when a
  // known target's inputs change, not just for a new one.
  EXPECT_EQ(cycle(watched, {}), (std::vector<std::string>{target + "startup"}));
  // The tool's install information changes.
  tool_.install.game_mod->builds.push_back("124");
  // The empty event list matters: the changed install information alone has to set this launch
  // off.
  EXPECT_EQ(cycle(watched, {}), (std::vector<std::string>{target + "startup"}));
  // A watched install of a game without tools gives no target.
  EXPECT_TRUE(cycle({{"poe2", "/games/poe2"}}, {}).empty());
}

TEST_F(Automation, LightCheckEveryTwentiethCycleFindsDrift) {
  // The placement writes the ledger rows that keep the root a target once the tool is gone, and
  // the recorded state that the light check compares with the disk.
  ASSERT_EQ(ensure_runtime_and_report(services_, "lostark", root(), "page")->state, RuntimeState::placed);
  tool_installed_ = false;  // only the ledger names the root now
  const std::string target = "lostark|" + root() + "|";
  // This is cycle 1, and the count towards the light check starts here.
  EXPECT_EQ(cycle({}, {}), (std::vector<std::string>{target + "startup"}));
  // Eighteen quiet cycles, numbers 2 to 19, so that the call after the loop is number 20, the
  // first light check.
  for (int i = 2; i < 20; ++i) EXPECT_TRUE(cycle({}, {}).empty()) << i;
  // Cycle 20, everything as recorded: still nothing.
  EXPECT_TRUE(cycle({}, {}).empty());
  // Touched: same size, new modification time.
  stdfs::last_write_time(file("ue4ss/UE4SS.dll"), stdfs::last_write_time(file("ue4ss/UE4SS.dll")) + 3s);
  // Nineteen more cycles, 21 to 39, pass without noticing the touched file. Drift on disk is not
  // seen between light checks, only at cycle 40 below.
  for (int i = 1; i < 20; ++i) EXPECT_TRUE(cycle({}, {}).empty()) << i;
  EXPECT_EQ(cycle({}, {}), (std::vector<std::string>{target + "lightCheck"}));
}

// An index file left in a root's transaction folder is enough to make that root a target, even
// with no tool and no ledger row for it.
TEST_F(Automation, AnUnfinishedModTransactionNamesItsRoot) {
  tool_installed_ = false;  // no ledger install, no watched root: no target yet
  EXPECT_TRUE(cycle({}, {}).empty());
  mod_transaction::TransactionIndex index;
  index.game = "lostark";
  index.root = root();
  // The id is derived from the same root as the folder below, so the index and the place it is
  // stored in agree.
  index.install_id = community_mods::mod_root_id(root_);
  const auto folder = *mod_transaction::mod_transaction_dir(local_, "lostark", root_);
  write_bytes(folder / "active.json", *mod_transaction::write_mod_transaction_index_text(index));
  const std::string target = "lostark|" + root() + "|";
  // The root was no target in the cycle before, so it counts as new and gets `startup`.
  EXPECT_EQ(cycle({}, {}), (std::vector<std::string>{target + "startup"}));
  // The unfinished transaction is still there, but an unchanged target is launched only once.
  EXPECT_TRUE(cycle({}, {}).empty());
  // Settled: the root is no target any more.
  stdfs::remove(folder / "active.json");
  EXPECT_TRUE(cycle({}, {}).empty());
  // Neither the appearance nor the removal of the index made collecting the targets fail, as that
  // would have left a log line.
  EXPECT_TRUE(logs_.empty());
}

// Follows one waiting mod through three light checks: files missing, files present but unrecorded,
// and files recorded for the runtime. Only the first and the last launch a repair.
TEST_F(Automation, LightCheckFindsAModStillWaitingForTheRuntime) {
  ASSERT_EQ(ensure_runtime_and_report(services_, "lostark", root(), "page")->state, RuntimeState::placed);
  tool_installed_ = false;
  content_rules::ModEntry mod;
  mod.id = "lantern";
  mod.game = "lostark";
  mod.name = "Lantern";
  mod.summary = "Lights";
  mod.category = "visual";
  mod.version = "1.0.0";
  mod.install.adapter_id = "ue4ss-mods";
  mod.install.mod_folder = "Lantern";
  // The digests and sizes are made up. No file with this content is ever written, which the second
  // light check below relies on.
  mod.install.files = {{"Scripts/main.lua", std::string(64, 'b'), 5}, {"config.ini", std::string(64, 'c'), 3}};
  const auto receipt = *mod_transaction::serialize_mod_receipt(mod);
  ASSERT_TRUE(mod_transaction::write_mod_receipt(local_, receipt, mod));
  community_mods::Entry entry;
  entry.game = "lostark";
  entry.install_id = community_mods::mod_root_id(root_);
  entry.mod_id = mod.id;
  entry.installed_version = mod.version;
  entry.desired_enabled = true;
  // Wanted, but still pending on something outside the mod itself: together with the line above,
  // this makes the entry one that waits for the runtime.
  entry.pending_external = true;
  // Ties the entry to the receipt written above, which holds the list of files the mod consists
  // of.
  entry.receipt_id = receipt;
  entry.mod_folder = mod.install.mod_folder;
  ASSERT_TRUE(community_mods::write_mods_state(community_mods::State{{entry}}, local_));

  const std::string target = "lostark|" + root() + "|";
  EXPECT_EQ(cycle({}, {}), (std::vector<std::string>{target + "startup"}));
  // Runs 18 quiet cycles and returns the launches of the 19th. That lands on a light check only if
  // exactly one cycle ran since the last one: 1 + 18 + 1 = 20, then 21 + 18 + 1 = 40, then 60. The
  // single `cycle` calls between its uses are therefore needed for the count.
  auto next_light_check = [&] {
    for (int i = 1; i < 19; ++i) EXPECT_TRUE(cycle({}, {}).empty()) << i;
    return cycle({}, {});
  };
  // Its files are missing: the runtime's repair would place it.
  EXPECT_EQ(next_light_check(), (std::vector<std::string>{target + "lightCheck"}));
  // Cycle 21: the mod still waits and its files are still missing, yet the launch is not repeated
  // before the next light check.
  EXPECT_TRUE(cycle({}, {}).empty());
  // Placed at the root by someone else, the ledger recording none of it:
  // nothing for the runtime to do.
  const std::vector<stdfs::path> placed = {file("ue4ss/Mods/Lantern/Scripts/main.lua"),
                                           file("ue4ss/Mods/Lantern/config.ini")};
  // Both files get three bytes, while the mod lists five for main.lua and another digest. The
  // light check still launches nothing, so for unrecorded files it is their presence that counts,
  // not their content.
  for (const auto& path : placed) write_bytes(path, "mod");
  EXPECT_TRUE(next_light_check().empty());
  EXPECT_TRUE(cycle({}, {}).empty());
  // Recorded for the runtime at this root: it is the runtime's to repair.
  auto recorded = ledger();
  for (const auto& path : placed) {
    // The ledger keeps the runtime's rows under "lostark-runtime", apart from the game's own name.
    // The row is committed and has no written size, a form that shows no drift in DriftRules
    // below, which leaves the waiting mod as the ground for the launch.
    ledger::Entry row;
    row.game = "lostark-runtime";
    row.root = root();
    row.path = path.string();
    row.committed = true;
    recorded.entries.push_back(row);
  }
  ASSERT_TRUE(ledger::save_install_ledger(ledger_path(), recorded));
  EXPECT_EQ(next_light_check(), (std::vector<std::string>{target + "lightCheck"}));
  EXPECT_TRUE(logs_.empty());
}

// When the profiles can't be read, the cycle gives up on all targets, even the watched root handed
// to it, and leaves one log line made of the prefix and the error text.
TEST_F(Automation, AFailedCollectionLogsAndLaunchesNothing) {
  services_.runtime_profiles = []() -> Result<std::vector<content_rules::RuntimeProfile>, std::string> {
    return fail(std::string("清单坏了"));
  };
  EXPECT_TRUE(cycle({{"lostark", root()}}, {}).empty());
  EXPECT_EQ(logs_, (std::vector<std::string>{std::string(collect_targets_failed_prefix) + "清单坏了"}));
}

// Starts from a row that shows no drift and changes one thing at a time. Each flag is put back
// before the next case, so that every expected drift has a single cause.
TEST_F(Automation, DriftRules) {
  ledger::Ledger ledger;
  const auto path = file("a.dll");
  write_bytes(path, "abc");
  ledger::Entry entry;
  entry.game = "lostark-runtime";
  entry.root = root();
  entry.path = path.string();
  entry.committed = true;
  ledger.entries.push_back(entry);
  EXPECT_FALSE(ledger_shows_runtime_drift(ledger, "lostark-runtime", "lostark", root()));
  ledger.entries[0].committed = false;
  EXPECT_TRUE(ledger_shows_runtime_drift(ledger, "lostark-runtime", "lostark", root()));
  ledger.entries[0].committed = true;
  ledger.entries[0].removed = true;
  EXPECT_TRUE(ledger_shows_runtime_drift(ledger, "lostark-runtime", "lostark", root()));
  ledger.entries[0].removed = false;
  ledger.entries[0].written = ledger::Fp{};
  // The file holds the three bytes "abc" and the row claims four, so the size alone gives the
  // drift away.
  ledger.entries[0].written_size = 4;
  EXPECT_TRUE(ledger_shows_runtime_drift(ledger, "lostark-runtime", "lostark", root()));
}

// Only the active window's state can be set. The other answers are inert fillers that the
// interface requires.
class FakeWindows : public platform::WindowSystem {
public:
  std::optional<platform::ActiveWindowState> state;
  std::vector<platform::TopWindow> list_top_windows() override { return {}; }
  std::optional<std::uint64_t> foreground_window() override { return std::nullopt; }
  bool post_close(std::uint64_t) override { return false; }
  std::optional<platform::ActiveWindowState> active_window_state() override { return state; }
};

TEST(Fullscreen, OnlyAFullScreenWindowThatBypassesTheCompositorCounts) {
  FakeWindows windows;
  struct Row {
    std::optional<platform::ActiveWindowState> state;
    bool exclusive;
  };
  // Both parts are needed: {true, 2} and {false, 1} each fail on one of them, and a missing state
  // or a missing second value counts as not exclusive.
  const std::vector<Row> rows = {
      {std::nullopt, false},
      {platform::ActiveWindowState{false, std::nullopt}, false},
      {platform::ActiveWindowState{true, std::nullopt}, false},
      {platform::ActiveWindowState{true, 2u}, false},
      {platform::ActiveWindowState{false, 1u}, false},
      {platform::ActiveWindowState{true, 1u}, true},
  };
  for (const auto& row : rows) {
    windows.state = row.state;
    EXPECT_EQ(is_exclusive_fullscreen(windows), row.exclusive);
  }
}

class RuntimeCommands : public RuntimeScene, public ::testing::Test {
protected:
  // The pointer does not own the services: its deleter does nothing, because they are a member of
  // the scene. A test that changes `services_` later therefore changes what the commands see.
  RuntimeCommands() { shared_ = std::shared_ptr<const RuntimeServices>(&services_, [](const RuntimeServices*) {}); }
  // Hands the call to the command's body, on the calling thread as the
  // dispatcher does.
  void send(std::string name, json::Value payload, shell::Resolver resolver) {
    // The name is copied into the call rather than moved, since the comparisons below still read
    // it.
    shell::CommandCall call{name, std::move(payload), shell::CallerInfo{"main", "ridod://localhost"},
                            std::move(resolver)};
    if (name == "runtime_status") return answer_runtime_status_command(std::move(call), shared_, runtime_);
    if (name == "runtime_ensure") return answer_runtime_ensure_command(std::move(call), shared_, runtime_);
    if (name == "runtime_check") return answer_runtime_check_command(std::move(call), shared_, runtime_);
    if (name == "runtime_restore_all") return answer_runtime_restore_all_command(std::move(call), shared_, runtime_);
    if (name == "is_exclusive_fullscreen") return answer_is_exclusive_fullscreen_command(std::move(call), windows_, runtime_);
    if (name == "ext_tool_remove") return answer_ext_tool_remove_command(std::move(call), shared_, runtime_);
    if (name == "ext_tool_auto_remove_skip") return answer_ext_tool_auto_remove_skip_command(std::move(call), *shared_);
    ADD_FAILURE() << "no body for " << name;
  }
  // Sends a command and blocks until its resolver is called, from this thread or a worker. The
  // result is the success flag with the payload or error. The time limit turns a command that
  // never answers into a failed test instead of a hang.
  std::pair<bool, json::Value> call(std::string name, json::Value payload) {
    std::promise<std::pair<bool, json::Value>> promise;
    auto answered = promise.get_future();
    send(std::move(name), std::move(payload),
         shell::Resolver([&](bool ok, json::Value v) { promise.set_value({ok, std::move(v)}); }));
    if (answered.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {false, json::Value()};
    }
    return answered.get();
  }
  // Holds no `reason`, which the status, check and restore commands do without and
  // `runtime_ensure` refuses.
  json::Value game_root(std::string game, std::string root) {
    return json::Object{{"game", std::move(game)}, {"root", std::move(root)}};
  }

  std::shared_ptr<const RuntimeServices> shared_;
  std::shared_ptr<FakeWindows> windows_ = std::make_shared<FakeWindows>();
  // Declared last, so it is destroyed before the windows and the services pointer that its tasks
  // use.
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
};

TEST_F(RuntimeCommands, EnsureStatusAndRestoreThroughTheDispatcher) {
  auto ensured = call("runtime_ensure", json::Object{{"game", "lostark"}, {"root", root()}, {"reason", "page"}});
  ASSERT_TRUE(ensured.first) << json::to_text(ensured.second);
  EXPECT_EQ(json::to_text(ensured.second), sent_form(R"({"state":"placed","detail":{}})"));
  EXPECT_EQ(json::to_text(call("runtime_status", game_root("lostark", root())).second),
            sent_form(R"({"state":"placed","detail":{}})"));
  // The status answers while another placement holds the game-file lock:
  // it waits for it on a worker, not on the dispatcher's thread.
  std::optional<async::GameFileGuard> held(async::lock_game_file_operations());
  std::promise<std::pair<bool, json::Value>> promise;
  auto answered = promise.get_future();
  // If the command waited for the lock on the calling thread, this call would never return,
  // because the same thread releases the lock further down.
  send("runtime_status", game_root("lostark", root()),
       shell::Resolver([&](bool ok, json::Value v) { promise.set_value({ok, std::move(v)}); }));
  EXPECT_EQ(answered.wait_for(200ms), std::future_status::timeout);
  held.reset();
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(answered.get().first);

  auto restored = call("runtime_restore_all", game_root("lostark", root()));
  ASSERT_TRUE(restored.first) << json::to_text(restored.second);
  // Restoring succeeds as a call even when files may need repair; those are named in the answer.
  EXPECT_NE(restored.second.as_object().find("needsRepairFiles"), nullptr);
  EXPECT_FALSE(stdfs::exists(file("ue4ss/UE4SS.dll")));
  // The same game and root as the first call, but without a reason: the arguments are refused.
  auto missing = call("runtime_ensure", game_root("lostark", root()));
  EXPECT_FALSE(missing.first);
}

TEST_F(RuntimeCommands, RuntimeCheckArgumentsAndOneCheckPerRoot) {
  // In turn: a hyphen in the game, an empty game, a relative root, a root of 7 + 1020 = 1027
  // characters, and a quotation mark in the root. All of them get the same error text.
  for (const auto& [game, root] : std::vector<std::pair<std::string, std::string>>{
           {"lost-ark", "/games/x"}, {"", "/games/x"}, {"lostark", "games/x"},
           {"lostark", "/games/" + std::string(1020, 'x')}, {"lostark", "/games/\"x"}}) {
    auto answer = call("runtime_check", game_root(game, root));
    EXPECT_FALSE(answer.first) << game << " " << root;
    EXPECT_EQ(answer.second, json::Value(std::string(invalid_game_folder_text)));
  }
  // While an operation holds the root, the check starts nothing.
  auto handle = async::game_operation_lock("lostark", root());
  ASSERT_TRUE(std::holds_alternative<async::StartedGameOperation>(handle));
  // The answer is a plain success with null whether or not a check starts, so the caller can't
  // tell the two apart. The test has to look at the disk instead.
  EXPECT_EQ(call("runtime_check", game_root("lostark", root())), std::make_pair(true, json::Value(nullptr)));
  // The answer may come before any background work, so a wrongly started placement is given time
  // to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stdfs::exists(file("ue4ss")));
  // The root must be given back first, or the next check would find it held and start nothing as
  // well.
  async::finish_game_operation(std::get<async::StartedGameOperation>(std::move(handle)));
  // Free: the check places the runtime in the background.
  EXPECT_EQ(call("runtime_check", game_root("lostark", root())), std::make_pair(true, json::Value(nullptr)));
  // Polls for up to 200 × 50 ms = 10 seconds, as the command answers without waiting for the
  // placement.
  for (int i = 0; i < 200 && !stdfs::exists(file("ue4ss/ridod-runtime.json")); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(stdfs::exists(file("ue4ss/ridod-runtime.json")));
}

TEST_F(RuntimeCommands, FullscreenSkipAndRemoveAnswers) {
  windows_->state = platform::ActiveWindowState{true, 1u};
  EXPECT_EQ(call("is_exclusive_fullscreen", json::Object{}), std::make_pair(true, json::Value(true)));
  windows_->state.reset();
  EXPECT_EQ(call("is_exclusive_fullscreen", json::Object{}), std::make_pair(true, json::Value(false)));

  EXPECT_EQ(call("ext_tool_auto_remove_skip", json::Object{{"id", "trellan-map"}, {"reason", "frontendBusy"}}),
            std::make_pair(true, json::Value(nullptr)));
  EXPECT_EQ(logs_.back(), "[tools] automatic removal id=trellan-map reason=frontendBusy");
  EXPECT_EQ(call("ext_tool_auto_remove_skip", json::Object{{"id", "Bad Id"}, {"reason", "frontendBusy"}}),
            std::make_pair(false, json::Value(std::string(invalid_tool_id_text))));
  // The id "a" is valid, so the refusal comes from the reason, whose spelling is case-sensitive.
  // Only the start of the message is compared, which leaves the rest of the list of variants open.
  const auto unknown = call("ext_tool_auto_remove_skip", json::Object{{"id", "a"}, {"reason", "FrontendBusy"}});
  EXPECT_FALSE(unknown.first);
  ASSERT_TRUE(unknown.second.is_string());
  EXPECT_TRUE(unknown.second.as_string().starts_with(
      "invalid args `reason` for command `ext_tool_auto_remove_skip`: unknown variant `FrontendBusy`, expected one of "
      "`alreadyTried`, `operationBusy`, "))
      << unknown.second.as_string();

  // Reports one process, number 7, as still running after the request to quit.
  services_.hand_off_quit = [](const content_rules::ToolEntry&) -> Result<std::vector<std::uint32_t>, std::string> {
    return std::vector<std::uint32_t>{7};
  };
  // The call succeeds although the tool could not be removed: the failure is told in the steps.
  // `quit` is the only step listed, so nothing after it was tried while the process runs.
  auto removed = call("ext_tool_remove", json::Object{{"id", "trellan-map"}, {"purge", false}});
  ASSERT_TRUE(removed.first) << json::to_text(removed.second);
  EXPECT_EQ(json::to_text(removed.second),
            sent_form(R"({"steps":[{"step":"quit","success":false,"skipped":false,"warning":false,"detail":"工具仍有 1 个进程没能退出"}]})"));
  // Without `purge` the call is refused rather than given a default.
  EXPECT_FALSE(call("ext_tool_remove", json::Object{{"id", "trellan-map"}}).first);
}

// The watcher's cycles with the program's own launcher, on a root whose
// community mods wait for the runtime: a repair that meets another
// operation (one holding the root, or a community-mod operation holding the
// mods' slot, which a repair never waits for) is launched again at the next
// cycle once that operation is over; one that failed otherwise is not.
class OwedRepairs : public RuntimeScene, public ::testing::Test {
protected:
  OwedRepairs() {
    shared_ = std::shared_ptr<const RuntimeServices>(&services_, [](const RuntimeServices*) {});
    const auto id = text::hash_normalized_root_path(root());
    // The mod is wanted, not yet applied and pending, so a repair of this root has community mods
    // to place and reaches the operation set below.
    write_bytes(local_ / "mods" / "state.json",
                R"({"entries":[{"game":"lostark","installId":")" + id +
                    R"(","modId":"m","installedVersion":"1.0.0","desiredEnabled":true,"appliedEnabled":false,"pending":true,"unverifiedOverride":null,"receiptId":"r","modFolder":"M"}]})");
    // The root's community-mod operation, which takes the mods' operation
    // slot without waiting, as the program's does. A taken slot is the
    // mods' own operation's refusal, passed on as the program's hook does:
    // its failure status's debug text.
    services_.community_mods_operation = [this](std::string_view game,
                                                std::string_view at) -> Result<RuntimeStatus, std::string> {
      // The guard lives until the function returns, so the slot stays taken while the placement is
      // counted.
      auto slot = mod_operations::mod_operation_slot().try_take();
      if (!slot) {
        mod_operations::ModOperationRequest request;
        request.kind = mod_operations::RequestKind::runtime;
        // Runs the real operation only to get its genuine refusal. The services can be empty
        // because the slot is expected to be taken.
        auto refused = mod_operations::execute_community_mod_operation(
            mod_operations::ModServices{}, std::string(game), std::filesystem::path(at),
            mod_operations::make_mod_operation_id(), request);
        // A success means that the holder let go between the two attempts. It is turned into an
        // error, so the test can't take it for a placement.
        if (refused) return fail(std::string("the slot was free after all"));
        // Only text goes back to the repair, so a taken slot and any other failure differ there by
        // their wording alone.
        return fail(refused.error().status.display());
      }
      if (failure_) return fail(*failure_);
      ++placed_;
      return runtime_status_of(RuntimeState::placed);
    };
  }
  std::vector<std::string> cycle(const std::vector<ProcessChange>& events) {
    std::vector<std::string> launched;
    // The launcher is given `state_.due`, part of the very state the cycle runs on. Through it a
    // repair that met another operation can be launched again by a later cycle.
    const auto launch = automatic_repair_launcher(shared_, runtime_, state_.due);
    run_runtime_repair_cycle(state_, services_, {{"lostark", root()}}, events,
                             [&](std::string_view game, std::string_view at, std::string_view reason) {
                               launched.push_back(std::string(reason));
                               launch(game, at, reason);
                             });
    return launched;
  }
  // Whether the checks launched so far have ended: the root is free again.
  bool root_free() {
    for (int i = 0; i < 1000; ++i) {
      auto handle = async::game_operation_lock("lostark", root());
      if (auto* started = std::get_if<async::StartedGameOperation>(&handle)) {
        async::finish_game_operation(std::move(*started));
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::shared_ptr<const RuntimeServices> shared_;
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
  RepairCycleState state_;
  // Atomic because the operation counts on a worker thread while the test reads the value on its
  // own.
  std::atomic<int> placed_{0};
  std::optional<std::string> failure_;
};

TEST_F(OwedRepairs, ARepairThatMetAnotherOperationRunsAtTheNextCycle) {
  enum class Meets : std::uint8_t { root_held, mods_slot_held, another_failure };
  struct Row {
    const char* name;
    Meets meets;
    bool again;
  };
  const Row rows[] = {
      {"a launch holds the root", Meets::root_held, true},
      {"a status read holds the mods' slot", Meets::mods_slot_held, true},
      {"the operation fails otherwise", Meets::another_failure, false},
  };
  const std::vector<ProcessChange> exited = {{"lostark", root(), "exited"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts over: a fresh state makes the first cycle a `startup` again, and the reports
    // and log lines are counted per row further down.
    state_ = RepairCycleState{};
    placed_ = 0;
    failure_.reset();
    forget_seen();
    ASSERT_EQ(cycle({}), std::vector<std::string>{"startup"});
    // Without this wait the exit below could meet the row's own startup repair instead of the
    // operation it is meant to meet.
    ASSERT_TRUE(root_free());
    ASSERT_EQ(placed_.load(), 1);

    // The game exits while the other operation runs: its repair does nothing.
    std::optional<async::GameOperationHandle> root_held;
    std::optional<mod_operations::ModOperationSlot::Guard> slot_held;
    switch (row.meets) {
      case Meets::root_held:
        root_held.emplace(async::game_operation_lock("lostark", root()));
        ASSERT_TRUE(std::holds_alternative<async::StartedGameOperation>(*root_held));
        break;
      case Meets::mods_slot_held:
        slot_held.emplace(mod_operations::mod_operation_slot().wait());
        break;
      case Meets::another_failure:
        failure_ = "磁盘坏了";
        break;
    }
    EXPECT_EQ(cycle(exited), std::vector<std::string>{"gameExited"});
    // In the other case the test holds the root itself, and waiting for it to be free would run
    // into the time limit.
    if (row.meets != Meets::root_held) {
      ASSERT_TRUE(root_free());
    }
    // Still only the startup's placement: in none of the three cases did the repair get through.
    EXPECT_EQ(placed_.load(), 1);
    {
      // A repair that met another operation failed nothing: the root is
      // not shown failed and nothing is reported.
      const auto states = runtime_states();
      const bool shown_failed = std::any_of(states.begin(), states.end(), [](const std::string& state) {
        return state.starts_with("\"state\":\"failed\"");
      });
      // Held only to the end of this block, so the checks launched by the next cycle are free to
      // record their logs and reports.
      std::scoped_lock lock(mutex_);
      EXPECT_EQ(shown_failed, row.meets == Meets::another_failure) << ::testing::PrintToString(states);
      EXPECT_EQ(reports_.size(), row.meets == Meets::another_failure ? 1u : 0u);
    }

    // Over: the next cycle owes the root that repair, and only that one.
    if (root_held) async::finish_game_operation(std::get<async::StartedGameOperation>(std::move(*root_held)));
    slot_held.reset();
    // From here on the operation would succeed. If the failed repair were wrongly launched again,
    // the count below would show 2 instead of 1.
    failure_.reset();
    // No event is passed this time, so an owed repair keeps the reason it was first launched with.
    EXPECT_EQ(cycle({}), row.again ? std::vector<std::string>{"gameExited"} : std::vector<std::string>{});
    ASSERT_TRUE(root_free());
    EXPECT_EQ(placed_.load(), row.again ? 2 : 1);
    // The debt is paid by one launch; a further cycle must not repeat it.
    EXPECT_TRUE(cycle({}).empty());
    ASSERT_TRUE(root_free());
    EXPECT_EQ(placed_.load(), row.again ? 2 : 1);
    std::scoped_lock lock(mutex_);
    const auto failed = std::count_if(logs_.begin(), logs_.end(), [](const std::string& line) {
      return line.starts_with(repair_check_failed_prefix);
    });
    // A held root stops the check before it has anything to log. A taken slot is met only inside
    // the operation, so it leaves one line, just as a real failure does, though it is not reported
    // and the root is not shown as failed.
    EXPECT_EQ(failed, row.meets == Meets::root_held ? 0 : 1) << ::testing::PrintToString(logs_);
  }
}

}  // namespace
}  // namespace ridod::runtime_api::test
