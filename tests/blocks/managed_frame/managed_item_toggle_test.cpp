// Toggles of managed items through the page's requests, on real files: a
// pbz installation whose items the engine wrote from test-written archives,
// the real toggle planner over a library of those archives, and the
// engine's transaction; and a GTA6 installation whose list merges its
// managed items with the plug-in files of its vantle folders.
#include <gtest/gtest.h>

#include <functional>

#include "../managed/managed_fixture.hpp"
#include "../managed_library/toggle_items.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/managed/frame/mod_list.hpp"
#include "blocks/managed/frame/vantle_mods.hpp"
#include "core/crypto/sha256.hpp"
#include "blocks/managed/library/planner.hpp"
#include "core/json/json.hpp"
#include "games/slots/gta6_slot_claim.hpp"
#include "managed_request.hpp"
#include "page_binding.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::write_bytes;
using testing::FixtureInstall;
using testing::needs_base;
using testing::toggle_item;
using Status = payload::ManagedTaskStatus;

// Gives an empty string when the code is missing or is no string, so a comparison with a real code
// word fails in the test instead of reading a wrong type.
std::string item_toggle_code(const json::Value& error) {
  const auto* code = error.as_object().find("code");
  return code != nullptr && code->is_string() ? code->as_string() : std::string();
}
// An absent reason and an empty one look alike here. The cases below that expect "" use this for
// errors that carry a code but no reason.
std::string item_toggle_reason(const json::Value& error) {
  const auto* reason = error.as_object().find("reason");
  return reason != nullptr && reason->is_string() ? reason->as_string() : std::string();
}

// The page that sends the requests. The function admit() returns keeps a pointer to this object,
// so the page has to outlive the call it is passed to.
struct ItemTogglePage {
  std::shared_ptr<blocks::PagePermit> permit = std::make_shared<blocks::PagePermit>();
  payload::Binding binding = testing::pbz_page_binding(7);
  // Whether the page still holds its permit when asked again.
  std::shared_ptr<bool> mounted = std::make_shared<bool>(true);
  ManagedAdmit admit() const {
    return [this](PermissionGroup group) -> Result<ManagedAdmission, TaskError> {
      // The check copies the shared pointer, not the flag's value. Setting *mounted to false
      // therefore also changes the answer of admissions that were given out earlier, which is how
      // the tests take the permit away in the middle of a toggle.
      return ManagedAdmission{blocks::BlockCaller{binding, blocks::AdmissionCheck(permit), group},
                              [mounted = mounted] { return *mounted; }};
    };
  }
};

// A pbz installation with two items already on disk and a service opened over it. Several hooks
// capture this, so a fixture must stay where it was built. Members are initialised in the order
// they stand in: items and store copy from base and addon and have to come after them.
struct PbzToggleFixture {
  FixtureInstall game;
  testing::ToggleItem base = toggle_item(game, "base", {{"base.pak", "base bytes"}});
  // addon declares that it needs base. That one link is what makes a toggle of either item able to
  // reach both files.
  testing::ToggleItem addon = toggle_item(game, "addon", {{"addon.pak", "addon bytes"}}, "1.0.0", needs_base);
  std::vector<json::Value> items{base.item, addon.item};
  std::map<std::string, std::filesystem::path> store{{"base", base.archive}, {"addon", addon.archive}};
  // Held by shared pointer because the hook takes its own copy of it; a test that writes *f.idle
  // is seen by the service at its next question.
  std::shared_ptr<bool> idle = std::make_shared<bool>(true);
  // Whether the community-mods operation slot is free for the toggle.
  std::shared_ptr<bool> mod_slot_free = std::make_shared<bool>(true);
  std::vector<std::string> used;
  ItemTogglePage page;
  std::shared_ptr<ManagedService> service;

  // Set: the store finds the page's permit withdrawn when asked for an
  // archive, as it does when the page goes away while a plan is made.
  bool permit_withdrawn_at_store = false;

  // Built anew from items at each call, so a plan sees the items as they are at that moment.
  ArtifactLibrary library() const { return build_artifact_library("pbz", items, {}); }
  // Three answers are possible: an error when the permit is withdrawn, a success with an empty
  // optional when the store has no such item, and a success with the archive's path. The middle
  // one is not a failure; it says that there is nothing to fetch.
  LocateLibraryArtifact locator() const {
    return [this](const LibraryItem& item) -> Result<std::optional<LocatedArchive>, TaskError> {
      // The flag is cleared before the error is returned, so whoever asks the page's own check
      // afterwards gets the same answer as the store gave.
      if (permit_withdrawn_at_store) {
        *page.mounted = false;
        return fail(TaskError::unavailable);
      }
      const auto found = store.find(item.declaration.item_id);
      if (found == store.end()) return std::optional<LocatedArchive>();
      return std::optional<LocatedArchive>(LocatedArchive{found->second, {}});
    };
  }

  PbzToggleFixture() {
    transfer::Request request;
    request.install_id = "install-1";
    request.intent = transfer::Intent::install;
    // The request names addon alone. base comes into the plan because addon needs it, and the
    // tests then find both items installed.
    request.item_ids = transfer::ItemIdSet{"addon"};
    auto plan = plan_managed_operation(game.context(), request, library(), locator());
    EXPECT_TRUE(plan && !plan->blocked());
    auto summary = compute_managed_change(game.context(), plan->items, plan->selections, {}, false, false);
    EXPECT_TRUE(summary);
    // The installation is made by the engine directly, before a service exists, so it leaves no
    // row in the service's store and no entry in used. Tests that expect an empty store, or
    // exactly one row after one toggle, count on this.
    EXPECT_TRUE(run_managed_install_transaction(game.context(), "op-install", *summary, plan->items, {}, {}));
    ManagedServiceHooks hooks;
    const auto root = game.root();
    hooks.find_install_root = [root](const Scope&) -> Result<std::filesystem::path, TaskError> { return root; };
    // library() and locator() are called when a toggle is planned, not when the hook is set.
    // Clearing the store or setting permit_withdrawn_at_store later therefore takes effect at the
    // next plan.
    hooks.plan_toggle = [this](const ManagedInstallContext& context, const std::string& id, transfer::Intent intent,
                                             const PlanCaller&) {
      return plan_managed_item_toggle(context, id, intent, library(), locator());
    };
    hooks.game_idle = [idle = idle](const ManagedInstallContext&) { return *idle; };
    hooks.game_used = [this](const std::string& key) { used.push_back(key); };
    // An empty optional says that the slot is taken. Otherwise the caller gets a non-null pointer
    // to hold for as long as it uses the slot; here there is nothing behind it to release.
    hooks.begin_mod_operation = [free = mod_slot_free]() -> std::optional<std::shared_ptr<void>> {
      if (!*free) return std::nullopt;
      return std::make_shared<int>(0);
    };
    auto opened = open_managed_service(game.home() / "data", std::move(hooks));
    EXPECT_TRUE(opened);
    if (opened) service = *opened;
  }

