// The local saves commands as the shell dispatches them: the wiring
// table's owner, the answer before the service exists, a manual snapshot
// through `block_preview_save` on real folders with the stand-in save
// tool, the page's watch channel receiving its task rows, and the unwatch
// refused to any caller but the main view.
#include "program/saves/local_save_commands.hpp"
#include "program/saves/auto_backup_wiring.hpp"
#include "blocks/saves/local/gta6_profiles.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "blocks/game/installations.hpp"
#include "blocks/permit/preview.hpp"
#include "commands/cloud_save_settings/cloud_save_settings.hpp"
#include "commands/block_manifest/release_store.hpp"
#include "core/async/runtime.hpp"
#include "core/base/utc_time.hpp"
#include "saves/steam/steam_players.hpp"
#include "core/json/json.hpp"
#include "platform/fault_injection.hpp"
#include "platform/process_list.hpp"
#include "saves/manifest_text.hpp"
#include "saves/snapshot/snapshot_receipt.hpp"
#include "saves/store/save_journal.hpp"
#include "saves/store/save_locks.hpp"
#include "saves/store/save_names.hpp"
#include "saves/store/slot_scan.hpp"
#include "shell/core/command_wiring.hpp"
#include "shell/wiring_check.hpp"
#include "program/saves/page_launch_scope.hpp"
#include "program/saves/recorded_game_root.hpp"
#include "games/slots/gta6_slots.hpp"
#include "saves/snapshot/pending_backup.hpp"
#include "support/running_stub_game.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
using shell::CallerInfo;
using shell::CommandCall;
using shell::Dispatcher;
using shell::Resolver;
using shell::command_owner;
using shell::register_not_built_commands;
namespace {

using namespace std::chrono_literals;
namespace local = blocks::saves_local;
using stdfs_iterator = std::filesystem::directory_iterator;

// What the launch knows of a GTA6 version that declares its saves (no
// cloud): the runtime's save folder.
blocks::game::LaunchBackupFacts gta6_saves_declared() {
  // The cloud flag is left at its default here, so a record made from these facts carries no cloud
  // account. Tests which need the flag build their own declaration and set cloud to true.
  content_rules::VersionSaveSync declaration;
  content_rules::SaveMember member;
  member.memberId = "saves";
  member.relativePath = "data/7952987A/saves";
  declaration.members.push_back(member);
  // Having a declaration at all is what earns a gta6 launch its backup: the same hook called with
  // {} in its place answers success with an empty backup and writes no record.
  return blocks::game::LaunchBackupFacts{declaration};
}

// What the resolver delivered for one command. With ok true, value is the result; with ok false it
// is the error, which is an object with code and message from the saves commands but a plain
// string when the shell refuses the arguments. A default Answer, with ok false, is what call
// returns after a timeout.
struct Answer {
  bool ok = false;
  json::Value value;
};

// The label is what counts for the tests' admission check and for the unwatch command. The refused
// caller in the unwatch check has this same origin and differs in its label alone.
const CallerInfo main_page{"main", "ridod://localhost"};

// Drives the commands from outside: call sends JSON through the dispatcher, whose work is posted
// to runtime_, and blocks the test thread until the resolver answers. start_service installs a
// service over one runtime folder below dir_, while tests of the program's own filling open and
// fill a service themselves. Callbacks may run on runtime threads, so what they record in scripts_
// and used_ is guarded by mutex_.
class LocalSaveCommandsTest : public ::testing::Test {
protected:
  // Registers the commands while states_ still holds no service, so a call made before set_service
  // is answered "unavailable". EXPECT is used because the fatal ASSERT macros return from their
  // function and cannot be used in a constructor.
  LocalSaveCommandsTest() {
    EXPECT_TRUE(register_local_save_commands(dispatcher_, states_, runtime_,
                                             [this](const std::string& label, const std::string& script) {
                                               // Scripts sent to a page arrive here, possibly on a
                                               // runtime thread, while the test thread reads the
                                               // same vector in scripts_for.
                                               std::lock_guard lock(mutex_);
                                               scripts_.emplace_back(label, script);
                                             }));
  }
  // A page's watch ends at its next look (every 500 ms) once its page is
  // gone; the page goes before the runtime, as in the program, so no watch
  // is left waiting when the runtime stops. Nothing else here looks at the
  // page: a test that started no watch has nothing to wait for.
  ~LocalSaveCommandsTest() override {
    // The liveness check handed out with an admission reads mounted() on this same permit, so
    // unmounting is what a running watch notices. The 700 ms below cover one 500 ms look and leave
    // 200 ms to spare.
    permit_->unmount();
    if (watched_) std::this_thread::sleep_for(700ms);
    // The runtime has to stop before the members go. mutex_ and scripts_ are declared after
    // runtime_ and so are destroyed before it, and a callback still running then would use them
    // after their end.
    runtime_.shutdown();
  }

  // Sends one command and waits for its answer. The payload must be valid JSON, as value() is
  // taken from the parse without a check. A name containing "watch" sets watched_; that includes
  // the unwatch command, so a test which uses either pays for the wait in the destructor.
  Answer call(std::string name, std::string_view payload, CallerInfo caller = main_page) {
    if (name.find("watch") != std::string::npos) watched_ = true;
    // The resolver shares ownership of the promise because it can outlive this function: after a
    // timeout the command may still answer, and it then sets a promise nobody reads. A second
    // answer to one command would make set_value throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Resolver resolver([promise](bool ok, json::Value v) { promise->set_value(Answer{ok, std::move(v)}); });
    // True here means that the dispatcher took the command on. A refusal by the command's own body
    // comes later through the resolver, with ok false.
    EXPECT_TRUE(dispatcher_.dispatch_command(
        CommandCall{std::move(name), json::from_text<json::Value>(payload).value(), caller, resolver}));
    // The limit turns a command that does not answer into a reported failure with a default
    // Answer, so that the test run goes on instead of hanging.
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }

  // Installs a service whose root is the runtime folder below dir_ whatever install id the page
  // names. An ASSERT that fails in a helper returns from the helper alone, so the test itself
  // would carry on without a service.
  void start_service() {
    testing::write_bytes(dir_ / "runtime" / "data" / "7952987A" / "saves" / "slot.sav", "slot");
    testing::write_bytes(dir_ / "runtime" / "data" / "7952987A" / "storage" / "profile.bin", "profile");
    // The named lock table belongs to this one service. Tests that play a concurrent write take
    // their locks from service->named_locks, so that the command under test meets them.
    auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
    ASSERT_TRUE(service);
    // Admits a page when its caller is labelled "main" and its digest is 64 letters a, the digest
    // page_args carries. The install id is copied from the call into the scope, which lets one
    // service answer for "inst1" and for the hexadecimal ids of the launch tests.
    service->admit = [permit = permit_](const local::SavePageCall& page,
                                        payload::PermissionGroup group) -> Result<local::SaveAdmission, payload::TaskError> {
      if (page.caller.label != "main" || page.page_sha256 != std::string(64, 'a'))
        return fail(payload::TaskError::not_permitted);
      blocks::Binding binding;
      binding.scope.game = "gta6";
      binding.scope.install = page.install_id;
      // The second part of the admission is the liveness check. It holds the permit by shared
      // ownership and asks it anew at each call, so a later unmount in the destructor is seen by a
      // watch admitted long before.
      return local::SaveAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                                  [permit] { return permit->mounted(); }};
    };
    // The install id varies but the runtime folder does not. As the store key is taken from the
    // runtime folder, snapshots made under different install ids land in the same store.
    service->neighbours.resolve_root = [this](const payload::Scope& scope) -> Result<local::SaveRoot, payload::TaskError> {
      return local::gta6_save_root(dir_ / "local", scope.install.value_or(""), dir_ / "runtime");
    };
    // The handle carries the opened file beside its path. A file that cannot be opened is answered
    // as an unavailable tool, which also keeps the dereference below valid.
    service->neighbours.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
      auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
      if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable));
      return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
    };
    // Notes the game of each report. One test expects a single "gta6" after a snapshot, a list and
    // a number of state polls, so repeated reads must not add entries.
    service->neighbours.game_used = [this](const std::string& game) {
      std::lock_guard lock(mutex_);
      used_.push_back(game);
    };
    // Handed over last, so that a command can meet the service only once its callbacks are in
    // place.
    states_->set_service(std::move(service));
  }

  // Picks the scripts sent to the main page for one channel and returns copies in order of
  // arrival. The comma in the searched text matters: without it channel 4 would also match
  // "runCallback(41,".
  std::vector<std::string> scripts_for(std::uint64_t channel) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [label, script] : scripts_) {
      if (label == "main" && script.find("runCallback(" + std::to_string(channel) + ",") != std::string::npos) found.push_back(script);
    }
    return found;
  }

  // A GTA6 backup's frozen copy as a stopped program leaves it: the two
  // save folders, the record and the source list, without the live record.
  struct FrozenCopy {
    // The record as written to pending.json. Its key also names the snapshot made from the copy,
    // which is how the tests find that snapshot.
    saves::PendingBackup pending;
    std::filesystem::path folder;
    // The file lists of the two copied folders. A snapshot taken from the copy has to carry a
    // receipt whose tree equals this one.
    saves::FrozenSource source;
  };
  // Plants the folder with its record and its source list, and leaves no live record beside it.
  // The exit kind goes into the record and decides the reason of the later snapshot: after_crash
  // is listed as "post-exit-after-crash". The lists must be collected after the files are written,
  // or they would describe empty folders.
  FrozenCopy plant_frozen_copy(const std::string& install, saves::SaveExitKind exit) {
    auto pending = blocks::auto_backup::build_gta6_pending_backup(install, dir_ / "runtime", std::chrono::system_clock::now());
    EXPECT_TRUE(pending);
    pending->exit = exit;
    // The key goes into the folder's name behind "frozen-", so copies of different runs can lie
    // side by side.
    FrozenCopy copy{*pending, dir_ / "local" / "local-saves" / "pending-backups" / ("frozen-" + pending->key), {}};
    testing::write_bytes(copy.folder / "source" / "saves" / "slot.sav", "frozen slot");
    testing::write_bytes(copy.folder / "source" / "storage" / "profile.bin", "frozen profile");
    testing::write_bytes(copy.folder / "pending.json", *saves::write_pending_backup_text(*pending));
    // The ids serve twice, as the folder names below "source" and as the keys of the tree. They
    // have to be the member ids the snapshot uses, since the receipt's tree is compared as a
    // whole.
    for (const char* id : {"saves", "storage"})
      copy.source.tree[id] = *saves::collect_save_tree_entries(copy.folder / "source" / id, saves::SaveWalkMode::all);
    EXPECT_TRUE(saves::write_backup_source_file(copy.folder, copy.source));
    return copy;
  }

  // Declared first and so destroyed last: the folder outlives the runtime and the states that work
  // with files in it.
  testing::TempDir dir_;
  // Declared before dispatcher_, whose post function captures the fixture and reads this member.
  // Commands run on its threads and not on the test thread, which is what allows call to block on
  // a future.
  async::Runtime runtime_{async::Runtime::Options{2, 2}};
  Dispatcher dispatcher_{[this](std::function<void()> work) { asio::post(runtime_.executor(), std::move(work)); }};
  // Starts without a service. The commands hold the same object, so a service set later is seen
  // without registering them again.
  std::shared_ptr<LocalSaveStates> states_ = std::make_shared<LocalSaveStates>();
  // Set by a call of a watch command (see the destructor).
  bool watched_ = false;
  // One permit is shared by the admissions a test gives out, so a single unmount ends them
  // together.
  std::shared_ptr<blocks::PagePermit> permit_ = std::make_shared<blocks::PagePermit>();
  // Guards scripts_ and used_, and also the lists that derived fixtures and tests fill from dialog
  // callbacks. It is not recursive, so a call must not be made while it is held: a callback of
  // that command which takes the lock would wait for the test thread, and the test thread for the
  // answer.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::vector<std::string> used_;
};

// A fragment without its outer braces, so that each call can add a request or a channel before it
// closes the object. The digest has to stay the 64 letters a that start_service admits.
const std::string page_args = R"("generation":3,"seq":7,"pageSha256":")" + std::string(64, 'a') + R"(","installId":"inst1")";

TEST_F(LocalSaveCommandsTest, TheRegisteredBodiesAgreeWithTheWiringTable) {
  // Runs after the fixture's constructor has registered the three saves commands, so the wiring
  // check looks at a dispatcher that has both kinds.
  ASSERT_TRUE(register_not_built_commands(dispatcher_));
  // The local saves are one group of the saves feature: the cloud host's
  // and the cloud-save settings' commands are the only ones left without a
  // body here.
  const std::array owners{shell::CommandOwner::saves};
  // The three names stand here as the commands with a body and again below for the owner lookup. A
  // command added to the group has to enter both lists.
  EXPECT_TRUE(ridod::testing::group_wiring_holds(
      dispatcher_, owners, {"block_preview_save", "block_preview_save_watch", "block_preview_save_unwatch"}));
  for (const char* name : {"block_preview_save", "block_preview_save_watch", "block_preview_save_unwatch"})
    EXPECT_EQ(command_owner(name), shell::CommandOwner::saves) << name;
}

// Follows one page through a session: three refusals of different origin, then a watch, a
// snapshot, the list, and the end of the watch. The order carries the test, because the marker has
// to exist before the watch begins; only then does the watch report "unprotected" first and null
// after the snapshot.
TEST_F(LocalSaveCommandsTest, ASnapshotIsTakenAndWatchedThroughTheCommands) {
  // Sent before start_service, so it shows how the command answers without a service: as an
  // ordinary error object the page can read.
  const auto early = call("block_preview_save", "{" + page_args + R"(,"request":{"name":"save.read","args":{"installId":"inst1"}}})");
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(json::to_text(early.value), R"({"code":"unavailable","message":"本机存档操作未完成"})");

  start_service();
  // Without a request member the refusal is a plain string, unlike the object with code and
  // message checked above. A page has to cope with both shapes.
  const auto missing = call("block_preview_save", "{" + page_args + "}");
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.value.is_string()) << "the shell's own argument text";
  // An unknown request name passes the argument check and is refused by the saves code instead,
  // which shows in the object form of the answer.
  const auto bad = call("block_preview_save", "{" + page_args + R"(,"request":{"name":"save.nothing","args":{}}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(json::to_text(bad.value), R"({"code":"invalid_params","message":"本机存档操作未完成"})");

  // The root is unprotected (a frozen copy of a failed backup) until the
  // snapshot is made.
  const std::string key = local::gta6_store_key(dir_ / "runtime");
  // The name is built from "frozen-", the root's store key, 32 more characters and ".marker". The
  // file is empty, so its name alone has to tell the program which root is unprotected.
  testing::write_bytes(dir_ / "local" / "local-saves" / "pending-backups" / ("frozen-" + key + std::string(32, 'a') + ".marker"), "");
  const auto watch = call("block_preview_save_watch", "{" + page_args + R"(,"channel":"__CHANNEL__:41"})");
  ASSERT_TRUE(watch.ok) << json::to_text(watch.value);
  ASSERT_TRUE(watch.value.is_string());
  // Taken from the answer as text; the unwatch calls at the end name the watch by it.
  const std::string subscription = watch.value.as_string();

  // The answer names an operation instead of giving the outcome. The outcome is read from the task
  // row that save.state returns for that operation.
  const auto snapshot = call("block_preview_save", "{" + page_args +
                                                       R"(,"request":{"name":"save.snapshot","args":{"installId":"inst1","requestId":"q1"}}})");
  ASSERT_TRUE(snapshot.ok) << json::to_text(snapshot.value);
  const std::string operation = snapshot.value.as_object().find("operationId")->as_string();
  // The job runs on the blocking pool; the page reads its row.
  std::string status;
  // Polls the row up to 600 times and pauses 100 ms after a "writing" answer, about a minute at
  // the longest. An empty task list leaves status as it was and leads to another poll.
  for (int i = 0; i < 600 && status != "succeeded" && status != "failed"; ++i) {
    const auto state = call("block_preview_save", "{" + page_args +
                                                      R"(,"request":{"name":"save.state","args":{"installId":"inst1","operationId":")" +
                                                      operation + R"("}}})");
    ASSERT_TRUE(state.ok) << json::to_text(state.value);
    const auto& tasks = state.value.as_object().find("tasks")->as_array();
    if (!tasks.empty()) status = tasks.front().as_object().find("status")->as_string();
    if (status == "writing") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, "succeeded");
  // Here the request is an array of name and arguments, where the other calls send an object with
  // "name" and "args". Both forms have to reach the same code.
  const auto read = call("block_preview_save", "{" + page_args + R"(,"request":["save.list",{"installId":"inst1"}]})");
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value.as_object().find("snapshots")->as_array().size(), 1u);

  // The watch channel carried the row, "writing" and then "succeeded".
  std::vector<std::string> scripts;
  // Scripts reach the page when the watch looks and not at the moment the task ends, so up to 5 s
  // are allowed. A timeout is not reported in this loop; the expectations below fail with the
  // scripts collected so far.
  for (int i = 0; i < 50; ++i) {
    scripts = scripts_for(41);
    bool done = false;
    for (const auto& script : scripts) done = done || script.find("succeeded") != std::string::npos;
    if (done) break;
    std::this_thread::sleep_for(100ms);
  }
  // A second wait for a different message. The end of the task and the cleared marker are reported
  // in scripts of their own, and the loop above says nothing about the second.
  for (int i = 0; i < 50; ++i) {
    scripts = scripts_for(41);
    bool cleared = false;
    for (const auto& script : scripts) cleared = cleared || script.find(R"({"automaticBackup":null,"kind":"automatic-backup"})") != std::string::npos;
    if (cleared) break;
    std::this_thread::sleep_for(100ms);
  }
  // The count is part of the check. The watch looks every 500 ms, so one that repeated an
  // unchanged state would soon have sent more than two; exactly one message for the marker and one
  // for its removal means that changes alone are sent.
  std::vector<std::string> backup_messages;
  for (const auto& script : scripts) {
    if (script.find("automatic-backup") != std::string::npos) backup_messages.push_back(script);
  }
  ASSERT_EQ(backup_messages.size(), 2u);
  EXPECT_NE(backup_messages[0].find(R"({"automaticBackup":{"reason":"other","status":"unprotected"},"kind":"automatic-backup"})"),
            std::string::npos);
  EXPECT_NE(backup_messages[1].find(R"({"automaticBackup":null,"kind":"automatic-backup"})"), std::string::npos);
  // Operation and outcome have to stand in the same script. Two scripts that each hold one of them
  // would not show that this snapshot's row was sent.
  bool saw_done = false;
  for (const auto& script : scripts) saw_done = saw_done || (script.find(operation) != std::string::npos &&
                                                             script.find("succeeded") != std::string::npos);
  EXPECT_TRUE(saw_done) << scripts.size();
  {
    // The block ends the lock before the calls below, during which callbacks may need it.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(used_, std::vector<std::string>{"gta6"});
  }

  // The subscription id is right and the origin is the main page's, so the refusal can rest on
  // nothing but the caller's label.
  const auto foreign = call("block_preview_save_unwatch", R"({"subscriptionId":")" + subscription + R"("})",
                            CallerInfo{"block", "ridod://localhost"});
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(json::to_text(foreign.value), R"({"code":"not_permitted","message":"本机存档操作未完成"})");
  const auto unwatched = call("block_preview_save_unwatch", R"({"subscriptionId":")" + subscription + R"("})");
  EXPECT_TRUE(unwatched.ok);
  EXPECT_TRUE(unwatched.value.is_null());
  // Ending a watch that has already ended is answered ok as well, so a page may send the command
  // without knowing whether its watch still runs.
  const auto again = call("block_preview_save_unwatch", R"({"subscriptionId":")" + subscription + R"("})");
  EXPECT_TRUE(again.ok);
}

