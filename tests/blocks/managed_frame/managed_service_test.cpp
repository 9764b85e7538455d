/*
 * Drives the managed mod service through its JSON requests, with a temporary game installation, a
 * stub page and replaceable hooks in place of the program around it. The usual path is a preview
 * that registers a plan, a confirmation that turns the plan into a queued row, and a worker pass,
 * run by hand, that writes the game's files. The tests then compare three places: the answer the
 * page got, the row in the service's store and the bytes on disk. Crashes are played out in a
 * child process on the same folders, after which the parent opens a new service over what is left.
 * The last test leaves the service out and runs the install engine directly against a real running
 * process.
 */
#include "blocks/managed/frame/managed_service.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <algorithm>

#include "gta6_fixture.hpp"
#include "../managed_library/library_items.hpp"
#include "blocks/managed/library/artifact_library.hpp"
#include "blocks/managed/library/planner.hpp"
#include "blocks/foundation/config_tasks.hpp"
#include "blocks/logs/performance.hpp"
#include "page_binding.hpp"
#include "../cache/cache_install.hpp"
#include "core/payload/task_error.hpp"
#include "games/managed_host_payloads.hpp"
#include "support/wire/recorded_forms.hpp"

#include "../managed/managed_fixture.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "platform/fault_injection.hpp"
#include "platform/free_space.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <set>
#include <thread>
#include "support/child_process.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::run_in_child;
using ridod::testing::write_bytes;
using testing::FixtureInstall;
using Status = payload::ManagedTaskStatus;
using blocks::ManagedState;

// One page of the managed block, admitted for whatever group it asks.
struct FakePage {
  std::shared_ptr<blocks::PagePermit> permit = std::make_shared<blocks::PagePermit>();
  std::uint64_t account = 7;
  // Read at two moments: when a request asks for admission, and again by the check handed out with
  // the admission. Setting it to false after a confirmation therefore changes the answer for a row
  // that was admitted earlier.
  bool admitted = true;

  // Both lambdas hold `this`, so the page must stay at its address for as long as a service may
  // ask them. The tests declare the fixture ahead of the service, which makes the service go first
  // at the end of a test.
  ManagedAdmit admit() const {
    return [this](PermissionGroup group) -> Result<ManagedAdmission, TaskError> {
      if (!admitted) return fail(TaskError::unavailable);
      const auto binding = testing::pbz_page_binding(account);
      // The second member reads `admitted` again at each call instead of keeping the value seen
      // here, so a permit can be withdrawn while its row still waits.
      return ManagedAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                              [this] { return admitted; }};
    };
  }
};

// One installation, the item its stub planner installs, and the switches the hooks read. The
// switches are shared pointers because the hooks copy the pointer: a test can flip `*idle` after
// the service was opened and the service sees it on its next question.
struct ServiceFixture {
  // Must stay ahead of `item`: members are initialised in the order they are declared, and the
  // item's initialiser writes its archive through `game`.
  FixtureInstall game;
  // Two files, so a first install makes two changes. Tests that need the plan to shift put a file
  // with the bytes "bee" at b.pak's place beforehand, which leaves a.pak as the one file still to
  // write.
  ManagedPlannedItem item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}, {"b.pak", "bee"}});
  std::shared_ptr<bool> idle = std::make_shared<bool>(true);
  std::shared_ptr<std::vector<std::string>> used = std::make_shared<std::vector<std::string>>();
  FakePage page;

  // Builds a new set of hooks at each call, and the lambdas capture copies and shared pointers,
  // not the fixture. A test takes the set, replaces the hook it is about and opens the service
  // with the rest unchanged. No `post_pass` is set here, so tests that keep this default run the
  // worker's passes themselves with drive_managed_tasks.
  ManagedServiceHooks hooks() const {
    ManagedServiceHooks out;
    const auto root = game.root();
    out.find_install_root = [root](const Scope& scope) -> Result<std::filesystem::path, TaskError> {
      // "install-1" is the one installation this stub knows, so the JSON requests of the tests
      // must name it; other ids get `not_installed`.
      if (scope.install != "install-1") return fail(TaskError::not_installed);
      return root;
    };
    out.plan = [item = item](const ManagedInstallContext&, const transfer::Request& request, const PlanCaller&)
        -> Result<PlannedOperation, TaskError> {
      // A restore plans no items and no selections, so what the installation has recorded is to
      // go. The stub does not look at the item ids of the request; tests where the named item
      // matters open the service with open_with_planner instead.
      if (request.intent == payload::ManagedRequestIntent::restore) return PlannedOperation{};
      return PlannedOperation{{item}, FixtureInstall::select({item}), {}};
    };
    out.game_idle = [idle = idle](const ManagedInstallContext&) { return *idle; };
    out.game_used = [used = used](const std::string& game_key) { used->push_back(game_key); };
    return out;
  }

  // The data folder lies in the fixture's home and outlives the service, so a second call on the
  // same fixture stands for a restart of the program: the new service finds the rows and records
  // the first one left.
  std::shared_ptr<ManagedService> open() const {
    auto service = open_managed_service(game.home() / "data", hooks());
    EXPECT_TRUE(service);
    return service ? *service : nullptr;
  }

  // Wraps the arguments as {"name": ..., "args": {...}}, the form the dispatcher takes. `args`
  // comes by value: a caller that is done with its object moves it in, one that sends the same
  // arguments again passes it plainly and keeps its own.
  static json::Value call(std::string_view name, json::Object args) {
    json::Object request;
    request.insert_or_assign("name", json::Value(std::string(name)));
    request.insert_or_assign("args", json::Value(std::move(args)));
    return json::Value(std::move(request));
  }

  // Answers the view or the error as JSON, exactly as the page would get it. A blocked plan is
  // still an answer, with "state" set to "blocked" and no "planId"; just refusals arrive as the
  // error.
  Result<json::Value, json::Value> preview(ManagedService& service, std::string_view intent = "install") const {
    json::Object args;
    args.insert_or_assign("installId", json::Value("install-1"));
    args.insert_or_assign("intent", json::Value(std::string(intent)));
    args.insert_or_assign("itemIds", json::Value(json::Array{json::Value("alpha")}));
    return dispatch_managed_block_call(service, page.admit(), call("managed.preview", std::move(args)));
  }

  // Previews and confirms; answers the task's operation id.
  std::string confirm(ManagedService& service, std::string_view request_id, std::string_view intent = "install") const {
    auto previewed = preview(service, intent);
    EXPECT_TRUE(previewed);
    // The expectation above records a failure without ending the test, so the missing view must
    // not be read here. The empty string tells the caller, and tests that go on to use the id
    // assert that it is not empty.
    if (!previewed) return {};
    // The plan id is the one thing carried from the preview to the confirmation. The request id is
    // the caller's: sending the same one again answers the operation it already started, so a test
    // that wants a new confirmation needs a new request id.
    const auto plan_id = previewed->as_object().find("planId")->as_string();
    json::Object args;
    args.insert_or_assign("planId", json::Value(plan_id));
    args.insert_or_assign("requestId", json::Value(std::string(request_id)));
    auto confirmed = dispatch_managed_block_call(service, page.admit(), call("managed.apply", std::move(args)));
    EXPECT_TRUE(confirmed);
    if (!confirmed) return {};
    return confirmed->as_object().find("operationId")->as_string();
  }

  // The plan a preview registered under its plan id: what a confirmation
  // of that id writes, and the key it is confirmed with.
  static std::optional<PreparedPlan> registered_plan(ManagedService& service, const json::Value& view) {
    const auto* plan_id = view.is_object() ? view.as_object().find("planId") : nullptr;
    // A blocked view carries no plan id, so it ends here with nothing instead of failing on a
    // missing member.
    if (plan_id == nullptr || !plan_id->is_string()) return std::nullopt;
    // The map of prepared plans belongs to the running service, so it is read under the service's
    // own mutex. The plan is returned as a copy, which the test can go on using after the lock is
    // released and after the service has dropped its entry.
    std::lock_guard guard(service.prepared_mutex);
    auto found = service.prepared.find(plan_id->as_string());
    if (found == service.prepared.end()) return std::nullopt;
    return found->second;
  }

  // Reads the row from the store, so it shows what the service has recorded. An unreadable store
  // and an unknown operation both give an empty result; tests assert on it where the row may be
  // missing.
  static std::optional<ManagedState> row_state(ManagedService& service, const std::string& operation_id) {
    auto rows = service.store->list_rows();
    if (!rows) return std::nullopt;
    for (const auto& row : *rows) {
      if (row.snapshot.operation_id == operation_id) return row.snapshot.state;
    }
    return std::nullopt;
  }
};

// The installation's `ids` switched off as the engine does it: their files
// taken out, their records kept for the way back.
void switch_off(const FixtureInstall& game, const std::set<std::string>& ids) {
  // The assertions below return from this helper alone, since a fatal gtest failure ends the
  // function it stands in. The calling test goes on with the mod still switched on, and its own
  // expectations then fail as well.
  auto state = load_managed_install_state(game.context());
  ASSERT_TRUE(state);
  auto selected = state->selections;
  // `selected` starts as the full set and loses the ids to switch off. The engine gets both: the
  // selections that stay on, and the ids whose files go out. With alpha and beta installed and
  // alpha switched off, that is {beta} and {alpha}.
  for (const auto& id : ids) selected.erase(id);
  auto summary = compute_managed_disable(game.context(), selected, ids);
  ASSERT_TRUE(summary);
  ASSERT_TRUE(run_managed_install_transaction(game.context(), "op-off", *summary, {}, {}, {}));
}

// The fixture's service with the program's planner over the installation's
// records, where the fixture's own plans stand for the planner.
std::shared_ptr<ManagedService> open_with_planner(const ServiceFixture& fixture) {
  // Just the planner is exchanged. The install root, the idle switch and the list of used games
  // stay those of the fixture, so a test can still steer them through its `fixture`.
  auto hooks = fixture.hooks();
  hooks.plan = [](const ManagedInstallContext& context, const transfer::Request& request, const PlanCaller&) {
    return plan_managed_operation(context, request, std::nullopt, {});
  };
  auto service = open_managed_service(fixture.game.home() / "data", hooks);
  EXPECT_TRUE(service);
  return service ? *service : nullptr;
}

// A removal's preview of `item_id` for the fixture's page.
Result<json::Value, json::Value> preview_removal(ManagedService& service, const ServiceFixture& fixture,
                                                 const std::string& item_id) {
  json::Object args;
  args.insert_or_assign("installId", json::Value("install-1"));
  args.insert_or_assign("intent", json::Value("restore"));
  // Names a single item, which matters with the real planner: the other mods of the installation
  // must come out as kept, or go unmentioned if they are switched off.
  args.insert_or_assign("itemIds", json::Value(json::Array{json::Value(item_id)}));
  return dispatch_managed_block_call(service, fixture.page.admit(), ServiceFixture::call("managed.preview", std::move(args)));
}