  Result<json::Value, json::Value> call(std::string_view name, json::Object args) {
    return dispatch_managed_block_call(*service, page.admit(), managed_request(name, std::move(args)));
  }
  json::Value list() {
    auto answer = call("managed.mods", json::Object{{"installId", json::Value("install-1")}});
    EXPECT_TRUE(answer) << (answer ? "" : json::to_text(answer.error()));
    return answer ? *answer : json::Value(json::Object{});
  }
  // Searches by itemId, the item's own name, and not by the row's id. A row can come without that
  // key, so it is tested before its text is read.
  static const json::Object* row(const json::Value& list, std::string_view item_id) {
    for (const auto& item : list.as_object().find("items")->as_array()) {
      const auto* id = item.as_object().find("itemId");
      if (id != nullptr && id->as_string() == item_id) return &item.as_object();
    }
    return nullptr;
  }
  // Reads the list first, because a toggle request must carry the row's id and the revision of the
  // list it was chosen from. Each call thus plans against the list as it is now; a test for an
  // outdated list has to build its request by hand. A missing row is recorded as a test failure
  // and also returned as an error.
  Result<json::Value, json::Value> preview(std::string_view intent, std::string_view item_id) {
    const auto listed = list();
    const auto* found = row(listed, item_id);
    EXPECT_NE(found, nullptr) << json::to_text(listed);
    if (found == nullptr) return fail(json::Value());
    return call("managed.preview",
                json::Object{{"installId", json::Value("install-1")},
                             {"intent", json::Value(std::string(intent))},
                             {"itemIds", json::Value(json::Array{*found->find("id")})},
                             {"modRevision", *listed.as_object().find("revision")}});
  }
  // Sends the plan's id and a request id, nothing else. Item, intent and installation are not
  // repeated, and an answer without a planId, such as a blocked one, cannot be passed here.
  Result<json::Value, json::Value> apply(const json::Value& previewed, std::string_view request_id) {
    return call("managed.apply", json::Object{{"planId", *previewed.as_object().find("planId")},
                                              {"requestId", json::Value(std::string(request_id))}});
  }
  // Looks up the stored row of one operation. An empty optional means either that the rows could
  // not be read or that no row has this operation id.
  std::optional<blocks::ManagedState> row_state(const std::string& operation) const {
    auto rows = service->store->list_rows();
    if (!rows) return std::nullopt;
    for (const auto& listed : *rows) {
      if (listed.snapshot.operation_id == operation) return listed.snapshot.state;
    }
    return std::nullopt;
  }
  std::filesystem::path mod(const std::string& name) const { return game.game_file(game.mod_path(name)); }
  // A state that does not load comes back as an empty Snapshot, whose disabled_mods is empty too.
  // The tests that expect no disabled items therefore compare the files' bytes as well.
  Snapshot state() const {
    auto loaded = load_managed_install_state(game.context());
    return loaded ? *loaded : Snapshot{};
  }
};

// Uses the idle question as a way into the middle of the toggle. The page loses its permit once
// one of the two files is missing, and the toggle then has to undo what it did so far.
TEST(ManagedItemToggle, APermitWithdrawnBetweenTwoFilesStopsTheToggleAndPutsTheFirstBack) {
  PbzToggleFixture f;
  ASSERT_TRUE(f.service);
  auto previewed = f.preview("disable", "base");
  ASSERT_TRUE(previewed) << json::to_text(previewed.error());
  // The page goes away as soon as the first of the two files is gone.
  f.service.reset();
  // The service is opened again on the same data folder so that it gets a different game_idle
  // hook; the hooks are handed over when it is opened.
  ManagedServiceHooks hooks;
  const auto root = f.game.root();
  hooks.find_install_root = [root](const Scope&) -> Result<std::filesystem::path, TaskError> { return root; };
  hooks.plan_toggle = [&f](const ManagedInstallContext& context, const std::string& id, transfer::Intent intent,
                           const PlanCaller&) {
    return plan_managed_item_toggle(context, id, intent, f.library(), f.locator());
  };
  // The answer stays true, so the toggle cannot stop because of a running game; what stops it is
  // the page's permit. The test needs this hook to be asked again after the first file was taken
  // out. During the preview both files exist, so the permit is untouched then.
  hooks.game_idle = [&f](const ManagedInstallContext&) {
    if (!std::filesystem::exists(f.mod("base.pak")) || !std::filesystem::exists(f.mod("addon.pak"))) {
      *f.page.mounted = false;
    }
    return true;
  };
  auto opened = open_managed_service(f.game.home() / "data", std::move(hooks));
  ASSERT_TRUE(opened);
  f.service = *opened;
  // Planned again through the newly opened service, so that preview and apply go to the same one.
  previewed = f.preview("disable", "base");
  ASSERT_TRUE(previewed) << json::to_text(previewed.error());
  auto applied = f.apply(*previewed, "toggle-withdrawn");
  // The apply call itself succeeds and returns an operation id. That the toggle did not go through
  // is told by the operation's row, not by an error here.
  ASSERT_TRUE(applied) << json::to_text(applied.error());
  const auto row = f.row_state(applied->as_object().find("operationId")->as_string());
  ASSERT_TRUE(row);
  // The status is failed and not partial because both files came back whole; the next test has the
  // case where one did not.
  EXPECT_EQ(row->status, Status::failed);
  EXPECT_EQ(read_bytes(f.mod("base.pak")), "base bytes");
  EXPECT_EQ(read_bytes(f.mod("addon.pak")), "addon bytes");
  EXPECT_TRUE(f.state().disabled_mods.empty());
  // No journal is left, so the rollback was finished within the call and nothing waits for the
  // next start.
  EXPECT_FALSE(std::filesystem::exists(f.game.context().install_dir / "active.json"));
}

// The row's status has to be worked out from what the engine left on disk, because the process
// that did the rollback ended before it could write the row. The steps are a toggle that is rolled
// back with one file kept, a cut before the outcome is stored, and a new start.
TEST(ManagedItemToggle, ARollbackThatKeptAFileAndWasCutBeforeItsRowIsReportedPartialAtTheNextStart) {
  PbzToggleFixture f;
  ASSERT_TRUE(f.service);
  f.service.reset();
  // Opens a service on the same data folder with the given idle answer and puts it into f.service.
  // It is used twice: once with a callback that interferes, once with one that answers true and
  // does nothing else.
  const auto open_with = [&f](std::function<bool()> idle) {
    ManagedServiceHooks hooks;
    const auto root = f.game.root();
    hooks.find_install_root = [root](const Scope&) -> Result<std::filesystem::path, TaskError> { return root; };
    hooks.plan_toggle = [&f](const ManagedInstallContext& context, const std::string& id, transfer::Intent intent,
                             const PlanCaller&) {
      return plan_managed_item_toggle(context, id, intent, f.library(), f.locator());
    };
    hooks.game_idle = [idle = std::move(idle)](const ManagedInstallContext&) { return idle(); };
    auto opened = open_managed_service(f.game.home() / "data", std::move(hooks));
    EXPECT_TRUE(opened);
    f.service = opened ? *opened : nullptr;
  };
  // Once the first file is gone the player puts a file of their own there
  // and the page goes away: the rollback keeps the player's file.
  open_with([&f] {
    // Both names are tried because the order in which the engine takes the files out is not fixed
    // by this test. Once the player's file is written the name exists again, so it is not written
    // a second time.
    for (const char* name : {"base.pak", "addon.pak"}) {
      if (!std::filesystem::exists(f.mod(name))) {
        write_bytes(f.mod(name), "the player's");
        *f.page.mounted = false;
      }
    }
    return true;
  });
  ASSERT_TRUE(f.service);
  auto previewed = f.preview("disable", "base");
  ASSERT_TRUE(previewed) << json::to_text(previewed.error());
  // The toggle runs in a child process because the crash point ends the process. What the child
  // changes in memory is lost to the test, while its files stay. The results 0 and 3 mean that
  // apply returned, so neither equals the expected crash code unless the cut was missed.
  const auto exit = ridod::testing::run_in_child([&] { return f.apply(*previewed, "toggle-kept") ? 0 : 3; },
                                                 {{"RIDOD_CRASH_AT", std::string(crash_toggle_before_outcome)}});
  ASSERT_TRUE(exit.exited);
  ASSERT_EQ(exit.code, platform::crash_exit_code);
  // The journal is already gone, which shows that the rollback was complete when the cut came. The
  // one thing still open is the row.
  ASSERT_FALSE(std::filesystem::exists(f.game.context().install_dir / "active.json"));

  open_with([] { return true; });
  ASSERT_TRUE(f.service);
  (void)drive_managed_tasks(*f.service);
  auto rows = f.service->store->list_rows();
  ASSERT_TRUE(rows);
  // One row, the cut toggle's own: the fixture's installation did not go through the service.
  ASSERT_EQ(rows->size(), 1u);
  // Neither failed nor succeeded would be true: the player's file stands where one of the items'
  // files was, so the installation is not as it was before.
  EXPECT_EQ(rows->front().snapshot.state.status, Status::partial)
      << json::to_text(*payload::snapshot_to_value(rows->front().snapshot));
}