// A manual snapshot clears its root's markers under the automatic
// backups' pending-record lock, so it never cuts into a worker's move of
// a record to or from a marker: while the lock is held the snapshot waits
// with the marker in place, and once it is free the marker goes.
TEST_F(LocalSaveCommandsTest, AManualSnapshotClearsTheMarkersUnderThePendingRecordLock) {
  start_service();
  // Joins the automatic backups to the page's service as the running program does, so the snapshot
  // below is taken with both sides present.
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  ProgramAutoBackups::serve_saves_page(backups, *states_->service());
  const std::string key = local::gta6_store_key(dir_ / "runtime");
  const auto marker =
      dir_ / "local" / "local-saves" / "pending-backups" / ("frozen-" + key + std::string(32, 'b') + ".marker");
  testing::write_bytes(marker, "");
  // Answers "unread" for a refused call and "none" for an empty list. Neither equals "writing", so
  // the wait further down ends on them and the final comparison shows which one it was.
  const auto status_of = [&](const std::string& operation) {
    const auto state = call("block_preview_save", "{" + page_args +
                                                      R"(,"request":{"name":"save.state","args":{"installId":"inst1","operationId":")" +
                                                      operation + R"("}}})");
    if (!state.ok) return std::string("unread");
    const auto& tasks = state.value.as_object().find("tasks")->as_array();
    return tasks.empty() ? std::string("none") : tasks.front().as_object().find("status")->as_string();
  };

  // Held by the test thread itself, which is why the snapshot has to be asked for from another
  // thread: a direct call would block here with the lock still taken.
  auto held = blocks::auto_backup::hold_pending_records();
  // std::launch::async is needed. A deferred call would start only at get(), and wait_for would
  // then report deferred instead of the timeout looked for below.
  auto answer = std::async(std::launch::async, [this] {
    return call("block_preview_save", "{" + page_args +
                                          R"(,"request":{"name":"save.snapshot","args":{"installId":"inst1","requestId":"q1"}}})");
  });
  // The snapshot itself is written; only the clearing waits for the lock.
  const auto store = dir_ / "local" / "local-saves" / "snapshots" / key;
  // Asks for a snapshot with a readable record, so a folder that is still being filled does not
  // count. The store may not exist yet, and directory_iterator throws on an absent folder, hence
  // the check before it.
  const auto written = [&] {
    if (!std::filesystem::is_directory(store)) return false;
    for (const auto& entry : std::filesystem::directory_iterator(store))
      if (saves::read_snapshot_record(entry.path())) return true;
    return false;
  };
  // Waits up to 30 s for the snapshot to be on disk. Without this step a slow machine could pass
  // the next check merely because the job had not come as far as the lock.
  for (int i = 0; i < 300 && !written(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(written());
  // The timeout is the wanted result: the snapshot is written, yet the command has not answered,
  // so clearing the markers is part of what the command waits for.
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout) << "the snapshot ended without the lock";
  EXPECT_TRUE(std::filesystem::exists(marker)) << "cleared while the pending-record lock was held";
  // Has to come before the next wait, which would otherwise run its whole 60 s against a lock held
  // by this very thread.
  held.unlock();

  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  const auto snapshot = answer.get();
  ASSERT_TRUE(snapshot.ok) << json::to_text(snapshot.value);
  const std::string operation = snapshot.value.as_object().find("operationId")->as_string();
  std::string status;
  // The assignment inside the condition keeps the last status read. The loop goes on for "writing"
  // alone, at most 300 times with 100 ms between, so another status is compared as it is.
  for (int i = 0; i < 300 && (status = status_of(operation)) == "writing"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status, "succeeded");
  // With the lock free, the marker has to be gone by the time the task reports its end.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A GTA6 watch does not look at the saves while a write of the install
// holds its "gta6" lock (a restore may be swapping the folders): it waits,
// holding no thread, and answers once the lock is free.
TEST_F(LocalSaveCommandsTest, AGta6WatchWaitsWhileAWriteHoldsTheInstallsLock) {
  start_service();
  auto service = states_->service();
  ASSERT_TRUE(service && service->named_locks);
  // Takes the lock a write of this installation would hold. The id has to be the one in page_args:
  // with another id the watch would find its own lock free and answer at once.
  auto held = async::try_lock_named_exclusive(*service->named_locks, saves::gta6_scope_lock, "inst1");
  ASSERT_TRUE(held);
  auto answer = std::async(std::launch::async, [this] {
    return call("block_preview_save_watch", "{" + page_args + R"(,"channel":"__CHANNEL__:45"})");
  });
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout) << "answered while the install's lock was held";
  // No watch is counted while the lock is held, so the registration comes after the lock was
  // obtained and not before.
  EXPECT_EQ(service->watches->size(), 0u);
  { auto released = std::move(*held); }
  // The line above moved the guard into a local whose scope ended at once, and that freed the
  // lock. From here on the waiting watch can take it.
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  const auto watched = answer.get();
  EXPECT_TRUE(watched.ok) << json::to_text(watched.value);
  EXPECT_EQ(service->watches->size(), 1u);
}

// A GTA6 version that declares no saves has no run to keep: the
// program's hook gives the launch no backup and leaves no record, while
// the same installation's declared version gets its record.
TEST_F(LocalSaveCommandsTest, AGta6VersionWithoutSavesGetsNoLaunchBackupThroughTheProgramsHook) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  auto hook = ProgramAutoBackups::launch_hook(backups);
  // The three values are the version, the installation id and the game folder. The id is
  // hexadecimal because it goes into the record; "inst1", good enough for page calls, is refused
  // for a record in another test.
  const blocks::game::VerifiedInstallation installation{"v1", "0a1b2c3d4e5f", (dir_ / "game").string()};
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";
  // Uses the overloads with an error code, so a folder that does not exist yet counts as 0
  // entries. That is the state before the first record is written, and the throwing overloads
  // would end the test there.
  auto records = [&folder] {
    std::size_t n = 0;
    std::error_code error;
    for (stdfs_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
    return n;
  };

  // The answer has two layers. A failed result stops the launch, while a successful one that holds
  // no backup lets the game start without one, and the second is expected here.
  auto undeclared = hook("gta6", installation, {});
  ASSERT_TRUE(undeclared) << undeclared.error().message;
  EXPECT_FALSE(*undeclared) << "no declaration, no launch backup";
  EXPECT_EQ(records(), 0u);

  // The same installation with a declaration. The difference to the call above is the declaration
  // alone, so the record that appears can come from nothing else.
  auto declared = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(declared && *declared);
  EXPECT_EQ(records(), 1u);
  (*declared)->failed();
  // failed() stands for a launch that did not start, and it removes the record before it returns,
  // so no wait is needed.
  EXPECT_EQ(records(), 0u);
}

// A GTA6 launch as the game host runs it through the program's hook: the
// record is on disk before the game starts, the stub game writes its
// saves and exits, and the page then lists a "post-exit" snapshot.
TEST_F(LocalSaveCommandsTest, AGameLaunchThroughTheProgramsHookEndsInAPostExitSnapshotThePageLists) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  // Both times are far below the 60 s the test allows, so the worker gets through its waits
  // quickly.
  backups->set_timing(50ms, 500ms);
  auto hook = ProgramAutoBackups::launch_hook(backups);
  const std::string install = "0a1b2c3d4e5f";
  const blocks::game::VerifiedInstallation installation{"v1", install, (dir_ / "game").string()};

  // A game key the hook does not back up is no error: the result is a success that holds no
  // backup, and the launch may go on.
  EXPECT_FALSE(*hook("other", installation, {})) << "only GTA6 runs are backed up";
  auto backup = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(backup && *backup);
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";
  // Counts what lies in the folder and reads a folder that does not exist yet as 0.
  auto records = [&folder] {
    std::size_t n = 0;
    std::error_code error;
    for (stdfs_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
    return n;
  };
  EXPECT_EQ(records(), 1u) << "the record is written before the game starts";

  platform::ChildCommand game;
  // With "sh -c" the first argument after the script becomes $0 and the next one $1. So $0 is the
  // saves folder and $1 the file whose appearance lets the loop end, and neither path has to be
  // written into the script text.
  game.program = "/bin/sh";
  // It writes again once the hook has its process, then ends.
  game.arguments = {std::string("-c"),
                    std::string("echo run > \"$0/slot.sav\"; while [ ! -e \"$1\" ]; do sleep 0.05; done; "
                                "echo end > \"$0/slot.sav\""),
                    (dir_ / "runtime" / "data" / "7952987A" / "saves").string(), (dir_ / "game-may-end").string()};
  game.working_folder = dir_.path();
  auto child = platform::start_child(game);
  ASSERT_TRUE(child);
  (*backup)->started(child->pid());
  // Created only after started() has been given the pid. A game that ended sooner would leave no
  // process to follow, and its snapshot would then be filed as "automatic" instead of "post-exit".
  testing::write_bytes(dir_ / "game-may-end", "");

  // Waits for both signs of the end, no worker left and no record left, since either can be seen
  // before the other. The two assertions below then tell which one was not reached.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((backups->waiting_workers() > 0 || records() > 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backups->waiting_workers(), 0u) << "the worker did not end within 60 s after the stub game's exit";
  ASSERT_EQ(records(), 0u) << "the record stayed after the backup";

  // page_args names "inst1", so the arguments are built anew with the id the game was launched
  // under. The digest stays the admitted one.
  const std::string args = R"("generation":3,"seq":8,"pageSha256":")" + std::string(64, 'a') + R"(","installId":")" +
                           install + R"(")";
  const auto read = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.read","args":{"installId":")" +
                                                   install + R"("}}})");
  ASSERT_TRUE(read.ok) << json::to_text(read.value);
  // Presence and type are checked before the value is used as an array, so a changed reply is
  // printed in full.
  const auto* snapshots = read.value.as_object().find("snapshots");
  ASSERT_TRUE(snapshots && snapshots->is_array()) << json::to_text(read.value);
  ASSERT_EQ(snapshots->as_array().size(), 1u) << json::to_text(read.value);
  // The script's last command is an echo that succeeds, so the shell exits with 0, and the hook
  // had its process. Both are needed for the plain "post-exit".
  EXPECT_EQ(snapshots->as_array()[0].as_object().find("reason")->as_string(), "post-exit");
  // The automatic snapshot is one of the page's save tasks too.
  const std::string snapshot_id = snapshots->as_array()[0].as_object().find("snapshotId")->as_string();
  // No operationId is given: the page did not start this job and cannot know one. The reply then
  // lists the tasks of the installation, among which the automatic snapshot has to appear.
  const auto state = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.state","args":{"installId":")" +
                                                    install + R"("}}})");
  ASSERT_TRUE(state.ok) << json::to_text(state.value);
  const auto& tasks = state.value.as_object().find("tasks")->as_array();
  ASSERT_EQ(tasks.size(), 1u) << json::to_text(state.value);
  EXPECT_EQ(tasks[0].as_object().find("status")->as_string(), "succeeded");
  // The comparison is on text, so it also pins the order of the keys and that the result holds
  // these two members alone.
  EXPECT_EQ(json::to_text(*tasks[0].as_object().find("result")),
            R"({"reason":"post-exit","snapshotId":")" + snapshot_id + R"("})");
}

// A launch of a version that declares cloud saves, through the program's
// hook while account 7 is signed in, but without the page's checked scope:
// it has no cloud origin, so its record names the declaration with the
// cloud flag cleared and carries no account (the hook used to keep the
// flag for such a launch and hand its run on later; a run the launch
// could not name a cloud profile for is not the cloud's). The record of a
// checked launch keeps the flag and, through the program's launch record
// steps, the account; its run's snapshot waits for the account while it
// is signed out, and once it signs in again the snapshot goes to the
// cloud hand-off and the record goes. Without a declaration no record
// carries an account.
TEST_F(LocalSaveCommandsTest, ACloudDeclaredLaunchRecordCarriesItsAccountAndItsSnapshotWaitsForTheSignIn) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 300ms);
  // The pause of 800 ms further down is four times this step. A worker that gave up, or went on
  // without its account, would have shown it by then.
  backups->set_sign_in_step(200ms);
  // Answers that no game is running, whatever the machine runs. The end of the run is then told by
  // the child process handed to the worker.
  backups->set_game_check([](const saves::PendingBackup&) { return false; });
  // Shared and atomic, because the test thread changes it while workers ask for it through the
  // callback.
  auto account = std::make_shared<std::atomic<std::uint64_t>>(7);
  backups->set_signed_in_account([account] { return account->load(); });
  auto handed = std::make_shared<std::atomic<int>>(0);
  // Counts the calls and does nothing else, which is enough to tell "not yet" from "once" and from
  // "more than once".
  backups->set_cloud_hand_off([handed](const blocks::auto_backup::SettledSnapshot&) { ++*handed; });
  auto hook = ProgramAutoBackups::launch_hook(backups);
  const std::string install = "0a1b2c3d4e5f";
  const blocks::game::VerifiedInstallation installation{"v1", install, (dir_ / "game").string()};
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";
  // Returns the first entry that loads as a record and skips what does not. Directory order is not
  // defined, so the helper gives a clear answer only while at most one record lies in the folder,
  // as this test arranges by taking each launch back.
  auto live_record = [&folder]() -> std::optional<saves::PendingBackup> {
    std::error_code error;
    for (stdfs_iterator it(folder, error), end; !error && it != end; it.increment(error))
      if (auto record = saves::load_pending_backup(folder, it->path())) return record;
    return std::nullopt;
  };

  {
    auto plain = hook("gta6", installation, gta6_saves_declared());
    ASSERT_TRUE(plain && *plain);
    auto record = live_record();
    ASSERT_TRUE(record);
    // The two account fields differ in meaning. scope.account says who was signed in at the
    // launch, and cloud_account is filled for a run that is bound for the cloud, so 7 and nothing
    // stand side by side in this record.
    EXPECT_EQ(record->scope.account, 7u);
    EXPECT_FALSE(record->declaration.cloud);
    EXPECT_EQ(record->cloud_account, std::nullopt) << "no cloud declared, no account carried";
    (*plain)->failed();
    // The record has to be gone before the next launch, or live_record could return the old one.
    ASSERT_FALSE(live_record());
  }

  // The same single member as in gta6_saves_declared, now with the cloud flag set. The launch
  // below still gets no checked page scope, and that is what clears the flag in its record.
  blocks::game::LaunchBackupFacts facts;
  content_rules::VersionSaveSync declaration;
  declaration.cloud = true;
  content_rules::SaveMember member;
  member.memberId = "saves";
  member.relativePath = "data/7952987A/saves";
  declaration.members.push_back(member);
  facts.save_declaration = declaration;
  auto unchecked = hook("gta6", installation, facts);
  ASSERT_TRUE(unchecked && *unchecked);
  auto record = live_record();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->profile_origin);
  EXPECT_FALSE(record->declaration.cloud) << "no cloud origin, no cloud flag";
  ASSERT_EQ(record->declaration.members.size(), 1u);
  // Clearing the flag must leave the rest of the declaration alone, so the member is expected to
  // be carried over.
  EXPECT_EQ(record->declaration.members[0].member_id, "saves");
  EXPECT_EQ(record->cloud_account, std::nullopt) << "no cloud origin, no account carried";
  (*unchecked)->failed();
  ASSERT_FALSE(live_record());

  // The record as the hook hands a checked launch with its cloud origin to
  // the launch record steps: the declaration's cloud flag kept (the
  // origin itself is the hand-off's; writing the record does not read it).
  auto pending = blocks::auto_backup::build_gta6_pending_backup(install, dir_ / "runtime", std::chrono::system_clock::now());
  ASSERT_TRUE(pending);
  pending->scope.account = 7;
  // The declaration comes from the record written above, in which the flag was cleared. It is
  // therefore set back to true on the next line.
  pending->declaration = record->declaration;
  pending->declaration.cloud = true;
  // pending carries no cloud_account. It is added when the steps write the record, taken from the
  // account signed in at that moment, which is still 7.
  auto steps = backups->launch_record_steps(*pending, std::nullopt);
  // record() has to come before the game starts and started() after it, the same order in which
  // the hook's launches go through these steps.
  ASSERT_TRUE(steps.record());
  record = live_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->key, pending->key);
  EXPECT_TRUE(record->declaration.cloud);
  EXPECT_EQ(record->cloud_account, std::optional<std::uint64_t>(7));

  // From here to the later store(7) no one is signed in, while the record on disk still names
  // account 7.
  account->store(0);  // signed out while the game runs
  platform::ChildCommand game;
  game.program = "/bin/sh";
  game.arguments = {std::string("-c"),
                    std::string("echo cloud run > \"$0/slot.sav\"; while [ ! -e \"$1\" ]; do sleep 0.05; done"),
                    (dir_ / "runtime" / "data" / "7952987A" / "saves").string(), (dir_ / "game-may-end").string()};
  game.working_folder = dir_.path();
  auto child = platform::start_child(game);
  ASSERT_TRUE(child);
  steps.started(child->pid());
  testing::write_bytes(dir_ / "game-may-end", "");
  // A snapshot lies below its store key in a folder named by the record's key, so its place is
  // known before it is made.
  const auto snapshot = dir_ / "local" / "local-saves" / "snapshots" / record->store_key / record->key;
  const auto copied_by = std::chrono::steady_clock::now() + 60s;
  // A readable record, not the mere folder, is taken as the sign that the local copy is complete.
  while (!saves::read_snapshot_record(snapshot) && std::chrono::steady_clock::now() < copied_by)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(saves::read_snapshot_record(snapshot)) << "no local copy within 60 s";
  // Gives a worker that does not wait for the account the time to show itself by handing the
  // snapshot over or removing the record.
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(live_record()) << "the record waits for its account";
  // The worker is still there although its copy is done. The wait for the account belongs to it,
  // so the sign-in is noticed in this same run.
  EXPECT_EQ(backups->waiting_workers(), 1u);
  EXPECT_EQ(handed->load(), 0);

  // The number has to equal the cloud_account in the record for the waiting worker to go on.
  account->store(7);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((backups->waiting_workers() > 0 || live_record()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(live_record());
  EXPECT_EQ(backups->waiting_workers(), 0u);
  // Exactly one: the steps spent waiting while signed out must not have added hand-overs of the
  // same snapshot.
  EXPECT_EQ(handed->load(), 1);
}

// The same launch through the program's hook, whose game crashes (exit
// code 3): the program started it, so it knows how it ended, and the
// page lists the run's snapshot as "post-exit-after-crash".
TEST_F(LocalSaveCommandsTest, AGameThatCrashesThroughTheProgramsHookEndsInAnAfterCrashSnapshot) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 500ms);
  auto hook = ProgramAutoBackups::launch_hook(backups);
  const std::string install = "0a1b2c3d4e5f";
  auto backup = hook("gta6", blocks::game::VerifiedInstallation{"v1", install, (dir_ / "game").string()}, gta6_saves_declared());
  ASSERT_TRUE(backup && *backup);
  platform::ChildCommand game;
  game.program = "/bin/sh";
  // The exit code is the one thing that matters here: the saves are written as in a normal run,
  // and the 3 turns the reason from "post-exit" into "post-exit-after-crash".
  game.arguments = {std::string("-c"),
                    std::string("echo run > \"$0/slot.sav\"; while [ ! -e \"$1\" ]; do sleep 0.05; done; exit 3"),
                    (dir_ / "runtime" / "data" / "7952987A" / "saves").string(), (dir_ / "game-may-end").string()};
  game.working_folder = dir_.path();
  auto child = platform::start_child(game);
  ASSERT_TRUE(child);
  (*backup)->started(child->pid());
  // The shell waits for this file, so its exit code arises while the worker already follows the
  // process.
  testing::write_bytes(dir_ / "game-may-end", "");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (backups->waiting_workers() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backups->waiting_workers(), 0u);
  const std::string args = R"("generation":3,"seq":8,"pageSha256":")" + std::string(64, 'a') + R"(","installId":")" +
                           install + R"(")";
  const auto read = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.read","args":{"installId":")" +
                                                   install + R"("}}})");
  ASSERT_TRUE(read.ok) << json::to_text(read.value);
  const auto* snapshots = read.value.as_object().find("snapshots");
  // Count, type and presence are joined in one condition. A failed one prints the reply, from
  // which the broken part can be read.
  ASSERT_TRUE(snapshots && snapshots->is_array() && snapshots->as_array().size() == 1u) << json::to_text(read.value);
  EXPECT_EQ(snapshots->as_array()[0].as_object().find("reason")->as_string(), "post-exit-after-crash");
}

// A launch whose start gives no process handle still gets its worker in
// this run: a game the launcher finds only later (no pid) is looked for
// and followed by its runtime, and one that ended before its handle could
// be opened is backed up at once. Neither waits for the next start.
TEST_F(LocalSaveCommandsTest, ALaunchWithoutAProcessHandleIsBackedUpInThisRun) {
  // One way of starting without a usable process. pid_given false passes no pid at all; true
  // passes the pid of a process that has already ended and been waited for.
  struct Row {
    const char* name;
    bool pid_given;
  };
  const Row rows[] = {{"the game is found later, no pid", false}, {"the game ended before its handle opened", true}};
  start_service();
  const std::string install = "0a1b2c3d4e5f";
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";
  // Counts folder entries; a folder not made yet gives 0.
  auto records = [&folder] {
    std::size_t n = 0;
    std::error_code error;
    for (stdfs_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
    return n;
  };
  // Each row gets its own backups object, while the service and its store stay. The two rows
  // therefore add up to two snapshots in the list read at the end.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto backups = std::make_shared<ProgramAutoBackups>(states_);
    backups->set_timing(50ms, 300ms);
    // The start value follows from the row. Without a pid the game counts as running until the
    // test says otherwise; with the pid of an ended process nothing runs from the beginning.
    auto running = std::make_shared<std::atomic<bool>>(!row.pid_given);
    backups->set_game_check([running](const saves::PendingBackup&) { return running->load(); });
    auto hook = ProgramAutoBackups::launch_hook(backups);
    auto backup = hook("gta6", blocks::game::VerifiedInstallation{"v1", install, (dir_ / "game").string()},
                       gta6_saves_declared());
    ASSERT_TRUE(backup && *backup);
    std::optional<std::uint32_t> pid;
    if (row.pid_given) {
      platform::ChildCommand game;
      game.program = "/bin/true";
      game.working_folder = dir_.path();
      auto child = platform::start_child(game);
      ASSERT_TRUE(child);
      // Waiting for the exit before the pid is passed on makes the case certain: on Linux a child
      // that has been waited for leaves no process behind that could be opened.
      ASSERT_TRUE(child->wait_for_exit(10s).value_or(false));
      pid = child->pid();
    }
    // Writes a different text in each row, so that the second run has changed saves and its
    // snapshot does not repeat the first one.
    testing::write_bytes(dir_ / "runtime" / "data" / "7952987A" / "saves" / "slot.sav", row.name);
    (*backup)->started(pid);
    // Checked right after started() returned, so the worker has to be counted by then and not at
    // some later look.
    EXPECT_EQ(backups->waiting_workers(), 1u) << "no worker follows the run";
    if (!row.pid_given) {
      // 500 ms is longer than both times set above, 50 and 300 ms. A worker that ignored the game
      // check would have finished its backup by now and removed the record.
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(records(), 1u) << "backed up while the game still runs";
      running->store(false);
    }
    // The time limit is per row, so a slow first row does not use up the second row's time.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((backups->waiting_workers() > 0 || records() > 0) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(backups->waiting_workers(), 0u);
    EXPECT_EQ(records(), 0u) << "the run's record waits for the next start";
  }
  const std::string args = R"("generation":3,"seq":8,"pageSha256":")" + std::string(64, 'a') + R"(","installId":")" +
                           install + R"(")";
  const auto read = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.read","args":{"installId":")" +
                                                   install + R"("}}})");
  ASSERT_TRUE(read.ok) << json::to_text(read.value);
  const auto* snapshots = read.value.as_object().find("snapshots");
  ASSERT_TRUE(snapshots && snapshots->is_array());
  // One snapshot per row. The list is read once after both, which also shows that the second did
  // not replace the first.
  EXPECT_EQ(snapshots->as_array().size(), 2u) << json::to_text(read.value);
  // No handle saw either run end: each is the automatic snapshot of an end
  // nobody saw, never a normal exit's.
  for (const auto& snapshot : snapshots->as_array()) {
    const auto* reason = snapshot.is_object() ? snapshot.as_object().find("reason") : nullptr;
    ASSERT_TRUE(reason && reason->is_string()) << json::to_text(snapshot);
    EXPECT_EQ(reason->as_string(), "automatic") << json::to_text(snapshot);
  }
}