// Follows one row from queued to succeeded and checks the disk at each stage: nothing after the
// confirmation, nothing after a pass while the game runs, both files after the pass with the game
// idle.
TEST(ManagedService, APreviewConfirmedIsQueuedAndTheWorkerWritesIt) {
  ServiceFixture fixture;
  auto service = fixture.open();
  ASSERT_TRUE(service);
  const auto operation = fixture.confirm(*service, "request-1");
  ASSERT_FALSE(operation.empty());
  auto queued = ServiceFixture::row_state(*service, operation);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, Status::queued);
  // Nothing is written at confirmation time.
  EXPECT_FALSE(std::filesystem::exists(fixture.game.game_file(fixture.game.mod_path("a.pak"))));

  // While the game runs the row waits.
  *fixture.idle = false;
  // The return value says whether work remains. True here means the row was left for a later pass;
  // the call after the game is idle again answers false because the row is finished.
  EXPECT_TRUE(drive_managed_tasks(*service));
  EXPECT_EQ(ServiceFixture::row_state(*service, operation)->status, Status::queued);

  *fixture.idle = true;
  EXPECT_FALSE(drive_managed_tasks(*service));
  auto done = ServiceFixture::row_state(*service, operation);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, Status::succeeded);
  ASSERT_TRUE(done->result);
  // a.pak and b.pak are both new to the game folder, so the item's two files count as two changes.
  EXPECT_EQ(done->result->changed_count, 2u);
  EXPECT_EQ(read_bytes(fixture.game.game_file(fixture.game.mod_path("a.pak"))), "alpha");
  // One entry after two passes: the pass that found the game running did not report the game as
  // used, the one that wrote did.
  EXPECT_EQ(*fixture.used, std::vector<std::string>{"pbz"});
  // The installed archive is kept aside with its record.
  auto retained = retained_artifact_paths(fixture.game.context().install_dir, fixture.item.artifact);
  ASSERT_TRUE(retained);
  EXPECT_TRUE(std::filesystem::exists(retained->archive));
  EXPECT_TRUE(std::filesystem::exists(retained->record));
}

// A confirmation wakes the worker at once; while the game runs the row
// waits and the worker passes again three seconds later, until a pass
// leaves nothing to do.
TEST(ManagedService, WhileTheGameRunsTheWorkerPassesAgainAfterThreeSeconds) {
  ServiceFixture fixture;
  // One pass the service asked for: how long to wait and what to run. Keeping it instead of
  // running it lets the test play the worker's clock, so no time has to go by for the three-second
  // wait.
  struct Posted {
    std::chrono::milliseconds delay;
    std::function<void()> pass;
  };
  auto posted = std::make_shared<std::vector<Posted>>();
  auto hooks = fixture.hooks();
  hooks.post_pass = [posted](std::chrono::milliseconds delay, std::function<void()> pass) {
    posted->push_back(Posted{delay, std::move(pass)});
  };
  auto opened = open_managed_service(fixture.game.home() / "data", hooks);
  ASSERT_TRUE(opened);
  auto service = *opened;
  *fixture.idle = false;
  const auto operation = fixture.confirm(*service, "request-1");
  ASSERT_FALSE(operation.empty());
  // The confirmation alone asked for one pass with no delay. Running it while the game is busy
  // must ask for exactly one more, three seconds later, and leave the row queued.
  ASSERT_EQ(posted->size(), 1u);
  EXPECT_EQ((*posted)[0].delay, std::chrono::milliseconds(0));
  (*posted)[0].pass();
  ASSERT_EQ(posted->size(), 2u);
  EXPECT_EQ((*posted)[1].delay, std::chrono::seconds(3));
  EXPECT_EQ(ServiceFixture::row_state(*service, operation)->status, Status::queued);
  *fixture.idle = true;
  (*posted)[1].pass();
  // Still two: the pass that finished the row asked for no further one, so an idle service does
  // not keep waking itself.
  EXPECT_EQ(posted->size(), 2u);
  EXPECT_EQ(ServiceFixture::row_state(*service, operation)->status, Status::succeeded);
  // The passes hold the service, whose hooks hold them: let go of them.
  posted->clear();
}

TEST(ManagedService, APreviewTellsFileByFileWhatTheWriteWillDo) {
  ServiceFixture fixture;
  auto& game = fixture.game;
  // The older version sets up one case per file for the move to 2.0: a.pak gets other bytes, b.pak
  // stays equal, c.pak is new and d.pak is dropped by the new version. beta is installed too, so
  // that there is an item to remove.
  auto alpha1 = game.write_item("alpha", "0.9", {{"a.pak", "one"}, {"b.pak", "bee"}, {"d.pak", "dee"}});
  auto beta = game.write_item("beta", "1.0", {{"e.pak", "eee"}});
  ASSERT_TRUE(game.apply({alpha1, beta}, FixtureInstall::select({alpha1, beta}), "op-0"));
  auto alpha2 = game.write_item("alpha", "2.0", {{"a.pak", "two!"}, {"b.pak", "bee"}, {"c.pak", "sea"}});
  auto gamma = game.write_item("gamma", "1.0", {{"g.pak", "gee"}});
  auto hooks = fixture.hooks();
  // The plan names the state wanted afterwards. beta is absent from both the items and the
  // selections, and that absence is what makes it a removal.
  hooks.plan = [alpha2, gamma](const ManagedInstallContext&, const transfer::Request&, const PlanCaller&)
      -> Result<PlannedOperation, TaskError> {
    // alpha moves to 2.0, gamma arrives, beta goes.
    return PlannedOperation{{alpha2, gamma}, FixtureInstall::select({alpha2, gamma}), {}};
  };
  auto service = open_managed_service(game.home() / "data", hooks);
  ASSERT_TRUE(service);

  auto answer = fixture.preview(**service);
  ASSERT_TRUE(answer) << json::to_canonical_text(answer.error());
  const auto& view = answer->as_object();
  EXPECT_EQ(view.find("state")->as_string(), "ready");
  ASSERT_NE(view.find("planId"), nullptr);
  ASSERT_NE(view.find("expiresAt"), nullptr);
  // The view carries the plan's keys only; what the write will do stays
  // with the plan registered under its id.
  for (const char* beyond : {"ticket", "planKey", "change"}) EXPECT_EQ(view.find(beyond), nullptr) << beyond;
  const auto registered = ServiceFixture::registered_plan(**service, *answer);
  ASSERT_TRUE(registered);
  const auto& change = registered->summary;

  // One expected write. `bytes` is the size of the file after the write, so it is 4 for "two!", 3
  // for "sea" and "gee", and 0 for a removal, which leaves no file.
  struct Row {
    std::string name;
    std::string owner;
    std::string action;
    std::uint64_t bytes;
  };
  const std::vector<Row> expected = {
      {"a.pak", "alpha", "replace", 4},
      {"c.pak", "alpha", "add", 3},
      {"g.pak", "gamma", "add", 3},
      {"e.pak", "beta", "remove", 0},
  };
  std::map<std::string, Row> found;
  for (const auto& write : change.writes) {
    // The action follows from which sides of the write exist: without an `after` the file goes,
    // with both sides it is replaced, with `after` alone it is added. For e.pak there is no
    // `after`, hence "remove" and a size of 0.
    const char* action = !write.after ? "remove" : (write.before ? "replace" : "add");
    found[write.path] = Row{write.path, write.owner, action, write.after ? write.after->size : std::uint64_t{0}};
  }
  // The equal count together with the lookups below pins the whole set: four paths found and four
  // expected ones matched leaves no room for an extra write.
  ASSERT_EQ(found.size(), expected.size()) << canonical_summary_text(change);
  for (const auto& row : expected) {
    SCOPED_TRACE(row.name);
    const auto hit = found.find(game.mod_path(row.name));
    ASSERT_NE(hit, found.end());
    EXPECT_EQ(hit->second.owner, row.owner);
    EXPECT_EQ(hit->second.action, row.action);
    EXPECT_EQ(hit->second.bytes, row.bytes);
  }
  // An unsigned update leaves the files its old version had and the new
  // one lacks where they are, still recorded as the item's.
  EXPECT_FALSE(found.contains(game.mod_path("d.pak")));
  // The planned file already in place is listed apart and not written.
  ASSERT_EQ(change.unchanged.size(), 1u);
  // b.pak holds "bee" in both versions, so the plan has nothing to do for it, yet it still has to
  // be accounted for as part of the item.
  EXPECT_EQ(change.unchanged.begin()->first, game.mod_path("b.pak"));
  EXPECT_TRUE(change.repair_backups.empty());

  const auto& summary = view.find("summary")->as_object();
  // alpha stands under "added" with its new version although 0.9 was installed, and "kept" stays
  // empty. "removed" names beta with the version that was installed, as the new plan has no
  // version for it.
  EXPECT_EQ(json::to_text(*summary.find("added")),
            R"([{"displayName":"alpha","itemId":"alpha","version":"2.0"},{"displayName":"gamma","itemId":"gamma","version":"1.0"}])");
  EXPECT_EQ(json::to_text(*summary.find("removed")), R"([{"displayName":"beta","itemId":"beta","version":"1.0"}])");
  EXPECT_TRUE(summary.find("kept")->as_array().empty());
  EXPECT_FALSE(summary.find("waitsForExit")->as_bool());
  // Nothing was written by the preview.
  EXPECT_EQ(read_bytes(game.game_file(game.mod_path("a.pak"))), "one");
  EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("c.pak"))));

  // While the game runs, the plan says it waits for the game to exit.
  *fixture.idle = false;
  // The same request planned again with the game running. It is still answered, not refused: a
  // running game delays the write and does not hinder the plan.
  answer = fixture.preview(**service);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->as_object().find("summary")->as_object().find("waitsForExit")->as_bool());
}

TEST(ManagedService, AManagedFileThePlayerEditedIsBackedUpAndWrittenAgain) {
  ServiceFixture fixture;
  auto& game = fixture.game;
  auto v1 = game.write_item("alpha", "1.1", {{"a.pak", "one"}});
  ASSERT_TRUE(game.apply({v1}, FixtureInstall::select({v1}), "op-0"));
  // The file on disk now differs from what the record of op-0 says was written. That difference is
  // what the plan must notice: the file belongs to the item, so it is not a conflict, but its
  // bytes are the player's.
  write_bytes(game.game_file(game.mod_path("a.pak")), "edited by the player");
  auto v2 = game.write_item("alpha", "2.0", {{"a.pak", "two"}});
  auto hooks = fixture.hooks();
  hooks.plan = [v2](const ManagedInstallContext&, const transfer::Request&, const PlanCaller&)
      -> Result<PlannedOperation, TaskError> { return PlannedOperation{{v2}, FixtureInstall::select({v2}), {}}; };
  auto service = open_managed_service(game.home() / "data", hooks);
  ASSERT_TRUE(service);
  auto answer = fixture.preview(**service);
  ASSERT_TRUE(answer) << json::to_canonical_text(answer.error());
  ASSERT_EQ(answer->as_object().find("state")->as_string(), "ready") << json::to_text(*answer);
  const auto registered = ServiceFixture::registered_plan(**service, *answer);
  ASSERT_TRUE(registered);
  // The backup is part of the plan already at the preview, keyed by the path of the file, so it
  // can be told before anything is confirmed.
  const auto& repairs = registered->summary.repair_backups;
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs.begin()->first, game.mod_path("a.pak"));

  const auto operation = fixture.confirm(**service, "request-1");
  ASSERT_FALSE(operation.empty());
  (void)drive_managed_tasks(**service);
  EXPECT_EQ(ServiceFixture::row_state(**service, operation)->status, Status::succeeded);
  EXPECT_EQ(read_bytes(game.game_file(game.mod_path("a.pak"))), "two");
  // The player's version waits in "player-backups".
  std::vector<std::string> kept;
  const auto backups = game.context().install_dir / "player-backups";
  ASSERT_TRUE(std::filesystem::exists(backups));
  // Walks the whole tree and gathers the contents, so the test does not depend on how the backups
  // are named or nested. Comparing with a list of one element also shows that nothing else was put
  // there.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(backups)) {
    if (entry.is_regular_file()) kept.push_back(read_bytes(entry.path()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{"edited by the player"});
}

TEST(ManagedService, APlanThatChangedAfterTheConfirmationGoesBackToTheUser) {
  ServiceFixture fixture;
  auto service = fixture.open();
  const auto operation = fixture.confirm(*service, "request-1");
  // The confirmed plan had two files to write. With b.pak already holding "bee", planning again
  // gives one, which is no longer the change that was confirmed, though the end state would be the
  // same.
  write_bytes(fixture.game.game_file(fixture.game.mod_path("b.pak")), "bee");  // now already in place
  EXPECT_FALSE(drive_managed_tasks(*service));
  auto state = ServiceFixture::row_state(*service, operation);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, Status::awaiting_confirmation);
  // The row is parked, not failed: it waits for a new confirmation and says why. a.pak must not be
  // there, since the comparison has to come before the first write.
  EXPECT_EQ(state->wait_reason, payload::ManagedWaitReason::plan_changed);
  EXPECT_FALSE(std::filesystem::exists(fixture.game.game_file(fixture.game.mod_path("a.pak"))));
}