// The whole way there and back: list, preview, apply, the same apply repeated, then the reverse
// toggle started from the other item.
TEST(ManagedItemToggle, APbzItemIsDisabledAndEnabledAgainThroughTheEnginesTransaction) {
  PbzToggleFixture f;
  ASSERT_TRUE(f.service);
  const auto listed = f.list();
  ASSERT_NE(PbzToggleFixture::row(listed, "base"), nullptr);
  // The row's id is derived from the game and the item's id. Requests name this id, while itemId
  // stays the plain "base".
  EXPECT_EQ(PbzToggleFixture::row(listed, "base")->find("id")->as_string(), derive_managed_item_id("pbz", "base"));
  EXPECT_EQ(PbzToggleFixture::row(listed, "base")->find("state")->as_string(), "enabled");

  // Disabling base takes addon, which needs it, along; nothing is written yet.
  auto previewed = f.preview("disable", "base");
  ASSERT_TRUE(previewed) << json::to_text(previewed.error());
  ASSERT_EQ(previewed->as_object().find("state")->as_string(), "ready") << json::to_text(*previewed);
  const auto& changes = previewed->as_object().find("summary")->as_object().find("modChanges")->as_array();
  // One request, two changes: the summary must show the player everything that will be switched
  // off, not just the item they chose.
  ASSERT_EQ(changes.size(), 2u) << json::to_text(*previewed);
  for (const auto& change : changes) {
    EXPECT_EQ(change.as_object().find("from")->as_string(), "enabled");
    EXPECT_EQ(change.as_object().find("to")->as_string(), "disabled");
  }
  EXPECT_TRUE(std::filesystem::exists(f.mod("base.pak")));
  // The same request planned again gives the same digest: the plan stays valid.
  auto twice = f.preview("disable", "base");
  ASSERT_TRUE(twice);

  // This applies the first preview's plan although a second preview was made in between; planning
  // again must not use up or replace the earlier ticket.
  auto applied = f.apply(*previewed, "toggle-1");
  ASSERT_TRUE(applied) << json::to_text(applied.error());
  const auto operation = applied->as_object().find("operationId")->as_string();
  ASSERT_EQ(f.row_state(operation)->status, Status::succeeded);
  EXPECT_FALSE(std::filesystem::exists(f.mod("base.pak")));
  EXPECT_FALSE(std::filesystem::exists(f.mod("addon.pak")));
  // base and addon are both recorded as disabled. Without that record the later enable would have
  // nothing to bring back.
  EXPECT_EQ(f.state().disabled_mods.size(), 2u);
  // The game is reported as used once for the whole toggle, not once for each file or item.
  EXPECT_EQ(f.used, std::vector<std::string>{"pbz"});
  EXPECT_FALSE(std::filesystem::exists(f.game.context().install_dir / "active.json"));
  // The same request id answers the same operation.
  auto repeated = f.apply(*previewed, "toggle-1");
  ASSERT_TRUE(repeated);
  // A page that sends its request again, for instance because the answer got lost, must not start
  // a second toggle. The same request id gives back the first operation.
  EXPECT_EQ(repeated->as_object().find("operationId")->as_string(), operation);

  // The list shows both disabled; enabling addon brings base back.
  const auto after = f.list();
  EXPECT_EQ(PbzToggleFixture::row(after, "addon")->find("state")->as_string(), "disabled");
  // The reverse direction follows the same link: addon cannot work without base, so enabling addon
  // alone has to restore both.
  auto enable = f.preview("enable", "addon");
  ASSERT_TRUE(enable) << json::to_text(enable.error());
  ASSERT_EQ(enable->as_object().find("state")->as_string(), "ready") << json::to_text(*enable);
  auto enabled = f.apply(*enable, "toggle-2");
  ASSERT_TRUE(enabled) << json::to_text(enabled.error());
  EXPECT_EQ(f.row_state(enabled->as_object().find("operationId")->as_string())->status, Status::succeeded);
  // The bytes are compared, not just the files' presence, so a restored file with other content
  // would fail.
  EXPECT_EQ(read_bytes(f.mod("base.pak")), "base bytes");
  EXPECT_EQ(read_bytes(f.mod("addon.pak")), "addon bytes");
  EXPECT_TRUE(f.state().disabled_mods.empty());
}

// A ready plan is a promise about a state that can pass. Each case changes something after the
// preview and expects apply to refuse, with no row stored and the ledger as it was.
TEST(ManagedItemToggle, WhatChangedOrRunsBetweenPreviewAndApplyStopsTheToggleBeforeAnyWrite) {
  struct Case {
    std::string name;
    std::function<void(PbzToggleFixture&)> between;
    std::string code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the player changed a file", [](PbzToggleFixture& f) { write_bytes(f.mod("base.pak"), "edited"); },
       "unavailable", "plan_changed"},
      {"the game started", [](PbzToggleFixture& f) { *f.idle = false; }, "busy", "game_running"},
      {"a community-mods operation took the game", [](PbzToggleFixture& f) { *f.mod_slot_free = false; }, "busy", ""},
      {"another item was disabled",
       [](PbzToggleFixture& f) {
         // The other toggle is run through the engine and not through the service. It changes the
         // ledger but leaves no row, so the check for an empty store below stays valid in this
         // case too.
         auto plan = plan_managed_item_toggle(f.game.context(), "addon", transfer::Intent::disable, f.library(),
                                              f.locator());
         ASSERT_TRUE(plan);
         auto summary = compute_planned_change(f.game.context(), *plan);
         ASSERT_TRUE(summary);
         // No items are passed to the transaction, since switching addon off writes none of its
         // files.
         ASSERT_TRUE(run_managed_install_transaction(f.game.context(), "op-other", *summary, {}, {}, {}));
       },
       "unavailable", "plan_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, because every change would otherwise carry over into the next
    // one.
    PbzToggleFixture f;
    ASSERT_TRUE(f.service);
    auto previewed = f.preview("disable", "base");
    ASSERT_TRUE(previewed);
    ASSERT_EQ(previewed->as_object().find("state")->as_string(), "ready");
    const auto ledger = read_bytes(f.game.context().install_dir / "ledger.json");
    c.between(f);
    // Read after the change and not before it: the last case rewrites the ledger itself, and what
    // must not happen is a further write by the refused apply.
    const auto changed_ledger = read_bytes(f.game.context().install_dir / "ledger.json");
    auto applied = f.apply(*previewed, "toggle-1");
    ASSERT_FALSE(applied);
    // "busy" stands for two different causes here. With a running game the reason names it; with
    // the slot taken by another operation there is no reason, and the helper gives "".
    EXPECT_EQ(item_toggle_code(applied.error()), c.code) << json::to_text(applied.error());
    EXPECT_EQ(item_toggle_reason(applied.error()), c.reason) << json::to_text(applied.error());
    // No row and no write.
    auto rows = f.service->store->list_rows();
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(read_bytes(f.game.context().install_dir / "ledger.json"), changed_ledger);
    // In the last case addon.pak is missing because the case itself switched addon off, so its
    // absence says nothing about the refused toggle.
    EXPECT_TRUE(std::filesystem::exists(f.mod("addon.pak")) || c.name == "another item was disabled");
    (void)ledger;
  }
}