// A launch through the program's hook whose backup meets a full disk:
// the saves page's view shows it retrying with "disk_full", a retry asked
// for by the page wakes the worker at once (not after the minute), the
// backup is made and the view is clear again. Without the local saves
// service a GTA6 launch does not start at all.
TEST_F(LocalSaveCommandsTest, ABackupOnAFullDiskShowsRetryingAndTheRetryTheSavesPageAsksForMakesIt) {
  {
    // Uses states_ before start_service, so no service and no data folder are known. The launch is
    // then refused, which differs from the empty backup given to a game without declared saves.
    auto unserved = std::make_shared<ProgramAutoBackups>(states_);
    auto refused = ProgramAutoBackups::launch_hook(unserved)(
        "gta6", blocks::game::VerifiedInstallation{"v1", "0a1b2c3d4e5f", (dir_ / "game").string()}, gta6_saves_declared());
    ASSERT_FALSE(refused) << "a GTA6 launch without a data folder for its record";
    EXPECT_EQ(refused.error().message, "could not record the pending save backup; the game was not started");
  }
  start_service();
  platform::ScopedFaults faults;
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 300ms);
  backups->set_game_check([](const saves::PendingBackup&) { return false; });
  // Seconds since the epoch, moved by the test alone. It is atomic because the worker reads it on
  // its own thread, and this test leaves it where it stands.
  auto wall = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  backups->set_wall_clock([wall] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall->load())); });
  const std::string install = "0a1b2c3d4e5f";
  const auto store_key = local::gta6_store_key(dir_ / "runtime");
  const auto snapshots = dir_ / "local" / "local-saves" / "snapshots" / store_key;
  // Taken before anything is pending, as the counterpart to the checks below: no status, and a
  // retry that reports it queued nothing.
  EXPECT_FALSE(backups->automatic_backup_status(store_key));
  EXPECT_FALSE(backups->retry_pending_backups(store_key)) << "nothing pending, nothing queued";

  // Makes the creation of this store's folder fail once. The first attempt to back up meets the
  // error and the retry finds the fault used up, so it has to be armed before the run ends.
  platform::arm_fault(platform::FsOp::create_dir, snapshots, win_error::disk_full, 1);
  auto backup = ProgramAutoBackups::launch_hook(backups)(
      "gta6", blocks::game::VerifiedInstallation{"v1", install, (dir_ / "game").string()}, gta6_saves_declared());
  ASSERT_TRUE(backup && *backup);
  // The stub game runs until the launch has told the hook its process, so
  // a loaded machine cannot let it end (and be reaped) before the hook
  // looks for it.
  platform::ChildCommand game;
  game.program = "/bin/sh";
  game.arguments = {std::string("-c"),
                    std::string("echo run > \"$0/slot.sav\"; while [ ! -e \"$1\" ]; do sleep 0.05; done"),
                    (dir_ / "runtime" / "data" / "7952987A" / "saves").string(), (dir_ / "game-may-end").string()};
  game.working_folder = dir_.path();
  auto child = platform::start_child(game);
  ASSERT_TRUE(child);
  (*backup)->started(child->pid());
  testing::write_bytes(dir_ / "game-may-end", "");

  std::optional<local::AutomaticBackupStatus> status;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Assigns and tests in one step, so status holds the answer that ended the loop. It stays empty
  // when the 30 s run out.
  while (!(status = backups->automatic_backup_status(store_key)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(status) << "no retry shown within 30 s";
  EXPECT_EQ(*status, (local::AutomaticBackupStatus{"retrying", "disk_full"}));
  // The same status in the form the page receives. The two replies further down are compared with
  // this text.
  EXPECT_EQ(json::to_text(local::write_save_retry_status(status)), R"({"reason":"disk_full","status":"retrying"})");
  // The worker has not gone away with its failed attempt: it stays for the retry, and that is why
  // the page's request can wake it.
  EXPECT_EQ(backups->waiting_workers(), 1u);
  // The page sees the same through the program's join of the two, and
  // its retry is the only thing that can end the wait: the clock stands
  // still.
  ProgramAutoBackups::serve_saves_page(backups, *states_->service());
  const std::string args = R"("generation":3,"seq":9,"pageSha256":")" + std::string(64, 'a') + R"(","installId":")" +
                           install + R"(")";
  // The status above was asked of the backups object directly. This read goes through the command,
  // so it also covers the join made just before it.
  const auto read = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.read","args":{"installId":")" +
                                                   install + R"("}}})");
  ASSERT_TRUE(read.ok) << json::to_text(read.value);
  const auto* automatic = read.value.as_object().find("automaticBackup");
  ASSERT_TRUE(automatic) << json::to_text(read.value);
  EXPECT_EQ(json::to_text(*automatic), R"({"reason":"disk_full","status":"retrying"})");
  // So does a watching page, from its first message on.
  const auto watch = call("block_preview_save_watch", "{" + args + R"(,"channel":"__CHANNEL__:42"})");
  ASSERT_TRUE(watch.ok) << json::to_text(watch.value);
  // Collects up to 100 looks of 50 ms, 5 s in all, and stops at the first script that holds the
  // whole message with reason and status.
  bool watched_retrying = false;
  for (int i = 0; i < 100 && !watched_retrying; ++i) {
    for (const auto& script : scripts_for(42))
      watched_retrying = watched_retrying ||
                         script.find(R"({"automaticBackup":{"reason":"disk_full","status":"retrying"},"kind":"automatic-backup"})") !=
                             std::string::npos;
    if (!watched_retrying) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(watched_retrying);
  // The failed settle is one of the page's save tasks.
  const auto task_replies = [&] {
    // Turns each task row into one line of status, result and error, so a failed backup reads
    // "failed null" followed by its error object. The lines are sorted because the order of the
    // rows is not under test. A refused call gives an empty list, which fails the comparison.
    const auto state = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.state","args":{"installId":")" +
                                                      install + R"("}}})");
    std::vector<std::string> replies;
    if (!state.ok) return replies;
    for (const auto& task : state.value.as_object().find("tasks")->as_array()) {
      const auto& row = task.as_object();
      replies.push_back(row.find("status")->as_string() + " " + json::to_text(*row.find("result")) + " " +
                        json::to_text(*row.find("error")));
    }
    std::sort(replies.begin(), replies.end());
    return replies;
  };
  EXPECT_EQ(task_replies(), (std::vector<std::string>{R"(failed null {"code":"disk_full"})"}));
  // The same request name as a page would send. With a pending record it answers that a retry was
  // queued, where the direct call at the start of the test answered false.
  const auto retry = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.retry","args":{"installId":")" +
                                                    install + R"("}}})");
  ASSERT_TRUE(retry.ok) << json::to_text(retry.value);
  EXPECT_EQ(json::to_text(retry.value), R"({"queued":true})");
  // The clock the worker reads stands still, so an end within these 30 s can only come from the
  // retry asked for above.
  const auto settled = std::chrono::steady_clock::now() + 30s;
  while (backups->waiting_workers() > 0 && std::chrono::steady_clock::now() < settled) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backups->waiting_workers(), 0u);
  EXPECT_FALSE(backups->automatic_backup_status(store_key));
  std::size_t taken = 0;
  std::string snapshot_id;
  // Counts the folders with a readable record and remembers the name of the last one. With a count
  // of 1 that name is the snapshot id the task row has to give.
  for (const auto& entry : stdfs_iterator(snapshots)) {
    if (!saves::read_snapshot_record(entry.path())) continue;
    ++taken;
    snapshot_id = entry.path().filename().string();
  }
  EXPECT_EQ(taken, 1u);
  // The retry's snapshot becomes the backup's task beside the failure.
  EXPECT_EQ(task_replies(), (std::vector<std::string>{R"(failed null {"code":"disk_full"})",
                                                      R"(succeeded {"reason":"post-exit","snapshotId":")" +
                                                          snapshot_id + R"("} null)"}));
}

// A record a stopped program left with its second retry an hour away: the
// page's retry starts its worker at once, and a failure there counts as the
// third attempt (900 s), not as a first one.
TEST_F(LocalSaveCommandsTest, ThePagesRetryOfALeftRecordTriesAtOnceAndKeepsCountingItsAttempts) {
  start_service();
  platform::ScopedFaults faults;
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 300ms);
  backups->set_game_check([](const saves::PendingBackup&) { return false; });
  auto wall = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  // The same function serves as the backups' clock and as the base of the expected times, so
  // next_at can be compared exactly.
  const auto now = [wall] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall->load())); };
  backups->set_wall_clock(now);
  const auto local_folder = dir_ / "local";
  auto pending = blocks::auto_backup::build_gta6_pending_backup("0a1b2c3d4e5f", dir_ / "runtime", now());
  ASSERT_TRUE(pending);
  // The state a stopped program leaves after two failed attempts. The reason file_in_use is chosen
  // to differ from the failure armed below, which lets the test tell the old retry from the new
  // one.
  saves::BackupRetry later;
  later.reason = saves::BackupRetryReason::file_in_use;
  later.attempts = 2;
  // One hour ahead on a clock that does not move, so the record does not come due by itself during
  // the test.
  later.next_at = utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(now() + 1h));
  pending->retry = later;
  // Written straight to disk, without a hook or a worker, as it would lie there when the program
  // starts again.
  ASSERT_TRUE(blocks::auto_backup::record_pending_backup(local_folder, *pending));
  const auto store_key = pending->store_key;
  EXPECT_EQ(backups->automatic_backup_status(store_key), (local::AutomaticBackupStatus{"retrying", "file_in_use"}))
      << "a left record's retry shows without a worker";

  const auto snapshots = local_folder / "local-saves" / "snapshots" / store_key;
  // The page's retry runs into this single failure. The change of the stored reason to disk_full
  // is then the proof that an attempt was made.
  platform::arm_fault(platform::FsOp::create_dir, snapshots, win_error::disk_full, 1);
  // True although no worker existed: the pending record on disk is enough for the retry to start
  // one.
  ASSERT_TRUE(backups->retry_pending_backups(store_key));
  const auto record = blocks::auto_backup::pending_backups_folder(local_folder) / saves::live_pending_backup_name(*pending);
  std::optional<saves::BackupRetry> stored;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reads the record again in each round and accepts it only with the new reason. A load that
    // fails, or one that still shows file_in_use, leads to another round.
    auto read = saves::load_pending_backup(blocks::auto_backup::pending_backups_folder(local_folder), record);
    if (read && read->retry && read->retry->reason == saves::BackupRetryReason::disk_full) {
      stored = read->retry;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(stored) << "the worker did not try at once";
  // The record came with 2 attempts and the failure just made is the third. A count that began
  // anew would give 1.
  EXPECT_EQ(stored->attempts, 3);
  // 900 s are added to the standing clock, which gives 1,800,000,900 s since the epoch, and not
  // the earlier time of one hour ahead.
  EXPECT_EQ(stored->next_at, utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(now() + 900s)));
  EXPECT_EQ(backups->automatic_backup_status(store_key), (local::AutomaticBackupStatus{"retrying", "disk_full"}));
}

// A second launch while the first run's backup is still pending: the
// first run's saves are frozen before the second game can overwrite them,
// its record counts as resolved (its marker goes once the game started),
// and both runs end in their own snapshot with their own saves.
TEST_F(LocalSaveCommandsTest, ASecondLaunchFreezesTheFirstRunsPendingSavesAndBothEndInTheirSnapshots) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 300ms);
  backups->set_game_check([](const saves::PendingBackup&) { return false; });
  auto hook = ProgramAutoBackups::launch_hook(backups);
  const blocks::game::VerifiedInstallation installation{"v1", "0a1b2c3d4e5f", (dir_ / "game").string()};
  const auto saves_folder = dir_ / "runtime" / "data" / "7952987A" / "saves";
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";
  const auto snapshots = dir_ / "local" / "local-saves" / "snapshots" / local::gta6_store_key(dir_ / "runtime");

  auto first = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(first && *first);
  // A single record lies in the folder at this point, so the loop leaves its key. The key has to
  // be noted now, because the second launch moves the record away from its live place.
  std::string first_key;
  for (const auto& entry : stdfs_iterator(folder)) first_key = saves::load_pending_backup(folder, entry.path())->key;
  ASSERT_EQ(first_key.size(), 32u);
  // The first run wrote its saves; its game was never followed (a
  // program stopped at once), so its backup is still owed.
  testing::write_bytes(saves_folder / "slot.sav", "run one");

  // This call alone has to bring the first run's saves out of reach, as the second game writes
  // over the same slot.sav right after it.
  auto second = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(second && *second);
  // Between the second launch's record and its start the first record exists as a "resolved-"
  // file. It has not been given up yet, because a failed start would need it back.
  EXPECT_TRUE(std::filesystem::exists(folder / ("resolved-" + first_key + ".json")));
  platform::ChildCommand game;
  game.program = "/bin/sh";
  // Running until the hook has its process (see the full-disk test).
  game.arguments = {std::string("-c"),
                    std::string("echo run two > \"$0/slot.sav\"; while [ ! -e \"$1\" ]; do sleep 0.05; done"),
                    saves_folder.string(), (dir_ / "game-may-end").string()};
  game.working_folder = dir_.path();
  auto child = platform::start_child(game);
  ASSERT_TRUE(child);
  (*second)->started(child->pid());
  testing::write_bytes(dir_ / "game-may-end", "");
  // No waiting here: started() has returned, and removing the resolved file is part of that call.
  EXPECT_FALSE(std::filesystem::exists(folder / ("resolved-" + first_key + ".json")));

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // An empty folder covers more than the record count used elsewhere, as frozen folders and
  // markers also lie here.
  while ((backups->waiting_workers() > 0 || !std::filesystem::is_empty(folder)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backups->waiting_workers(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "records, frozen folders and markers are all gone";
  auto one = saves::read_snapshot_record(snapshots / first_key);
  ASSERT_TRUE(one) << "the first run's snapshot";
  // The size tells the runs apart. "run one" was written without a line end and has 7 bytes, while
  // the echo of "run two" adds one and makes 8, so 7 shows that the first run's saves were kept.
  EXPECT_EQ(one->tree.at("saves")->files.at("slot.sav").bytes, std::string("run one").size());
  std::size_t taken = 0;
  // Counts readable snapshot records, which skips anything else that may lie in the store.
  for (const auto& entry : stdfs_iterator(snapshots)) taken += saves::read_snapshot_record(entry.path()) ? 1 : 0;
  EXPECT_EQ(taken, 2u);
}

// The program's hook stores the run's launch time once the game host
// told it the game started: the record written before the start keeps
// the time of its writing until then, and the stored time is not earlier
// than the start answer, so it lies inside the run the start opened. The
// worker then follows the run with the stamped record to its snapshot.
TEST_F(LocalSaveCommandsTest, TheProgramsHookStoresTheLaunchTimeAfterTheGameStarted) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 300ms);
  auto hook = ProgramAutoBackups::launch_hook(backups);
  const blocks::game::VerifiedInstallation installation{"v1", "0a1b2c3d4e5f", (dir_ / "game").string()};
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";
  auto live_record = [&folder]() -> std::optional<saves::PendingBackup> {
    std::error_code error;
    for (stdfs_iterator it(folder, error), end; !error && it != end; it.increment(error))
      if (auto record = saves::load_pending_backup(folder, it->path())) return record;
    return std::nullopt;
  };
  // Gives the present time in the record's own form and resolution, so the two can be compared
  // without a conversion at each use.
  auto now_utc = [] {
    return utc_time_of(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  };

  auto backup = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(backup && *backup);
  // The time in this first version is the one at which the record was written. It is kept for the
  // comparisons after the start.
  const auto before = live_record();
  ASSERT_TRUE(before && before->launched_at) << "the record is on disk before the start";
  // Puts a clear distance between the writing of the record and the start, so the later comparison
  // does not hang on the resolution of the clock.
  std::this_thread::sleep_for(20ms);
  platform::ChildCommand game;
  game.program = "/bin/sh";
  game.arguments = {std::string("-c"),
                    std::string("echo run > \"$0/slot.sav\"; while [ ! -e \"$1\" ]; do sleep 0.05; done"),
                    (dir_ / "runtime" / "data" / "7952987A" / "saves").string(), (dir_ / "game-may-end").string()};
  game.working_folder = dir_.path();
  auto child = platform::start_child(game);
  ASSERT_TRUE(child);
  // Taken after the process exists and before the hook is told, so it is a lower bound for the
  // time that started() may store.
  const auto answered = now_utc();
  EXPECT_EQ(live_record()->launched_at, before->launched_at) << "no stamp before the start answer";
  (*backup)->started(child->pid());
  // The stamp must already be on disk when started() returns, hence the read without a wait.
  const auto after = live_record();
  ASSERT_TRUE(after && after->launched_at);
  EXPECT_EQ(after->key, before->key);
  EXPECT_GE(*after->launched_at, answered);
  EXPECT_GT(*after->launched_at, *before->launched_at);
  // Puts the old time into a copy of the new record and compares the whole. A field other than the
  // launch time that the rewrite had changed would make the two differ.
  auto unstamped = *after;
  unstamped.launched_at = before->launched_at;
  EXPECT_EQ(unstamped, *before) << "the stamp changes the launch time only";

  testing::write_bytes(dir_ / "game-may-end", "");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((backups->waiting_workers() > 0 || live_record()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backups->waiting_workers(), 0u);
  EXPECT_FALSE(live_record()) << "the run's backup settled with the stamped record";
  const auto snapshots = dir_ / "local" / "local-saves" / "snapshots" / local::gta6_store_key(dir_ / "runtime");
  // The key did not change with the stamp, so the snapshot is found under the key of the record as
  // first written.
  auto receipt = saves::read_snapshot_record(snapshots / before->key);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->reason, saves::Reason::post_exit);
}

// A record that cannot be written stops the launch with its text; a
// launch that failed takes its record back; a record a stopped program
// left is settled by the start-up pass.
TEST_F(LocalSaveCommandsTest, TheLaunchHookRefusesAnUnrecordableBackupAndTakesBackAFailedLaunch) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  auto hook = ProgramAutoBackups::launch_hook(backups);
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";

  // Not an installation id a record may carry.
  auto refused = hook("gta6", blocks::game::VerifiedInstallation{"v1", "inst1", (dir_ / "game").string()}, gta6_saves_declared());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "could not record the pending save backup; the game was not started");
  // Covers both harmless outcomes, a folder never made and a folder left empty. is_empty throws on
  // an absent folder, so existence is asked first.
  EXPECT_FALSE(std::filesystem::exists(folder) && !std::filesystem::is_empty(folder));

  const blocks::game::VerifiedInstallation installation{"v1", "0a1b2c3d4e5f", (dir_ / "game").string()};
  auto failed = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(failed && *failed);
  (*failed)->failed();
  // The record went at once, while the folder itself stays; is_empty would throw if that had been
  // removed too.
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  // An earlier run's record is moved aside for the launch and put back
  // when the launch does not start.
  auto earlier = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(earlier && *earlier);
  // The names before the second attempt. They are compared with those after it, so the expected
  // file name need not be known here.
  std::vector<std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(folder)) before.push_back(e.path().filename().string());
  auto again = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(again && *again);
  (*again)->failed();
  // The earlier record is back at its place; its saves stay frozen, as
  // they were before the launch was tried.
  std::vector<std::string> after;
  bool frozen = false;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const auto name = e.path().filename().string();
    // Frozen copies are set apart from the names to compare. The second launch made one, and it is
    // meant to stay after the failed start.
    if (name.starts_with("frozen-")) {
      frozen = true;
      continue;
    }
    after.push_back(name);
  }
  // The same name is back, without a marker or a second record beside it.
  EXPECT_EQ(after, before);
  EXPECT_TRUE(frozen);

  auto left = earlier;
  EXPECT_FALSE(std::filesystem::is_empty(folder));
  // The number returned is that of the backups settled within the call, so the folder can be
  // checked right after it.
  EXPECT_EQ(backups->take_up_left_records(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The frozen copy of a backup that a stopped program left without its live
// record: the program's start-up pass takes the snapshot from the copy,
// the page lists it, and the frozen folder is gone.
TEST_F(LocalSaveCommandsTest, AFrozenBackupLeftByAStoppedProgramIsSettledByTheStartUpPass) {
  start_service();
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  const std::string install = "0a1b2c3d4e5f";
  // The crash kind is chosen because it can be seen in the list. A pass that ignored the record's
  // exit kind would give another reason.
  const FrozenCopy copy = plant_frozen_copy(install, saves::SaveExitKind::after_crash);
  const auto& frozen = copy.folder;

  EXPECT_EQ(backups->take_up_left_records(), 1u);
  // The copy is removed once its snapshot exists. Its bytes are then held by the snapshot alone.
  EXPECT_FALSE(std::filesystem::exists(frozen));
  const std::string args = R"("generation":3,"seq":9,"pageSha256":")" + std::string(64, 'a') + R"(","installId":")" +
                           install + R"(")";
  const auto read = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.read","args":{"installId":")" +
                                                   install + R"("}}})");
  ASSERT_TRUE(read.ok) << json::to_text(read.value);
  const auto* snapshots = read.value.as_object().find("snapshots");
  ASSERT_TRUE(snapshots && snapshots->is_array()) << json::to_text(read.value);
  ASSERT_EQ(snapshots->as_array().size(), 1u) << json::to_text(read.value);
  EXPECT_EQ(snapshots->as_array()[0].as_object().find("reason")->as_string(), "post-exit-after-crash");
  const auto snapshot = dir_ / "local" / "local-saves" / "snapshots" / local::gta6_store_key(dir_ / "runtime") / copy.pending.key;
  auto receipt = saves::read_snapshot_record(snapshot);
  ASSERT_TRUE(receipt);
  // Compares the file lists of both folders in full. This also shows which files were taken: the
  // live slot.sav holds the 4 bytes "slot", the frozen one the 11 bytes "frozen slot".
  EXPECT_EQ(receipt->tree, copy.source.tree);
}