TEST(ManagedService, AConfirmationIsPlannedAgainAndRefusedWhenThePlanChangedOrTheInstallationIsBusy) {
  ServiceFixture fixture;
  auto service = fixture.open();
  // Previews anew at each call, so each plan id describes the disk as it is at that moment. The
  // second one is taken after b.pak was put in place and is therefore up to date, which leaves the
  // lock as the one cause of its refusal.
  const auto plan_id_of = [&](ManagedService& s) {
    auto previewed = fixture.preview(s);
    EXPECT_TRUE(previewed);
    return previewed ? previewed->as_object().find("planId")->as_string() : std::string();
  };
  const auto apply = [&](ManagedService& s, const std::string& plan_id, std::string_view request) {
    json::Object args;
    args.insert_or_assign("planId", json::Value(plan_id));
    args.insert_or_assign("requestId", json::Value(std::string(request)));
    return dispatch_managed_block_call(s, fixture.page.admit(), ServiceFixture::call("managed.apply", std::move(args)));
  };
  const auto code_of = [](const json::Value& error) { return error.as_object().find("code")->as_string(); };
  // Changed between the preview and its confirmation.
  auto changed = plan_id_of(*service);
  write_bytes(fixture.game.game_file(fixture.game.mod_path("b.pak")), "bee");
  auto refused = apply(*service, changed, "request-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused.error()), "unavailable");
  // Held by another request of the installation.
  auto held = plan_id_of(*service);
  {
    // Takes the same lock a request of this installation would hold, exclusively. It is released
    // at the end of this block, and the confirmation made inside must answer "busy" at once
    // instead of waiting for it.
    auto lock = service->locks->try_lock("pbz", "install-1", TargetLockMode::exclusive);
    ASSERT_TRUE(lock);
    auto busy = apply(*service, held, "request-2");
    ASSERT_FALSE(busy);
    EXPECT_EQ(code_of(busy.error()), "busy");
  }
  auto rows = service->store->list_rows();
  ASSERT_TRUE(rows);
  // Both refusals came back to the page as errors, so neither may have left a queued row behind
  // that a later pass would write.
  for (const auto& row : *rows) EXPECT_NE(row.snapshot.state.status, Status::queued);
  EXPECT_FALSE(std::filesystem::exists(fixture.game.game_file(fixture.game.mod_path("a.pak"))));
}

TEST(ManagedService, ThePlanKeyCoversTheRequestAsWellAsTheChange) {
  ServiceFixture fixture;
  auto service = fixture.open();
  // Sends the same preview with other choices and reads the key from the registered plan, because
  // the view given to the page does not show it. An empty string comes back if the preview or the
  // lookup failed, which the length check below would catch.
  const auto key_of = [&](json::Array choices) {
    json::Object args;
    args.insert_or_assign("installId", json::Value("install-1"));
    args.insert_or_assign("intent", json::Value("install"));
    args.insert_or_assign("itemIds", json::Value(json::Array{json::Value("alpha")}));
    args.insert_or_assign("choices", json::Value(std::move(choices)));
    auto answer = dispatch_managed_block_call(*service, fixture.page.admit(),
                                              ServiceFixture::call("managed.preview", std::move(args)));
    EXPECT_TRUE(answer) << (answer ? "" : json::to_text(answer.error()));
    const auto registered = answer ? ServiceFixture::registered_plan(*service, *answer) : std::nullopt;
    return registered ? registered->plan_key : std::string();
  };
  const auto plain = key_of({});
  // The stub planner ignores the request, so both previews plan the same change. A different key
  // can then come from the request's choices alone.
  const auto chosen = key_of({json::Value(json::Object{{"conflictId", json::Value(std::string(64, 'c'))},
                                                       {"keepItemId", json::Value("alpha")}})});
  EXPECT_EQ(plain.size(), 64u);
  EXPECT_NE(plain, chosen);
  // Asking the first question again gives the first key again, so the key holds nothing that is
  // new at each preview, such as the plan id. Without this a confirmation planned anew could not
  // match its preview.
  EXPECT_EQ(key_of({}), plain);
}

// The compatibility declaration an install was planned with is pinned by
// the plan key: a game whose declaration changed between the preview and
// the confirmation (its program replaced, say) is planned anew. Its
// warnings are shown with the plan.
TEST(ManagedService, ThePlanKeyCoversTheCompatibilityDeclarationAndThePreviewShowsItsWarnings) {
  ServiceFixture fixture;
  auto hooks = fixture.hooks();
  auto declared = std::make_shared<std::string>("declared, first program");
  // The capture copies the fixture's planner before the hook is assigned, so the wrapper calls
  // that planner and not itself. `declared` is shared with the test, which changes the text
  // between requests without opening a new service.
  hooks.plan = [planner = hooks.plan, declared](const ManagedInstallContext& context, const transfer::Request& request,
                                                const PlanCaller& caller) -> Result<PlannedOperation, TaskError> {
    auto plan = planner(context, request, caller);
    // Only a plan that came through without blockers gets a declaration and a warning; errors and
    // blocked plans are passed on as they are.
    if (plan && !plan->blocked()) {
      plan->declaration_text = *declared;
      plan->warnings = {ManagedPlanIssue{"unverified_build", {"alpha"}}};
    }
    return plan;
  };
  auto opened = open_managed_service(fixture.game.home() / "data", hooks);
  ASSERT_TRUE(opened);
  ManagedService& service = **opened;
  const auto first = fixture.preview(service);
  ASSERT_TRUE(first);
  EXPECT_EQ(json::to_text(*first->as_object().find("warnings")),
            R"([{"itemIds":["alpha"],"kind":"unverified_build"}])");
  const auto first_plan = ServiceFixture::registered_plan(service, *first);
  ASSERT_TRUE(first_plan);
  const auto key = first_plan->plan_key;
  *declared = "declared, second program";
  const auto second = fixture.preview(service);
  ASSERT_TRUE(second);
  const auto second_plan = ServiceFixture::registered_plan(service, *second);
  ASSERT_TRUE(second_plan);
  // Items, files and request are the same in both previews, and the warning is too. The
  // declaration text is the one thing that differs, so it alone moved the key.
  EXPECT_NE(second_plan->plan_key, key);

  // Confirmed after the declaration changed again: refused, nothing written.
  *declared = "declared, third program";
  json::Object args;
  args.insert_or_assign("planId", json::Value(second->as_object().find("planId")->as_string()));
  args.insert_or_assign("requestId", json::Value("request-1"));
  // The confirmation plans again and reads the third text, while the plan was registered with the
  // second. The keys differ, and the request is refused before a row could be written.
  auto refused = dispatch_managed_block_call(service, fixture.page.admit(),
                                             ServiceFixture::call("managed.apply", std::move(args)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().as_object().find("code")->as_string(), "unavailable");
  EXPECT_FALSE(std::filesystem::exists(fixture.game.game_file(fixture.game.mod_path("a.pak"))));
}

TEST(ManagedService, APbzWriteWaitsWhileACommunityModsOperationHoldsItsSlot) {
  ServiceFixture fixture;
  auto hooks = fixture.hooks();
  auto slot_free = std::make_shared<bool>(false);
  auto taken = std::make_shared<int>(0);
  // An empty optional means another operation holds the game; a pointer means the slot is taken,
  // with the pointer standing for the hold. Its value has no meaning here, and `taken` counts how
  // often the service got one.
  hooks.begin_mod_operation = [slot_free, taken]() -> std::optional<std::shared_ptr<void>> {
    if (!*slot_free) return std::nullopt;
    ++*taken;
    return std::make_shared<int>(0);
  };
  auto service = open_managed_service(fixture.game.home() / "data", hooks);
  ASSERT_TRUE(service);
  const auto operation = fixture.confirm(**service, "request-1");
  ASSERT_FALSE(operation.empty());
  // The game counts as idle throughout this test, so the held slot is the one reason for the row
  // to wait. It stays queued and is not failed or sent back to the user.
  EXPECT_TRUE(drive_managed_tasks(**service)) << "the row waits, work remains";
  EXPECT_EQ(ServiceFixture::row_state(**service, operation)->status, Status::queued);
  EXPECT_FALSE(std::filesystem::exists(fixture.game.game_file(fixture.game.mod_path("a.pak"))));
  *slot_free = true;
  (void)drive_managed_tasks(**service);
  EXPECT_EQ(ServiceFixture::row_state(**service, operation)->status, Status::succeeded);
  EXPECT_EQ(read_bytes(fixture.game.game_file(fixture.game.mod_path("a.pak"))), "alpha");
  // Checks that the write did go through the slot. The exact number of times the service takes it
  // is left open on purpose by the comparison.
  EXPECT_GE(*taken, 1);
}

// A removal names every mod it takes away, switched on or off: a
// switched-off mod's files are out already, but its record goes with it,
// and that is what the player confirms. A mod switched off and not named
// stays off and is not named.
TEST(ManagedService, ARemovalNamesTheModItRemovesWhetherSwitchedOnOrOff) {
  // `off` lists the mods switched off before the preview and `removing` the one named in the
  // request. `removed` and `kept` are the JSON text expected in the summary.
  struct Case {
    std::string name;
    std::set<std::string> off;
    std::string removing;
    std::string removed;
    std::string kept;
  };
  const std::string alpha = R"({"displayName":"alpha","itemId":"alpha","version":"1.0"})";
  const std::string beta = R"({"displayName":"beta","itemId":"beta","version":"1.0"})";
  const std::vector<Case> cases = {
      {"alpha switched on", {}, "alpha", "[" + alpha + "]", "[" + beta + "]"},
      {"alpha switched off", {"alpha"}, "alpha", "[" + alpha + "]", "[" + beta + "]"},
      {"beta, alpha switched off", {"alpha"}, "beta", "[" + beta + "]", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture fixture;
    // beta brings c.pak, a path alpha does not use, so the two items can be installed together
    // without a conflict.
    const auto second = fixture.game.write_item("beta", "1.0", {{"c.pak", "beta"}});
    ASSERT_TRUE(fixture.game.apply({fixture.item, second}, FixtureInstall::select({fixture.item, second}), "op-install"));
    // This must come after the install and before the service opens: switching off changes the
    // records that the planner reads. In the third case alpha is off and beta goes, so the summary
    // shows beta as removed and an empty "kept".
    if (!c.off.empty()) switch_off(fixture.game, c.off);
    auto service = open_with_planner(fixture);
    ASSERT_TRUE(service);
    auto previewed = preview_removal(*service, fixture, c.removing);
    ASSERT_TRUE(previewed) << json::to_canonical_text(previewed.error());
    ASSERT_EQ(previewed->as_object().find("state")->as_string(), "ready") << json::to_text(*previewed);
    const auto& summary = previewed->as_object().find("summary")->as_object();
    EXPECT_EQ(json::to_text(*summary.find("removed")), c.removed);
    EXPECT_EQ(json::to_text(*summary.find("kept")), c.kept);
    EXPECT_TRUE(summary.find("added")->as_array().empty());
  }
}

TEST(ManagedService, ABlockedPlanAnswersItsBlockersWithoutATicket) {
  // The planner's own blockers.
  ServiceFixture fixture;
  auto hooks = fixture.hooks();
  hooks.plan = [](const ManagedInstallContext&, const transfer::Request&, const PlanCaller&) -> Result<PlannedOperation, TaskError> {
    PlannedOperation blocked;
    // A blocked plan is returned as a value with blockers, not as an error, and so the preview
    // succeeds and shows it.
    blocked.blockers.push_back(ManagedPlanIssue{"missing_artifact", {"alpha"}});
    return blocked;
  };
  auto opened = open_managed_service(fixture.game.home() / "data", hooks);
  ASSERT_TRUE(opened);
  auto answer = fixture.preview(**opened);
  ASSERT_TRUE(answer);
  // The whole text is compared, so the missing "planId" and "expiresAt" are covered as well:
  // without them the page has nothing it could confirm. The summary is still there, with zeros and
  // empty lists.
  EXPECT_EQ(json::to_text(*answer),
            R"({"blockers":[{"itemIds":["alpha"],"kind":"missing_artifact"}],"conflicts":[],"state":"blocked",)"
            R"("summary":{"added":[],"backupBytes":0,"foreignFilesKept":0,"kept":[],"removed":[],"stagingBytes":0,)"
            R"("waitsForExit":false},"warnings":[]})");

  // A file of the player's where the plan would write: the engine's
  // conflict is the page's blocker too, and a plan id comes once it is gone.
  ServiceFixture other;
  auto service = other.open();
  const auto foreign = other.game.game_file(other.game.mod_path("a.pak"));
  std::filesystem::create_directories(foreign.parent_path());
  // No record names this file, so unlike an edited managed file it is not backed up and replaced.
  // It stops the plan, and alpha is named because alpha would write there.
  write_bytes(foreign, "the player's own");
  answer = other.preview(*service);
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::to_text(*answer->as_object().find("blockers")), R"([{"itemIds":["alpha"],"kind":"external_change"}])");
  EXPECT_EQ(answer->as_object().find("planId"), nullptr);
  std::filesystem::remove(foreign);
  // The blocked preview left nothing that sticks to the installation: with the file gone the same
  // request is ready and has a plan id.
  answer = other.preview(*service);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->as_object().find("state")->as_string(), "ready");
  EXPECT_NE(answer->as_object().find("planId"), nullptr);
}

// The engine's refusal of a planned change reaches the page as a blocker:
// a broken archive names every item planned from an archive, what the game
// folder refuses names what the page asked for (not the dependency it
// pulled in).
TEST(ManagedService, WhatTheEngineRefusesOfAPlanIsABlockerOfTheRequestOrOfItsArchives) {
  // `change` spoils one thing after both archives were written and before the service opens. It
  // gets the fixture and both items, so a case can reach an archive as well as the game folder.
  struct Case {
    const char* name;
    std::function<void(ServiceFixture&, const ManagedPlannedItem& alpha, const ManagedPlannedItem& beta)> change;
    std::string blockers;
  };
  const std::vector<Case> cases = {
      {"an archive that no longer holds what its item declares",
       [](ServiceFixture&, const ManagedPlannedItem& alpha, const ManagedPlannedItem&) {
         // Only alpha's archive is spoiled, yet the blocker names alpha and beta: for a broken
         // archive the answer lists the items planned from archives and does not single out one.
         write_bytes(alpha.archive, "no archive at all");
       },
       R"([{"itemIds":["alpha","beta"],"kind":"invalid_artifact"}])"},
      {"a file of the player's where the pulled-in item would write",
       [](ServiceFixture& f, const ManagedPlannedItem&, const ManagedPlannedItem&) {
         // c.pak belongs to beta, which was not asked for. The blocker must name alpha all the
         // same, as that is the item the player chose and can act on.
         const auto foreign = f.game.game_file(f.game.mod_path("c.pak"));
         std::filesystem::create_directories(foreign.parent_path());
         write_bytes(foreign, "the player's own");
       },
       R"([{"itemIds":["alpha"],"kind":"external_change"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture fixture;
    const auto beta = fixture.game.write_item("beta", "1.0", {{"c.pak", "sea"}});
    c.change(fixture, fixture.item, beta);
    auto hooks = fixture.hooks();
    hooks.plan = [alpha = fixture.item, beta](const ManagedInstallContext&, const transfer::Request&,
                                              const PlanCaller&) -> Result<PlannedOperation, TaskError> {
      auto selections = FixtureInstall::select({alpha, beta});
      // These two lines make beta a dependency: it was not chosen by the player, and it is held by
      // a reference from alpha. Without them both items would count as asked for, and the second
      // case would have nothing to tell apart.
      selections.at("beta").explicit_choice = false;
      selections.at("beta").references = {"alpha"};
      return PlannedOperation{{alpha, beta}, std::move(selections), {}};
    };
    auto opened = open_managed_service(fixture.game.home() / "data", hooks);
    ASSERT_TRUE(opened);
    auto answer = fixture.preview(**opened);
    ASSERT_TRUE(answer) << json::to_text(answer.error());
    EXPECT_EQ(answer->as_object().find("state")->as_string(), "blocked");
    EXPECT_EQ(json::to_text(*answer->as_object().find("blockers")), c.blockers);
    EXPECT_EQ(answer->as_object().find("planId"), nullptr);
  }
}

// A change the installation's records could not hold (its ledger already
// at their 8 MiB cap) is refused at its preview with the limit named, and
// nothing is planned or written.
TEST(ManagedService, APreviewPastTheRecordsCapIsRefusedWithTheLimitNamed) {
  ServiceFixture fixture;
  // Fills the ledger up to the cap and gives back the selections it holds, so that the plan below
  // can carry them on.
  const auto held = testing::write_ledger_of_size(fixture.game, "base", checked_record_write_cap);
  const auto ledger = read_bytes(fixture.game.context().install_dir / "ledger.json");
  auto hooks = fixture.hooks();
  hooks.plan = [item = fixture.item, held](const ManagedInstallContext&, const transfer::Request&,
                                           const PlanCaller&) -> Result<PlannedOperation, TaskError> {
    // The selections already held stay in the plan and alpha joins them, so the records would have
    // to grow beyond the cap. Leaving the held ones out would turn the request into a removal of
    // them.
    auto selections = held;
    selections.merge(FixtureInstall::select({item}));
    return PlannedOperation{{item}, std::move(selections), {}};
  };
  auto opened = open_managed_service(fixture.game.home() / "data", hooks);
  ASSERT_TRUE(opened);
  auto answer = fixture.preview(**opened);
  ASSERT_FALSE(answer);
  const auto& error = answer.error().as_object();
  EXPECT_EQ(error.find("code")->as_string(), "failed");
  EXPECT_EQ(error.find("message")->as_string(), records_too_large_text);
  EXPECT_EQ(error.find("reason")->as_string(), records_too_large_reason);
  // The ledger is compared byte by byte with the copy taken before the preview, which shows that
  // the refusal did not rewrite it.
  EXPECT_EQ(read_bytes(fixture.game.context().install_dir / "ledger.json"), ledger);
  EXPECT_FALSE(std::filesystem::exists(fixture.game.game_file(fixture.game.mod_path("a.pak"))));
}

TEST(ManagedService, TheModsRequestAnswersTheListViewOfThePagesInstallation) {
  ServiceFixture fixture;
  auto service = fixture.open();
  // The installation is a parameter here because the page is bound to one: the same page asks once
  // for its own and once for a different one.
  const auto mods = [&](std::string install) {
    json::Object args;
    args.insert_or_assign("installId", json::Value(std::move(install)));
    return dispatch_managed_block_call(*service, fixture.page.admit(), ServiceFixture::call("managed.mods", std::move(args)));
  };
  auto empty = mods("install-1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::to_text(*empty->as_object().find("items")), "[]");
  EXPECT_FALSE(fixture.confirm(*service, "request-1").empty());
  EXPECT_FALSE(drive_managed_tasks(*service));
  auto listed = mods("install-1");
  ASSERT_TRUE(listed);
  const auto& items = listed->as_object().find("items")->as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].as_object().find("itemId")->as_string(), "alpha");
  EXPECT_EQ(items[0].as_object().find("state")->as_string(), "enabled");
  // The revision must move when the list changes, since it is what tells a view made before the
  // install from one made after it.
  EXPECT_NE(listed->as_object().find("revision")->as_string(), empty->as_object().find("revision")->as_string());
  // Another installation than the page's is refused.
  auto other = mods("install-2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().as_object().find("code")->as_string(), "invalid_params");
  // An unfinished transaction answers before anything is read.
  write_bytes(fixture.game.context().install_dir / "active.json", "{}");
  // The bytes of the journal do not matter to this request: its presence is enough to refuse, with
  // a reason the page can tell from other errors.
  auto pending = mods("install-1");
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().as_object().find("reason")->as_string(), "install_recovery_pending");
}

TEST(ManagedService, InspectionTellsWhatIsConfirmedOrWhichOperationTheRequestStarted) {
  ServiceFixture fixture;
  auto service = fixture.open();
  // Takes both ids because the answer depends on the pair: a plan not yet confirmed gives
  // "confirm", a request id already used for that plan gives "existing", and other pairs are
  // refused.
  const auto inspect = [&](const std::string& plan_id, const std::string& request_id) {
    json::Object args;
    args.insert_or_assign("planId", json::Value(plan_id));
    args.insert_or_assign("requestId", json::Value(request_id));
    return dispatch_managed_block_call(*service, fixture.page.admit(),
                                       ServiceFixture::call("host.inspect-managed", std::move(args)));
  };
  auto previewed = fixture.preview(*service);
  ASSERT_TRUE(previewed);
  const auto plan_id = previewed->as_object().find("planId")->as_string();
  auto confirm = inspect(plan_id, "request-1");
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->as_object().find("kind")->as_string(), "confirm");
  // The inspection repeats the very view the preview gave, so what is shown at the confirmation
  // cannot differ from what was previewed.
  EXPECT_EQ(*confirm->as_object().find("view"), *previewed);
  EXPECT_EQ(confirm->as_object().find("intent")->as_string(), "install");
  EXPECT_EQ(json::to_text(*confirm->as_object().find("repairs")), "[]");
  // Twice, and nothing was recorded or taken: the apply still goes.
  ASSERT_TRUE(inspect(plan_id, "request-1"));
  json::Object args;
  args.insert_or_assign("planId", json::Value(plan_id));
  args.insert_or_assign("requestId", json::Value("request-1"));
  // `args` is copied here, not moved, because the same request is sent again below to show that a
  // repeated confirmation starts nothing new.
  auto applied = dispatch_managed_block_call(*service, fixture.page.admit(), ServiceFixture::call("managed.apply", args));
  ASSERT_TRUE(applied);
  const auto operation = applied->as_object().find("operationId")->as_string();
  // The request id now names its operation, the plan being gone.
  auto existing = inspect(plan_id, "request-1");
  ASSERT_TRUE(existing);
  EXPECT_EQ(json::to_text(*existing), R"({"kind":"existing","operation":{"operationId":")" + operation + R"("}})");
  auto again = dispatch_managed_block_call(*service, fixture.page.admit(), ServiceFixture::call("managed.apply", args));
  ASSERT_TRUE(again);
  // Even with the plan used up, the repeat is answered by its request id and gives the first
  // operation. A page that lost the first answer can therefore ask again without a second row.
  EXPECT_EQ(again->as_object().find("operationId")->as_string(), operation);
  // A fresh request id for a used or unknown plan; one request id for two plans.
  for (const auto& [plan, request, code] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {plan_id, "request-2", "unavailable"}, {"nowhere", "request-3", "unavailable"},
           {"other-plan", "request-1", "invalid_params"}}) {
    // The used plan under a new request id is as unavailable as one that never existed. The last
    // pair is judged differently: "request-1" already stands for another plan, so the request
    // contradicts itself and its parameters are invalid.
    auto refused = inspect(plan, request);
    ASSERT_FALSE(refused) << plan << " " << request;
    EXPECT_EQ(refused.error().as_object().find("code")->as_string(), code) << plan << " " << request;
  }
}