// A toggle asks first whether the installation has an unfinished
// transaction, by reading its journal: a journal cut off mid-write is the
// locked-files answer; one that cannot be read is damage, answered as such.
TEST(ManagedItemToggle, AnUnfinishedJournalIsReadBeforeAToggleIsPlanned) {
  struct Case {
    std::string name;
    std::function<void(PbzToggleFixture&)> leave;
    std::string code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a write cut off mid-way",
       [](PbzToggleFixture& f) {
         // An additional item is used, so that the unfinished transaction has nothing to do with
         // the item the toggle names.
         const auto next = f.game.write_item("extra", "1.0", {{"extra.pak", "extra bytes"}});
         // Index 0 cuts the transaction at its first file. The child ends there and leaves the
         // journal in place, with nobody to finish or undo it.
         const auto cut =
             ridod::testing::run_in_child([&] { return f.game.apply({next}, FixtureInstall::select({next}), "op-cut") ? 0 : 1; },
                          {{"RIDOD_CRASH_AT", indexed_crash_point(crash_after_attempted, 0)}});
         ASSERT_EQ(cut.code, platform::crash_exit_code);
       },
       "busy", std::string(recovery_pending_reason)},
      {"a journal that cannot be read",
       [](PbzToggleFixture& f) { write_bytes(f.game.context().install_dir / "active.json", "{\"payload\":"); },
       "failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PbzToggleFixture f;
    c.leave(f);
    // Makes sure that the case really left a journal; without one the request below would be
    // refused for another cause.
    ASSERT_TRUE(std::filesystem::exists(f.game.context().install_dir / "active.json"));
    // The list itself is not read while the journal is there.
    auto answer = f.call("managed.preview", json::Object{{"installId", json::Value("install-1")},
                                                         {"intent", json::Value("disable")},
                                                         {"itemIds", json::Value(json::Array{json::Value(pbz_managed_item_id("addon"))})},
                                                         {"modRevision", json::Value(std::string(64, 'a'))}});
    // The revision sent is 64 times the letter a and comes from no list. If the list were compared
    // first, the reason would be "plan_changed"; the expected answers show that the journal is
    // looked at before that.
    ASSERT_FALSE(answer);
    EXPECT_EQ(item_toggle_code(answer.error()), c.code);
    EXPECT_EQ(item_toggle_reason(answer.error()), c.reason);
    // Being asked for a preview neither repairs nor removes the journal. It stays for the
    // recovery, and even a damaged one is kept.
    EXPECT_TRUE(std::filesystem::exists(f.game.context().install_dir / "active.json"));
  }
}

// The download store refusing an archive because the page's permit went is
// the page's unavailability, not a list that moved.
TEST(ManagedItemToggle, AStoreThatNoLongerAdmitsThePageAnswersUnavailableNotAMovedList) {
  // addon has to be switched off first so that there is something to enable. The flag is set after
  // that, so the withdrawn permit meets the enable and not the disable.
  PbzToggleFixture f;
  auto disabled = f.preview("disable", "addon");
  ASSERT_TRUE(disabled) << json::to_text(disabled.error());
  ASSERT_TRUE(f.apply(*disabled, "request-disable"));
  ASSERT_FALSE(std::filesystem::exists(f.mod("addon.pak")));
  f.permit_withdrawn_at_store = true;
  auto enabled = f.preview("enable", "addon");
  ASSERT_FALSE(enabled);
  EXPECT_EQ(item_toggle_code(enabled.error()), "unavailable");
  // The code alone does not tell the two situations apart: a moved list is "unavailable" as well,
  // but with the reason "plan_changed". The missing reason is what this test is about.
  EXPECT_EQ(item_toggle_reason(enabled.error()), "");
  EXPECT_FALSE(std::filesystem::exists(f.mod("addon.pak")));
}

// Two ways for a preview to give no ticket. A running game is an error, while an item that cannot
// be restored is a successful answer in the state "blocked" that lists what is in the way.
TEST(ManagedItemToggle, APreviewWhileTheGameRunsOrForAnItemThatCannotComeBackAnswersWithoutATicket) {
  PbzToggleFixture f;
  ASSERT_TRUE(f.service);
  *f.idle = false;
  auto running = f.preview("disable", "base");
  // The running game is reported at the preview already, so the player does not first confirm a
  // plan that apply would then refuse.
  ASSERT_FALSE(running);
  EXPECT_EQ(item_toggle_reason(running.error()), "game_running");
  EXPECT_EQ(running.error().as_object().find("message")->as_string(), "退出游戏后再改");
  *f.idle = true;

  auto disabled = f.preview("disable", "addon");
  ASSERT_TRUE(disabled);
  ASSERT_TRUE(f.apply(*disabled, "toggle-1"));
  // The library withdrew addon's archive and the retained copy is gone:
  // a blocked plan naming the list row, no ticket.
  f.store.clear();
  // Both sources for addon's files have to go. With either the store's archive or the retained
  // copy still there, the test would not show an item that cannot come back.
  std::filesystem::remove_all(f.game.context().install_dir / "retained-mods");
  auto blocked = f.preview("enable", "addon");
  // The call succeeds although nothing can be done. A page has to read the state and must not take
  // an answer without an error for a plan it can apply.
  ASSERT_TRUE(blocked) << json::to_text(blocked.error());
  EXPECT_EQ(blocked->as_object().find("state")->as_string(), "blocked");
  EXPECT_EQ(blocked->as_object().find("planId"), nullptr);
  // addon and base, which only addon needed and which went with it.
  const auto& blockers = blocked->as_object().find("blockers")->as_array();
  ASSERT_EQ(blockers.size(), 2u) << json::to_text(*blocked);
  // Collected into a set, so neither the order of the blockers nor the way the ids are spread over
  // them matters.
  std::set<std::string> named;
  for (const auto& blocker : blockers) {
    EXPECT_EQ(blocker.as_object().find("kind")->as_string(), "missing_artifact");
    for (const auto& id : blocker.as_object().find("itemIds")->as_array()) named.insert(id.as_string());
  }
  // The blockers name the rows' derived ids, which the page can match to its list, not the plain
  // item ids "addon" and "base".
  EXPECT_EQ(named, (std::set<std::string>{derive_managed_item_id("pbz", "addon"), derive_managed_item_id("pbz", "base")}));
}