// A frozen copy left without its live record whose start-up settle fails
// keeps a worker in this run, which settles it once it may try again; it
// does not wait for the next start.
TEST_F(LocalSaveCommandsTest, AFrozenBackupWhoseStartUpSettleFailsGetsItsWorker) {
  start_service();
  platform::ScopedFaults faults;
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  backups->set_timing(50ms, 300ms);
  auto wall = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  // The retry time is measured on this clock, so the test can let a day pass in one step.
  backups->set_wall_clock([wall] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall->load())); });
  const std::string install = "0a1b2c3d4e5f";
  const FrozenCopy copy = plant_frozen_copy(install, saves::SaveExitKind::normal);
  const auto& frozen = copy.folder;
  const auto snapshots = dir_ / "local" / "local-saves" / "snapshots" / local::gta6_store_key(dir_ / "runtime");
  // Spent on the attempt of the start-up pass itself; the worker's later attempt can create the
  // folder.
  platform::arm_fault(platform::FsOp::create_dir, snapshots, win_error::disk_full, 1);

  // Nothing was settled, so the count is 0, although the pass did find the copy and left a worker
  // with it.
  EXPECT_EQ(backups->take_up_left_records(), 0u);
  EXPECT_TRUE(std::filesystem::exists(frozen)) << "the failed settle keeps the copy";
  EXPECT_EQ(backups->waiting_workers(), 1u) << "the frozen copy waits for the next start";
  wall->fetch_add(24 * 3600);  // past any retry time
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The frozen folder is part of the condition because the worker has to clean up as well as take
  // the snapshot.
  while ((backups->waiting_workers() > 0 || std::filesystem::exists(frozen)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(frozen));
  auto receipt = saves::read_snapshot_record(snapshots / copy.pending.key);
  ASSERT_TRUE(receipt) << "no snapshot from the frozen copy";
  EXPECT_EQ(receipt->tree, copy.source.tree);
}

}  // namespace
}  // namespace ridod::program

namespace ridod::program {
namespace {

// The preview block app with `release` mounted as the first page of the
// game `game_key`.
void mount_saves_preview_page(blocks::BlockApp& app, const std::filesystem::path& local_folder,
                              std::string game_key, std::shared_ptr<const block_manifest::LoadedBlockRelease> release) {
  // ASSERT below returns from this function alone, which is why the callers wrap it in
  // ASSERT_NO_FATAL_FAILURE: a test would otherwise go on with no page mounted.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  app.preview = blocks::make_preview(blocks::preview_app_identifier, local_folder, now, false);
  // The mount is shared state behind its own lock. The page is filled in a local first and moved
  // in as one assignment, so no reader can see it half built.
  auto locked = app.preview->mount.lock();
  ASSERT_TRUE(locked);
  blocks::BlockMount page;
  page.game_key = std::move(game_key);
  // The same generation as in the requests of the tests that mount a page this way.
  page.generation = 1;
  page.signed_release = std::move(release);
  **locked = std::move(page);
}

// Describes a game with the single version "v1", recognised by the file PBZ.exe in its folder. The
// key stands both on the release and in the description, and the two have to agree.
std::shared_ptr<const block_manifest::LoadedBlockRelease> pbz_release() {
  content_rules::GameVersion version;
  version.versionId = "v1";
  version.folder.anyOf = {{content_rules::Marker{"PBZ.exe", content_rules::MarkerKind::file, std::nullopt}}};
  auto release = std::make_shared<block_manifest::LoadedBlockRelease>();
  release->game_key = "pbz";
  // The digest of 64 letters d is the one the requests of these tests send as pageSha256.
  release->release.game.sha256 = std::string(64, 'd');
  release->game.description.gameKey = "pbz";
  release->game.description.versions = {version};
  return release;
}

// The program's filling of the service for a VevidovORO page: the install
// the game library finds for the mounted page, Steam's login users on the
// machine handed in, and the main window's folder dialog; only the page
// admission stands in for the signed host's gate.
TEST_F(LocalSaveCommandsTest, AVevidovOROPageChoosesItsPlayerThroughTheProgramsFilling) {
  const auto game = std::filesystem::path(dir_ / "games" / "VevidovORO");
  testing::write_bytes(game / "PBZ.exe", "MZ");
  // Two players have saves here, accounts 5 and 6, each in a folder named by the long form of the
  // id. With two candidates the owner cannot be inferred, and this is what the first read reports.
  const auto steam_saves = game / "VevidovORO" / "Saved" / "SaveGames" / "Steam";
  testing::write_bytes(steam_saves / saves::steam_id64_from_account_id(5) / "a.sav", "five");
  testing::write_bytes(steam_saves / saves::steam_id64_from_account_id(6) / "b.sav", "six");
  // Resolved after the files exist, because canonical fails on an absent path. The installation id
  // is computed from this resolved form, so an id built from the unresolved path might not match.
  const auto canonical_game = std::filesystem::canonical(game);
  const std::string install_id = blocks::game::installation_identifier("pbz", "v1", canonical_game.string());

  auto app = std::make_shared<blocks::BlockApp>();
  ASSERT_NO_FATAL_FAILURE(mount_saves_preview_page(*app, dir_ / "local", "pbz", pbz_release()));
  // A machine as default constructed, without a Steam user, so the saves folders are the only
  // source of players.
  auto machine = std::make_shared<discovery::DiscoveryMachine>();
  auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  std::vector<local::FolderPickRequest> asked;
  LocalSaveStart start;
  start.local_data_dir = dir_ / "local";
  start.app = app;
  // Reports the one folder without looking at the description. The id the program derives from
  // this answer has to equal install_id.
  start.find_installs = [canonical_game](const content_rules::GameDescription&) {
    return std::vector<blocks::game::FoundInstall>{{"v1", canonical_game.string(), std::nullopt}};
  };
  start.steam_machine = [machine] { return machine; };
  // Keeps the request for the check of its start folder and answers with the folder of player 6,
  // as if it had been chosen in the dialog.
  start.pick_folder = [&asked, steam_saves](const local::FolderPickRequest& request) -> std::optional<std::filesystem::path> {
    asked.push_back(request);
    return steam_saves / saves::steam_id64_from_account_id(6);
  };
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  auto filled = states_->service();
  ASSERT_TRUE(filled);
  // Set after the filling, so that this admission is the one in force. It takes its scope from the
  // page's call and refuses nobody, which leaves the refusals below to the other parts.
  filled->admit = [permit = permit_](const local::SavePageCall& page,
                                     payload::PermissionGroup group) -> Result<local::SaveAdmission, payload::TaskError> {
    blocks::Binding binding;
    binding.scope.game = "pbz";
    binding.scope.install = page.install_id;
    return local::SaveAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                                [permit] { return permit->mounted(); }};
  };

  const std::string args = R"("generation":1,"seq":1,"pageSha256":")" + std::string(64, 'd') + R"(","installId":")" +
                           install_id + "\"";
  const std::string read_request =
      "{" + args + R"(,"request":{"name":"save.read","args":{"installId":")" + install_id + R"("}}})";
  // With two possible owners the read still succeeds. It answers "unknown" and offers both, so the
  // page can ask the player.
  const auto unknown = call("block_preview_save", read_request);
  ASSERT_TRUE(unknown.ok) << json::to_text(unknown.value);
  EXPECT_EQ(unknown.value.as_object().find("presence")->as_string(), "unknown");
  EXPECT_EQ(unknown.value.as_object().find("ownerChoices")->as_array().size(), 2u);
  // Whose saves to watch is not known yet: the page picks the player first.
  const auto early_watch = call("block_preview_save_watch", "{" + args + R"(,"channel":"__CHANNEL__:43"})");
  // The read is answered without an owner, but the watch is not: it would have no folder to
  // follow.
  EXPECT_FALSE(early_watch.ok);
  EXPECT_EQ(json::to_text(early_watch.value), R"({"code":"unavailable","message":"本机存档操作未完成"})");

  const auto picked = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.pickplayer","args":{"installId":")" +
                                                     install_id + R"("}}})");
  ASSERT_TRUE(picked.ok) << json::to_text(picked.value);
  ASSERT_EQ(asked.size(), 1u);
  // The dialog opens in the folder that holds the players' folders, one level above the folder
  // chosen.
  EXPECT_EQ(asked[0].start, canonical_game / "VevidovORO" / "Saved" / "SaveGames" / "Steam");
  // The same request text as before the choice. What changed is the stored choice, and the read
  // now answers "ready".
  const auto known = call("block_preview_save", read_request);
  ASSERT_TRUE(known.ok) << json::to_text(known.value);
  EXPECT_EQ(known.value.as_object().find("presence")->as_string(), "ready");
  const auto watch = call("block_preview_save_watch", "{" + args + R"(,"channel":"__CHANNEL__:44"})");
  EXPECT_TRUE(watch.ok) << json::to_text(watch.value);
  EXPECT_EQ(filled->watches->size(), 1u);
  // Another player's saves are the install's now: the watch of player 6's
  // ends by itself (the page watches again for the new owner).
  testing::write_bytes(saves::pbz_owner_choice_path(dir_ / "local", canonical_game),
                       saves::hash_pbz_install_id(5, canonical_game));
  // The choice file now names player 5, written without the page's help. The watch finds that out
  // at one of its own looks, every 500 ms, so the 5 s allowed here span several.
  for (int i = 0; i < 100 && filled->watches->size() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(filled->watches->size(), 0u);
  // Puts player 6 back as the owner after the watch has ended, so the folder is left with the
  // choice made through the page.
  testing::write_bytes(saves::pbz_owner_choice_path(dir_ / "local", canonical_game),
                       saves::hash_pbz_install_id(6, canonical_game));
  // No Steam on the machine: the cloud facts are unknown.
  EXPECT_EQ(json::to_text(*known.value.as_object().find("cloud")), R"({"differentFiles":null,"state":"unknown"})");
  // Another install of the page is not found now.
  const auto other = call("block_preview_save",
                          R"({"generation":1,"seq":1,"pageSha256":")" + std::string(64, 'd') + R"(","installId":")" +
                              std::string(64, 'e') + R"(","request":{"name":"save.read","args":{"installId":")" +
                              std::string(64, 'e') + R"("}}})");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(json::to_text(other.value), R"({"code":"not_installed","message":"本机存档操作未完成"})");
}

// A GTA6 release whose two versions share one folder rule: an update of
// the game gives the same folder a new installation identifier.
std::shared_ptr<const block_manifest::LoadedBlockRelease> gta6_two_version_release() {
  // The two versions differ in their id and in nothing else, so the same folder fits both. Which
  // version a folder counts as is then decided by the finder a test supplies.
  auto release = std::make_shared<block_manifest::LoadedBlockRelease>();
  release->game_key = "gta6";
  release->release.game.sha256 = std::string(64, 'd');
  release->game.description.gameKey = "gta6";
  for (const char* id : {"pc", "next"}) {
    content_rules::GameVersion version;
    version.versionId = id;
    version.folder.anyOf = {{content_rules::Marker{"GTA6.exe", content_rules::MarkerKind::file, std::nullopt}}};
    release->game.description.versions.push_back(version);
  }
  return release;
}

// The program's filling for a GTA6 installation without a slot of its own
// (the game updated to "next") whose folder has the slot of its earlier
// version ("pc") recorded: the saves page's root, the game facts, the
// runtime the backups check, the page launch's save scope and the launch
// backup's record all name that recorded slot; before it is recorded the
// installation has no saves and no runtime.
TEST_F(LocalSaveCommandsTest, AGta6InstallationWithoutItsOwnSlotUsesTheSlotRecordedForItsGameFolder) {
  std::filesystem::create_directories(dir_ / "xdg");
  // Points the user's data folder into the temporary one, so slots recorded on the machine that
  // runs the test cannot be found.
  testing::ScopedEnv data_home("XDG_DATA_HOME", (dir_ / "xdg").c_str());
  testing::write_bytes(dir_ / "games" / "gta6" / "GTA6.exe", "MZ");
  const auto game = std::filesystem::canonical(dir_ / "games" / "gta6");
  // The slot lies beside the game folder, which is what "adjacent" in the binding written below
  // refers to.
  const auto slot = game.parent_path() / "gta6-RIDOD";
  const auto runtime = slot / "Vantle";
  testing::write_bytes(runtime / "data" / "7952987A" / "saves" / "slot.sav", "slot");
  // One folder, two ids, because the version goes into the id. The slot gets recorded under the
  // first, while the installation the finder reports has the second.
  const std::string pc_id = blocks::game::installation_identifier("gta6", "pc", game.string());
  const std::string next_id = blocks::game::installation_identifier("gta6", "next", game.string());

  auto app = std::make_shared<blocks::BlockApp>();
  ASSERT_NO_FATAL_FAILURE(mount_saves_preview_page(*app, dir_ / "local", "gta6", gta6_two_version_release()));
  const blocks::game::InstallFinder finder = [game](const content_rules::GameDescription&) {
    return std::vector<blocks::game::FoundInstall>{{"next", game.string(), std::nullopt}};
  };
  auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  LocalSaveStart start;
  start.local_data_dir = dir_ / "local";
  start.app = app;
  start.find_installs = finder;
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  auto filled = states_->service();
  ASSERT_TRUE(filled && filled->neighbours.resolve_root && filled->neighbours.bound_runtime_root);
  payload::Scope scope;
  scope.game = "gta6";
  scope.install = next_id;
  // The launch scope gets the same app, finder and data folder as the page service, so both have
  // to arrive at the same slot.
  PageInstallSources installs;
  installs.block_app = [app] { return app; };
  installs.find_installs = finder;
  installs.data_folder = dir_ / "local";
  const auto launch_scope = page_launch_save_scope_source(dir_ / "local", installed_game_folder_finder(installs));

  // The files of the slot exist already, but nothing records them. A slot folder beside the game
  // must not be taken on its looks alone, so the answer is not_installed.
  auto before = filled->neighbours.resolve_root(scope);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), payload::TaskError::not_installed);
  EXPECT_FALSE(filled->neighbours.bound_runtime_root(next_id));
  // The launch scope treats the same situation differently: it succeeds with an empty scope, since
  // an installation without saves may still be launched.
  auto no_scope = launch_scope(next_id, 0, std::nullopt);
  ASSERT_TRUE(no_scope);
  EXPECT_FALSE(*no_scope);

  // The managed runtime of the "pc" installation of this folder.
  testing::write_bytes(games::slot_bindings_path(dir_ / "local", pc_id),
                       R"({"location":"adjacent","gameRoot":")" + game.string() + R"(","slotDirectory":")" +
                           slot.string() + R"("})");
  // The file inside the slot names the "pc" id too. Binding and slot now point at each other,
  // while nothing on disk mentions the "next" id asked for below.
  testing::write_bytes(slot / ".ridod-gta6-slot.json", R"({"schema":1,"install_id":")" + pc_id + R"(","test":false})");

  auto root = filled->neighbours.resolve_root(scope);
  ASSERT_TRUE(root) << static_cast<int>(root.error());
  EXPECT_EQ(root->data_folder, runtime / "data" / "7952987A");
  // The store is named by the runtime folder and not by the installation id, so the snapshots made
  // before the update of the game stay in view after it.
  EXPECT_EQ(root->snapshots_folder.filename().string(), local::gta6_store_key(runtime));
  // Takes the installation id alone and has to reach the same runtime as the page's root, since
  // the backups check their records against it.
  EXPECT_EQ(filled->neighbours.bound_runtime_root(next_id), std::optional<std::filesystem::path>(runtime));
  auto facts = filled->neighbours.game_facts(scope, *root);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->runtime_root, runtime);
  EXPECT_EQ(facts->game_folder, game);
  auto checked = launch_scope(next_id, 0, std::nullopt);
  ASSERT_TRUE(checked && *checked);
  // Launch and page have to name the same store. Otherwise a run's snapshot would end up where the
  // page does not list it.
  EXPECT_EQ((*checked)->store_key, root->snapshots_folder.filename().string());
  EXPECT_EQ((*checked)->save_folder, root->data_folder);

  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  auto hook = ProgramAutoBackups::launch_hook(backups);
  auto backup = hook("gta6", blocks::game::VerifiedInstallation{"next", next_id, game.string()}, gta6_saves_declared());
  ASSERT_TRUE(backup && *backup) << (backup ? "" : backup.error().message);
  // Only the record of this launch can lie in the folder, so the single entry is loaded whatever
  // its name is.
  std::vector<std::filesystem::path> records;
  for (stdfs_iterator it(dir_ / "local" / "local-saves" / "pending-backups"), end; it != end; ++it)
    records.push_back(it->path());
  ASSERT_EQ(records.size(), 1u);
  const auto record = saves::load_pending_backup(dir_ / "local" / "local-saves" / "pending-backups", records[0]);
  ASSERT_TRUE(record);
  // The record names the runtime below the recorded slot, although the launch was made with the
  // "next" id.
  EXPECT_EQ(record->installation, runtime);
  (*backup)->failed();
}