TEST(ManagedService, AfterARestartQueuedRowsWaitForANewConfirmation) {
  ServiceFixture fixture;
  std::string operation;
  {
    // The inner block ends the test's hold on this service with the row still queued, which stands
    // for the program closing before the worker came round.
    auto service = fixture.open();
    operation = fixture.confirm(*service, "request-1");
  }
  auto restarted = fixture.open();
  // False, though the row is not done: it waits for the user and not for the game, so there is
  // nothing another pass could do for it.
  EXPECT_FALSE(drive_managed_tasks(*restarted));
  auto state = ServiceFixture::row_state(*restarted, operation);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, Status::awaiting_confirmation);
  // The admission of the first session lived in that service and is gone. The row is therefore not
  // written on the strength of the old confirmation, and its reason is told apart from a changed
  // plan.
  EXPECT_EQ(state->wait_reason, payload::ManagedWaitReason::session_changed);
}

TEST(ManagedService, AConfirmationNamingAParkedOperationContinuesItsRow) {
  ServiceFixture fixture;
  std::string parked;
  std::string finished;
  {
    auto service = fixture.open();
    parked = fixture.confirm(*service, "request-1");
  }
  auto service = fixture.open();
  EXPECT_FALSE(drive_managed_tasks(*service));
  ASSERT_EQ(ServiceFixture::row_state(*service, parked)->status, Status::awaiting_confirmation);
  const json::Value alpha(json::Array{json::Value("alpha")});
  // `items` null: the preview names no item selection.
  const auto preview_continuing = [&](const std::string& operation, const json::Value& items) {
    // The same arguments as a plain preview plus "operationId", which asks for a plan that goes on
    // with an existing row instead of opening a new one.
    json::Object args;
    args.insert_or_assign("installId", json::Value("install-1"));
    args.insert_or_assign("intent", json::Value("install"));
    if (!items.is_null()) args.insert_or_assign("itemIds", items);
    args.insert_or_assign("operationId", json::Value(operation));
    return dispatch_managed_block_call(*service, fixture.page.admit(),
                                       ServiceFixture::call("managed.preview", std::move(args)));
  };
  const auto apply = [&](const json::Value& previewed, std::string_view request_id) {
    json::Object args;
    args.insert_or_assign("planId", *previewed.as_object().find("planId"));
    args.insert_or_assign("requestId", json::Value(std::string(request_id)));
    return dispatch_managed_block_call(*service, fixture.page.admit(),
                                       ServiceFixture::call("managed.apply", std::move(args)));
  };
  const auto confirm_continuing = [&](const std::string& operation, const json::Value& items,
                                      std::string_view request_id) {
    auto previewed = preview_continuing(operation, items);
    // A refused preview is handed back as the result, so the caller sees one error whether the
    // preview or the confirmation refused. The checks need that at the end, where the operation is
    // already finished.
    if (!previewed) return previewed;
    return apply(*previewed, request_id);
  };
  // An operation that is not there, or that chose other items, is not
  // continued: not even planned for, and nothing is queued beside it.
  for (const auto& [operation, items, code] : std::vector<std::tuple<std::string, json::Value, std::string>>{
           {"nope", alpha, "not_permitted"}, {parked, json::Value(), "unavailable"}}) {
    auto refused = preview_continuing(operation, items);
    ASSERT_FALSE(refused) << operation << " " << json::to_text(items);
    // An unknown operation is "not_permitted". The parked one without its item selection is
    // "unavailable": the row was confirmed for alpha, and a request that does not choose the same
    // is not a continuation of it.
    EXPECT_EQ(refused.error().as_object().find("code")->as_string(), code) << operation;
  }
  auto rows = service->store->list_rows();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
  // The parked row takes the new confirmation and the worker writes it.
  auto continued = confirm_continuing(parked, alpha, "request-4");
  ASSERT_TRUE(continued) << json::to_canonical_text(continued.error());
  EXPECT_EQ(continued->as_object().find("operationId")->as_string(), parked);
  // The same row goes from waiting for confirmation back to queued under a new request id, and the
  // row count below stays at one. A second row would mean that the old one still hangs there
  // unanswered.
  EXPECT_EQ(ServiceFixture::row_state(*service, parked)->status, Status::queued);
  rows = service->store->list_rows();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_FALSE(drive_managed_tasks(*service));
  EXPECT_EQ(ServiceFixture::row_state(*service, parked)->status, Status::succeeded);
  EXPECT_EQ(read_bytes(fixture.game.game_file(fixture.game.mod_path("a.pak"))), "alpha");
  // A finished operation is not continued either.
  auto again = confirm_continuing(parked, alpha, "request-5");
  // "request-5" is new, so the refusal comes from the row's status: it has succeeded, and there is
  // nothing left to go on with.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().as_object().find("code")->as_string(), "unavailable");
}