// Disabling base takes addon along; each must come back as it was, so
// what the player did to addon's file blocks the whole toggle before a
// ticket is issued.
TEST(ManagedItemToggle, ADisableIsBlockedWhenWhatGoesWithItCouldNotComeBackAsItWas) {
  // Here the change comes before the preview, unlike the test with changes between preview and
  // apply. The plan is then blocked from the start instead of being refused later.
  struct Case {
    std::string name;
    std::function<void(PbzToggleFixture&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"its file was edited", [](PbzToggleFixture& f) { write_bytes(f.mod("addon.pak"), "edited by the player"); }},
      {"its file was deleted", [](PbzToggleFixture& f) { std::filesystem::remove(f.mod("addon.pak")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PbzToggleFixture f;
    ASSERT_TRUE(f.service);
    c.meanwhile(f);
    const auto before = f.state();
    auto previewed = f.preview("disable", "base");
    ASSERT_TRUE(previewed) << json::to_text(previewed.error());
    EXPECT_EQ(previewed->as_object().find("state")->as_string(), "blocked") << json::to_text(*previewed);
    EXPECT_EQ(previewed->as_object().find("planId"), nullptr);
    const auto& blockers = previewed->as_object().find("blockers")->as_array();
    // One blocker for two items: base's file is unchanged, so the cause is addon alone, and that
    // is enough to hold back base too.
    ASSERT_EQ(blockers.size(), 1u) << json::to_text(*previewed);
    EXPECT_EQ(blockers.front().as_object().find("kind")->as_string(), "external_change");
    EXPECT_EQ(read_bytes(f.mod("base.pak")), "base bytes");
    // Compares the whole recorded state, so a preview that had already noted something about the
    // toggle would fail here.
    EXPECT_EQ(f.state(), before);
  }
}

// The toggle waits only for this installation's own unfinished
// transaction; a journal that does not verify, or names another
// installation, refuses it outright.
TEST(ManagedItemToggle, ATogglePlannedOverAnOpenJournalWaitsOnlyForItsOwnInstallation) {
  // The three journals differ in whose they are and whether they verify. "busy" tells the page to
  // wait for a recovery that can happen; "failed" is for a journal that this installation's
  // recovery cannot settle.
  struct Case {
    std::string name;
    std::optional<std::string> journal_install;  // none: damaged bytes
    std::string code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"its own unfinished transaction", "install-1", "busy", "install_recovery_pending"},
      {"a journal naming another installation", "install-2", "failed", ""},
      {"a damaged journal", std::nullopt, "failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PbzToggleFixture f;
    ASSERT_TRUE(f.service);
    // The list is read before the journal is written. The request then carries a real row id and a
    // current revision, so the refusal can be due to the journal and nothing else.
    const auto listed = f.list();
    const auto* found = PbzToggleFixture::row(listed, "base");
    ASSERT_NE(found, nullptr);
    const auto journal = f.game.context().install_dir / "active.json";
    if (c.journal_install) {
      // Written with the engine's own function, so the journal verifies in both cases. The
      // difference is the installation in its scope: "install-1" is the fixture's, "install-2" is
      // not.
      Decision decision{"op-7", InstallScope{"pbz", *c.journal_install, f.game.root().string()},
                        std::string(64, 'a'), std::string(64, 'b'), {}, 0, f.game.context().layout};
      ASSERT_TRUE(write_managed_decision(journal, decision));
    } else {
      // This text is complete JSON, unlike the cut-off text in the earlier test. It gets past the
      // parser and has to be caught by its checksum.
      write_bytes(journal, "{\"payload\":{},\"checksum\":\"0\"}");
    }
    auto previewed = f.call("managed.preview", json::Object{{"installId", json::Value("install-1")},
                                                            {"intent", json::Value("disable")},
                                                            {"itemIds", json::Value(json::Array{*found->find("id")})},
                                                            {"modRevision", *listed.as_object().find("revision")}});
    ASSERT_FALSE(previewed);
    EXPECT_EQ(item_toggle_code(previewed.error()), c.code) << json::to_text(previewed.error());
    EXPECT_EQ(item_toggle_reason(previewed.error()), c.reason) << json::to_text(previewed.error());
    EXPECT_EQ(read_bytes(f.mod("base.pak")), "base bytes");
  }
}

// Cuts the same toggle at several points, from just after its row was recorded to just before its
// outcome is stored, and starts again after each. The test does not say which result belongs to
// which point; it asks that row, files, ledger and journal agree on one.
TEST(ManagedItemToggle, ACutAtEachPointOfAManagedToggleSettlesAtTheNextStart) {
  struct Cut {
    std::string_view point;
    // Whether the next start finds the installation by its scope (a page
    // of the game mounted) or only by the journal it left.
    bool scope_resolves;
  };
  // The last two entries start without a page, and in the final one index 1 is the second of the
  // two files, counted from 0. One file has then been dealt with before the cut, which is the
  // state where a half-done toggle could be left behind.
  for (const Cut cut : {Cut{crash_toggle_recorded, true}, Cut{crash_after_blobs, true}, Cut{crash_after_journal, true},
                        Cut{crash_after_commit, true}, Cut{crash_toggle_before_outcome, true},
                        Cut{crash_after_journal, false}, Cut{"managed.after-attempted.1", false}}) {
    // Without a page only the journal names the installation: every cut
    // here is made once the journal was written.
    const std::string_view point = cut.point;
    SCOPED_TRACE(std::string(point) + (cut.scope_resolves ? "" : ", no page mounted"));
    PbzToggleFixture f;
    ASSERT_TRUE(f.service);
    auto previewed = f.preview("disable", "base");
    ASSERT_TRUE(previewed);
    // The plan was made in this process and is applied in the child. Should the point not be
    // reached, the child ends with 0 or 3 and the check of the exit code fails.
    const auto exit = ridod::testing::run_in_child([&] { return f.apply(*previewed, "toggle-cut") ? 0 : 3; },
                                                   {{"RIDOD_CRASH_AT", std::string(point)}});
    ASSERT_TRUE(exit.exited);
    ASSERT_EQ(exit.code, platform::crash_exit_code);

    // The next start settles the row from the engine's own record; the
    // files are wholly before or wholly after.
    f.service.reset();
    // Neither plan_toggle nor game_idle is set for this start. Settling a cut toggle works from
    // the records on disk and plans nothing new.
    ManagedServiceHooks hooks;
    const auto root = f.game.root();
    // When the scope does not resolve, the hook fails just as it would with no page mounted. The
    // recovery then has to take the installation's place from the journal.
    hooks.find_install_root = [root, resolves = cut.scope_resolves](const Scope&) -> Result<std::filesystem::path, TaskError> {
      if (!resolves) return fail(TaskError::unavailable);
      return root;
    };
    auto reopened = open_managed_service(f.game.home() / "data", std::move(hooks));
    ASSERT_TRUE(reopened);
    (void)drive_managed_tasks(**reopened);
    auto rows = (*reopened)->store->list_rows();
    ASSERT_TRUE(rows);
    // The row is there even for the earliest cut, as it is recorded before the engine begins to
    // write.
    ASSERT_EQ(rows->size(), 1u);
    const auto status = rows->front().snapshot.state.status;
    // These three states would mean that the operation is still under way, yet the process that
    // ran it is gone. A row left in one of them would never end for the page.
    EXPECT_TRUE(status != Status::writing && status != Status::queued && status != Status::recovery_pending)
        << json::to_text(*payload::snapshot_to_value(rows->front().snapshot));
    // base.pak serves as the measure for everything that follows. If it is gone, addon.pak must be
    // gone, the status must be succeeded and two items must be disabled; if it is there, all of
    // that must be the other way round.
    const bool gone = !std::filesystem::exists(f.mod("base.pak"));
    EXPECT_EQ(gone, !std::filesystem::exists(f.mod("addon.pak")));
    EXPECT_EQ(gone, status == Status::succeeded);
    if (!gone) {
      EXPECT_EQ(read_bytes(f.mod("base.pak")), "base bytes");
    }
    EXPECT_EQ(f.state().disabled_mods.size(), gone ? 2u : 0u);
    EXPECT_FALSE(std::filesystem::exists(f.game.context().install_dir / "active.json"));
    // Files written under a temporary name before the cut must be cleaned up too, not just the
    // journal.
    EXPECT_TRUE(testing::leftover_temps(f.game.root()).empty());
  }
}

// A GTA6 installation with its claimed slot: one managed item the engine
// wrote into "Vantle/mods" and one plug-in file the player dropped there.
struct Gta6MergedFixture {
  static constexpr std::string_view install = "abcdef0123456789";
  // Serves as the source of the items' archives. The installation under test is the one below
  // home, not the one this member sets up for itself.
  FixtureInstall archives{FixtureInstall::Game::gta6};
  ridod::testing::TempDir home;
  std::filesystem::path root = home.path() / "games" / "GTA6";
  std::filesystem::path slot;
  std::vector<std::string> used;
  ItemTogglePage page;
  std::shared_ptr<ManagedService> service;
  // The managed plug-in the engine wrote.
  ManagedPlannedItem skin;

  Gta6MergedFixture() {
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(home.path() / "local");
    std::filesystem::create_directories(home.path() / "LocalAppData");
    // The slot is claimed before the service is opened and before a file is written, since the
    // managed item and the player's file both belong below the claimed folder.
    auto context = slot_context();
    EXPECT_TRUE(context);
    EXPECT_TRUE(games::claim_gta6_slot_folder(*context, context->adjacent));
    slot = context->adjacent.slot_folder();
    write_bytes(slot / "Vantle" / "mods" / "user.asi", "the player's plug-in");
    // The page starts out with a binding for pbz, so game and installation are both replaced to
    // make its requests count for this GTA6 installation.
    page.binding.scope.game = "gta6";
    page.binding.scope.install = std::string(install);
    reopen();
    // The managed item, written by the engine into the slot.
    skin = archives.write_item("skin", "1.0", {{"mods/skin.asi", "managed plug-in"}});
    // This mark is what makes the item a mod of the list. An item whose entries are left unmarked
    // is installed all the same but gets no row, as a later test shows.
    for (auto& entry : skin.entries) entry.gta6_mod = true;
    const auto managed = context_of();
    auto summary = compute_managed_change(managed, {skin}, FixtureInstall::select({skin}), {}, false, false);
    EXPECT_TRUE(summary);
    if (summary) {
      // Written by the engine directly, as in the pbz fixture, so used stays empty until a test
      // toggles something.
      EXPECT_TRUE(run_managed_install_transaction(managed, "op-install", *summary, {skin}, {}, {}));
    }
  }
  std::optional<games::SlotContext> slot_context() const {
    return games::build_slot_context(home.path() / "local", home.path() / "LocalAppData", root, install,
                                     games::SlotBuild::test);
  }
  // Opens the service as a start of the program does.
  void reopen() {
    // Releases the old service before a new one is opened on the same data folder.
    service.reset();
    ManagedServiceHooks hooks;
    hooks.find_install_root = [this](const Scope&) -> Result<std::filesystem::path, TaskError> { return root; };
    // Worked out again at every call, so a service opened after the slot's marker was removed gets
    // the context as it is then.
    hooks.slot_context = [this](const std::filesystem::path&, const std::string&) { return slot_context(); };
    hooks.game_idle = [](const ManagedInstallContext&) { return true; };
    hooks.game_used = [this](const std::string& key) { used.push_back(key); };
    // An empty list, not an empty optional: the programs could be read, and none is running.
    hooks.running_programs = [] { return std::optional(std::vector<std::filesystem::path>{}); };
    hooks.plan_toggle = [](const ManagedInstallContext& context, const std::string& id, transfer::Intent intent,
                                             const PlanCaller&) {
      // There is no library and no way to find an archive here, so a toggle has to be planned from
      // what the installation itself has recorded.
      return plan_managed_item_toggle(context, id, intent, std::nullopt, {});
    };
    hooks.plan = [](const ManagedInstallContext& context, const transfer::Request& request, const PlanCaller&) {
      return plan_managed_operation(context, request, std::nullopt, {});
    };
    auto opened = open_managed_service(home.path() / "data", std::move(hooks));
    EXPECT_TRUE(opened);
    if (opened) service = *opened;
  }
  // The installation as the service resolves it: its files in the slot.
  ManagedInstallContext context_of() const {
    // The files' root is moved to the slot while the scope keeps the game folder as its root. The
    // layout is changed before managed_install_folder is called, because that call takes the
    // layout as well; swapping the two lines could point the tests at another folder than the
    // service uses.
    auto layout = *layout_for_game("gta6", root);
    layout.root = slot.string();
    return ManagedInstallContext{InstallScope{"gta6", std::string(install), root.string()},
                                 managed_install_folder(home.path() / "data", layout, std::string(install)), layout};
  }
  // Adds the installation to every request except managed.apply, which finds its operation by the
  // plan's id.
  Result<json::Value, json::Value> call(std::string_view name, json::Object args) {
    if (name != "managed.apply") args.insert_or_assign("installId", json::Value(std::string(install)));
    return dispatch_managed_block_call(*service, page.admit(), managed_request(name, std::move(args)));
  }
  json::Value list() {
    auto answer = call("managed.mods", {});
    EXPECT_TRUE(answer) << (answer ? "" : json::to_text(answer.error()));
    return answer ? *answer : json::Value(json::Object{});
  }
  // Searches by display name because the player's own plug-ins have no item id. The managed row is
  // called "skin", the player's goes by its file name "user.asi".
  static const json::Object* row_of(const json::Value& list, std::string_view display) {
    for (const auto& item : list.as_object().find("items")->as_array()) {
      if (item.as_object().find("displayName")->as_string() == display) return &item.as_object();
    }
    return nullptr;
  }
  // List, preview and apply in one step, for both kinds of row. A missing row gets a code of its
  // own, and a plan that is not ready is returned as an error, so a caller that sees a success
  // knows that the apply was accepted.
  Result<json::Value, json::Value> toggle(std::string_view intent, std::string_view display, std::string_view request) {
    const auto listed = list();
    const auto* row = row_of(listed, display);
    if (row == nullptr) return fail(json::Value(json::Object{{"code", json::Value("no row")}}));
    auto previewed = call("managed.preview", json::Object{{"intent", json::Value(std::string(intent))},
                                                          {"itemIds", json::Value(json::Array{*row->find("id")})},
                                                          {"modRevision", *listed.as_object().find("revision")}});
    if (!previewed) return previewed;
    if (previewed->as_object().find("state")->as_string() != "ready") return fail(*previewed);
    return call("managed.apply", json::Object{{"planId", *previewed->as_object().find("planId")},
                                              {"requestId", json::Value(std::string(request))}});
  }
};

// After a cut, recovery has to follow the folder recorded in the journal and not the one the
// installation resolves to at the time. The two are made to differ by removing the slot's marker
// in between.
TEST(ManagedGta6List, AToggleCutOffMidWriteIsRolledBackInTheSlotItsJournalNamesWhateverTheBindingSaysNow) {
  Gta6MergedFixture f;
  ASSERT_TRUE(f.service);
  const auto skin = f.slot / "Vantle" / "mods" / "skin.asi";
  // The item has one file, so index 0 is the cut in the middle of its removal, before the
  // transaction was committed.
  const auto exit = ridod::testing::run_in_child([&] { return f.toggle("disable", "skin", "cut") ? 0 : 3; },
                                                 {{"RIDOD_CRASH_AT", "managed.after-attempted.0"}});
  ASSERT_TRUE(exit.exited);
  ASSERT_EQ(exit.code, platform::crash_exit_code);
  // The path stays right after the marker is removed, since context_of() builds on the slot folder
  // the fixture stored and does not resolve it again.
  const auto journal = f.context_of().install_dir / "active.json";
  ASSERT_TRUE(std::filesystem::exists(journal));
  // The slot's marker is gone: the installation now resolves to the game
  // folder, but the files were written below the slot.
  std::filesystem::remove(f.slot / ".ridod-gta6-slot.json");
  f.reopen();
  ASSERT_TRUE(f.service);
  (void)drive_managed_tasks(*f.service);
  // The vanished journal shows that the rollback is complete; the next checks show where it was
  // made.
  EXPECT_FALSE(std::filesystem::exists(journal));
  ASSERT_TRUE(std::filesystem::exists(skin));
  EXPECT_EQ(read_bytes(skin), "managed plug-in");
  // A rollback below the folder the binding now gives would have put the file here, in the game
  // folder, and left the slot without it.
  EXPECT_FALSE(std::filesystem::exists(f.root / "Vantle" / "mods" / "skin.asi"));
}

TEST(ManagedGta6List, MergesTheManagedItemsWithThePlayersPlugInsAndTogglesEachByItsRoute) {
  Gta6MergedFixture f;
  ASSERT_TRUE(f.service);
  ASSERT_EQ(read_bytes(f.slot / "Vantle" / "mods" / "skin.asi"), "managed plug-in");
  const auto list = f.list();
  const auto& items = list.as_object().find("items")->as_array();
  // The managed item's file is its row, not a second one of the player's.
  ASSERT_EQ(items.size(), 2u) << json::to_text(list);
  // The managed row is told from the player's by its source and its itemId, and its id is derived
  // from both the game and the item.
  const auto* managed = Gta6MergedFixture::row_of(list, "skin");
  ASSERT_NE(managed, nullptr) << json::to_text(list);
  EXPECT_EQ(managed->find("source")->as_string(), "managed");
  EXPECT_EQ(managed->find("itemId")->as_string(), "skin");
  EXPECT_EQ(managed->find("id")->as_string(), derive_managed_item_id("gta6", "skin"));
  EXPECT_EQ(managed->find("state")->as_string(), "enabled");
  // The path is relative to the plug-in folder named by root, not to the slot: the file lies at
  // Vantle/mods/skin.asi and is given as "skin.asi".
  EXPECT_EQ(json::to_text(*managed->find("location")), R"({"relativePath":"skin.asi","root":"vantle-mods"})");
  const auto* user = Gta6MergedFixture::row_of(list, "user.asi");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->find("source")->as_string(), "user");
  // Two reads of the unchanged installation: one revision.
  EXPECT_EQ(f.list().as_object().find("revision")->as_string(), list.as_object().find("revision")->as_string());

  // The player's plug-in is renamed; the revision moves.
  auto renamed = f.toggle("disable", "user.asi", "toggle-user");
  ASSERT_TRUE(renamed) << json::to_text(renamed.error());
  EXPECT_TRUE(std::filesystem::exists(f.slot / "Vantle" / "mods" / "user.asi.disabled"));
  // The revision has to move after a toggle, or a page could go on planning from the list it had
  // before.
  EXPECT_NE(f.list().as_object().find("revision")->as_string(), list.as_object().find("revision")->as_string());

  // The managed item goes through the engine: its file is taken out and
  // its record kept for the way back.
  auto disabled = f.toggle("disable", "skin", "toggle-skin");
  ASSERT_TRUE(disabled) << json::to_text(disabled.error());
  EXPECT_FALSE(std::filesystem::exists(f.slot / "Vantle" / "mods" / "skin.asi"));
  const auto after = f.list();
  // The file is gone but the row stays, because the managed rows come from the engine's record.
  // Without the row the player could not switch the item on again.
  ASSERT_NE(Gta6MergedFixture::row_of(after, "skin"), nullptr) << json::to_text(after);
  EXPECT_EQ(Gta6MergedFixture::row_of(after, "skin")->find("state")->as_string(), "disabled");
  // Both ways of toggling report the game as used, the renaming and the engine's transaction, once
  // each.
  EXPECT_EQ(f.used, (std::vector<std::string>{"gta6", "gta6"}));
}

// The removal of a managed plug-in names it, switched on or off: switched
// off, its file is already out of "Vantle/mods", but its record goes.
TEST(ManagedGta6List, TheRemovalOfAManagedPlugInNamesItSwitchedOnOrOff) {
  // Run once with the plug-in in place and once after it was switched off; the expected text is
  // the same both times.
  for (const bool off : {false, true}) {
    SCOPED_TRACE(off ? "switched off" : "switched on");
    Gta6MergedFixture f;
    ASSERT_TRUE(f.service);
    if (off) {
      auto disabled = f.toggle("disable", "skin", "toggle-skin");
      ASSERT_TRUE(disabled) << json::to_text(disabled.error());
      ASSERT_FALSE(std::filesystem::exists(f.slot / "Vantle" / "mods" / "skin.asi"));
    }
    const auto listed = f.list();
    const auto* row = Gta6MergedFixture::row_of(listed, "skin");
    ASSERT_NE(row, nullptr) << json::to_text(listed);
    // A removal names the item by its itemId and sends no list revision, whereas a toggle uses the
    // row's id together with the revision.
    auto previewed = f.call("managed.preview", json::Object{{"intent", json::Value("restore")},
                                                            {"itemIds", json::Value(json::Array{*row->find("itemId")})}});
    ASSERT_TRUE(previewed) << json::to_text(previewed.error());
    ASSERT_EQ(previewed->as_object().find("state")->as_string(), "ready") << json::to_text(*previewed);
    // The version is taken from the record, so it is known even when the file is no longer in the
    // folder.
    EXPECT_EQ(json::to_text(*previewed->as_object().find("summary")->as_object().find("removed")),
              R"([{"displayName":"skin","itemId":"skin","version":"1.0"}])");
  }
}

// Each case changes the disk behind the service's back. The list's revision must notice it, and a
// toggle based on the older list must then be refused.
TEST(ManagedGta6List, TheMergedRevisionCoversThePlayersFilesAndTheLedger) {
  struct Case {
    std::string name;
    std::function<void(Gta6MergedFixture&)> change;
  };
  // The changes touch both plug-in folders, "mods" and "bin/mods", and no case rewrites the
  // ledger. The edit of skin.asi therefore has to show through the file itself, though its name
  // and its record stay the same.
  const std::vector<Case> cases = {
      {"the player's plug-in renamed",
       [](Gta6MergedFixture& f) {
         std::filesystem::rename(f.slot / "Vantle" / "mods" / "user.asi", f.slot / "Vantle" / "mods" / "user.asi.disabled");
       }},
      {"a plug-in added", [](Gta6MergedFixture& f) { write_bytes(f.slot / "Vantle" / "bin" / "mods" / "new.dll", "new"); }},
      {"the managed item's file edited",
       [](Gta6MergedFixture& f) { write_bytes(f.slot / "Vantle" / "mods" / "skin.asi", "edited by the player"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gta6MergedFixture f;
    ASSERT_TRUE(f.service);
    const auto listed = f.list();
    const auto* row = Gta6MergedFixture::row_of(listed, "skin");
    ASSERT_NE(row, nullptr);
    c.change(f);
    // The list is read again just for its revision. The request below still uses the row and the
    // revision from before the change, as a page that has not refreshed would.
    EXPECT_NE(f.list().as_object().find("revision")->as_string(), listed.as_object().find("revision")->as_string());
    // A toggle planned from the list the page showed is refused.
    auto stale = f.call("managed.preview", json::Object{{"intent", json::Value("disable")},
                                                        {"itemIds", json::Value(json::Array{*row->find("id")})},
                                                        {"modRevision", *listed.as_object().find("revision")}});
    ASSERT_FALSE(stale);
    EXPECT_EQ(item_toggle_reason(stale.error()), "plan_changed");
    EXPECT_EQ(stale.error().as_object().find("message")->as_string(), "Mod 列表已变，请刷新后重试");
    // The refused toggle leaves the managed file where it is, including the version the player
    // edited.
    EXPECT_TRUE(std::filesystem::exists(f.slot / "Vantle" / "mods" / "skin.asi"));
  }
}

// A ledger of the same installation that records another scope (rooted
// at the folder holding the slot) is not this installation's: the list
// refuses it instead of passing the slot's managed files off as the
// player's, and neither file is touched.
TEST(ManagedGta6List, RecordsOfAnotherScopeAreRefusedAndLeaveTheSlotsFilesAlone) {
  Gta6MergedFixture f;
  ASSERT_TRUE(f.service);
  // Shows first that the list works with the proper ledger, so the refusal further down is due to
  // the changed scope.
  ASSERT_EQ(f.list().as_object().find("items")->as_array().size(), 2u);
  const auto context = f.context_of();
  auto state = load_managed_install_state(context);
  ASSERT_TRUE(state);
  // A copy with one difference, the scope's root. The installation's id and all the records stay,
  // which is why the id alone cannot tell that this ledger belongs elsewhere.
  Snapshot other = *state;
  other.scope.root = f.slot.parent_path().string();
  // Written by the engine's own function, so the file is well formed and is refused for its scope
  // and not as damaged.
  ASSERT_TRUE(write_managed_snapshot(context.install_dir / "ledger.json", other));
  const auto refused = f.call("managed.mods", {});
  ASSERT_FALSE(refused) << json::to_text(*refused);
  EXPECT_EQ(refused.error().as_object().find("code")->as_string(), "failed");
  EXPECT_TRUE(std::filesystem::exists(f.slot / "Vantle" / "mods" / "user.asi"));
  EXPECT_TRUE(std::filesystem::exists(f.slot / "Vantle" / "mods" / "skin.asi"));
}

// The list's revision is taken over exactly what the list was built from:
// the installation, its game root, the ledger's state as its canonical
// text, the plug-in folders' own scan digest and every row, the rows
// sorted by id as the page gets them.
TEST(ManagedGta6List, TheRevisionIsTakenOverTheInstallationTheLedgersStateTheScanAndTheSortedRows) {
  Gta6MergedFixture f;
  ASSERT_TRUE(f.service);
  // A third row from the other plug-in folder, so that the digest covers a scan of both folders
  // and the sorting has more to do.
  write_bytes(f.slot / "Vantle" / "bin" / "mods" / "another.dll", "another plug-in of the player's");
  const auto listed = f.list();
  const auto& items = listed.as_object().find("items")->as_array();
  ASSERT_EQ(items.size(), 3u) << json::to_text(listed);
  std::vector<ModListItem> rows;
  for (const auto& item : items) {
    // The rows are turned back into records, so that writing them again below gives the fields in
    // the records' own order.
    auto row = json::from_value<ModListItem>(item);
    ASSERT_TRUE(row) << json::to_text(item);
    rows.push_back(std::move(*row));
  }
  auto sorted = rows;
  sort_mod_list_items(sorted);
  // Sorting the rows again changes nothing, so the page received them in the order the digest is
  // taken over.
  EXPECT_EQ(rows, sorted);

  auto state = snapshot_managed_install_state(f.context_of());
  ASSERT_TRUE(state);
  VantleModContext vantle;
  vantle.install_id = std::string(Gta6MergedFixture::install);
  // The two folders are apart on purpose: the game's root identifies the installation, while the
  // plug-ins are scanned below the slot.
  vantle.game_root = f.root;
  vantle.vantle_root = f.slot / "Vantle";
  auto scan = scan_vantle_mod_folders(vantle);
  ASSERT_TRUE(scan);
  // One JSON array of five parts: installation id, game root, ledger state, scan revision and
  // rows. It begins with ["abcdef0123456789", followed by the root as a quoted text. The digest is
  // over these exact bytes, so a part that is added, moved or written differently gives every list
  // a new revision.
  const std::string input = "[" + *json::to_json_text(std::string(Gta6MergedFixture::install)) + "," +
                            *json::to_json_text(f.root.string()) + "," + *json::to_json_text(*state) + "," +
                            *json::to_json_text(scan->revision) + "," + *json::to_json_text(rows) + "]";
  EXPECT_EQ(listed.as_object().find("revision")->as_string(), crypto::sha256_hex(input));
}

// In the slot only the plug-ins are mods: a selected item whose files the
// engine wrote unmarked (the graphics core below "bin") has no row, and
// the plug-in beside it keeps its own.
TEST(ManagedGta6List, AnItemThatWroteNoPlugInIsNotListed) {
  Gta6MergedFixture f;
  ASSERT_TRUE(f.service);
  const auto& skin = f.skin;
  // The entries keep gta6_mod unset, in contrast to the fixture's skin. This is the one thing that
  // separates the two items for the list.
  const auto core = f.archives.write_item("d3d12-core", "1.614", {{"bin/D3D12/D3D12Core.dll", "graphics core"}});
  const auto context = f.context_of();
  // Both items are passed, so skin stays selected beside the new one and its row can be looked for
  // afterwards.
  auto summary = compute_managed_change(context, {skin, core}, FixtureInstall::select({skin, core}), {}, false, false);
  ASSERT_TRUE(summary);
  ASSERT_TRUE(run_managed_install_transaction(context, "op-core", *summary, {skin, core}, {}, {}));
  ASSERT_EQ(read_bytes(f.slot / "Vantle" / "bin" / "D3D12" / "D3D12Core.dll"), "graphics core");
  // The item is installed and recorded. That it has no row below is therefore the list's choice
  // and not the result of a failed installation.
  ASSERT_TRUE(load_managed_install_state(context)->selections.contains("d3d12-core"));

  const auto listed = f.list();
  std::vector<std::string> names;
  for (const auto& item : listed.as_object().find("items")->as_array()) {
    names.push_back(item.as_object().find("displayName")->as_string());
  }
  // Sorted here because the test is about which rows exist, not about their order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"skin", "user.asi"})) << json::to_text(listed);
}

// The rows are read against one state of the ledger: a ledger rewritten
// after they were read is "plan_changed", the same ledger is current.
TEST(ManagedGta6List, RowsReadAtOneLedgerStateAreNoLongerCurrentOnceTheLedgerMoves) {
  // The check protects the time between reading the rows and using them; it is called directly
  // here, without the service.
  Gta6MergedFixture f;
  const auto context = f.context_of();
  auto rows = read_managed_rows(context);
  ASSERT_TRUE(rows);
  // One row, the managed item's. The player's user.asi is not among these rows; it joins the list
  // from the scan of the plug-in folders.
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_TRUE(check_managed_rows_current(context, *rows));
  auto state = load_managed_install_state(context);
  ASSERT_TRUE(state);
  // Changes nothing but a name in the ledger. No file and no selection is added or removed, and
  // the rows still count as outdated.
  state->selections.at("skin").display_name = "Skin, renamed";
  ASSERT_TRUE(write_managed_snapshot(context.install_dir / "ledger.json", *state));
  const auto moved = check_managed_rows_current(context, *rows);
  ASSERT_FALSE(moved);
  // The same reason and message that a toggle with an old revision gets, so the page can treat
  // both as a list to be refreshed.
  EXPECT_EQ(moved.error().reason, std::optional<std::string>("plan_changed"));
  EXPECT_EQ(moved.error().message, std::optional<std::string>("Mod 列表已变，请刷新后重试"));
}

}  // namespace
}  // namespace ridod::managed