// A VevidovORO backup a stopped program left, taken up through the
// program's filling: it waits while no installation record is kept and
// while Steam names nobody or another player; the page's read keeps the
// record, the player chosen on the page is the backup's, and only then is
// it taken. Another player's record stays.
TEST_F(LocalSaveCommandsTest, ALeftVevidovOROBackupWaitsForItsInstallationRecordAndItsPlayer) {
  // The same arrangement as in the player choice test: accounts 5 and 6 both have saves, so
  // nothing but a choice can settle the owner.
  const auto game = std::filesystem::path(dir_ / "games" / "VevidovORO");
  testing::write_bytes(game / "PBZ.exe", "MZ");
  const auto steam_saves = game / "VevidovORO" / "Saved" / "SaveGames" / "Steam";
  testing::write_bytes(steam_saves / saves::steam_id64_from_account_id(5) / "a.sav", "five");
  testing::write_bytes(steam_saves / saves::steam_id64_from_account_id(6) / "b.sav", "six");
  const auto canonical_game = std::filesystem::canonical(game);
  const std::string install_id = blocks::game::installation_identifier("pbz", "v1", canonical_game.string());
  const auto local_folder = dir_ / "local";

  auto app = std::make_shared<blocks::BlockApp>();
  ASSERT_NO_FATAL_FAILURE(mount_saves_preview_page(*app, local_folder, "pbz", pbz_release()));
  auto machine = std::make_shared<discovery::DiscoveryMachine>();
  auto service = open_program_local_saves(local_folder, std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  LocalSaveStart start;
  start.local_data_dir = local_folder;
  start.app = app;
  start.find_installs = [canonical_game](const content_rules::GameDescription&) {
    return std::vector<blocks::game::FoundInstall>{{"v1", canonical_game.string(), std::nullopt}};
  };
  start.steam_machine = [machine] { return machine; };
  // Stands for the player choosing account 6 in the dialog. It is not reached before the page
  // asks, so the first pass runs without a known owner.
  start.pick_folder = [steam_saves](const local::FolderPickRequest&) -> std::optional<std::filesystem::path> {
    return steam_saves / saves::steam_id64_from_account_id(6);
  };
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  auto filled = states_->service();
  ASSERT_TRUE(filled);
  filled->admit = [permit = permit_](const local::SavePageCall& page,
                                     payload::PermissionGroup group) -> Result<local::SaveAdmission, payload::TaskError> {
    blocks::Binding binding;
    binding.scope.game = "pbz";
    binding.scope.install = page.install_id;
    return local::SaveAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                                [permit] { return permit->mounted(); }};
  };
  // Unlike the player choice test, this one takes snapshots, so it sets the test's save tool after
  // the filling.
  filled->neighbours.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
    auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
    if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable));
    return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
  };

  // Writes a record for one player as a stopped program would leave it and returns a copy, whose
  // key tells where the snapshot has to appear.
  const auto left = [&](std::uint32_t player) {
    auto pending = blocks::auto_backup::build_pbz_pending_backup(install_id, canonical_game, player, 0, std::nullopt,
                                                                 std::chrono::system_clock::now());
    EXPECT_TRUE(pending);
    EXPECT_TRUE(blocks::auto_backup::record_pending_backup(local_folder, *pending));
    return *pending;
  };
  // Snapshots of this game lie below a "pbz" folder of their own, apart from the gta6 stores.
  const auto snapshot_of = [&](const saves::PendingBackup& pending) {
    return local_folder / "local-saves" / "pbz" / "snapshots" / pending.store_key / pending.key;
  };
  // Each pass uses a new backups object, as a new start of the program would. Nothing remembered
  // by an earlier pass can then settle or hold back a record.
  const auto take_up = [&] {
    auto backups = std::make_shared<ProgramAutoBackups>(states_);
    backups->set_game_check([](const saves::PendingBackup&) { return false; });
    return backups->take_up_left_records();
  };
  // Written before the page chose a player and before an installation record exists, so both
  // conditions are open at the first pass.
  const auto six = left(6);
  const auto record_file = saves::pbz_installation_record_path(local_folder, canonical_game);

  // Nobody known and no installation record: it waits.
  EXPECT_EQ(take_up(), 0u);
  EXPECT_FALSE(saves::read_snapshot_record(snapshot_of(six)));

  // The page chooses player 6; its read keeps the installation record.
  const std::string args = R"("generation":1,"seq":1,"pageSha256":")" + std::string(64, 'd') + R"(","installId":")" +
                           install_id + "\"";
  const auto picked = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.pickplayer","args":{"installId":")" +
                                                     install_id + R"("}}})");
  ASSERT_TRUE(picked.ok) << json::to_text(picked.value);
  // The record was written as a side effect of the page's call. Its id, its root and the process
  // name from the release's marker file are what a later pass can go by without a page.
  const auto kept = saves::load_pbz_installation(record_file);
  ASSERT_TRUE(kept) << "the installation record";
  EXPECT_EQ(kept->id, install_id);
  EXPECT_EQ(kept->root, canonical_game);
  EXPECT_EQ(kept->processes, std::vector<std::string>{"PBZ.exe"});
  std::error_code error;
  // Noted before a second read of the page. An equal time after it shows that the read compared
  // the record and left the file alone.
  const auto written_at = std::filesystem::last_write_time(record_file, error);
  const auto read = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.read","args":{"installId":")" +
                                                   install_id + R"("}}})");
  ASSERT_TRUE(read.ok) << json::to_text(read.value);
  EXPECT_EQ(std::filesystem::last_write_time(record_file, error), written_at) << "an unchanged record is not rewritten";

  // Player 6's record is taken; a record of player 5 waits for player 5.
  const auto five = left(5);
  // Two records lie there now, and one of them is settled. The pass must neither stop at the one
  // it cannot take nor take it for the wrong player.
  EXPECT_EQ(take_up(), 1u);
  const auto receipt = saves::read_snapshot_record(snapshot_of(six));
  ASSERT_TRUE(receipt);
  // b.sav exists only in the folder of account 6 and a.sav only in that of account 5, so the name
  // shows whose folder was copied.
  EXPECT_EQ(receipt->tree.at("steamSave")->files.count("b.sav"), 1u);
  EXPECT_FALSE(saves::read_snapshot_record(snapshot_of(five)));
  EXPECT_TRUE(saves::load_pending_backup(blocks::auto_backup::pending_backups_folder(local_folder),
                                         blocks::auto_backup::pending_backups_folder(local_folder) /
                                         saves::live_pending_backup_name(five)));
  // Player 6's page hears of that automatic snapshot: its row is filed under
  // the player's owner scope, the one the page's calls are bound to.
  const auto state = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.state","args":{"installId":")" +
                                                    install_id + R"("}}})");
  ASSERT_TRUE(state.ok) << json::to_text(state.value);
  // Collects the snapshot ids from rows that have a result object. Rows without one, such as
  // failures, are passed over instead of breaking the test.
  std::vector<std::string> made;
  for (const auto& task : state.value.as_object().find("tasks")->as_array()) {
    const auto* result = task.as_object().find("result");
    const auto* id = result && result->is_object() ? result->as_object().find("snapshotId") : nullptr;
    if (id && id->is_string()) made.push_back(id->as_string());
  }
  EXPECT_EQ(made, std::vector<std::string>{six.key}) << json::to_text(state.value);

  // A damaged installation record is no record: player 6's next backup waits.
  testing::write_bytes(record_file, "{");
  const auto later = left(6);
  // The owner is still known, so the unreadable installation record is the one thing that can hold
  // this backup back.
  EXPECT_EQ(take_up(), 0u);
  EXPECT_FALSE(saves::read_snapshot_record(snapshot_of(later)));
}

// Goes the way a page takes: list the slots for an id, ask for a plan, start it with the plan's
// id, and poll its task. The result is then read from the slot folder itself and not from a reply.
TEST_F(LocalSaveCommandsTest, ASlotIsRenamedThroughTheCommandsBehindTheDialog) {
  start_service();
  const std::filesystem::path slot =
      dir_ / "runtime" / "data" / "7952987A" / "saves" / "profile" / "ab" / saves::encode_slot_folder_name("slot one");
  testing::write_bytes(slot / "v1" / "0", "blob zero");
  // The first entry repeats the name encoded in the folder, the second is the label that the
  // rename has to change, and the third belongs to the blob file written above.
  testing::write_bytes(slot / "v1" / "manifest", saves::entry("slot one") + saves::entry("old name") + saves::entry("b0"));
  std::vector<std::string> titles;
  // May be called on a runtime thread, hence the lock. titles is captured by reference and
  // therefore has to outlive the job, which the polling below makes sure of.
  states_->service()->neighbours.confirm = [&](const local::ConfirmRequest& request) {
    std::lock_guard lock(mutex_);
    titles.push_back(request.title);
    return true;
  };
  const auto listed = call("block_preview_save", "{" + page_args + R"(,"request":{"name":"save.slots","args":{"installId":"inst1"}}})");
  ASSERT_TRUE(listed.ok) << json::to_text(listed.value);
  // The id comes from the listing and is not built by the test, because the preview accepts the
  // ids that were handed to the page.
  const std::string slot_id =
      listed.value.as_object().find("slots")->as_array().at(0).as_object().find("slotId")->as_string();
  const auto plan = call("block_preview_save", "{" + page_args +
                                                   R"(,"request":{"name":"save.preview","args":{"installId":"inst1","source":{"kind":"rename","slotId":")" +
                                                   slot_id + R"(","displayName":"新名字"}}}})");
  ASSERT_TRUE(plan.ok) << json::to_text(plan.value);
  ASSERT_EQ(plan.value.as_object().find("state")->as_string(), "ready") << json::to_text(plan.value);
  // save.restore carries out a plan of whatever kind, so the rename is started by it too. The kind
  // was fixed in the preview, and the request here holds no more than the plan's id and the page's
  // own request id.
  const auto started = call("block_preview_save", "{" + page_args + R"(,"request":{"name":"save.restore","args":{"planId":")" +
                                                      plan.value.as_object().find("planId")->as_string() +
                                                      R"(","requestId":"n1"}}})");
  ASSERT_TRUE(started.ok) << json::to_text(started.value);
  const std::string operation = started.value.as_object().find("operationId")->as_string();
  std::string status;
  // Up to 600 rounds with 100 ms between, about a minute. A state other than the two final ones,
  // including no row yet, leads to another round.
  for (int i = 0; i < 600 && status != "succeeded" && status != "failed"; ++i) {
    const auto state = call("block_preview_save", "{" + page_args +
                                                      R"(,"request":{"name":"save.state","args":{"installId":"inst1","operationId":")" +
                                                      operation + R"("}}})");
    ASSERT_TRUE(state.ok) << json::to_text(state.value);
    const auto& tasks = state.value.as_object().find("tasks")->as_array();
    if (!tasks.empty()) status = tasks.front().as_object().find("status")->as_string();
    if (status != "succeeded" && status != "failed") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, "succeeded");
  {
    std::lock_guard lock(mutex_);
    // One dialog for the whole job: listing and preview must not ask.
    EXPECT_EQ(titles, std::vector<std::string>{"更改 GTA6 存档名称"});
  }
  auto scanned = saves::read_gta6_slot_folder(slot);
  ASSERT_TRUE(scanned && *scanned);
  EXPECT_EQ((*scanned)->label, "新名字");
  // The slot began with the folder v1 and now reads as generation 2. The rename wrote a new
  // generation instead of altering the first one.
  EXPECT_EQ((*scanned)->generation, 2u);
}

}  // namespace
}  // namespace ridod::program

namespace ridod::program {
namespace {

// A VevidovORO page launch through the program's backup hook, on real
// folders: the save files lock, the unfinished restore put to the player,
// the wait for a running restore announced to the page, and the store
// launch that the attach task follows to one snapshot of the player's
// saves; the game check is the program's own (the process snapshot).
class PbzLaunchBackupTest : public LocalSaveCommandsTest {
protected:
  std::filesystem::path game() const { return dir_ / "games" / "VevidovORO"; }
  std::filesystem::path pending_folder() const { return dir_ / "local" / "local-saves" / "pending-backups"; }
  // The game folder is passed as it is, since the root and the installation record below are built
  // from the same game().
  blocks::game::VerifiedInstallation installation() const { return {"v1", install_id_, game().string()}; }

  // Sets up one player, account 5, in three places that have to agree: the saves on disk, the
  // resolved root and the account reported for Steam. No admission is set, because the tests of
  // this fixture go through the launch hook and the start-up pass and not through page commands.
  void start_pbz_service() {
    testing::write_bytes(saves::pbz_player_folder(game(), 5) / "SaveGame0.sav", "five");
    // The installation record an earlier read of the saves page kept (the
    // program's root lookup writes it; this one stands in for it).
    saves::PbzInstallation kept;
    kept.root = game();
    kept.id = install_id_;
    payload::SaveMember member;
    member.member_id = "steamSave";
    member.relative_path = std::string(saves::pbz_save_member_path);
    kept.declaration.members = {std::move(member)};
    // An empty list is passed through the same function that normalises process names, so the
    // record holds the form that later comparisons expect.
    kept.processes = saves::canonical_process_list({});
    ASSERT_TRUE(saves::refresh_pbz_installation_record(dir_ / "local", kept));
    auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
    ASSERT_TRUE(service);
    service->neighbours.resolve_root = [this](const payload::Scope& scope) -> Result<local::SaveRoot, payload::TaskError> {
      return local::pbz_save_root(dir_ / "local", scope.install.value_or(""), game(), 5);
    };
    service->neighbours.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
      auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
      if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable));
      return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
    };
    // Joins title, message and button into one string, so a test can compare the whole dialog at
    // once. The answer is read under the same lock and follows accept_ as it stands at the moment
    // of the question.
    service->neighbours.confirm = [this](const local::ConfirmRequest& request) {
      std::lock_guard lock(mutex_);
      asked_.push_back(request.title + "|" + request.message + "|" + request.confirm_label);
      return accept_;
    };
    states_->set_service(std::move(service));
    // Made after the service was set. It shares states_ with the commands, so both work on the
    // same service.
    backups_ = std::make_shared<ProgramAutoBackups>(states_);
    backups_->set_timing(50ms, 300ms);
    // A fixed account whatever the machine's Steam says. It decides whose saves a launch records.
    backups_->set_steam_account([](const std::filesystem::path&) { return 5u; });
    backups_->set_launch_window(30s, 50ms);
    // Keeps each event as "name=payload", so the order and the values can be checked together.
    backups_->set_event_sink([this](std::string_view event, json::Value payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(event) + "=" + json::to_text(payload));
    });
  }
  // Lists file names and not loaded records, so a stray file of some other kind would also be
  // noticed. An absent folder gives an empty list.
  std::vector<std::string> live_records() const {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(pending_folder(), error), end; !error && it != end; it.increment(error))
      names.push_back(it->path().filename().string());
    return names;
  }

  std::string install_id_ = "0a1b2c3d4e5f6a7b";
  std::shared_ptr<ProgramAutoBackups> backups_;
  // Declines by default. A test that forgets to set it gets a cancelled launch and not a restore
  // set aside unasked.
  bool accept_ = false;
  std::vector<std::string> asked_;
  std::vector<std::string> events_;
};

TEST_F(PbzLaunchBackupTest, SaveFilesBusyForLongerThanThreeSecondsStopTheLaunchWithoutARecord) {
  start_pbz_service();
  // Stays held until the end of the test, so the launch has no chance to get the files and must
  // run through its whole wait.
  auto files = saves::try_lock_pbz_save_files(states_->service()->named_locks.get(), game());
  ASSERT_TRUE(files);
  auto hook = ProgramAutoBackups::launch_hook(backups_);
  const auto begun = std::chrono::steady_clock::now();
  auto refused = hook("pbz", installation(), {});
  ASSERT_FALSE(refused);
  // Refusing at once would be wrong too. The launch has to give a short use of the files the
  // chance to end, so at least 3 s must have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 3s);
  EXPECT_EQ(refused.error().code, payload::ErrorCode::busy);
  EXPECT_EQ(refused.error().message, "the save files are in use; the game was not started");
  EXPECT_TRUE(live_records().empty());
}

// The launch's record names the account signed in when it was made, as a
// GTA6 launch's does; nobody signed in is account 0.
TEST_F(PbzLaunchBackupTest, ALaunchRecordsTheSignedInAccountInItsScope) {
  start_pbz_service();
  auto hook = ProgramAutoBackups::launch_hook(backups_);
  // The two accounts run through the same steps one after the other. The second round needs the
  // first record gone, which failed() at the end of the round takes care of.
  for (const std::uint64_t account : {std::uint64_t{42}, std::uint64_t{0}}) {
    backups_->set_signed_in_account([account] { return account; });
    auto launched = hook("pbz", installation(), {});
    ASSERT_TRUE(launched && *launched) << (launched ? "" : launched.error().message);
    const auto records = live_records();
    ASSERT_EQ(records.size(), 1u) << account;
    const auto record = saves::load_pending_backup(pending_folder(), pending_folder() / records[0]);
    ASSERT_TRUE(record) << account;
    EXPECT_EQ(record->scope.account, account);
    // scope.account and cloud_account are separate here as for gta6 launches: the first says who
    // was signed in and the second stays empty.
    EXPECT_FALSE(record->cloud_account) << "a VevidovORO record is handed to no cloud account";
    (*launched)->failed();
    EXPECT_TRUE(live_records().empty()) << "the failed start takes its record back";
  }
}

TEST_F(PbzLaunchBackupTest, AnUnfinishedRestoreIsPutToThePlayerAndTheStoreLaunchEndsInOneSnapshot) {
  start_pbz_service();
  const auto root = local::pbz_save_root(dir_ / "local", install_id_, game(), 5);
  // A journal of a restore recovery cannot finish (its folders are not
  // this player's).
  saves::Journal journal;
  journal.operation_id = std::string(32, 'c');
  // The target lies outside the player's folder, and that is what keeps the recovery from
  // finishing the restore by itself. With the real folder the launch might settle it without a
  // question.
  journal.targets = {(dir_ / "elsewhere").string()};
  std::filesystem::create_directories(root.journal_path.parent_path());
  ASSERT_TRUE(saves::write_save_journal(root.journal_path, journal));
  auto hook = ProgramAutoBackups::launch_hook(backups_);

  accept_ = false;
  auto cancelled = hook("pbz", installation(), {});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "玩家取消启动");
  // A cancelled launch leaves the situation as it found it, journal included, so the next launch
  // asks again.
  EXPECT_TRUE(std::filesystem::exists(root.journal_path)) << "the journal stays";
  EXPECT_TRUE(live_records().empty());

  accept_ = true;
  auto launched = hook("pbz", installation(), {});
  ASSERT_TRUE(launched && *launched) << (launched ? "" : launched.error().message);
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(asked_.size(), 2u);
    EXPECT_EQ(asked_[1], "存档还原未完成|没能完成存档还原。选择「照样启动」会保留原件和保护快照。|照样启动");
  }
  EXPECT_FALSE(std::filesystem::exists(root.journal_path));
  // The journal is renamed and not deleted. The operation id in its new name still leads to the
  // restore that was given up.
  EXPECT_TRUE(std::filesystem::exists(root.journal_path.parent_path() / ("restore-abandoned-" + journal.operation_id + ".json")));
  const auto records = live_records();
  ASSERT_EQ(records.size(), 1u);
  // The live name is derived from the player and the game folder, so a second launch of the same
  // player would meet this record.
  EXPECT_EQ(records[0], "pbz-" + saves::hash_pbz_install_id(5, game()) + ".json");
  // Read now, because the record is removed when the backup ends and the snapshot is found by this
  // key.
  const auto key = saves::load_pending_backup(pending_folder(), pending_folder() / records[0])->key;

  // Steam starts the game: no handle; the attach task finds it.
  (*launched)->started(std::nullopt);
  // With no pid there is no process to follow yet, so the launch is counted as attaching and not
  // as a waiting worker until the game is found.
  EXPECT_EQ(backups_->attaching(), 1u);
  std::filesystem::create_directories(game());
  // A copy of the shell under the game's file name and inside its folder. The process list then
  // shows a process that looks like the game, which the attach task has to find without a pid.
  std::filesystem::copy_file("/bin/sh", game() / "PBZ.exe");
  platform::ChildCommand stub;
  stub.program = game() / "PBZ.exe";
  stub.arguments = {std::string("-c"),
                    std::string("sleep 0.5; printf played > \"$0/SaveGame0.sav\"; while [ ! -e \"$1\" ]; do sleep 0.05; done"),
                    saves::pbz_player_folder(game(), 5).string(), (dir_ / "game.end").string()};
  stub.working_folder = game();
  auto child = platform::start_child(stub);
  ASSERT_TRUE(child);
  // The change from attaching to a waiting worker is the sign that the process was found. The
  // child must still run at that moment, and it does until game.end exists.
  const auto handed = std::chrono::steady_clock::now() + 20s;
  while (backups_->waiting_workers() == 0 && std::chrono::steady_clock::now() < handed) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backups_->waiting_workers(), 1u) << "the attach did not hand the record on";
  // The stub writes its save half a second after it starts. The pause leaves time for that write
  // before the game is allowed to end.
  std::this_thread::sleep_for(1s);
  testing::write_bytes(dir_ / "game.end", "");
  // The child has to be waited for, since an ended process stays in the process list until its
  // parent does so, and the check might take the game for running.
  ASSERT_TRUE(child->wait_for_exit(10s).value_or(false));
  const auto settled = std::chrono::steady_clock::now() + 60s;
  while (backups_->waiting_workers() > 0 && std::chrono::steady_clock::now() < settled) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(backups_->waiting_workers(), 0u);
  auto receipt = saves::read_snapshot_record(root.snapshots_folder / key);
  ASSERT_TRUE(receipt) << "the run's snapshot";
  // printf writes "played" without a line end, 6 bytes, where the save of the setup held the 4
  // bytes "five". The size shows that the state after the run was taken.
  EXPECT_EQ(receipt->tree.at("steamSave")->files.at("SaveGame0.sav").bytes, std::string("played").size());
  EXPECT_TRUE(live_records().empty());
}

// The main page's own VevidovORO launch of a folder with an installation
// record: the same question before anything opens, the run's record in
// place when the store is asked to start the game, a failed open taking
// the record back, and Steam's start followed by the attach task.
TEST_F(PbzLaunchBackupTest, TheMainPagesLaunchSettlesTheRestoreAndBacksUpAroundTheOpen) {
  start_pbz_service();
  // Replaces the 30 s of the setup, as no game process is started in this test and the search need
  // not go on for long.
  backups_->set_launch_window(300ms, 50ms);
  // A folder without a record is answered with nothing, which tells the main page that this launch
  // has no saves to care for.
  EXPECT_FALSE(backups_->find_pbz_installation_record(dir_ / "games" / "Elsewhere"));
  const auto record = backups_->find_pbz_installation_record(game());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, install_id_);
  const auto root = local::pbz_save_root(dir_ / "local", install_id_, game(), 5);
  saves::Journal journal;
  journal.operation_id = std::string(32, 'e');
  journal.targets = {(dir_ / "elsewhere").string()};
  std::filesystem::create_directories(root.journal_path.parent_path());
  ASSERT_TRUE(saves::write_save_journal(root.journal_path, journal));

  // Notes how many records lie on disk at the moment of each open. The order of record and open
  // could not be told afterwards from the files alone.
  std::vector<std::size_t> records_at_open;
  std::optional<std::string> open_failure;
  // Plays the store's part. It fails with the text in open_failure when one is set and succeeds
  // otherwise, so the same function serves all three launches.
  const std::function<Result<void, std::string>()> open = [&]() -> Result<void, std::string> {
    records_at_open.push_back(live_records().size());
    if (open_failure) return fail(*open_failure);
    return ok;
  };
  accept_ = false;
  auto cancelled = backups_->launch_pbz_with_save_restore(*record, open);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "玩家取消启动");
  EXPECT_TRUE(records_at_open.empty()) << "nothing opened";
  EXPECT_TRUE(std::filesystem::exists(root.journal_path));

  accept_ = true;
  open_failure = "启动游戏失败，错误码 2";
  auto refused = backups_->launch_pbz_with_save_restore(*record, open);
  ASSERT_FALSE(refused);
  // The store's own text comes back unchanged, so the player sees why the game did not open.
  EXPECT_EQ(refused.error(), "启动游戏失败，错误码 2");
  // The restore stays set aside although the open failed. The player's choice was about the
  // journal, and only the run's record is taken back.
  EXPECT_FALSE(std::filesystem::exists(root.journal_path)) << "set aside by the player's choice";
  EXPECT_TRUE(live_records().empty()) << "the failed open takes its record back";
  {
    std::lock_guard lock(mutex_);
    // Two equal questions, the first declined and the second accepted. The declined one left the
    // journal in place, and that is why it came again.
    EXPECT_EQ(asked_, (std::vector<std::string>(
                          2, "存档还原未完成|没能完成存档还原。选择「照样启动」会保留原件和保护快照。|照样启动")));
  }

  open_failure.reset();
  ASSERT_TRUE(backups_->launch_pbz_with_save_restore(*record, open));
  // Three launches but two opens: the cancelled one did not reach the store, and the record stood
  // there at each of the others.
  EXPECT_EQ(records_at_open, (std::vector<std::size_t>{1, 1})) << "the record comes before each open";
  EXPECT_EQ(live_records(), std::vector<std::string>{"pbz-" + saves::hash_pbz_install_id(5, game()) + ".json"});
  EXPECT_EQ(backups_->attaching(), 1u) << "Steam's start is looked for";
  std::lock_guard lock(mutex_);
  EXPECT_EQ(asked_.size(), 2u) << "nothing left to ask";
}