// The confirmation looks at the parked row again: one cancelled between its
// preview and the confirmation is not continued.
TEST(ManagedService, AParkedOperationCancelledAfterItsPreviewIsNotContinued) {
  ServiceFixture fixture;
  std::string parked;
  {
    auto service = fixture.open();
    parked = fixture.confirm(*service, "request-1");
  }
  auto service = fixture.open();
  EXPECT_FALSE(drive_managed_tasks(*service));
  ASSERT_EQ(ServiceFixture::row_state(*service, parked)->status, Status::awaiting_confirmation);
  json::Object args;
  args.insert_or_assign("installId", json::Value("install-1"));
  args.insert_or_assign("intent", json::Value("install"));
  args.insert_or_assign("itemIds", json::Value(json::Array{json::Value("alpha")}));
  args.insert_or_assign("operationId", json::Value(parked));
  auto previewed = dispatch_managed_block_call(*service, fixture.page.admit(),
                                               ServiceFixture::call("managed.preview", std::move(args)));
  // At this point the plan is valid and bound to the parked row. What follows changes the row
  // alone, so the refusal further down cannot come from a changed game folder.
  ASSERT_TRUE(previewed) << json::to_canonical_text(previewed.error());
  json::Object cancel;
  cancel.insert_or_assign("operationId", json::Value(parked));
  ASSERT_TRUE(dispatch_managed_block_call(*service, fixture.page.admit(),
                                          ServiceFixture::call("managed.cancel", std::move(cancel))));
  ASSERT_EQ(ServiceFixture::row_state(*service, parked)->status, Status::cancelled);
  json::Object apply;
  apply.insert_or_assign("planId", *previewed->as_object().find("planId"));
  apply.insert_or_assign("requestId", json::Value("request-2"));
  auto refused = dispatch_managed_block_call(*service, fixture.page.admit(),
                                             ServiceFixture::call("managed.apply", std::move(apply)));
  ASSERT_FALSE(refused);
  // The plan still exists, but its row no longer waits. The refusal must also leave the row
  // cancelled and not set it back to queued, which the next line checks.
  EXPECT_EQ(refused.error().as_object().find("code")->as_string(), "unavailable");
  EXPECT_EQ(ServiceFixture::row_state(*service, parked)->status, Status::cancelled);
  EXPECT_FALSE(std::filesystem::exists(fixture.game.game_file(fixture.game.mod_path("a.pak"))));
}

TEST(ManagedService, AWithdrawnPermitSendsTheRowBack) {
  ServiceFixture fixture;
  auto service = fixture.open();
  const auto operation = fixture.confirm(*service, "request-1");
  // The admission was good when the row was queued. The service holds the check made then, and it
  // now reads false, so the pass must send the row back instead of writing it.
  fixture.page.admitted = false;
  drive_managed_tasks(*service);
  EXPECT_EQ(ServiceFixture::row_state(*service, operation)->wait_reason, payload::ManagedWaitReason::session_changed);
}

TEST(ManagedService, CancelAnswersByTheRowsStatus) {
  ServiceFixture fixture;
  auto service = fixture.open();
  const auto operation = fixture.confirm(*service, "request-1");
  json::Object args;
  args.insert_or_assign("operationId", json::Value(operation));
  // Kept as a constant because the same request is sent twice: the first cancels the queued row,
  // the second finds it cancelled already and is answered as a success too.
  const auto request = ServiceFixture::call("managed.cancel", args);
  auto cancelled = dispatch_managed_block_call(*service, fixture.page.admit(), request);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(ServiceFixture::row_state(*service, operation)->status, Status::cancelled);
  // Again: the same key; the worker never writes it.
  EXPECT_TRUE(dispatch_managed_block_call(*service, fixture.page.admit(), request));
  // No work remains after a cancellation, and the file check below shows that the pass did not
  // pick the row up.
  EXPECT_FALSE(drive_managed_tasks(*service));
  EXPECT_FALSE(std::filesystem::exists(fixture.game.game_file(fixture.game.mod_path("a.pak"))));
  json::Object unknown;
  unknown.insert_or_assign("operationId", json::Value("nope"));
  auto refused = dispatch_managed_block_call(*service, fixture.page.admit(), ServiceFixture::call("managed.cancel", unknown));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().as_object().find("code")->as_string(), "not_permitted");
}

TEST(ManagedService, ARecoveryPendingInstallAnswersTheLockedFilesText) {
  ServiceFixture fixture;
  auto service = fixture.open();
  ASSERT_TRUE(fixture.game.apply({fixture.item}, FixtureInstall::select({fixture.item}), "op-1"));
  // The JSON breaks off after the key, so the journal exists but cannot be read. The service is
  // already open at this time, which means the preview itself has to find it.
  write_bytes(fixture.game.context().install_dir / "active.json", "{\"payload\":");
  auto answer = fixture.preview(*service);
  ASSERT_FALSE(answer);
  const auto& error = answer.error().as_object();
  EXPECT_EQ(error.find("code")->as_string(), "busy");
  EXPECT_EQ(error.find("message")->as_string(), recovery_pending_text);
  // The code alone would be the same for a lock held by another request. The reason is what lets
  // the page tell a pending recovery from that.
  EXPECT_EQ(error.find("reason")->as_string(), recovery_pending_reason);
  // The unreadable journal is damage, so the page can offer to set it aside.
  auto status = dispatch_managed_block_call(*service, fixture.page.admit(),
                                            ServiceFixture::call("host.managed-ledger-status", {}));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->as_object().find("damaged")->as_bool());
}

// A pbz write cut off mid-way is put back by the next preview, but only
// while no community-mods operation holds the game: until then the preview
// answers the locked-files text and the game's files stay as the cut left them.
TEST(ManagedService, APreviewPutsACutPbzWriteBackOnlyWithTheCommunityModsSlot) {
  ServiceFixture fixture;
  ASSERT_TRUE(fixture.game.apply({fixture.item}, FixtureInstall::select({fixture.item}), "op-1"));
  // Only a.pak differs from the installed version, so the cut falls on that one file and its old
  // bytes, "alpha", are what the recovery has to bring back.
  const auto next = fixture.game.write_item("alpha", "2.0", {{"a.pak", "alpha two"}, {"b.pak", "bee"}});
  const auto cut = run_in_child([&] { return fixture.game.apply({next}, FixtureInstall::select({next}), "op-2") ? 0 : 1; },
                                {{"RIDOD_CRASH_AT", indexed_crash_point(crash_after_attempted, 0)}});
  // The child must have died at the armed point. An exit code of 0 or 1 would mean that the apply
  // ran to its end, and the rest of the test would check nothing.
  ASSERT_EQ(cut.code, platform::crash_exit_code);
  const auto journal = fixture.game.context().install_dir / "active.json";
  ASSERT_TRUE(std::filesystem::exists(journal));

  auto hooks = fixture.hooks();
  auto slot_free = std::make_shared<bool>(false);
  hooks.begin_mod_operation = [slot_free]() -> std::optional<std::shared_ptr<void>> {
    if (!*slot_free) return std::nullopt;
    return std::make_shared<int>(0);
  };
  auto service = open_managed_service(fixture.game.home() / "data", hooks);
  ASSERT_TRUE(service);
  ASSERT_TRUE(std::filesystem::exists(journal)) << "the start leaves it while the slot is held";
  // The refusal must come from the held slot: the journal is readable and the game is idle. Both
  // the journal and the cut write are left for a later request.
  auto held = fixture.preview(**service);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().as_object().find("reason")->as_string(), recovery_pending_reason);
  EXPECT_TRUE(std::filesystem::exists(journal));

  *slot_free = true;
  // The same request now takes the slot, rolls the cut write back and plans on the result in one
  // go, so the page does not have to ask twice.
  auto planned = fixture.preview(**service);
  ASSERT_TRUE(planned) << json::to_canonical_text(planned.error());
  EXPECT_EQ(planned->as_object().find("state")->as_string(), "ready");
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_EQ(read_bytes(fixture.game.game_file(fixture.game.mod_path("a.pak"))), "alpha");
}