// A GTA6 restore of the launch's saves that recovery cannot finish: the
// dialog names the folder keeping the originals; "取消" keeps it and the
// game does not start, "照样启动" sets it aside and records the backup.
TEST_F(LocalSaveCommandsTest, AnUnfinishedGta6RestoreIsPutToThePlayerBeforeTheLaunch) {
  start_service();
  std::vector<local::ConfirmRequest> asked;
  bool accept = false;
  states_->service()->neighbours.confirm = [&](const local::ConfirmRequest& request) {
    asked.push_back(request);
    return accept;
  };
  const std::string install = "0a1b2c3d4e5f";
  const auto root = local::gta6_save_root(dir_ / "local", install, dir_ / "runtime");
  saves::Journal journal;
  journal.operation_id = std::string(32, 'b');
  // Two targets with the same parent folder. The message then names that parent once and not the
  // two folders below it.
  journal.targets = {(dir_ / "elsewhere" / "saves").string(), (dir_ / "elsewhere" / "storage").string()};
  std::filesystem::create_directories(root.journal_path.parent_path());
  ASSERT_TRUE(saves::write_save_journal(root.journal_path, journal));
  auto backups = std::make_shared<ProgramAutoBackups>(states_);
  auto hook = ProgramAutoBackups::launch_hook(backups);
  const blocks::game::VerifiedInstallation installation{"v1", install, (dir_ / "game").string()};
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";

  auto cancelled = hook("gta6", installation, gta6_saves_declared());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "玩家取消启动");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "GTA6 存档还原未完成");
  EXPECT_EQ(asked[0].confirm_label, "照样启动");
  EXPECT_EQ(asked[0].message, "Lanternhall没能收尾。选择「照样启动」会放下这次还原。保护快照和以下目录中的原件仍可在本机存档查看。\n\n" +
                                  (dir_ / "elsewhere").string());
  // Declining must leave both sides untouched: the journal is still there and no record of a run
  // was made.
  EXPECT_TRUE(std::filesystem::exists(root.journal_path));
  EXPECT_FALSE(std::filesystem::exists(folder) && !std::filesystem::is_empty(folder));

  accept = true;
  auto launched = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(launched && *launched) << (launched ? "" : launched.error().message);
  EXPECT_FALSE(std::filesystem::exists(root.journal_path));
  EXPECT_TRUE(std::filesystem::exists(root.journal_path.parent_path() / ("restore-abandoned-" + journal.operation_id + ".json")));
  // Checked before failed() is called, which takes the record away again.
  EXPECT_FALSE(std::filesystem::is_empty(folder)) << "the run's record";
  (*launched)->failed();
  // The next launch asks nothing.
  auto again = hook("gta6", installation, gta6_saves_declared());
  ASSERT_TRUE(again && *again);
  // Still 2 after the third launch: the journal was set aside at the second, so nothing is left to
  // ask about.
  EXPECT_EQ(asked.size(), 2u);
  (*again)->failed();
}

// The start-up pass over the VevidovORO installation records, through the
// program's start-up call: the player's saves become one "automatic"
// snapshot from a record that is never written; an installation whose
// save files are busy, or whose unfinished restore stays, gets no
// worker; unchanged saves make no second snapshot.
TEST_F(PbzLaunchBackupTest, TheStartUpPassBacksUpEachInstallationsPlayerSaves) {
  start_pbz_service();
  payload::SaveMember member;
  member.member_id = "steamSave";
  member.relative_path = std::string(saves::pbz_save_member_path);
  // Holds the same game folder, id and member as the record written in the setup, so this writes
  // the file again as text and leaves one installation for the pass to find.
  saves::PbzInstallation record{game(), install_id_, {}, saves::canonical_process_list({})};
  record.declaration.members = {member};
  const auto installations = dir_ / "local" / "local-saves" / "pbz" / "installations";
  auto text = saves::write_pbz_installation_text(record);
  ASSERT_TRUE(text);
  testing::write_bytes(installations / saves::pbz_installation_name(game()), *text);
  const auto root = local::pbz_save_root(dir_ / "local", install_id_, game(), 5);
  // Gives the reason of each readable snapshot. Directory order is not defined, so where two are
  // expected the test compares the count alone.
  auto listed = [&] {
    std::vector<std::string> reasons;
    std::error_code error;
    for (std::filesystem::directory_iterator it(root.snapshots_folder, error), end; !error && it != end;
         it.increment(error)) {
      if (auto receipt = saves::read_snapshot_record(it->path())) reasons.emplace_back(saves::reason_word(receipt->reason));
    }
    return reasons;
  };
  // The ASSERT inside returns from the lambda alone. After a timeout the failure is recorded and
  // the test goes on to its next check.
  auto settle_all = [&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (backups_->waiting_workers() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(backups_->waiting_workers(), 0u);
  };
  {
    // The block holds the lock for exactly one pass and frees it before the next part, where the
    // files have to be available.
    auto files = saves::try_lock_pbz_save_files(states_->service()->named_locks.get(), game());
    ASSERT_TRUE(files);
    EXPECT_EQ(backups_->take_up_pbz_installations(), 0u) << "busy save files";
  }
  saves::Journal journal;
  journal.operation_id = std::string(32, 'd');
  journal.targets = {(dir_ / "elsewhere").string()};
  std::filesystem::create_directories(root.journal_path.parent_path());
  ASSERT_TRUE(saves::write_save_journal(root.journal_path, journal));
  // The pass asks no question, unlike a launch. It leaves the restore to the player and skips the
  // installation, and the journal stays.
  EXPECT_EQ(backups_->take_up_pbz_installations(), 0u) << "an unfinished restore";
  EXPECT_TRUE(std::filesystem::exists(root.journal_path));
  // Takes the obstacle away, so the next pass has nothing to hold it back.
  std::filesystem::remove(root.journal_path);

  // The number counts settled left records, and there are none. The installation pass is started
  // by the same call, and its work shows in the worker awaited below.
  EXPECT_EQ(backups_->take_up_left_records(), 0u);  // no record was left; the pass runs after
  settle_all();
  EXPECT_EQ(listed(), std::vector<std::string>{"automatic"});
  EXPECT_TRUE(live_records().empty()) << "the pass writes no record";
  // This call answers the number of installations taken up and not of snapshots made: it gives 1
  // here although the saves are unchanged and the list stays at one entry.
  EXPECT_EQ(backups_->take_up_pbz_installations(), 1u);
  settle_all();
  EXPECT_EQ(listed().size(), 1u) << "unchanged saves";
  // Changes the bytes and the length of the save, so the next pass sees a difference from its last
  // snapshot.
  testing::write_bytes(saves::pbz_player_folder(game(), 5) / "SaveGame0.sav", "changed while the program was away");
  EXPECT_EQ(backups_->take_up_pbz_installations(), 1u);
  settle_all();
  EXPECT_EQ(listed().size(), 2u);
}

// A lock held by another thread plays the restore. The test looks at three things: the launch
// waits and does not fail, the page is told when the wait begins and ends, and the launch then
// keeps the lock for itself.
TEST_F(PbzLaunchBackupTest, ALaunchWaitsForARunningRestoreAndTellsThePage) {
  start_pbz_service();
  auto restore = async::try_lock_named_exclusive(*states_->service()->named_locks, saves::pbz_install_lock, install_id_);
  ASSERT_TRUE(restore);
  // The guard moves into the thread, which frees the lock after 700 ms. The launch is expected to
  // have taken at least 600 ms, a margin for the time between the start of the thread and the
  // clock reading.
  std::thread ends([guard = std::make_shared<async::NamedExclusiveGuard>(std::move(*restore))]() mutable {
    std::this_thread::sleep_for(700ms);
    guard.reset();
  });
  auto hook = ProgramAutoBackups::launch_hook(backups_);
  const auto begun = std::chrono::steady_clock::now();
  auto launched = hook("pbz", installation(), {});
  // Joined before the first ASSERT. Leaving the test early with a thread still joinable would end
  // the whole process.
  ends.join();
  ASSERT_TRUE(launched && *launched) << (launched ? "" : launched.error().message);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 600ms);
  {
    std::lock_guard lock(mutex_);
    // One event when the wait begins and one when it ends, in this order. A page that got the
    // first alone would go on showing the wait.
    EXPECT_EQ(events_, (std::vector<std::string>{"pbz-restore-launch-wait=true", "pbz-restore-launch-wait=false"}));
  }
  EXPECT_EQ(live_records().size(), 1u);
  // The lock the launch waited for stays with it: a restore asked for now
  // is busy until the launch (here its backup) lets go.
  ASSERT_TRUE((*launched)->install_lock);
  // Tried with the same table, scope and id as the restore above, so a busy answer means that the
  // launch now holds that very lock.
  auto during = async::try_lock_named_exclusive(*states_->service()->named_locks, saves::pbz_install_lock, install_id_);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), async::LockError::busy);
  (*launched)->failed();
  EXPECT_TRUE(live_records().empty()) << "a launch that did not start takes its record back";
  // failed() takes back the record, but the lock goes with the backup object itself, which is
  // destroyed here.
  launched->reset();
  EXPECT_TRUE(async::try_lock_named_exclusive(*states_->service()->named_locks, saves::pbz_install_lock, install_id_));
}

// The program's own wiring of the automatic backups' currency check: the
// slot binding file in the local data folder. A left record whose
// installation's binding names another slot stays pending (its retry
// kept); once the binding names the record's slot again it settles.
// The program's filling tells the cloud-save availability watcher (its
// process-wide wake signal) when a profile job changed the profiles.
TEST_F(LocalSaveCommandsTest, TheProgramsFillingWakesTheCloudWatcherAfterAProfileChange) {
  auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  LocalSaveStart start;
  start.local_data_dir = dir_ / "local";
  start.app = std::make_shared<blocks::BlockApp>();
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  auto filled = states_->service();
  ASSERT_TRUE(filled);
  ASSERT_TRUE(filled->neighbours.save_profiles_changed);
  (void)cloud_settings::CloudWakeSignal::instance().take();
  // The signal is shared by the whole process, so a wake left by an earlier test was taken off
  // first. What is found next can then only come from this call.
  filled->neighbours.save_profiles_changed();
  EXPECT_TRUE(cloud_settings::CloudWakeSignal::instance().take());
  // Taking the wake clears it. A second take without a new change finds nothing, so the watcher
  // does not run again for the same change.
  EXPECT_FALSE(cloud_settings::CloudWakeSignal::instance().take()) << "one wake per change";
}

// The program's filling takes a profile job's sign-in from the app's
// sign-in state, with the preview host's identity of the run.
TEST_F(LocalSaveCommandsTest, TheProgramsFillingTakesTheSessionFromTheSignInAndThePreviewHost) {
  auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  auto app = std::make_shared<blocks::BlockApp>();
  // Given to the app before the filling, which takes the sign-in from it. The test keeps app and
  // can change the state afterwards.
  app->sessions = std::make_shared<blocks::SignInState>();
  LocalSaveStart start;
  start.local_data_dir = dir_ / "local";
  start.app = app;
  start.preview_identity = "0123456789abcdef0123456789abcdef";
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  auto filled = states_->service();
  ASSERT_TRUE(filled);
  ASSERT_TRUE(filled->neighbours.session_context);
  EXPECT_FALSE(filled->neighbours.session_context()) << "signed out";
  // The three values are the signed-in flag, the account and one more number. The last two come
  // back in the session, and a false flag gives no session at all.
  app->sessions->set({true, 7, 3});
  EXPECT_EQ(filled->neighbours.session_context(),
            (local::SaveSessionContext{local::SignedInAccount{7, 3}, "0123456789abcdef0123456789abcdef"}));
  // The same callback answers differently after each set, so the state is read when it is asked
  // and not kept from the time of filling.
  app->sessions->set({false, 0, 4});
  EXPECT_FALSE(filled->neighbours.session_context()) << "signed out again";
}

// The slot's files and the pending record stay the same throughout; the binding file is what
// changes from step to step. So a backup that waits or settles does so because of the binding.
TEST_F(LocalSaveCommandsTest, ALeftBackupWaitsWhileItsInstallationsBindingNamesAnotherSlot) {
  const std::string install = "0a1b2c3d4e5f";
  const auto local_folder = dir_ / "local";
  const auto slot = dir_ / "GTA6-RIDOD";
  const auto runtime_root = slot / "Vantle";
  testing::write_bytes(runtime_root / "data" / "7952987A" / "saves" / "slot.sav", "slot");
  testing::write_bytes(runtime_root / "data" / "7952987A" / "storage" / "profile.bin", "profile");
  auto service = open_program_local_saves(local_folder, std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  LocalSaveStart start;
  start.local_data_dir = local_folder;
  start.app = std::make_shared<blocks::BlockApp>();
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  auto filled = states_->service();
  ASSERT_TRUE(filled);
  ASSERT_TRUE(filled->neighbours.bound_runtime_root);
  filled->neighbours.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
    auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
    if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable));
    return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
  };
  const auto binding_file = local_folder / "managed-slot-bindings" / (install + ".json");
  // Writes the whole binding file anew, with the game folder fixed and the slot chosen by the
  // caller. A second call replaces the earlier binding.
  const auto bind_to = [&](const std::filesystem::path& slot_folder) {
    testing::write_bytes(binding_file, R"({"location":"adjacent","gameRoot":")" + (dir_ / "GTA6").string() +
                                           R"(","slotDirectory":")" + slot_folder.string() + R"("})");
  };
  auto pending = blocks::auto_backup::build_gta6_pending_backup(install, runtime_root, std::chrono::system_clock::now());
  ASSERT_TRUE(pending);
  ASSERT_TRUE(blocks::auto_backup::record_pending_backup(local_folder, *pending));
  const auto record = blocks::auto_backup::pending_backups_folder(local_folder) / saves::live_pending_backup_name(*pending);
  const auto snapshot = local_folder / "local-saves" / "snapshots" / pending->store_key / pending->key;

  // The steps share one record, so their order matters: the two that settle nothing have to come
  // first, and the last one uses the record up.
  struct Step {
    const char* what;
    std::optional<std::filesystem::path> bound_slot;  // none: no binding file
    std::size_t settled;
  } steps[] = {
      {"no binding", std::nullopt, 0},
      {"another slot", dir_ / "GTA6-RIDOD-2", 0},
      {"the record's slot", slot, 1},
  };
  for (const auto& step : steps) {
    // The first step writes no file, and none exists yet, which gives the case of an installation
    // that is not bound.
    if (step.bound_slot) bind_to(*step.bound_slot);
    EXPECT_EQ(filled->neighbours.bound_runtime_root(install),
              step.bound_slot ? std::optional<std::filesystem::path>(*step.bound_slot / "Vantle") : std::nullopt)
        << step.what;
    // A new object per step, as after a new start, so the retry time kept by an earlier object
    // does not decide the result.
    auto backups = std::make_shared<ProgramAutoBackups>(states_);
    backups->set_game_check([](const saves::PendingBackup&) { return false; });
    EXPECT_EQ(backups->take_up_left_records(), step.settled) << step.what;
    const auto left = saves::load_pending_backup(blocks::auto_backup::pending_backups_folder(local_folder), record);
    // A snapshot exists exactly when the step settled. In the other steps the record has to be
    // left and to carry a retry.
    EXPECT_EQ(saves::read_snapshot_record(snapshot).has_value(), step.settled == 1) << step.what;
    if (step.settled == 0) {
      ASSERT_TRUE(left) << step.what;
      ASSERT_TRUE(left->retry) << step.what;
      EXPECT_EQ(left->retry->reason, saves::BackupRetryReason::other) << step.what;
    } else {
      EXPECT_FALSE(left);
    }
  }
}


// "save.profiles" through the registered command, with the save root as
// the program resolves it (following the active profile): the default
// state before any job, then the stored state with a second profile
// active; a damaged state answers unavailable and stays as it is.
TEST_F(LocalSaveCommandsTest, TheProfilesOfTheInstallationAreListedThroughTheCommand) {
  start_service();
  const auto local_folder = dir_ / "local";
  // Replaces the fixed root with one that looks up the active profile, which is the part under
  // test. The tests of snapshots alone do without it.
  states_->service()->neighbours.resolve_root = [this](const payload::Scope& scope) {
    return local::gta6_profile_save_root(dir_ / "local", scope.install.value_or(""), dir_ / "runtime");
  };
  const auto place = local::derive_gta6_profile_place(local_folder, local::gta6_store_key(dir_ / "runtime"));
  ASSERT_TRUE(place);
  const std::string request = "{" + page_args + R"(,"request":{"name":"save.profiles","args":{"installId":"inst1"}}})";
  const auto first = call("block_preview_save", request);
  ASSERT_TRUE(first.ok) << json::to_text(first.value);
  // Nothing has been written yet, so this is the state made up from the defaults: one profile,
  // revision "0", and the default profile as the active scope.
  EXPECT_EQ(json::to_text(first.value),
            R"({"cloudEligible":true,"experience":null,"library":[],"profiles":[{"kind":"default","label":"默认个人档","scope":")" +
                place->default_scope + R"("}],"revision":"0","scope":")" + place->default_scope + R"("})");

  const std::string second(32, 'b');
  // The active profile's data folder has to exist, because the save root resolved for the page
  // will lead there.
  std::filesystem::create_directories(place->state_folder / "p" / second / "data" / "7952987A");
  saves::SaveProfileState state(place->state_folder, place->default_scope);
  auto next = saves::default_profiles_ledger(place->default_scope);
  next.profiles.push_back({second, "第二个", payload::ProfileKind::local});
  next.active = second;
  // The nullopt in the place of the earlier state goes with a first write. The revision read back
  // afterwards is "1".
  ASSERT_TRUE(saves::write_save_profiles_ledger(state, std::nullopt, next, std::string(32, 'c')));
  const auto listed = call("block_preview_save", request);
  ASSERT_TRUE(listed.ok) << json::to_text(listed.value);
  EXPECT_EQ(listed.value.as_object().find("scope")->as_string(), second);
  EXPECT_EQ(listed.value.as_object().find("revision")->as_string(), "1");
  // With a profile of kind local active the page is told that the cloud is not available, where
  // the default profile answered true.
  EXPECT_FALSE(listed.value.as_object().find("cloudEligible")->as_bool());
  EXPECT_EQ(listed.value.as_object().find("profiles")->as_array().size(), 2u);

  testing::write_bytes(place->state_folder / "active.json", "{\"active\":");
  const auto damaged = call("block_preview_save", request);
  EXPECT_FALSE(damaged.ok);
  EXPECT_EQ(json::to_text(damaged.value), R"({"code":"unavailable","message":"本机存档操作未完成"})");
  // The damaged bytes are unchanged, so the read did not replace them with a default state. That
  // would have dropped the list of profiles without a word.
  EXPECT_EQ(testing::read_bytes(place->state_folder / "active.json"), "{\"active\":");
}