TEST(ManagedService, LedgerStatusAndReregistrationOfADamagedInstall) {
  ServiceFixture fixture;
  auto service = fixture.open();
  const auto status = ServiceFixture::call("host.managed-ledger-status", {});
  ASSERT_TRUE(fixture.game.apply({fixture.item}, FixtureInstall::select({fixture.item}), "op-1"));
  // A sound installation first, to show that both flags start out false, and that preparing a
  // re-registration then answers null instead of a ticket.
  auto sound = dispatch_managed_block_call(*service, fixture.page.admit(), status);
  ASSERT_TRUE(sound);
  EXPECT_FALSE(sound->as_object().find("damaged")->as_bool());
  EXPECT_FALSE(sound->as_object().find("backups")->as_bool());
  auto no_ticket = dispatch_managed_block_call(*service, fixture.page.admit(),
                                               ServiceFixture::call("host.prepare-reregister", {}));
  ASSERT_TRUE(no_ticket);
  EXPECT_TRUE(no_ticket->is_null());

  // A confirmed task waits while the state is damaged.
  const auto operation = fixture.confirm(*service, "request-1", "restore");
  // The restore was confirmed while the records could still be read. Spoiling the ledger
  // afterwards leaves a queued row for an installation whose state is unreadable, and the row has
  // to be dealt with by the re-registration.
  write_bytes(fixture.game.context().install_dir / "ledger.json", "damaged");
  auto damaged = dispatch_managed_block_call(*service, fixture.page.admit(), status);
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(damaged->as_object().find("damaged")->as_bool());

  auto ticket = dispatch_managed_block_call(*service, fixture.page.admit(),
                                            ServiceFixture::call("host.prepare-reregister", {}));
  ASSERT_TRUE(ticket);
  const auto plan_id = ticket->as_object().find("planId")->as_string();
  json::Object args;
  args.insert_or_assign("planId", json::Value(plan_id));
  auto done = dispatch_managed_block_call(*service, fixture.page.admit(), ServiceFixture::call("host.reregister", args));
  ASSERT_TRUE(done) << json::to_canonical_text(done.error());
  // The whole folder with the records is moved out of its place, not just the unreadable ledger.
  EXPECT_FALSE(std::filesystem::exists(fixture.game.context().install_dir));
  auto failed = ServiceFixture::row_state(*service, operation);
  ASSERT_TRUE(failed);
  // The row was planned on records that are no longer there, so it ends as failed and does not
  // stay queued.
  EXPECT_EQ(failed->status, Status::failed);
  // The ticket is taken once.
  auto again = dispatch_managed_block_call(*service, fixture.page.admit(), ServiceFixture::call("host.reregister", args));
  EXPECT_FALSE(again);
}

// The values a run makes of its own (plan ids and keys, operation ids,
// revisions, moments, the temporary home's folders), put in one recorded
// form: letters of the value's length for an id of fixed length, one
// operation id (its length follows the process id), one moment for a
// time, one folder for a path.
json::Value steady_values(json::Value value) {
  static const std::vector<std::string_view> ids = {"planId", "revision"};
  // Goes down through objects and arrays and exchanges string members by their key. A "planId" of
  // four characters becomes "cccc"; strings under other keys keep their value, so a change in them
  // still shows in the recording.
  if (value.is_object()) {
    for (auto& [key, member] : value.as_object()) {
      if (!member.is_string()) {
        // The member is moved out, rewritten and put back, so nested objects such as the view
        // inside an inspection are reached as well.
        member = steady_values(std::move(member));
      } else if (std::ranges::find(ids, key) != ids.end()) {
        // Keeps the length and replaces the letters, so the recording still notices if an id gets
        // longer or shorter.
        member = json::Value(std::string(member.as_string().size(), 'c'));
      } else if (key == "operationId") {
        member = json::Value("mods-1a2b-18f643a24df34f44-0");
      } else if (key == "expiresAt") {
        member = json::Value("2027-01-01T00:00:00Z");
      } else if (key == "folder") {
        member = json::Value("/home/player/games/GTA6-RIDOD");
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value.as_array()) item = steady_values(std::move(item));
  }
  return value;
}

// What "block_preview_managed" answers the page, recorded for the front
// end's tests (tests/wire): the managed service's registration answers and
// its refusals as it writes them, and the cache block's reading, which the
// same command relays, and the plans, confirmations, lists and slot
// choices of the managed block whose answers the front end reads itself.
// The planned ticket's id and time are its own each run: the same writer,
// given one of each, stands for them.
TEST(ManagedService, TheRelayedAnswersAndRefusalsAreRecorded) {
  ServiceFixture fixture;
  auto service = fixture.open();
  const auto status = ServiceFixture::call("host.managed-ledger-status", {});
  const auto prepare = ServiceFixture::call("host.prepare-reregister", {});
  // The installed item is needed for a ledger that can be damaged. The sound answers are taken
  // first, because the folder cannot be brought back to that state after the steps below.
  ASSERT_TRUE(fixture.game.apply({fixture.item}, FixtureInstall::select({fixture.item}), "op-1"));
  auto sound = dispatch_managed_block_call(*service, fixture.page.admit(), status);
  auto no_plan = dispatch_managed_block_call(*service, fixture.page.admit(), prepare);
  ASSERT_TRUE(sound && no_plan);
  write_bytes(fixture.game.context().install_dir / "ledger.json", "damaged");
  auto damaged = dispatch_managed_block_call(*service, fixture.page.admit(), status);
  auto plan = dispatch_managed_block_call(*service, fixture.page.admit(), prepare);
  ASSERT_TRUE(damaged && plan);
  const std::string plan_id = plan->as_object().find("planId")->as_string();
  json::Object args;
  args.insert_or_assign("planId", json::Value(plan_id));
  auto reregistered = dispatch_managed_block_call(*service, fixture.page.admit(), ServiceFixture::call("host.reregister", args));
  ASSERT_TRUE(reregistered) << json::to_canonical_text(reregistered.error());
  // The same ticket a second time. It was spent by the call above, and this refusal is the one
  // recorded as "ticketTaken".
  auto taken = dispatch_managed_block_call(*service, fixture.page.admit(), ServiceFixture::call("host.reregister", args));
  ASSERT_FALSE(taken);

  // An unreadable journal: the preview's busy refusal carries its reason.
  ServiceFixture pending_fixture;
  auto pending_service = pending_fixture.open();
  ASSERT_TRUE(pending_fixture.game.apply({pending_fixture.item}, FixtureInstall::select({pending_fixture.item}), "op-1"));
  write_bytes(pending_fixture.game.context().install_dir / "active.json", "{\"payload\":");
  auto pending = pending_fixture.preview(*pending_service);
  ASSERT_FALSE(pending);

  // A plan previewed, inspected before its confirmation, applied, and
  // inspected again; the installation's list once it is written.
  ServiceFixture plans;
  auto plan_service = plans.open();
  auto ready = plans.preview(*plan_service);
  ASSERT_TRUE(ready);
  json::Object inspect_args;
  inspect_args.insert_or_assign("planId", *ready->as_object().find("planId"));
  inspect_args.insert_or_assign("requestId", json::Value("request-1"));
  // The order of the three calls makes the recordings: the first inspection sees an unconfirmed
  // plan, the apply uses it up, and the second inspection, with the very same arguments, finds the
  // operation. `inspect_args` is copied into each call for that reason.
  auto inspected = dispatch_managed_block_call(*plan_service, plans.page.admit(),
                                               ServiceFixture::call("host.inspect-managed", inspect_args));
  auto applied = dispatch_managed_block_call(*plan_service, plans.page.admit(),
                                             ServiceFixture::call("managed.apply", inspect_args));
  auto existing = dispatch_managed_block_call(*plan_service, plans.page.admit(),
                                              ServiceFixture::call("host.inspect-managed", inspect_args));
  ASSERT_TRUE(inspected && applied && existing);
  // The pass has to finish before the list is asked for, as a queued install is not in the list
  // yet. The restore and the repeated install further down also rely on these files being written.
  EXPECT_FALSE(drive_managed_tasks(*plan_service));
  json::Object install_args;
  install_args.insert_or_assign("installId", json::Value("install-1"));
  auto listed = dispatch_managed_block_call(*plan_service, plans.page.admit(),
                                            ServiceFixture::call("managed.mods", install_args));
  ASSERT_TRUE(listed);

  // A GTA6 installation without a slot: the preview proposes a new one;
  // chosen, the plan is made again in it. Another installation's slot
  // left behind is offered for reuse.
  frame_testing::Gta6Fixture gta6;
  auto gta6_service = gta6.open();
  frame_testing::Page gta6_page("gta6", std::string(frame_testing::gta6_install));
  json::Object runtime_args = frame_testing::install_args(frame_testing::gta6_install);
  runtime_args.insert_or_assign("intent", json::Value("install"));
  runtime_args.insert_or_assign("itemIds", json::Value(json::Array{json::Value("runtime")}));
  // The first preview of an installation without a slot gives a plan id that stands for the choice
  // of a slot, not for an install. The next request answers it with that id and "reuse" set to
  // false.
  auto slot_required = dispatch_managed_block_call(*gta6_service, gta6_page.admit(),
                                                   ServiceFixture::call("managed.preview", runtime_args));
  ASSERT_TRUE(slot_required) << json::to_canonical_text(slot_required.error());
  json::Object choose;
  choose.insert_or_assign("planId", *slot_required->as_object().find("planId"));
  choose.insert_or_assign("reuse", json::Value(false));
  auto chosen = dispatch_managed_block_call(*gta6_service, gta6_page.admit(),
                                            ServiceFixture::call("host.choose-managed-slot", choose));
  ASSERT_TRUE(chosen) << json::to_canonical_text(chosen.error());
  frame_testing::Gta6Fixture offered;
  auto offered_service = offered.open();
  const auto gone_root = offered.home.path() / "games" / "GTA6-old";
  // The order of the next steps builds the left-behind slot: the old game folder must exist while
  // its slot is claimed, a save goes into the slot, and then the game folder is removed. The slot
  // with its save now has no installation.
  std::filesystem::create_directories(gone_root);
  auto earlier = games::build_slot_context(offered.app_data, offered.local_app_data, gone_root, "0123456789abcdef",
                                           games::SlotBuild::test);
  ASSERT_TRUE(earlier && games::claim_gta6_slot_folder(*earlier, earlier->fallback));
  write_bytes(earlier->fallback.slot_folder() / "Vantle" / "data" / "7952987A" / "saves" / "a.sav", "save");
  std::filesystem::remove_all(gone_root);
  auto previous_slot = dispatch_managed_block_call(*offered_service, gta6_page.admit(),
                                                   ServiceFixture::call("managed.preview", runtime_args));
  ASSERT_TRUE(previous_slot) << json::to_canonical_text(previous_slot.error());
  ASSERT_NE(previous_slot->as_object().find("previousSlot"), nullptr);

  // The rows of the installation: one written, one that failed on a game
  // file held open; and a restore of the written one.
  auto rows = dispatch_managed_block_call(*plan_service, plans.page.admit(),
                                          ServiceFixture::call("managed.state", install_args));
  // The stub planner answers a restore with an empty plan, so the installed alpha is what goes.
  // The request also comes after the rows were read, and so does not touch that recording.
  auto restore = plans.preview(*plan_service, "restore");
  ASSERT_TRUE(rows) << json::to_canonical_text(rows.error());
  ASSERT_TRUE(restore) << json::to_canonical_text(restore.error());
  json::Object restore_args;
  restore_args.insert_or_assign("planId", *restore->as_object().find("planId"));
  restore_args.insert_or_assign("requestId", json::Value("request-2"));
  auto restore_inspected = dispatch_managed_block_call(*plan_service, plans.page.admit(),
                                                       ServiceFixture::call("host.inspect-managed", restore_args));
  ASSERT_TRUE(restore_inspected) << json::to_canonical_text(restore_inspected.error());
  // The removal of a mod switched off before: its files are out already.
  ServiceFixture switched_off;
  ASSERT_TRUE(switched_off.game.apply({switched_off.item}, FixtureInstall::select({switched_off.item}), "op-install"));
  // The plan hook of the fixture would not look at the switched-off record, so this service is
  // opened with the real planner, and only after the mod was switched off.
  switch_off(switched_off.game, {"alpha"});
  auto off_service = open_with_planner(switched_off);
  ASSERT_TRUE(off_service);
  auto off_removal = preview_removal(*off_service, switched_off, "alpha");
  ASSERT_TRUE(off_removal) << json::to_canonical_text(off_removal.error());
  json::Object off_args;
  off_args.insert_or_assign("planId", *off_removal->as_object().find("planId"));
  off_args.insert_or_assign("requestId", json::Value("request-4"));
  auto off_inspected = dispatch_managed_block_call(*off_service, switched_off.page.admit(),
                                                   ServiceFixture::call("host.inspect-managed", off_args));
  ASSERT_TRUE(off_inspected) << json::to_canonical_text(off_inspected.error());
  // The same install again keeps what it finds written.
  auto reinstall = plans.preview(*plan_service);
  ASSERT_TRUE(reinstall) << json::to_canonical_text(reinstall.error());
  json::Object reinstall_args;
  reinstall_args.insert_or_assign("planId", *reinstall->as_object().find("planId"));
  reinstall_args.insert_or_assign("requestId", json::Value("request-3"));
  auto reinstall_inspected = dispatch_managed_block_call(*plan_service, plans.page.admit(),
                                                         ServiceFixture::call("host.inspect-managed", reinstall_args));
  ASSERT_TRUE(reinstall_inspected) << json::to_canonical_text(reinstall_inspected.error());
  ServiceFixture held;
  auto held_service = held.open();
  EXPECT_FALSE(held.confirm(*held_service, "request-1").empty());
  {
    // The armed fault ends with this block. It has to be in force just for the pass, since the
    // requests that follow rename files of their own in other fixtures.
    platform::ScopedFaults faults;
    platform::arm_fault(platform::FsOp::rename, held.game.game_file(held.game.mod_path("a.pak")), 32, 8);
    // The pass leaves no work behind although the rename failed: the outcome is in the row, and
    // reading it afterwards gives the recording of a game file in use.
    EXPECT_FALSE(drive_managed_tasks(*held_service));
  }
  auto held_rows = dispatch_managed_block_call(*held_service, held.page.admit(),
                                               ServiceFixture::call("managed.state", install_args));
  ASSERT_TRUE(held_rows);
  // No room on the volume: the plan is blocked with what it lacks.
  ServiceFixture full;
  auto full_service = full.open();
  // Declared outside the block so that the preview can run under the pretended full volume while
  // its answer is read after the real free space counts again.
  std::optional<Result<json::Value, json::Value>> no_room;
  {
    platform::ScopedFreeSpace nothing_free(0);
    no_room = full.preview(*full_service);
  }
  // Lack of room is an answer and not an error: the preview succeeds and its view tells what is
  // missing.
  ASSERT_TRUE(*no_room) << json::to_canonical_text(no_room->error());

  // A GTA6 plug-in disabled where a second copy of it lies in the
  // fallback folder, and its inspection before the confirmation.
  frame_testing::ToggleFixture toggles;
  const auto plug_ins = toggles.list();
  auto toggle = toggles.preview("disable", frame_testing::ToggleFixture::item(plug_ins, "a.asi")->find("id")->as_string(),
                                plug_ins.as_object().find("revision")->as_string());
  ASSERT_TRUE(toggle) << json::to_canonical_text(toggle.error());
  json::Object toggle_args;
  toggle_args.insert_or_assign("planId", *toggle->as_object().find("planId"));
  toggle_args.insert_or_assign("requestId", json::Value("request-1"));
  auto toggle_inspected = dispatch_managed_block_call(*toggles.service, toggles.page.admit(),
                                                      ServiceFixture::call("host.inspect-managed", toggle_args));
  ASSERT_TRUE(toggle_inspected);

  // The library view a signed release's document gives, with one item of
  // it installed (the view the program's library hook answers).
  content_rules::VerifiedLibrary document;
  document.seq = 4;
  document.issued_at = "2026-12-01T00:00:00Z";
  document.items = {testing::library_item("alpha")};
  const auto library = build_library_view(
      "pbz", document, {}, {{"alpha", InstalledLibraryItem{"1.0.0", Artifact{"alpha-art", "1.0.0", testing::digest_of('a')}}}});

  // The configuration and logs hosts' answers the same command relays and
  // the front end reads: an apply that can be undone, an undo, and the
  // performance of a GTA6 run.
  blocks::ConfigSnapshot config_task;
  config_task.operation_id = "mods-1a2b-18f643a24df34f44-0";
  config_task.state.status = payload::ConfigTaskState::succeeded;
  config_task.state.result = payload::ConfigReport{};
  // One snapshot serves three recordings. It is turned into a reply each time before the next
  // field is changed, so the order of these lines decides what each reply says: undoable, no
  // longer undoable and, further down, failed.
  config_task.state.result->undoable = true;
  const auto config_applied = blocks::configuration_task_reply(config_task);
  config_task.state.result->undoable = false;
  const auto config_undone = blocks::configuration_task_reply(config_task);
  const auto performance = blocks::logs::write_performance_view(blocks::logs::PerformanceView{
      "mods-1a2b-18f643a24df34f44-0", "2026-12-31T06:00:00.000Z", "2026-12-31T06:30:00.000Z", "fps,60"});

  blocks::cache_testing::Install cache;
  auto cache_read = cache.call(R"({"name":"cache.read","args":{"installId":"inst-1"}})");
  ASSERT_TRUE(cache_read);
  // Asks for an installation other than the one the first call could read, which gives the refusal
  // recorded as "cacheNotPermitted".
  auto cache_other = cache.call(R"({"name":"cache.read","args":{"installId":"inst-2"}})");
  ASSERT_FALSE(cache_other);

  // A full update whose base is not the full install the game holds: the
  // engine's refusal is the page's blocker.
  ServiceFixture updating;
  auto update_hooks = updating.hooks();
  update_hooks.plan = [item = updating.item](const ManagedInstallContext&, const transfer::Request&,
                                             const PlanCaller&) -> Result<PlannedOperation, TaskError> {
    auto update = item;
    // Nothing is installed in this fixture, so an update that names version 0.9 as its base has no
    // base to stand on. The refusal arrives as a blocker in the view, so the preview itself still
    // succeeds.
    update.mode = ManagedItemMode::full_update;
    update.base = Artifact{"alpha-art", "0.9", std::string(64, 'b')};
    return PlannedOperation{{update}, FixtureInstall::select({item}), {}};
  };
  auto update_service = open_managed_service(updating.game.home() / "data", update_hooks);
  ASSERT_TRUE(update_service);
  auto base_mismatch = updating.preview(**update_service);
  ASSERT_TRUE(base_mismatch) << json::to_canonical_text(base_mismatch.error());
  // A change the installation's records cannot hold, refused with the limit.
  ServiceFixture capped;
  const auto held_selections = testing::write_ledger_of_size(capped.game, "base", checked_record_write_cap);
  auto capped_hooks = capped.hooks();
  capped_hooks.plan = [item = capped.item, held_selections](const ManagedInstallContext&, const transfer::Request&,
                                                            const PlanCaller&) -> Result<PlannedOperation, TaskError> {
    auto selections = held_selections;
    selections.merge(FixtureInstall::select({item}));
    return PlannedOperation{{item}, std::move(selections), {}};
  };
  auto capped_service = open_managed_service(capped.game.home() / "data", capped_hooks);
  ASSERT_TRUE(capped_service);
  auto too_large = capped.preview(**capped_service);
  // Unlike a blocked plan this is an error, so it is recorded among the errors with its reason and
  // message.
  ASSERT_FALSE(too_large);
  // An undo of the configuration whose task failed.
  config_task.state.status = payload::ConfigTaskState::failed;
  const auto config_undo_failed = blocks::configuration_task_reply(config_task);

  // 1798761600 seconds are 20819 whole days after the start of 1970, which is midnight on
  // 2027-01-01 UTC. It is the same moment that steady_values writes for "expiresAt", so both ways
  // give one time in the recordings.
  const auto one_moment = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1798761600));
  // Gives the bare error codes the form the managed block's answers have, so that refusals made
  // outside the service are recorded as the page receives them.
  const auto managed_error = [](payload::TaskError code) {
    return payload::write_managed_block_error(payload::managed_block_error(code));
  };
  EXPECT_TRUE(ridod::testing::wire::RecordedForms::command("block_preview_managed")
                  .answer("ledgerSound", *sound)
                  .answer("ledgerDamaged", *damaged)
                  .answer("nothingToReregister", *no_plan)
                  .answer("reregisterPlan", payload::write_plan_ticket_value(
                                                payload::PlanTicket{std::string(plan_id.size(), 'c'), one_moment}))
                  .answer("reregistered", *reregistered)
                  .answer("cacheRead", *cache_read)
                  .answer("configApplied", config_applied)
                  .answer("configUndone", config_undone)
                  .answer("configUndoFailed", config_undo_failed)
                  .answer("performance", performance)
                  .answer("previewReady", steady_values(*ready))
                  .answer("inspectConfirm", steady_values(*inspected))
                  .answer("applied", steady_values(*applied))
                  .answer("inspectExisting", steady_values(*existing))
                  .answer("modsListed", steady_values(*listed))
                  .answer("previewSlotRequired", steady_values(*slot_required))
                  .answer("slotChosen", *chosen)
                  .answer("previewPreviousSlot", steady_values(*previous_slot))
                  .answer("rows", steady_values(*rows))
                  .answer("rowsFilesInUse", steady_values(*held_rows))
                  .answer("previewRestore", steady_values(*restore))
                  .answer("inspectRestore", steady_values(*restore_inspected))
                  .answer("inspectRestoreSwitchedOff", steady_values(*off_inspected))
                  .answer("inspectKept", steady_values(*reinstall_inspected))
                  .answer("library", library)
                  .answer("previewNoRoom", steady_values(**no_room))
                  .answer("previewBaseMismatch", steady_values(*base_mismatch))
                  .answer("plugIns", steady_values(plug_ins))
                  .answer("previewToggle", steady_values(*toggle))
                  .answer("inspectToggle", steady_values(*toggle_inspected))
                  .error("ticketTaken", taken.error())
                  .error("busyRecoveryPending", pending.error())
                  .error("recordsTooLarge", too_large.error())
                  .error("cacheNotPermitted", managed_error(cache_other.error()))
                  .error("unavailable", managed_error(payload::TaskError::unavailable))
                  .error("failed", managed_error(payload::TaskError::failed))
                  .error("invalidParams", managed_error(payload::TaskError::invalid_params))
                  .matches_checked_in());
}