// Profile jobs through "save.preview", the dialog and "save.restore": a
// declined dialog changes nothing; a new profile is created, then made
// active, and the save root follows it; actions the state does not allow
// are refused at the preview.
TEST_F(LocalSaveCommandsTest, AProfileIsCreatedAndSwitchedToThroughThePreviewAndTheDialog) {
  start_service();
  const auto local_folder = dir_ / "local";
  auto service = states_->service();
  // The root is looked up for each request, so a switch made by one job is seen by the next call
  // without a new service.
  service->neighbours.resolve_root = [this](const payload::Scope& scope) {
    return local::gta6_profile_save_root(dir_ / "local", scope.install.value_or(""), dir_ / "runtime");
  };
  std::vector<std::string> titles;
  bool accept = false;
  // Counts the dialogs by their titles and answers as accept stands at that moment. The same
  // lambda so serves the declined job and the accepted ones.
  service->neighbours.confirm = [&](const local::ConfirmRequest& request) {
    std::lock_guard lock(mutex_);
    titles.push_back(request.title);
    return accept;
  };
  // Each job that changed the profiles tells the program once.
  std::atomic<int> changes{0};
  service->neighbours.save_profiles_changed = [&changes] { ++changes; };
  const auto place = local::derive_gta6_profile_place(local_folder, local::gta6_store_key(dir_ / "runtime"));
  ASSERT_TRUE(place);
  const auto request = [&](const std::string& name, const std::string& args) {
    return call("block_preview_save", "{" + page_args + R"(,"request":{"name":")" + name + R"(","args":{)" + args + "}}}");
  };
  const auto preview = [&](const std::string& source) {
    return request("save.preview", R"("installId":"inst1","source":)" + source);
  };
  // Runs a ready plan to its end; answers the task's status.
  const auto run = [&](const Answer& plan, const std::string& request_id) -> std::string {
    EXPECT_TRUE(plan.ok) << json::to_text(plan.value);
    if (!plan.ok) return "";
    // A profile job moves no save files, so its plan lists no changes. For the plans of this test,
    // which are profile jobs alone, the check can stand in the common helper.
    EXPECT_EQ(json::to_text(*plan.value.as_object().find("changes")), "[]");
    const auto started = request("save.restore", R"("planId":")" + plan.value.as_object().find("planId")->as_string() +
                                                     R"(","requestId":")" + request_id + "\"");
    if (!started.ok) return json::to_text(started.value);
    const std::string operation = started.value.as_object().find("operationId")->as_string();
    // 600 rounds of 50 ms give 30 s. The result is the final status or the text of a refusal, so a
    // failing comparison shows what went wrong.
    for (int i = 0; i < 600; ++i) {
      const auto state = request("save.state", R"("installId":"inst1","operationId":")" + operation + "\"");
      if (!state.ok) return json::to_text(state.value);
      const auto& tasks = state.value.as_object().find("tasks")->as_array();
      const std::string status = tasks.empty() ? "" : tasks.front().as_object().find("status")->as_string();
      if (status == "succeeded" || status == "failed") return status;
      std::this_thread::sleep_for(50ms);
    }
    return "no end";
  };
  const auto profiles = [&] { return request("save.profiles", R"("installId":"inst1")"); };

  // The preview succeeds even though the dialog will be declined, since the question comes with
  // save.restore. The refusal therefore arrives from that call, as "cancelled".
  EXPECT_EQ(run(preview(R"({"kind":"profile_create","displayName":"新档"})"), "c1"),
            R"({"code":"cancelled","message":"本机存档操作未完成"})");
  EXPECT_FALSE(std::filesystem::exists(place->state_folder / "active.json"));
  EXPECT_EQ(changes.load(), 0) << "a declined job changes nothing";

  accept = true;
  EXPECT_EQ(run(preview(R"({"kind":"profile_create","displayName":"新档"})"), "c2"), "succeeded");
  EXPECT_EQ(changes.load(), 1);
  auto listed = profiles();
  ASSERT_TRUE(listed.ok) << json::to_text(listed.value);
  // Creating does not switch: the active scope is still the default one, while the revision went
  // from "0" to "1" with the new entry.
  EXPECT_EQ(listed.value.as_object().find("scope")->as_string(), place->default_scope);
  EXPECT_EQ(listed.value.as_object().find("revision")->as_string(), "1");
  const auto& entries = listed.value.as_object().find("profiles")->as_array();
  ASSERT_EQ(entries.size(), 2u);
  // Copied into a string of its own, because entries refers into listed, which is assigned anew
  // after the switch.
  const std::string created = entries[1].as_object().find("scope")->as_string();
  EXPECT_EQ(json::to_text(entries[1]), R"({"kind":"local","label":"新档","scope":")" + created + R"("})");

  EXPECT_EQ(run(preview(R"({"kind":"profile_switch","scope":")" + created + R"("})"), "s1"), "succeeded");
  listed = profiles();
  ASSERT_TRUE(listed.ok) << json::to_text(listed.value);
  EXPECT_EQ(listed.value.as_object().find("scope")->as_string(), created);
  // The switch is a second write of the state, hence revision "2" and the second report in
  // changes.
  EXPECT_EQ(listed.value.as_object().find("revision")->as_string(), "2");
  EXPECT_EQ(changes.load(), 2);
  payload::Scope scope;
  scope.game = "gta6";
  scope.install = "inst1";
  auto root = service->neighbours.resolve_root(scope);
  ASSERT_TRUE(root);
  // The data folder now lies below the profile's own folder and no longer in the runtime, so
  // snapshots and restores made after the switch work on the new profile.
  EXPECT_EQ(root->data_folder, place->state_folder / "p" / created / "data" / "7952987A");

  // Each row is a source for the preview with the code expected for it. They are tried in the
  // state reached above, in which the created profile is active.
  struct Refused {
    std::string source;
    std::string code;
  } refused[] = {
      {R"({"kind":"profile_switch","scope":")" + created + R"("})", "unavailable"},  // already active
      {R"({"kind":"profile_switch","scope":")" + std::string(32, '9') + R"("})", "unavailable"},
      {R"({"kind":"exit_experience"})", "unavailable"},
      {R"({"kind":"trainer_sandbox"})", "not_permitted"},
      {R"({"kind":"profile_create","displayName":" 新档"})", "invalid_params"},
  };
  for (const auto& r : refused) {
    const auto answer = preview(r.source);
    EXPECT_FALSE(answer.ok) << r.source;
    EXPECT_EQ(json::to_text(answer.value), R"({"code":")" + r.code + R"(","message":"本机存档操作未完成"})") << r.source;
  }
  EXPECT_EQ(changes.load(), 2) << "refused previews change nothing";
  std::lock_guard lock(mutex_);
  // Three titles for three accepted previews. The refused ones below them brought up no dialog,
  // because a preview that fails gives no plan to confirm.
  EXPECT_EQ(titles, (std::vector<std::string>{"新建 GTA6 档案", "新建 GTA6 档案", "切换 GTA6 档案"}));
}
}  // namespace
}  // namespace ridod::program

namespace ridod::program {
namespace {

// A GTA6 library archive as Python's zipfile writes it.
bool write_library_archive(const std::filesystem::path& out, const std::vector<std::pair<std::string, std::string>>& files) {
  // Builds the archive by running a short Python script. Names and contents travel in a JSON file
  // next to the archive, so they need no quoting on the command line. Returns false when the
  // script cannot run or fails, and the two helper files are removed in both cases.
  std::filesystem::create_directories(out.parent_path());
  json::Array list;
  for (const auto& [name, content] : files) list.push_back(json::Value(json::Array{json::Value(name), json::Value(content)}));
  const std::filesystem::path listing = out.string() + ".json";
  const std::filesystem::path script = out.string() + ".py";
  testing::write_bytes(listing, json::to_text(json::Value(std::move(list))));
  testing::write_bytes(script, "import json, sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                               "    for name, content in json.load(open(sys.argv[1])):\n"
                               "        z.writestr(name, content)\n");
  const std::string command = "python3 '" + script.string() + "' '" + listing.string() + "' '" + out.string() + "'";
  // std::system answers 0 when the command ran and succeeded, so an absent python3 makes this
  // false as well.
  const bool made = std::system(command.c_str()) == 0;
  std::filesystem::remove(listing);
  std::filesystem::remove(script);
  return made;
}

// The library's slot as the generation writer leaves one.
std::vector<std::pair<std::string, std::string>> library_slot_files() {
  // Puts the slot below "7952987A/saves/profile/", because the archive holds a data folder as it
  // lies on disk and not a bare slot.
  std::vector<std::pair<std::string, std::string>> files;
  for (auto& [name, bytes] : saves::gta6_slot_files("lib", "curated", {"curated blob"}))
    files.emplace_back("7952987A/saves/profile/" + name, bytes);
  return files;
}

// A job ends its row before it lets go of the install's locks: a call
// right after it may still answer busy, so the page asks again.
bool answered_busy(const Answer& answer) {
  // Asks for the object form before it looks for a code, so a refusal in plain text counts as not
  // busy and is handed to the test as it is.
  return !answer.ok && answer.value.is_object() && answer.value.as_object().find("code") &&
         answer.value.as_object().find("code")->as_string() == "busy";
}

// Adds to the basic fixture a request that is repeated while the service is busy, and a run that
// takes a plan to its end. Tests here follow one job directly with the next call, which can come
// before the first has let go of its locks.
class SaveLibraryCommandsTest : public LocalSaveCommandsTest {
protected:
  // Up to 100 tries with 50 ms between, 5 s in all. The last answer is returned even if it is
  // still busy, and then fails in the test's own comparison.
  Answer request(const std::string& name, const std::string& args) {
    Answer answer;
    for (int i = 0; i < 100; ++i) {
      answer = call("block_preview_save", "{" + page_args + R"(,"request":{"name":")" + name + R"(","args":{)" + args + "}}}");
      if (!answered_busy(answer)) break;
      std::this_thread::sleep_for(50ms);
    }
    return answer;
  }
  Answer preview(const std::string& source) { return request("save.preview", R"("installId":"inst1","source":)" + source); }
  // Runs a ready plan to its end; answers the task's status or the refusal.
  std::string run(const Answer& plan, const std::string& request_id) {
    EXPECT_TRUE(plan.ok) << json::to_text(plan.value);
    if (!plan.ok) return json::to_text(plan.value);
    if (plan.value.as_object().find("state")->as_string() != "ready") return json::to_text(plan.value);
    const auto started = request("save.restore", R"("planId":")" + plan.value.as_object().find("planId")->as_string() +
                                                     R"(","requestId":")" + request_id + "\"");
    if (!started.ok) return json::to_text(started.value);
    const std::string operation = started.value.as_object().find("operationId")->as_string();
    for (int i = 0; i < 600; ++i) {
      const auto state = request("save.state", R"("installId":"inst1","operationId":")" + operation + "\"");
      if (!state.ok) return json::to_text(state.value);
      const auto& tasks = state.value.as_object().find("tasks")->as_array();
      const std::string status = tasks.empty() ? "" : tasks.front().as_object().find("status")->as_string();
      if (status == "succeeded" || status == "failed") return status;
      std::this_thread::sleep_for(50ms);
    }
    return "no end";
  }
  // Lists the work folders that lie directly below the data folder. The tests use it to see that a
  // plan keeps exactly one and that nothing is left after a failure, a declined dialog or a
  // finished job.
  std::vector<std::string> preview_folders() const {
    std::vector<std::string> found;
    for (const auto& entry : stdfs_iterator(dir_ / "local"))
      if (entry.path().filename().string().starts_with("save-library-preview-")) found.push_back(entry.path().string());
    return found;
  }
  std::string refusal(std::string_view code) const {
    return R"({"code":")" + std::string(code) + R"(","message":"本机存档操作未完成"})";
  }
};

// The curated save is entered, looked at and left again in one run. The checks go from the outside
// in: refused items first, then a declined dialog, then the real job with its files, and last the
// way out to the profile used before.
TEST_F(SaveLibraryCommandsTest, ACuratedSaveIsEnteredAsAProfileBehindAProtectionSnapshotAndLeftAgain) {
  start_service();
  auto service = states_->service();
  service->neighbours.resolve_root = [this](const payload::Scope& scope) {
    return local::gta6_profile_save_root(dir_ / "local", scope.install.value_or(""), dir_ / "runtime");
  };
  bool accept = false;
  service->neighbours.confirm = [&accept](const local::ConfirmRequest&) { return accept; };
  const auto archive = dir_ / "downloads" / "curated.zip";
  // Two files are added to the slot, one beside it and one in the storage folder. They show later
  // that the whole data folder was taken over and not the slots alone.
  auto library_files = library_slot_files();
  library_files.emplace_back("7952987A/saves/profile/notes.dat", "curated notes");
  library_files.emplace_back("7952987A/storage/profile.bin", "curated storage");
  ASSERT_TRUE(write_library_archive(archive, library_files));
  const auto damaged = dir_ / "downloads" / "damaged.zip";
  testing::write_bytes(damaged, "PK\x05\x06 damaged");
  service->neighbours.save_library = [](const payload::Scope&) -> Result<std::vector<local::SaveLibraryItem>, payload::TaskError> {
    // Four items, of which only the first has an archive that can be unpacked. The others each
    // stand for one way in which a preview can fail.
    std::vector<local::SaveLibraryItem> items(4);
    items[0] = {"n1", "curated", "精选存档", std::string("序章"), json::Value(std::uint64_t{40}),
                local::SaveLibraryArchive{"curated", "1", std::string(64, 'c'), 100}};
    items[1] = {"n2", "missing", "未下载", std::nullopt, std::nullopt,
                local::SaveLibraryArchive{"missing", "1", std::string(64, 'd'), 100}};
    items[2] = {"n3", "damaged", "损坏", std::nullopt, std::nullopt,
                local::SaveLibraryArchive{"damaged", "1", std::string(64, 'e'), 100}};
    items[3] = {"n4", "huge", "过大", std::nullopt, std::nullopt,
                local::SaveLibraryArchive{"huge", "1", std::string(64, 'f'), 536870913}};
    return items;
  };
  service->neighbours.open_library_archive = [archive, damaged](const local::SaveAdmission&,
                                                                const local::SaveLibraryArchive& wanted)
      -> Result<std::optional<platform::File>, payload::TaskError> {
    // An empty result means that the archive has not been downloaded, which is no error of the
    // lookup. The preview turns it into "unavailable", while a file that is there and cannot be
    // used gives "failed".
    if (wanted.artifact_id == "missing") return std::optional<platform::File>{};
    auto file = platform::File::open(wanted.artifact_id == "curated" ? archive : damaged, {});
    if (!file) return fail(payload::TaskError::failed);
    return std::optional<platform::File>(std::move(*file));
  };
  const auto place = local::derive_gta6_profile_place(dir_ / "local", local::gta6_store_key(dir_ / "runtime"));
  ASSERT_TRUE(place);

  // The save library is listed with the profiles.
  auto listed = request("save.profiles", R"("installId":"inst1")");
  ASSERT_TRUE(listed.ok) << json::to_text(listed.value);
  EXPECT_EQ(json::to_text(listed.value.as_object().find("library")->as_array().at(0)),
            R"({"artifactId":"curated","missionTitle":"序章","nodeId":"n1","progressPercent":40,"title":"精选存档"})");

  struct Refused {
    const char* artifact;
    const char* code;
  };
  // "unknown" is not in the library at all and "missing" is listed without a file. Both give the
  // same code, so the page treats them alike.
  for (const auto& r : {Refused{"unknown", "unavailable"}, Refused{"missing", "unavailable"},
                        Refused{"damaged", "failed"}, Refused{"huge", "failed"}}) {
    const auto answer = preview(R"({"kind":"library","artifactId":")" + std::string(r.artifact) + "\"}");
    EXPECT_FALSE(answer.ok) << r.artifact;
    EXPECT_EQ(json::to_text(answer.value), refusal(r.code)) << r.artifact;
  }
  // The last two items got as far as an archive. What had been set up for unpacking must be gone
  // again.
  EXPECT_TRUE(preview_folders().empty()) << "a failed preview leaves no work folder";

  // Declined: the plan's work folder goes, nothing changes.
  EXPECT_EQ(run(preview(R"({"kind":"library","artifactId":"curated"})"), "l1"), refusal("cancelled"));
  EXPECT_TRUE(preview_folders().empty());
  EXPECT_FALSE(std::filesystem::exists(place->state_folder / "active.json"));

  accept = true;
  // Kept in a variable because the folder check has to fall between preview and run: the unpacked
  // save belongs to the plan and waits there for the confirmation.
  const auto ready = preview(R"({"kind":"library","artifactId":"curated"})");
  ASSERT_TRUE(ready.ok) << json::to_text(ready.value);
  EXPECT_EQ(preview_folders().size(), 1u) << "the plan keeps its unpacked save";
  EXPECT_EQ(run(ready, "l2"), "succeeded");
  EXPECT_TRUE(preview_folders().empty()) << "the job's end removes the plan's work folder";
  listed = request("save.profiles", R"("installId":"inst1")");
  ASSERT_TRUE(listed.ok) << json::to_text(listed.value);
  const auto& view = listed.value.as_object();
  const auto& profiles = view.find("profiles")->as_array();
  ASSERT_EQ(profiles.size(), 2u);
  const std::string library_scope = profiles[1].as_object().find("scope")->as_string();
  EXPECT_EQ(json::to_text(profiles[1]), R"({"kind":"library","label":"精选存档","scope":")" + library_scope + R"("})");
  // Unlike profile_create, which left the default profile active, entering a curated save also
  // makes its new profile the active one.
  EXPECT_EQ(view.find("scope")->as_string(), library_scope);
  EXPECT_EQ(json::to_text(*view.find("experience")), R"({"canExit":true,"kind":"library"})");
  const auto library_data = place->state_folder / "p" / library_scope / "data" / "7952987A";
  EXPECT_EQ(testing::read_bytes(library_data / "storage" / "profile.bin"), "curated storage");
  EXPECT_EQ(testing::read_bytes(library_data / "saves" / "profile" / "notes.dat"), "curated notes");
  EXPECT_TRUE(std::filesystem::is_directory(library_data / "saves" / "profile" / saves::encode_slot_folder_name("lib")));
  // The saves in use before are untouched and were kept as a snapshot.
  EXPECT_EQ(testing::read_bytes(dir_ / "runtime" / "data" / "7952987A" / "storage" / "profile.bin"), "profile");
  // Asks for the root of the runtime itself and not for the active profile's, as the protection
  // snapshot belongs to the saves that were in use before.
  const auto default_snapshots = local::gta6_save_root(dir_ / "local", "inst1", dir_ / "runtime").snapshots_folder;
  std::size_t receipts = 0;
  // One receipt in the whole store: the declined attempt before must not have left a snapshot of
  // its own.
  for (const auto& entry : stdfs_iterator(default_snapshots))
    receipts += std::filesystem::exists(entry.path() / "snapshot.json") ? 1 : 0;
  EXPECT_EQ(receipts, 1u);

  // Inside the experience only leaving it is offered.
  const auto again = preview(R"({"kind":"library","artifactId":"curated"})");
  // The refusal is not_permitted and not unavailable. The item could be used, but a second one may
  // not be entered from within the first.
  EXPECT_EQ(json::to_text(again.value), refusal("not_permitted"));
  EXPECT_EQ(run(preview(R"({"kind":"exit_experience"})"), "x1"), "succeeded");
  listed = request("save.profiles", R"("installId":"inst1")");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.as_object().find("scope")->as_string(), place->default_scope);
  // Leaving removes the library profile as well, so the list is back to the default profile alone.
  EXPECT_EQ(listed.value.as_object().find("profiles")->as_array().size(), 1u);
  EXPECT_TRUE(listed.value.as_object().find("experience")->is_null());
}

TEST_F(SaveLibraryCommandsTest, ThePreviewFoldersOfAStoppedRunAreSweptWhenTheServiceOpens) {
  // Looks like the folder of a plan whose program stopped before the plan ended: the prefix
  // followed by 32 characters.
  testing::write_bytes(dir_ / "local" / ("save-library-preview-" + std::string(32, 'a')) / "data" / "x", "left");
  // Shares the beginning "save-library-" with the folders to sweep, but not the whole prefix. It
  // guards against a sweep that matches too much.
  testing::write_bytes(dir_ / "local" / "save-library-kept" / "x", "not a preview");
  auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  // Opening the service is the only step between planting and checking, so the sweep is done by
  // the time the service is returned.
  EXPECT_TRUE(preview_folders().empty());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "local" / "save-library-kept" / "x"));
}

// Calls the selection directly, without a service. It picks the entries of the asked version and
// finds the archive of each by its id.
TEST(Gta6SaveLibraryItems, TheVersionsEntriesWithTheFirstZipResourceOfTheirId) {
  content_rules::GameDescription description;
  content_rules::GameVersion v1;
  v1.versionId = "v1";
  v1.saveLibrary = {{"n1", "a", "甲", std::nullopt, std::nullopt}, {"n2", "b", "乙", std::nullopt, std::nullopt}};
  content_rules::GameVersion v2;
  v2.versionId = "v2";
  v2.saveLibrary = {{"n3", "c", "丙", std::nullopt, std::nullopt}};
  description.versions = {v1, v2};
  auto artifact = [](std::string id, content_rules::ArtifactPurpose purpose, std::string format, std::string version) {
    content_rules::DownloadArtifact a;
    a.artifactId = std::move(id);
    a.purpose = purpose;
    a.format = std::move(format);
    a.version = std::move(version);
    a.sha256 = std::string(64, '1');
    a.size = 10;
    return a;
  };
  // Four artifacts share the id "a". The first has the wrong format and the second the wrong
  // purpose, the third fits, and so does the fourth. The expected version "3" shows both that the
  // filters work and that the first match wins.
  description.artifacts = {artifact("a", content_rules::ArtifactPurpose::resource, "7z", "1"),
                           artifact("a", content_rules::ArtifactPurpose::mod, "zip", "2"),
                           artifact("a", content_rules::ArtifactPurpose::resource, "zip", "3"),
                           artifact("a", content_rules::ArtifactPurpose::resource, "zip", "4")};
  const auto items = gta6_save_library_items(description, "v1");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].node_id, "n1");
  ASSERT_TRUE(items[0].archive);
  EXPECT_EQ(items[0].archive->version, "3");
  // The entry stays in the list without an archive, so the page can still show it.
  EXPECT_FALSE(items[1].archive) << "no zip resource of its id";
  // A version the description does not know gives an empty list and no error.
  EXPECT_TRUE(gta6_save_library_items(description, "v9").empty());
}