// A pbz installation's folder is set aside only while no community-mods
// operation holds the game: until then the request is busy and nothing moves.
TEST(ManagedService, AReregistrationOfAPbzInstallWaitsForTheCommunityModsSlot) {
  ServiceFixture fixture;
  auto hooks = fixture.hooks();
  auto slot_free = std::make_shared<bool>(false);
  hooks.begin_mod_operation = [slot_free]() -> std::optional<std::shared_ptr<void>> {
    if (!*slot_free) return std::nullopt;
    return std::make_shared<int>(0);
  };
  auto service = open_managed_service(fixture.game.home() / "data", hooks);
  ASSERT_TRUE(service);
  ASSERT_TRUE(fixture.game.apply({fixture.item}, FixtureInstall::select({fixture.item}), "op-1"));
  write_bytes(fixture.game.context().install_dir / "ledger.json", "damaged");
  auto ticket = dispatch_managed_block_call(**service, fixture.page.admit(),
                                            ServiceFixture::call("host.prepare-reregister", {}));
  ASSERT_TRUE(ticket);
  json::Object args;
  args.insert_or_assign("planId", *ticket->as_object().find("planId"));
  // One request object for both attempts, so the second one is bound to carry the same ticket as
  // the first.
  const auto reregister = ServiceFixture::call("host.reregister", args);
  auto busy = dispatch_managed_block_call(**service, fixture.page.admit(), reregister);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().as_object().find("code")->as_string(), "busy");
  // The damaged ledger is still in its place with the same bytes, so the busy answer came before
  // the folder was moved.
  EXPECT_EQ(read_bytes(fixture.game.context().install_dir / "ledger.json"), "damaged");
  // The ticket was not spent: the same one goes through once the slot is free.
  *slot_free = true;
  // Success with the unchanged request shows that a busy answer does not use up the ticket. The
  // page can simply try again and need not prepare anew.
  auto done = dispatch_managed_block_call(**service, fixture.page.admit(), reregister);
  ASSERT_TRUE(done) << json::to_canonical_text(done.error());
  EXPECT_FALSE(std::filesystem::exists(fixture.game.context().install_dir));
}

// ---- The start after a crash --------------------------------------------------------------

TEST(ManagedServiceStart, ARowCutOffWhileWritingIsSettledFromTheEngineRecord) {
  // `point` is where the child dies, `status` what the cut row must become after the restart, and
  // `written` whether a.pak is in the game folder then.
  struct Case {
    std::string point;
    Status status;
    bool written;
  };
  // The commit is the dividing line. Cut after the journal or after the first replaced file, the
  // write is rolled back and the row failed; cut after the commit or in the cleanup that follows,
  // the files stay and the row has succeeded.
  const std::vector<Case> cases = {
      {indexed_crash_point(crash_swap_after_replace, 0), Status::failed, false},
      {std::string(crash_after_journal), Status::failed, false},
      {std::string(crash_after_commit), Status::succeeded, true},
      {std::string(crash_cleanup_after_temps), Status::succeeded, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    ServiceFixture fixture;
    std::string operation;
    {
      // This first row is left queued by a service that then ends. It shows in the same run that a
      // row which never began to write is parked, while the one cut in the middle is settled.
      auto service = fixture.open();
      operation = fixture.confirm(*service, "request-1");
    }
    // The row is confirmed again in the child (its operation is in memory).
    const auto exit = run_in_child(
        [&] {
          // The child opens a service of its own over the same folders. Its confirmation uses a
          // new request id and makes a second row, and that is the row being written when the
          // crash comes.
          auto service = fixture.open();
          auto again = fixture.confirm(*service, "request-2");
          drive_managed_tasks(*service);
          return 0;
        },
        {{"RIDOD_CRASH_AT", c.point}});
    ASSERT_EQ(exit.code, platform::crash_exit_code);
    auto restarted = fixture.open();
    // Opening and one pass together must settle everything. The test does not look in between, so
    // it does not say which of the two does it.
    drive_managed_tasks(*restarted);
    auto rows = restarted->store->list_rows();
    ASSERT_TRUE(rows);
    bool seen = false;
    for (const auto& row : *rows) {
      if (row.snapshot.operation_id == operation) {
        // The parent's row had written nothing, so it just waits for a new confirmation and is
        // left out of the check on the cut row.
        EXPECT_EQ(row.snapshot.state.status, Status::awaiting_confirmation);
        continue;
      }
      seen = true;
      EXPECT_EQ(row.snapshot.state.status, c.status);
    }
    // Guards the loop: if the child had left no row of its own, the status check above would not
    // have run at all and the test would pass without it.
    EXPECT_TRUE(seen);
    EXPECT_EQ(std::filesystem::exists(fixture.game.game_file(fixture.game.mod_path("a.pak"))), c.written);
    EXPECT_FALSE(std::filesystem::exists(fixture.game.context().install_dir / "active.json"));
    EXPECT_TRUE(list_unfinished_installs(fixture.game.home() / "data")->empty());
  }
}

// The page's next preview finishes a write cut off mid-way, and the task
// that owned the journal is settled with it, not left writing for a pass.
TEST(ManagedServiceStart, APreviewThatRecoversACutWriteSettlesTheRowThatOwnedIt) {
  ServiceFixture fixture;
  std::string operation;
  const auto exit = run_in_child(
      [&] {
        auto service = fixture.open();
        // Set in the child process, so the parent's `operation` stays empty. The parent takes the
        // id from the one row in the store instead.
        operation = fixture.confirm(*service, "request-1");
        drive_managed_tasks(*service);
        return 0;
      },
      {{"RIDOD_CRASH_AT", indexed_crash_point(crash_swap_after_replace, 0)}});
  ASSERT_EQ(exit.code, platform::crash_exit_code);
  ASSERT_TRUE(std::filesystem::exists(fixture.game.context().install_dir / "active.json"));
  auto restarted = fixture.open();
  auto rows = restarted->store->list_rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto cut = rows->front().snapshot.operation_id;
  // No pass was run after the restart, so the row still says writing. The preview below is
  // therefore what settles it.
  EXPECT_EQ(rows->front().snapshot.state.status, Status::writing);

  auto previewed = fixture.preview(*restarted);
  ASSERT_TRUE(previewed) << json::to_text(previewed.error());
  EXPECT_FALSE(std::filesystem::exists(fixture.game.context().install_dir / "active.json"));
  // The crash came after the first file had been replaced, so the recovery must have taken a.pak
  // out again. That fits the row's status of failed: the operation left nothing in the game.
  EXPECT_FALSE(std::filesystem::exists(fixture.game.game_file(fixture.game.mod_path("a.pak"))));
  const auto settled = ServiceFixture::row_state(*restarted, cut);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->status, Status::failed);
}

TEST(ManagedServiceStart, AJournalThatCanNeverFinishKeepsNoPassRunning) {
  // `journal` is either the bytes to write as the journal or the word "copied", which asks for a
  // real journal under the wrong installation's folder.
  struct Case {
    std::string name;
    std::string journal;
    bool work_remains;
  };
  const std::vector<Case> cases = {
      {"damaged", "{\"payload\":", false},
      {"another installation's", "copied", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture fixture;
    const auto install_dir = fixture.game.context().install_dir;
    if (c.journal == "copied") {
      // A whole journal of this installation, moved to another one's folder.
      const auto exit = run_in_child(
          [&] { return fixture.game.apply({fixture.item}, FixtureInstall::select({fixture.item}), "op-1") ? 0 : 3; },
          {{"RIDOD_CRASH_AT", std::string(crash_after_journal)}});
      // The crash right after the journal leaves a whole, readable journal. It has to be made this
      // way because a journal written by hand would be refused as damaged and not for belonging
      // elsewhere.
      ASSERT_EQ(exit.code, platform::crash_exit_code);
      // The folder is named by the SHA-256 of an installation id, so this is where the records of
      // "install-2" would lie. The journal inside still speaks of "install-1".
      const auto elsewhere = install_dir.parent_path() / crypto::sha256_hex("install-2");
      std::filesystem::create_directories(elsewhere);
      std::filesystem::rename(install_dir / "active.json", elsewhere / "active.json");
      for (const char* name : {"ledger.json", "initialized"}) {
        // The records that go with the journal are copied as well when they exist, so that the
        // other folder looks like an installation and not just like a stray journal.
        if (std::filesystem::exists(install_dir / name)) std::filesystem::copy_file(install_dir / name, elsewhere / name);
      }
    } else {
      write_bytes(install_dir / "active.json", c.journal);
    }
    auto service = fixture.open();
    ASSERT_TRUE(service);
    // Neither journal can be finished by trying again, so the pass must report no remaining work.
    // Otherwise the worker would come back for it without end.
    EXPECT_EQ(drive_managed_tasks(*service), c.work_remains);
    // Left as found, for re-registration to set aside.
    auto listed = list_unfinished_installs(fixture.game.home() / "data");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // The entry is still listed but has no context, so there is nothing to run a recovery with.
    EXPECT_FALSE(listed->front().context);
  }
}

TEST(ManagedServiceStart, ADamagedTaskJournalIsSetAsideAndReplacedAfterRecovery) {
  ServiceFixture fixture;
  std::filesystem::create_directories(fixture.game.home() / "data");
  // Written before the service opens, as the task journal is what the service reads its rows from
  // at the start.
  write_bytes(fixture.game.home() / "data" / std::string(managed_tasks_journal), "not json");
  auto service = fixture.open();
  ASSERT_TRUE(service);
  // Opening succeeded and the store starts with no rows; bytes that cannot be read do not keep the
  // service from working.
  EXPECT_TRUE(service->store->list_rows()->empty());
}

}  // namespace
}  // namespace ridod::managed

namespace ridod::managed {
namespace {

// A stub game: a copy of a program in the game folder, started mid-write.
TEST(ManagedServiceRunningCheck, AGameStartedMidWriteStopsTheTransaction) {
  FixtureInstall game;
  auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}, {"b.pak", "bee"}});
  const auto stub = game.root() / "VevidovORO" / "Binaries" / "stub-game";
  std::filesystem::create_directories(stub.parent_path());
  // A copy is needed, not the original: the running check looks for processes below the game
  // folder, so the program has to lie there itself.
  std::filesystem::copy_file("/bin/sleep", stub);
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  // Shows that the folder has no running game at first. Without it, a busy answer later on would
  // not prove that the stub caused it.
  EXPECT_TRUE(no_game_process_below(game.root()));

  std::optional<platform::ProcessHandle> running;
  int checks = 0;
  WriteGuards guards;
  guards.game_idle = [&] {
    // The game starts once the first file was written: the first check is
    // the batch's start, the next two the first file's before its move.
    if (++checks == 4 && !running) {
      // The stub sleeps for 30 seconds, long enough to be still running when the transaction stops
      // and tries to roll back.
      auto started = platform::start_child(platform::ChildCommand{stub, {"30"}, game.root(), {}});
      EXPECT_TRUE(started);
      if (started) running = std::move(*started);
      // A started process may take a moment to show up in the process list. The loop gives it up
      // to 100 times 10 milliseconds, one second in all, so that this very check already answers
      // busy.
      for (int i = 0; i < 100 && no_game_process_below(game.root()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return no_game_process_below(game.root());
  };
  auto result = game.apply({item}, FixtureInstall::select({item}), "op-1", guards);
  ASSERT_TRUE(running);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.kind, ManagedInstallError::Kind::busy);
  // While it runs, the rollback waits; once it ended, the recovery finishes.
  EXPECT_EQ(result.error().recovery.kind, RecoveryOutcome::Kind::recovery_failed);
  ASSERT_TRUE(running->terminate());
  // Ending the process is not enough: the recovery asks the same guard again, so the process must
  // have gone from the list before it starts.
  ASSERT_TRUE(running->wait_for_exit(std::chrono::seconds(10)));
  auto recovered = recover_managed_install_transaction(game.context(), "op-1", RecoveryMode::standalone, guards);
  ASSERT_TRUE(recovered) << describe(recovered.error());
  EXPECT_EQ(recovered->kind, RecoveryOutcome::Kind::rolled_back);
  // The first file had been written before the stop. Its absence together with the journal's shows
  // that the recovery took back the write and closed the transaction.
  EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("a.pak"))));
  EXPECT_FALSE(std::filesystem::exists(game.context().install_dir / "active.json"));
}

}  // namespace
}  // namespace ridod::managed