TEST_F(LocalSaveCommandsTest, AnotherLaunchersSavesAreImportedThroughTheProgramsFillingOfThePrefix) {
  // A Wine prefix whose user keeps a vantle data folder; the environment
  // names nothing, so the prefix's own folders are searched.
  const auto prefix = dir_ / "prefix";
  std::filesystem::create_directories(prefix / "dosdevices");
  // The link is relative and is read from the dosdevices folder, so it leads to drive_c beside
  // that folder. This is how a Wine prefix maps its C: drive.
  std::filesystem::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  const auto other = prefix / "drive_c" / "users" / "player" / "AppData" / "Local" / "vantle" / "data" / "7952987A";
  const std::string imported_slot = saves::encode_slot_folder_name("imported slot");
  // Laid out like a slot of the game, with its first generation and a manifest, so the source
  // offers a slot to list and not loose files alone.
  testing::write_bytes(other / "saves" / "p" / "ab" / imported_slot / "v1" / "0", "blob zero");
  testing::write_bytes(other / "saves" / "p" / "ab" / imported_slot / "v1" / "manifest",
                       saves::entry("imported slot") + saves::entry("导入的存档") + saves::entry("b0"));
  testing::write_bytes(other / "saves" / "p" / "notes.dat", "imported notes");
  testing::write_bytes(other / "storage" / "profile.bin", "imported storage");
  auto machine = std::make_shared<discovery::DiscoveryMachine>();
  machine->home = dir_ / "home";
  machine->wine_prefix = prefix;
  machine->wine_user = "player";
  // Answers no variable at all. The source can then be found only by going through the folders of
  // the prefix and its user.
  machine->environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };

  start_service();
  auto service = states_->service();
  // Kept before the filling is run on the same service, and put back after it, so that the test's
  // tool is the one in use.
  const auto stand_in_tool = service->neighbours.open_tool;
  LocalSaveStart start;
  start.local_data_dir = dir_ / "local";
  start.app = std::make_shared<blocks::BlockApp>();
  start.steam_machine = [machine] { return machine; };
  std::optional<std::filesystem::path> picked;
  std::vector<std::string> pick_titles;
  // Reads picked by reference when the dialog would open. The test changes it between previews:
  // empty stands for a closed dialog, a path for a chosen folder.
  start.pick_folder = [&](const local::FolderPickRequest& request) {
    pick_titles.push_back(request.title);
    return picked;
  };
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  // The page, its installation and the tool stay the test's.
  service->admit = [permit = permit_](const local::SavePageCall& page,
                                      payload::PermissionGroup group) -> Result<local::SaveAdmission, payload::TaskError> {
    blocks::Binding binding;
    binding.scope.game = "gta6";
    binding.scope.install = page.install_id;
    return local::SaveAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                                [permit] { return permit->mounted(); }};
  };
  service->neighbours.resolve_root = [this](const payload::Scope& scope) -> Result<local::SaveRoot, payload::TaskError> {
    return local::gta6_save_root(dir_ / "local", scope.install.value_or(""), dir_ / "runtime");
  };
  // The same stand-in installation for the game-running check.
  service->neighbours.game_facts = [this](const payload::Scope&,
                                          const local::SaveRoot&) -> Result<local::SaveGameFacts, payload::TaskError> {
    // Gives the runtime folder alone, so the check for a running game looks at the folder the
    // page's root uses.
    local::SaveGameFacts facts;
    facts.runtime_root = dir_ / "runtime";
    return facts;
  };
  service->neighbours.open_tool = stand_in_tool;
  service->neighbours.confirm = [](const local::ConfirmRequest&) { return true; };

  const auto request = [&](const std::string& name, const std::string& args) {
    Answer answer;
    // Asks again while the service is busy, because a job can end its row before it frees the
    // locks that the next call needs.
    for (int i = 0; i < 100; ++i) {
      answer = call("block_preview_save", "{" + page_args + R"(,"request":{"name":")" + name + R"(","args":{)" + args + "}}}");
      if (!answered_busy(answer)) break;
      std::this_thread::sleep_for(50ms);
    }
    return answer;
  };
  const auto listed = request("save.importsources", R"("installId":"inst1")");
  ASSERT_TRUE(listed.ok) << json::to_text(listed.value);
  const auto& sources = listed.value.as_object().find("sources")->as_array();
  // Exactly one source: the prefix has one folder with saves, and it must not be listed twice when
  // several searches come across it.
  ASSERT_EQ(sources.size(), 1u) << json::to_text(listed.value);
  const auto& source = sources[0].as_object();
  EXPECT_EQ(source.find("kind")->as_string(), "vantle");
  EXPECT_EQ(source.find("label")->as_string(), "Vantle 1");
  EXPECT_EQ(source.find("pair")->as_string(), "ready");
  // An id handed out with this listing. It is valid until the page lists again, which the second
  // half of the test relies on.
  const std::string source_id = source.find("sourceId")->as_string();
  // The source's slots are listed to the page like its own.
  const auto slots = request("save.slots", R"("installId":"inst1","sourceId":")" + source_id + "\"");
  ASSERT_TRUE(slots.ok) << json::to_text(slots.value);
  EXPECT_EQ(slots.value.as_object().find("slots")->as_array().size(), 1u) << json::to_text(slots.value);

  const auto plan = request("save.preview", R"("installId":"inst1","source":{"kind":"import","sourceId":")" + source_id + "\"}");
  ASSERT_TRUE(plan.ok) << json::to_text(plan.value);
  ASSERT_EQ(plan.value.as_object().find("state")->as_string(), "ready") << json::to_text(plan.value);
  // An import makes the saves equal to the source. profile.bin exists on both sides and is
  // replaced, while slot.sav has no counterpart in the source and is listed for removal.
  const std::string changes = json::to_text(*plan.value.as_object().find("changes"));
  EXPECT_NE(changes.find(R"({"action":"replace","path":"storage/profile.bin"})"), std::string::npos) << changes;
  EXPECT_NE(changes.find(R"({"action":"remove","path":"saves/slot.sav"})"), std::string::npos) << changes;
  const auto started = request("save.restore", R"("planId":")" + plan.value.as_object().find("planId")->as_string() +
                                                   R"(","requestId":"i1")");
  ASSERT_TRUE(started.ok) << json::to_text(started.value);
  const std::string operation = started.value.as_object().find("operationId")->as_string();
  std::string status;
  // At most 600 rounds with 50 ms between, 30 s. A state before the end, or no row yet, leads to
  // another round.
  for (int i = 0; i < 600 && status != "succeeded" && status != "failed"; ++i) {
    const auto state = request("save.state", R"("installId":"inst1","operationId":")" + operation + "\"");
    ASSERT_TRUE(state.ok) << json::to_text(state.value);
    const auto& tasks = state.value.as_object().find("tasks")->as_array();
    if (!tasks.empty()) status = tasks.front().as_object().find("status")->as_string();
    if (status != "succeeded" && status != "failed") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, "succeeded");
  const auto live = dir_ / "runtime" / "data" / "7952987A";
  EXPECT_EQ(testing::read_bytes(live / "storage" / "profile.bin"), "imported storage");
  EXPECT_EQ(testing::read_bytes(live / "saves" / "p" / "notes.dat"), "imported notes");
  EXPECT_EQ(testing::read_bytes(live / "saves" / "p" / "ab" / imported_slot / "v1" / "0"), "blob zero");
  EXPECT_FALSE(std::filesystem::exists(live / "saves" / "slot.sav"));
  // The source belongs to another program, so its files are checked after the job too.
  EXPECT_EQ(testing::read_bytes(other / "storage" / "profile.bin"), "imported storage") << "the source is only read";

  // A second listing of the page replaces its ids.
  ASSERT_TRUE(request("save.importsources", R"("installId":"inst1")").ok);
  const auto stale = request("save.preview", R"("installId":"inst1","source":{"kind":"import","sourceId":")" + source_id + "\"}");
  EXPECT_FALSE(stale.ok);
  // The folder behind the old id still exists and has not changed. The refusal comes from the new
  // listing, which gave out new ids.
  EXPECT_EQ(json::to_text(stale.value), R"({"code":"unavailable","message":"本机存档操作未完成"})");

  // Without a listed source the player picks a folder in the dialog.
  const std::string pick = R"("installId":"inst1","source":{"kind":"import"})";
  const auto declined = request("save.preview", pick);
  EXPECT_EQ(json::to_text(declined.value), R"({"code":"cancelled","message":"本机存档操作未完成"})");
  std::filesystem::create_directories(dir_ / "empty");
  picked = dir_ / "empty";
  const auto nothing = request("save.preview", pick);
  ASSERT_TRUE(nothing.ok) << json::to_text(nothing.value);
  // An empty folder is not an error of the request: the preview succeeds with a plan that is
  // blocked and names its reason, and such a plan cannot be started.
  EXPECT_EQ(nothing.value.as_object().find("state")->as_string(), "blocked");
  EXPECT_EQ(nothing.value.as_object().find("reason")->as_string(), "not_created");
  // After the first import both sides are equal. This makes one file differ again, so the next
  // plan has something to list.
  testing::write_bytes(other / "storage" / "profile.bin", "changed storage");
  // The parent of the data folder is chosen here and not the folder itself, so the search has to
  // accept a folder one level higher.
  picked = other.parent_path();  // holds "7952987A"
  const auto chosen = request("save.preview", pick);
  ASSERT_TRUE(chosen.ok) << json::to_text(chosen.value);
  EXPECT_EQ(chosen.value.as_object().find("state")->as_string(), "ready") << json::to_text(chosen.value);
  // One entry for the one file changed since the import. Files that are equal on both sides do not
  // appear in a plan.
  EXPECT_EQ(json::to_text(*chosen.value.as_object().find("changes")),
            R"([{"action":"replace","path":"storage/profile.bin"}])");
  // One dialog per preview (a preview asked again after a busy answer
  // opens it again).
  EXPECT_GE(pick_titles.size(), 3u);
  for (const auto& title : pick_titles) EXPECT_EQ(title, "选择已有的 GTA6 存档目录");
}

// The launch guard with the program's record steps, on real records: the
// launch's record stands in its live place when the game starts; an
// earlier record whose run was not backed up is moved to its unprotected
// marker, an unreadable one is set aside as "corrupt-", and a start that
// fails puts the earlier record back; a detach or a write that fails
// starts nothing and leaves the earlier record where it was.
TEST_F(LocalSaveCommandsTest, TheLaunchGuardPlacesTheLaunchRecordThroughTheProgramsSteps) {
  // What lies in the record's live place before the launch: nothing, a readable record whose run
  // has no snapshot, or a file that is no record.
  enum class Earlier : std::uint8_t { none, unbacked, unreadable };
  // Where the launch breaks: not at all, at the start of the game, when the earlier record is
  // moved aside, or when the new one is written. The last two come before the start, so the game
  // must not have been started then.
  enum class Fault : std::uint8_t { none, start, detach, write };
  struct Row {
    const char* name;
    Earlier earlier;
    Fault fault;
  };
  const Row rows[] = {
      {"no earlier record", Earlier::none, Fault::none},
      {"an earlier record its run did not back up", Earlier::unbacked, Fault::none},
      {"an unreadable earlier record", Earlier::unreadable, Fault::none},
      {"a start that fails", Earlier::unbacked, Fault::start},
      {"an earlier record that cannot be moved aside", Earlier::unbacked, Fault::detach},
      {"a launch record that cannot be written", Earlier::unbacked, Fault::write},
  };
  start_service();
  const std::string install = "0a1b2c3d4e5f";
  const auto folder = dir_ / "local" / "local-saves" / "pending-backups";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code error;
    // Each row starts from an empty folder, since the names in it are compared as a complete list.
    std::filesystem::remove_all(folder, error);
    ASSERT_TRUE(platform::make_directories(folder));
    auto backups = std::make_shared<ProgramAutoBackups>(states_);
    backups->set_game_check([](const saves::PendingBackup&) { return false; });
    // Both records are built for the same installation and runtime, so they claim the same live
    // file name, while their keys differ. The keys later tell which of the two lies there.
    auto earlier = blocks::auto_backup::build_gta6_pending_backup(install, dir_ / "runtime", std::chrono::system_clock::now());
    auto record = blocks::auto_backup::build_gta6_pending_backup(install, dir_ / "runtime", std::chrono::system_clock::now());
    ASSERT_TRUE(earlier && record);
    const auto live = folder / saves::live_pending_backup_name(*record);
    if (row.earlier == Earlier::unbacked) {
      ASSERT_TRUE(blocks::auto_backup::record_pending_backup(dir_ / "local", *earlier));
    }
    if (row.earlier == Earlier::unreadable) testing::write_bytes(live, "{not json");
    // A key the record's place refuses: the write after the detach fails.
    if (row.fault == Fault::write) record->key = std::string(32, 'A');
    auto steps = backups->launch_record_steps(*record, std::nullopt);

    launch::GameWorkingState state;
    launch::GameOperationHost host;
    host.game_key = "gta6";
    // Drops the work it is given. The guard's own steps are under test, and nothing may change the
    // folder behind their back.
    host.run_in_background = [](std::function<void()>) {};
    const launch::ApprovedTarget approved{"v1", install, (dir_ / "game").string()};
    launch::GuardSteps guard;
    // Confirms the very target that was approved, so the guard has no reason of its own to stop
    // and the row's fault decides the outcome.
    guard.confirm_target = [&](launch::GameWorkingState&) -> Result<launch::ApprovedTarget, launch::GameBlockError> {
      return approved;
    };
    std::optional<std::string> live_at_start;
    // Runs at the moment the game would start and notes the key then in the live place. It stays
    // empty if no readable record lies there or if this step is not reached at all.
    guard.start_launch = [&](launch::Vanilla) -> Result<launch::ProcessKey, launch::GameBlockError> {
      if (auto at = saves::load_pending_backup(folder, live)) live_at_start = at->key;
      if (row.fault == Fault::start) return fail(launch::game_error(payload::ErrorCode::failed, "could not start"));
      return launch::ProcessKey{};
    };
    platform::ScopedFaults faults;
    // Armed just before the guard runs and bound to the live path, so the single rename that fails
    // is the one which moves the earlier record aside.
    if (row.fault == Fault::detach) platform::arm_fault(platform::FsOp::rename, live, 28, 1);
    auto answer = launch::guard_pending_game_action(state, host, approved, launch::Vanilla::yes, steps, guard, {});
    // Cleared before the folder is read and before the next row, so a fault that was not used up
    // cannot reach the checks.
    platform::clear_faults();

    std::vector<std::string> names;
    for (stdfs_iterator it(folder, error), end; !error && it != end; it.increment(error))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    const auto now = saves::load_pending_backup(folder, live);
    switch (row.fault) {
      case Fault::none: {
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(live_at_start, record->key) << "the record stands before the game starts";
        ASSERT_TRUE(now);
        EXPECT_EQ(now->key, record->key);
        // The new record is always expected; what became of the earlier one adds a second name,
        // which depends on the row. The list is sorted because it is compared with the sorted
        // directory listing.
        std::vector<std::string> expected{live.filename().string()};
        if (row.earlier == Earlier::unbacked) expected.push_back("unprotected-other-" + earlier->key + ".json");
        if (row.earlier == Earlier::unreadable) expected.push_back("corrupt-" + live.filename().string());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        if (row.earlier == Earlier::unbacked) {
          // Moving the record aside renames it and keeps its content, so it still loads and shows
          // the key of the run that was not backed up.
          const auto marker = saves::load_pending_backup(folder,
                                                         folder / ("unprotected-other-" + earlier->key + ".json"));
          ASSERT_TRUE(marker) << "the detached record stays readable for the saves page";
          EXPECT_EQ(marker->key, earlier->key);
        }
        break;
      }
      case Fault::start:
      case Fault::detach:
      case Fault::write:
        ASSERT_FALSE(answer);
        // A failed start is the one fault in this group that comes after the record was written,
        // so the new record was in place at that moment. With the other two the start step was not
        // reached.
        if (row.fault == Fault::start) {
          EXPECT_EQ(live_at_start, record->key);
        } else {
          EXPECT_FALSE(live_at_start) << "nothing starts without its record";
          EXPECT_EQ(answer.error().message, "could not record the pending save backup; the game was not started");
        }
        // The key and not just the presence of a file is compared: the new record would lie under
        // the same name.
        ASSERT_TRUE(now) << "the earlier record is back in its place";
        EXPECT_EQ(now->key, earlier->key);
        EXPECT_EQ(names, std::vector<std::string>{live.filename().string()}) << "no marker or new record is left";
        break;
    }
  }
}

}  // namespace
}  // namespace ridod::program

namespace ridod::program {
namespace {

// The program's filling of the service asks whether the game runs before a
// write: while a stub VevidovORO runs from the install folder as the game
// version's executable, a snapshot through the command ends
// "game_running"; once it ended the same page's snapshot is taken.
TEST_F(LocalSaveCommandsTest, AVevidovOROSnapshotWaitsUntilTheGameTheLibraryFindsHasEnded) {
  const auto game = std::filesystem::path(dir_ / "games" / "VevidovORO");
  testing::write_bytes(game / "PBZ.exe", "MZ");
  const auto steam_saves = game / "VevidovORO" / "Saved" / "SaveGames" / "Steam";
  testing::write_bytes(steam_saves / saves::steam_id64_from_account_id(5) / "a.sav", "five");
  const auto canonical_game = std::filesystem::canonical(game);
  const std::string install_id = blocks::game::installation_identifier("pbz", "v1", canonical_game.string());

  auto app = std::make_shared<blocks::BlockApp>();
  // The cast is valid because pbz_release creates the object as non-const and hands it out as
  // const. The release is changed before it is mounted, while no one else holds it.
  auto release = std::const_pointer_cast<block_manifest::LoadedBlockRelease>(pbz_release());
  // The version is recognised by PBZ.exe but runs under this other name. The check for a running
  // game therefore has to use the process names and not the marker file.
  release->game.description.versions[0].processNames = {"PBZ-Win64-Shipping.exe"};
  ASSERT_NO_FATAL_FAILURE(mount_saves_preview_page(*app, dir_ / "local", "pbz", release));
  auto machine = std::make_shared<discovery::DiscoveryMachine>();
  auto service = open_program_local_saves(dir_ / "local", std::make_shared<async::NamedLockTable>());
  ASSERT_TRUE(service);
  LocalSaveStart start;
  start.local_data_dir = dir_ / "local";
  start.app = app;
  start.find_installs = [canonical_game](const content_rules::GameDescription&) {
    return std::vector<blocks::game::FoundInstall>{{"v1", canonical_game.string(), std::nullopt}};
  };
  start.steam_machine = [machine] { return machine; };
  // Account 5 is the only player with saves here; choosing it settles the owner before the first
  // snapshot.
  start.pick_folder = [steam_saves](const local::FolderPickRequest&) -> std::optional<std::filesystem::path> {
    return steam_saves / saves::steam_id64_from_account_id(5);
  };
  start_program_local_saves(*states_, service, runtime_, std::move(start));
  auto filled = states_->service();
  ASSERT_TRUE(filled);
  filled->admit = [permit = permit_](const local::SavePageCall& page,
                                     payload::PermissionGroup group) -> Result<local::SaveAdmission, payload::TaskError> {
    blocks::Binding binding;
    binding.scope.game = "pbz";
    binding.scope.install = page.install_id;
    return local::SaveAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                                [permit] { return permit->mounted(); }};
  };
  filled->neighbours.open_tool = []() -> saves::SaveResult<saves::SaveToolHandle> {
    auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
    if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable));
    return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
  };

  const std::string args = R"("generation":1,"seq":1,"pageSha256":")" + std::string(64, 'd') + R"(","installId":")" +
                           install_id + "\"";
  const auto picked = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.pickplayer","args":{"installId":")" +
                                                     install_id + R"("}}})");
  ASSERT_TRUE(picked.ok) << json::to_text(picked.value);
  // Each call needs a request id of its own, so the second snapshot is a new job and not an answer
  // about the first.
  const auto snapshot = [&](const std::string& request_id) {
    return call("block_preview_save", "{" + args + R"(,"request":{"name":"save.snapshot","args":{"installId":")" +
                                          install_id + R"(","requestId":")" + request_id + R"("}}})");
  };
  // The task row of the job once it ended.
  const auto settled = [&](const Answer& started) -> std::string {
    // A refused start is returned as its text, so it cannot be mistaken for a job that failed.
    if (!started.ok) return json::to_text(started.value);
    const std::string op = started.value.as_object().find("operationId")->as_string();
    // 300 looks of 50 ms allow 15 s per job, and "unsettled" then names a job that did not end.
    for (int tries = 0; tries < 300; ++tries) {
      const auto state = call("block_preview_save", "{" + args + R"(,"request":{"name":"save.state","args":{"installId":")" +
                                                        install_id + R"(","operationId":")" + op + R"("}}})");
      if (!state.ok) return json::to_text(state.value);
      const auto& row = state.value.as_object().find("tasks")->as_array().at(0).as_object();
      const std::string status = row.find("status")->as_string();
      // "queued" and "writing" are the states before the end; another status counts as final. An
      // error, if there is one, is added behind the status, so one string shows both.
      if (status != "writing" && status != "queued")
      {
        const auto* error = row.find("error");
        return error && !error->is_null() ? status + " " + json::to_text(*error) : status;
      }
      std::this_thread::sleep_for(50ms);
    }
    return "unsettled";
  };
  {
    // Runs from the game's folder under the listed process name and ends with this block. The
    // second snapshot is asked for after the block, when the process is gone.
    testing::RunningStubGame running(LAUNCH_STUB_GAME, canonical_game / "VevidovORO" / "Binaries" / "Win64" /
                                                           "PBZ-Win64-Shipping.exe");
    // The command itself is accepted and the job then fails, so a page learns about the running
    // game from the task row and not from the first answer.
    EXPECT_EQ(settled(snapshot("r1")), R"(failed {"code":"game_running"})");
  }
  // Nothing but the end of the process lies between the two requests. The failed job must not have
  // left a lock or a state behind that stops this one.
  EXPECT_EQ(settled(snapshot("r2")), "succeeded");
}

}  // namespace
}  // namespace ridod::program
