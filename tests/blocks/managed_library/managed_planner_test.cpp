// The planner over a fixture game folder: library items whose archives the
// test writes, a download store played by a table of verified files, and
// plans carried out by the engine's transaction.
#include "blocks/managed/library/planner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "../managed/managed_fixture.hpp"
#include "blocks/managed/engine/footprint.hpp"
#include "library_items.hpp"

namespace ridod::managed {
namespace {

using testing::digest_of;
using testing::FixtureInstall;
using testing::parse_value;

using Files = std::vector<std::pair<std::string, std::string>>;

// The two halves belong together: the item carries the size and sha256 of the bytes at the archive
// path. A test may still edit the JSON afterwards, as the exclusive group tests do, because the
// digest covers the archive and not the item text.
struct Published {
  json::Value item;
  std::filesystem::path archive;
};

// Writes the archive of an item and the library item that installs it.
Published publish(const FixtureInstall& game, const std::string& id, const Files& files,
                  const std::string& adapter = "pak-mods-dir", const std::string& extra = "") {
  // The path follows from the id alone, and tests that keep just the item (solo, rival) rebuild it
  // as store/<id>.zip. Publishing one id twice in the same game would write to the same path and
  // leave the first item's digest describing bytes that are gone.
  const auto archive = game.home() / "store" / (id + ".zip");
  std::filesystem::create_directories(archive.parent_path());
  auto writer = zip::ZipWriter::create_file(archive);
  std::string members;
  for (const auto& [member, bytes] : files) {
    // The span is a view over the string in files, with no copy made here, which holds because
    // files outlives the add call.
    const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
    EXPECT_TRUE(writer->add(member, std::span(data, bytes.size()), {}));
    // Builds the plan's file list while the archive is written, so both describe the same bytes.
    // The comma goes in front of the second and later entries. For base the one entry has
    // archiveMember and path "base.pak" and size 10. Names are pasted in without JSON escaping, so
    // a member name must hold no quote or backslash.
    members += std::string(members.empty() ? "" : ",") + R"({"archiveMember":")" + member + R"(","path":")" + member +
               R"(","size":)" + std::to_string(bytes.size()) + R"(,"sha256":")" + crypto::sha256_hex(bytes) + R"("})";
  }
  // The archive has to be finished before it is read back, since the item's size and sha256 are
  // those of the complete file.
  EXPECT_TRUE(writer->finish());
  const auto bytes = ridod::testing::read_bytes(archive);
  // The extra text is spliced in just before the closing brace, so it must start with a comma and
  // hold whole key and value pairs. The addon passes a "dependencies" key after the empty one
  // written here, and its tests count on the later one taking effect.
  auto item = parse_value(
      R"({"artifactId":")" + id + R"(-art","version":"1.0.0","purpose":"mod","format":"zip",)"
      R"("url":"https://download.ridod.example/mods/)" + id + R"(.zip","redirectHosts":[],"size":)" +
      std::to_string(bytes.size()) + R"(,"sha256":")" + crypto::sha256_hex(bytes) +
      R"(","upstreamLicense":{"source":"Ridod","evidenceUrl":"https://www.ridod.example/licence",)"
      R"("redistribution":"maker-owned","bundledComponents":[],"repackage":null},"sourceArchiveSha256":null,)"
      R"("itemId":")" + id + R"(","title":"Mod )" + id + R"(","installPlans":[{"adapterId":")" + adapter +
      R"(","files":[)" + members + R"(]}],"dependencies":[],"exclusiveGroups":[],"builds":[],"incompatibleBuilds":[])" +
      extra + "}");
  return {std::move(item), archive};
}

// The download store as the planner sees it: verified files by item id,
// and items whose stored file fails verification.
struct Store {
  // An id without an entry here is answered with an empty optional, a success that means "not
  // downloaded". The planner turns that into a missing_artifact blocker. Runtime components are
  // looked up in the same map under their artifact id.
  std::map<std::string, std::filesystem::path> verified;
  // An id listed here wins over its entry in verified, because the locator tests this set first.
  // The error it yields becomes an invalid_artifact blocker when the item itself is to be
  // installed.
  std::set<std::string> broken;
  // When set, this answers for whatever item is asked about, before either table is read. It
  // stands for the store as a whole saying no, and the planner is expected to hand the code on
  // instead of making a blocker of it.
  std::optional<TaskError> refusal;
  // The returned function holds a pointer to this Store and reads the tables at call time. Changes
  // made to the store after the call are therefore seen, and the Store must outlive the function.
  LocateLibraryArtifact locator() const {
    return [this](const LibraryItem& item) -> Result<std::optional<LocatedArchive>, TaskError> {
      if (refusal) return fail(*refusal);
      if (broken.contains(item.declaration.item_id)) return fail(TaskError::failed);
      const auto found = verified.find(item.declaration.item_id);
      if (found == verified.end()) return std::optional<LocatedArchive>();
      return std::optional<LocatedArchive>(LocatedArchive{found->second, {}});
    };
  }
};

// Names the items the player chose. Dependencies are left out on purpose of the request: the
// planner has to find them through the library, and marks them as not chosen in the plan's
// selections.
transfer::Request install_request(std::set<std::string> ids) {
  transfer::Request request;
  request.install_id = "install-1";
  request.intent = transfer::Intent::install;
  request.item_ids = transfer::ItemIdSet(ids.begin(), ids.end());
  return request;
}

// Without ids the request's item_ids stays unset, which asks for everything to be restored. An
// empty set is a different request, since it would be assigned and so name no item.
transfer::Request restore_request(std::optional<std::set<std::string>> ids) {
  transfer::Request request;
  request.install_id = "install-1";
  request.intent = transfer::Intent::restore;
  if (ids) request.item_ids = transfer::ItemIdSet(ids->begin(), ids->end());
  return request;
}

// Carries a plan out the way the engine does it: the change is computed from the game as it is now
// plus the plan's items, selections and accepted artifacts, then run as one transaction under the
// given operation name. Callers that write several plans into one game give each its own name.
Result<Receipt, TransactionFailure> write_plan(const FixtureInstall& game, const ManagedPlan& plan,
                                               const std::string& operation) {
  auto summary = compute_managed_change(game.context(), plan.items, plan.selections, plan.accepted, false, false);
  // A change that cannot be computed is wrapped in the transaction's failure type, so a caller
  // tests one result whichever of the two steps went wrong.
  if (!summary) return fail(TransactionFailure{summary.error(), {}});
  return run_managed_install_transaction(game.context(), operation, *summary, plan.items, plan.accepted, {});
}

// The usual starting point: a fresh game, a base mod, an addon that needs it, and a store holding
// both archives. Member order matters, because members are initialised in the order they are
// declared and both publish calls write below the home folder of game.
struct PlannerFixture {
  FixtureInstall game;
  Published base = publish(game, "base", {{"base.pak", "base bytes"}});
  // Three files, so that a test can see a whole set being placed. The dependency asks for base at
  // 1.0.0, the version publish gives every item, so it resolves without further setup.
  Published addon = publish(game, "addon", {{"addon.pak", "addon bytes"}, {"addon.utoc", "t"}, {"addon.ucas", "u"}},
                            "pak-mods-dir", R"(,"dependencies":[{"itemId":"base","version":"1.0.0"}])");
  Store store;

  PlannerFixture() {
    store.verified = {{"base", base.archive}, {"addon", addon.archive}};
  }
  // Builds a new library on each call, with base and addon ahead of whatever the test adds. Items
  // the builder refuses do not end up among library.items but are reported through
  // library.rejected.
  ArtifactLibrary library(std::vector<json::Value> more = {}) const {
    std::vector<json::Value> items = {base.item, addon.item};
    for (auto& item : more) items.push_back(std::move(item));
    return build_artifact_library("pbz", items, {});
  }
  std::string read_mod(const std::string& name) const {
    return ridod::testing::read_bytes(game.game_file(game.mod_path(name)));
  }
};

TEST(ManagedPlanner, AnInstallTakesTheDependenciesFromTheStoreAndTheEngineWritesIt) {
  PlannerFixture f;
  const auto library = f.library();
  ASSERT_EQ(library.items.size(), 2u) << library.rejected.size();
  // Only addon is requested. That base appears in the plan at all shows the dependency closure at
  // work.
  auto plan = plan_managed_operation(f.game.context(), install_request({"addon"}), library, f.store.locator());
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->blocked());
  ASSERT_EQ(plan->items.size(), 2u);
  // The indexes pin the order the planner gives: addon comes before base although addon is the one
  // that needs the other. The order of items is thus not an installation order by dependency.
  EXPECT_EQ(plan->items[0].item_id, "addon");
  EXPECT_EQ(plan->items[1].item_id, "base");
  EXPECT_EQ(plan->items[1].archive, f.base.archive);
  EXPECT_EQ(plan->items[1].artifact, library.items.at("base").identity());
  // The last two fields tell why an item is held. Addon was chosen, so the flag is true and
  // nothing needs it. Base was not chosen and is held for addon alone, which is what later lets a
  // restore of addon take base away too.
  EXPECT_EQ(plan->selections.at("addon"), (Selection{"Mod addon", "1.0.0", true, {}}));
  EXPECT_EQ(plan->selections.at("base"), (Selection{"Mod base", "1.0.0", false, {"addon"}}));

  // Planned twice against the unchanged game: the same plan.
  auto again = plan_managed_operation(f.game.context(), install_request({"addon"}), library, f.store.locator());
  ASSERT_TRUE(again);
  // Compares the whole plan, so anything that varies from run to run inside it would fail here. It
  // also shows that planning by itself leaves the game's state alone.
  EXPECT_EQ(*again, *plan);

  ASSERT_TRUE(write_plan(f.game, *plan, "op-1"));
  EXPECT_EQ(f.read_mod("base.pak"), "base bytes");
  EXPECT_EQ(f.read_mod("addon.pak"), "addon bytes");
  EXPECT_EQ(f.read_mod("addon.ucas"), "u");

  // Installed from the accepted artifacts: nothing to write again.
  auto installed = plan_managed_operation(f.game.context(), install_request({"addon"}), library, f.store.locator());
  ASSERT_TRUE(installed);
  // The selections still name both items while the items to write are gone. An empty items list
  // therefore means "nothing to write", not "nothing selected", and has to be read together with
  // blocked().
  EXPECT_TRUE(installed->items.empty());
  EXPECT_FALSE(installed->blocked());
  EXPECT_EQ(installed->selections, plan->selections);
  // Reads the state back from the install folder instead of trusting the plan, then checks that
  // the recorded artifact is the very identity the library offers. That identity is what makes the
  // repeat plan above come out empty.
  auto state = load_managed_install_state(f.game.context());
  ASSERT_TRUE(state);
  const auto items = installed_library_items(*state);
  ASSERT_TRUE(items.contains("addon"));
  EXPECT_EQ(items.at("addon").artifact, library.items.at("addon").identity());
}

TEST(ManagedPlanner, ARestoreTakesTheNamedItemsAndWhatOnlyTheyNeededOrEverythingBack) {
  PlannerFixture f;
  // Only the item of the published pair is kept, so the next line registers the archive by its
  // known path. Without that entry solo would be reported as a missing artifact.
  const auto library = f.library({publish(f.game, "solo", {{"solo.pak", "solo"}}).item});
  f.store.verified["solo"] = f.game.home() / "store" / "solo.zip";
  auto plan = plan_managed_operation(f.game.context(), install_request({"addon", "solo"}), library, f.store.locator());
  ASSERT_TRUE(plan);
  ASSERT_TRUE(write_plan(f.game, *plan, "op-1"));
  ASSERT_TRUE(std::filesystem::exists(f.game.game_file(f.game.mod_path("solo.pak"))));

  // Before this the selection is addon (chosen), base (held for addon) and solo (chosen). Taking
  // addon out leaves base with nothing that needs it, so it falls out as well and solo alone
  // remains.
  auto restore = plan_managed_operation(f.game.context(), restore_request(std::set<std::string>{"addon"}), library,
                                        f.store.locator());
  ASSERT_TRUE(restore);
  // A restore has no archive to unpack. What leaves the game follows from the selections that are
  // missing from the plan, not from an entry in items.
  EXPECT_TRUE(restore->items.empty());
  EXPECT_EQ(std::vector<std::string>{"solo"}, [&] {
    std::vector<std::string> ids;
    for (const auto& entry : restore->selections) ids.push_back(entry.first);
    return ids;
  }());
  // The removal itself happens here. Both addon.pak and base.pak must go, although the request
  // named addon alone, while solo.pak stays in place.
  ASSERT_TRUE(write_plan(f.game, *restore, "op-2"));
  EXPECT_FALSE(std::filesystem::exists(f.game.game_file(f.game.mod_path("addon.pak"))));
  EXPECT_FALSE(std::filesystem::exists(f.game.game_file(f.game.mod_path("base.pak"))));
  EXPECT_TRUE(std::filesystem::exists(f.game.game_file(f.game.mod_path("solo.pak"))));

  auto everything = plan_managed_operation(f.game.context(), restore_request(std::nullopt), library, f.store.locator());
  ASSERT_TRUE(everything);
  EXPECT_TRUE(everything->selections.empty());
  ASSERT_TRUE(write_plan(f.game, *everything, "op-3"));
  EXPECT_FALSE(std::filesystem::exists(f.game.game_file(f.game.mod_path("solo.pak"))));
}

TEST(ManagedPlanner, ARestoreKeepsWhatARemainingItemNeedsAndRefusesWhatIsNotThere) {
  // a (chosen) needs b, b needs c; d is chosen alone.
  struct Case {
    // A row sets either refused, when no plan is made, or the blockers and the ids that are left
    // in the plan's selections.
    std::string name;
    std::set<std::string> named;
    std::optional<TaskError> refused;
    std::vector<ManagedPlanIssue> blockers;
    std::set<std::string> left;
  };
  // Taking a out frees b, whose only dependant was a, and then c, whose only dependant was b, so d
  // is left. Taking b out fails because a still needs it: the blocker names b, and the selections
  // are empty because the plan is blocked, not because everything would be removed. An id without
  // a selection, x, is refused outright.
  const std::vector<Case> cases = {
      {"the chosen head of a chain takes the chain", {"a"}, std::nullopt, {}, {"d"}},
      {"an item a remaining one needs", {"b"}, std::nullopt, {{"unresolved_conflict", {"b"}}}, {}},
      {"an item no one has", {"x"}, TaskError::invalid_params, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureInstall game;
    // The state is written by hand as a ledger, with no mods on disk and no transaction behind it.
    // That is enough because a restore is planned from the recorded selections.
    Snapshot state = fresh_snapshot(game.context().scope);
    state.selections["a"] = Selection{"", "1.0.0", true, {}};
    state.selections["b"] = Selection{"", "1.0.0", false, {"a"}};
    state.selections["c"] = Selection{"", "1.0.0", false, {"b"}};
    state.selections["d"] = Selection{"", "1.0.0", true, {}};
    // No transaction has run in this game, so the install folder is created here before the ledger
    // can be written into it.
    std::filesystem::create_directories(game.context().install_dir);
    ASSERT_TRUE(write_managed_snapshot(game.context().install_dir / "ledger.json", state));
    // Neither a library nor a locator is given. A restore must work without both, for instance
    // when the release no longer has a mod library, so the planner may not call the empty locator
    // on this path.
    auto plan = plan_managed_operation(game.context(), restore_request(c.named), std::nullopt, {});
    if (c.refused) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), *c.refused);
      continue;
    }
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->blockers, c.blockers);
    std::set<std::string> left;
    for (const auto& [id, selection] : plan->selections) left.insert(id);
    EXPECT_EQ(left, c.left);
  }
}

TEST(ManagedPlanner, BlockersNameWhatStandsInTheWayAndRefusalsTheirCode) {
  struct Case {
    const char* name;
    std::set<std::string> ids;
    // Changes the fixture's store or adds library items. It runs before the library is built, so
    // what it adds is part of the library the plan sees. A row that needs no change leaves it
    // empty.
    std::function<void(PlannerFixture&, std::vector<json::Value>&)> setup;
    // Blockers come inside a plan that was made; a refusal means that no plan exists. A row fills
    // in one or the other.
    std::vector<ManagedPlanIssue> blockers;
    std::optional<TaskError> refusal;
  };
  const std::vector<Case> cases = {
      {"an item the library does not know", {"ghost"}, {}, {{"missing_artifact", {"ghost"}}}, {}},
      {"an item the library refused",
       {"rar"},
       [](PlannerFixture&, std::vector<json::Value>& more) {
         // The item is listed but its format makes the library refuse it, so it is reported as
         // invalid_artifact. An id the library has never heard of, ghost in the row before, is
         // missing_artifact instead.
         more.push_back(testing::library_item("rar", [](json::Object& o) { o.insert_or_assign("format", "rar"); }));
       },
       {{"invalid_artifact", {"rar"}}},
       {}},
      {"a dependency never downloaded",
       {"addon"},
       [](PlannerFixture& f, std::vector<json::Value>&) { f.store.verified.erase("base"); },
       {{"missing_artifact", {"base"}}},
       {}},
      {"a stored file failing verification",
       {"addon"},
       [](PlannerFixture& f, std::vector<json::Value>&) { f.store.broken.insert("addon"); },
       {{"invalid_artifact", {"addon"}}},
       {}},
      {"items that exclude each other",
       {"addon", "rival"},
       [](PlannerFixture& f, std::vector<json::Value>& more) {
         // Only rival declares the conflict, and only against addon. The expected blocker still
         // names base as well, which is in the selection because addon needs it.
         more.push_back(publish(f.game, "rival", {{"rival.pak", "r"}}, "pak-mods-dir",
                                R"(,"conflicts":[{"itemId":"addon"}])")
                            .item);
         f.store.verified["rival"] = f.game.home() / "store" / "rival.zip";
       },
       {{"unresolved_conflict", {"addon", "base", "rival"}}},
       {}},
      {"a withdrawn permit at the store",
       {"addon"},
       [](PlannerFixture& f, std::vector<json::Value>&) { f.store.refusal = TaskError::unavailable; },
       {},
       TaskError::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlannerFixture f;
    std::vector<json::Value> more;
    // An empty std::function throws when called, so rows without a setup have to be skipped here.
    if (c.setup) c.setup(f, more);
    auto plan = plan_managed_operation(f.game.context(), install_request(c.ids), f.library(more), f.store.locator());
    if (c.refusal) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(plan) << static_cast<int>(plan.error());
    EXPECT_EQ(plan->blockers, c.blockers);
    // A blocked plan offers nothing to write, even when some of its items could have been
    // installed on their own.
    EXPECT_TRUE(plan->items.empty());
  }
  // Enabling and disabling are the toggle service's.
  PlannerFixture f;
  // One request is reused and only its intent changes. The same ids plan well as an install, so
  // the refusal can come from nothing but the intent.
  auto request = install_request({"addon"});
  for (const auto intent : {transfer::Intent::enable, transfer::Intent::disable}) {
    request.intent = intent;
    auto plan = plan_managed_operation(f.game.context(), request, f.library(), f.store.locator());
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), TaskError::invalid_params);
  }
  // A release without a mod library knows no item.
  auto without = plan_managed_operation(f.game.context(), install_request({"addon"}), std::nullopt, f.store.locator());
  ASSERT_TRUE(without);
  EXPECT_EQ(without->blockers, (std::vector<ManagedPlanIssue>{{"missing_artifact", {"addon"}}}));
}

// Items of one exclusive group stand for alternatives of one thing (one
// skin, one sound set): the next selection may hold one of them at most.
TEST(ManagedPlanner, AnExclusiveGroupAdmitsOneSelectedItem) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> group_of;  // item id -> its exclusive group
    std::set<std::string> ids;
    std::vector<ManagedPlanIssue> blockers;
    // The ids in sorted order, as the planned items are sorted before the comparison. The same
    // list says which files must exist in the game folder at the end of the row.
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"two selected items sharing a group",
       {{"red", "skin"}, {"blue", "skin"}},
       {"red", "blue"},
       {{"unresolved_conflict", {"blue", "red"}}},
       {}},
      {"two selected items in different groups",
       {{"red", "skin"}, {"blue", "sound"}},
       {"red", "blue"},
       {},
       {"blue", "red"}},
      {"one selected, the other of its group left out",
       {{"red", "skin"}, {"blue", "skin"}},
       {"red"},
       {},
       {"red"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlannerFixture f;
    std::vector<json::Value> more;
    for (const auto& [id, group] : c.group_of) {
      auto published = publish(f.game, id, {{id + ".pak", id + " bytes"}});
      // The group is set on the item after the archive was published. That leaves size and sha256
      // valid, because they describe the archive's bytes.
      published.item.as_object().insert_or_assign(
          "exclusiveGroups", parse_value(R"([{"groupId":")" + group + R"(","allowNone":true}])"));
      f.store.verified[id] = published.archive;
      more.push_back(std::move(published.item));
    }
    const auto library = f.library(more);
    // Makes sure the library took the items and kept their group. Without this check the rows that
    // expect no blocker would also pass if the groups had been lost on the way.
    for (const auto& [id, group] : c.group_of) {
      ASSERT_TRUE(library.items.contains(id)) << id;
      ASSERT_EQ(library.items.at(id).declaration.exclusive_groups.size(), 1u) << id;
    }
    auto plan = plan_managed_operation(f.game.context(), install_request(c.ids), library, f.store.locator());
    ASSERT_TRUE(plan) << static_cast<int>(plan.error());
    EXPECT_EQ(plan->blockers, c.blockers);
    // The ids are collected and sorted so that the row tests which items are written and not their
    // order.
    std::vector<std::string> written;
    for (const auto& item : plan->items) written.push_back(item.item_id);
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, c.written);
    if (!plan->blocked()) {
      ASSERT_TRUE(write_plan(f.game, *plan, "op-1"));
      for (const auto& id : c.written) EXPECT_EQ(f.read_mod(id + ".pak"), id + " bytes") << id;
    }
    // A refused selection leaves the game folder as it was.
    for (const auto& [id, group] : c.group_of) {
      // Checks every item of the row, including those that must be absent. In the first row
      // neither file may exist, and in the last red.pak exists while blue.pak does not, although
      // both archives lie in the store.
      const bool chosen = std::find(c.written.begin(), c.written.end(), id) != c.written.end();
      EXPECT_EQ(std::filesystem::exists(f.game.game_file(f.game.mod_path(id + ".pak"))), chosen) << id;
    }
  }
}

// A library of declarations alone, for the conflict search.
struct ConflictItem {
  // Tests fill these fields by position: groups, exclusions, hotkeys, then paths. There is no
  // archive or digest, since the search works on declarations and placements alone.
  std::string id;
  std::vector<payload::ExclusiveGroup> groups;
  std::vector<std::string> excludes;
  std::vector<payload::Hotkey> hotkeys;
  std::vector<std::string> paths;
};
ArtifactLibrary conflict_library(const std::vector<ConflictItem>& items) {
  ArtifactLibrary library;
  for (const auto& item : items) {
    LibraryItem entry;
    entry.declaration.item_id = item.id;
    entry.declaration.exclusive_groups = item.groups;
    // The exclusion names the other item by id, and its second field stays empty. The other item
    // need not be part of the library, as the row with z shows.
    for (const auto& other : item.excludes) entry.declaration.conflicts.push_back(payload::Exclusion{other, {}});
    entry.declaration.hotkeys = item.hotkeys;
    entry.placements = item.paths;
    library.items.emplace(item.id, std::move(entry));
  }
  return library;
}
// Marks every given item as chosen by the player. An id that is merely mentioned in an exclusion
// gets no selection, so it cannot take part in a conflict.
std::map<std::string, Selection> selecting(const std::vector<ConflictItem>& items) {
  std::map<std::string, Selection> out;
  for (const auto& item : items) out[item.id] = Selection{item.id, "1.0.0", true, {}};
  return out;
}

TEST(ManagedPlanConflicts, EachKindIsFoundInItsOrderWithTheIdItsContentGives) {
  struct Found {
    // The text is an array of three: the kind with its own data, a detail string, and the
    // candidate ids in sorted order. Since the id is derived from this content, the same conflict
    // has the same id in a later plan, and an answer can refer to it. A change to key order or
    // spacing in this text changes the ids.
    std::string hashed;  // the text the id is the digest of
    std::set<std::string> candidates;
  };
  struct Case {
    std::string name;
    std::vector<ConflictItem> items;
    std::vector<Found> found;
  };
  // A declared exclusion has no group id of its own, so one is made from the sorted pair. It does
  // not matter which side declares the exclusion, and two items that exclude each other yield one
  // conflict, not two.
  const std::string ab_group = crypto::sha256_hex(R"(["a","b"])");
  // For hotkeys the same key collides when the items share a scope or when one scope is global. F5
  // in "menu" against F5 in "menu" and "game" gives one conflict listing the sorted union of
  // scopes, "game" and "menu". For paths, "mods/a" cannot be a file and also the folder that holds
  // "mods/a/b.txt", and the deeper path becomes the detail. A pair may have conflicts of two
  // kinds, reported separately.
  const std::vector<Case> cases = {
      {"two members of a group",
       {{"a", {{"ui", false}}, {}, {}, {}}, {"b", {{"ui", false}}, {}, {}, {}}},
       {{R"([{"kind":"exclusive","groupId":"ui","allowNone":false},"",["a","b"]])", {"a", "b"}}}},
      {"an exclusion declared by both sides",
       {{"a", {}, {"b"}, {}, {}}, {"b", {}, {"a"}, {}, {}}},
       {{R"([{"kind":"exclusive","groupId":")" + ab_group + R"(","allowNone":true},"declared-exclusion",["a","b"]])",
         {"a", "b"}}}},
      {"an exclusion of an item not selected", {{"a", {}, {"z"}, {}, {}}}, {}},
      {"one hotkey in different scopes", {{"a", {}, {}, {{"F5", "menu"}}, {}}, {"b", {}, {}, {{"F5", "game"}}, {}}}, {}},
      {"one hotkey in a shared scope",
       {{"a", {}, {}, {{"F5", "menu"}}, {}}, {"b", {}, {}, {{"F5", "menu"}, {"F5", "game"}}, {}}},
       {{R"([{"kind":"hotkey","key":"F5","scopes":["game","menu"]},"",["a","b"]])", {"a", "b"}}}},
      {"one hotkey, one of them global",
       {{"a", {}, {}, {{"F5", "global"}}, {}}, {"b", {}, {}, {{"F5", "menu"}}, {}}},
       {{R"([{"kind":"hotkey","key":"F5","scopes":["global","menu"]},"",["a","b"]])", {"a", "b"}}}},
      {"a file inside another item's file",
       {{"x", {}, {}, {}, {"mods/a"}}, {"y", {}, {}, {}, {"mods/a/b.txt"}}},
       {{R"([{"kind":"path"},"mods/a/b.txt",["x","y"]])", {"x", "y"}}}},
      {"a group before an exclusion",
       {{"a", {{"ui", true}}, {"b"}, {}, {}}, {"b", {{"ui", true}}, {}, {}, {}}},
       {{R"([{"kind":"exclusive","groupId":"ui","allowNone":true},"",["a","b"]])", {"a", "b"}},
        {R"([{"kind":"exclusive","groupId":")" + ab_group + R"(","allowNone":true},"declared-exclusion",["a","b"]])",
         {"a", "b"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = detect_plan_conflicts(conflict_library(c.items), selecting(c.items));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), c.found.size());
    for (std::size_t i = 0; i < c.found.size(); ++i) {
      // Compared position by position, so the order in which the kinds are reported is part of
      // what is tested. The last row needs the group conflict ahead of the exclusion.
      EXPECT_EQ((*found)[i].conflict_id, crypto::sha256_hex(c.found[i].hashed)) << c.found[i].hashed;
      EXPECT_EQ((*found)[i].candidate_ids, c.found[i].candidates);
      EXPECT_TRUE((*found)[i].requires_choice);
    }
  }
  // One group declared with two answers to "none allowed" is no library.
  const std::vector<ConflictItem> torn = {{"a", {{"ui", false}}, {}, {}, {}}, {"b", {{"ui", true}}, {}, {}, {}}};
  EXPECT_EQ(detect_plan_conflicts(conflict_library(torn), selecting(torn)).error(), TaskError::invalid_params);
}

TEST(ManagedPlanner, ConflictingItemsAreOfferedAsAChoiceAndTheAnswerDecidesWhatIsWritten) {
  PlannerFixture f;
  std::vector<json::Value> more;
  for (const std::string id : {"red", "blue"}) {
    auto published = publish(f.game, id, {{id + ".pak", id + " bytes"}});
    published.item.as_object().insert_or_assign("exclusiveGroups",
                                                parse_value(R"([{"groupId":"skin","allowNone":true}])"));
    f.store.verified[id] = published.archive;
    more.push_back(std::move(published.item));
  }
  const auto library = f.library(more);
  // Asks for the same two items each time and varies only the choices. As the planner writes
  // nothing, the calls do not influence each other and the conflict keeps its id between them.
  const auto asking = [&](std::vector<transfer::Choice> choices) {
    auto request = install_request({"red", "blue"});
    request.choices = std::move(choices);
    return plan_managed_operation(f.game.context(), request, library, f.store.locator());
  };
  auto first = asking({});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->conflicts.size(), 1u);
  // A reference into first, which therefore has to stay alive and unchanged while the conflict is
  // read.
  const auto& conflict = first->conflicts.front();
  EXPECT_EQ(conflict.candidate_ids, (std::set<std::string>{"blue", "red"}));
  EXPECT_EQ(first->blockers, (std::vector<ManagedPlanIssue>{{"unresolved_conflict", {"blue", "red"}}}));
  EXPECT_TRUE(first->items.empty());

  struct Case {
    std::string name;
    // A choice pairs a conflict id with the candidate to keep. Without a candidate it means that
    // none is kept, which this group permits through allowNone.
    std::vector<transfer::Choice> choices;
    std::optional<TaskError> refused;
    bool blocked;
    std::vector<std::string> written;
  };
  const std::string id = conflict.conflict_id;
  // Keeping red leaves blue out of the plan, and keeping none leaves out both, yet neither plan is
  // blocked. A choice whose id matches no found conflict is passed over, so the real conflict
  // still blocks. Answering one conflict twice, or keeping green, which is not among blue and red,
  // makes the request itself invalid.
  const std::vector<Case> cases = {
      {"keep red", {{id, "red"}}, std::nullopt, false, {"red"}},
      {"keep none", {{id, std::nullopt}}, std::nullopt, false, {}},
      {"a conflict that is not there", {{std::string(64, '0'), "red"}}, std::nullopt, true, {}},
      {"one conflict answered twice", {{id, "red"}, {id, "blue"}}, TaskError::invalid_params, false, {}},
      {"keeping an item that is no candidate", {{id, "green"}}, TaskError::invalid_params, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = asking(c.choices);
    if (c.refused) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), *c.refused);
      continue;
    }
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->blocked(), c.blocked);
    std::vector<std::string> written;
    for (const auto& item : plan->items) written.push_back(item.item_id);
    // No sorting is needed here: in these rows one item at most is left to write.
    EXPECT_EQ(written, c.written);
    if (!c.blocked) {
      // A conflict that has been answered is no longer offered, so a caller can go on asking until
      // the list is empty.
      EXPECT_TRUE(plan->conflicts.empty());
    }
  }
  // Planned once more because the plans made in the loop are gone. Writing it shows that the
  // answer reaches the game folder and not just the plan.
  auto kept = asking({{id, "red"}});
  ASSERT_TRUE(kept && !kept->blocked());
  ASSERT_TRUE(write_plan(f.game, *kept, "op-red"));
  EXPECT_EQ(f.read_mod("red.pak"), "red bytes");
  EXPECT_FALSE(std::filesystem::exists(f.game.game_file(f.game.mod_path("blue.pak"))));
}

TEST(ManagedPlanner, AGta6ModWithoutTheVantleRuntimeIsBlocked) {
  FixtureInstall game(FixtureInstall::Game::gta6);
  const auto mod = publish(game, "skin", {{"skins/a.dds", "dds"}}, "vantle-mods",
                           R"(,"runtimeRequirements":[{"id":"vantle","version":"2.1"}])");
  // The mod itself is sound: the library accepts it and its archive is in the store. The blocker
  // can thus come only from the required runtime, which this fresh game does not have.
  const std::vector<json::Value> items = {mod.item};
  const auto library = build_artifact_library("gta6", items, {});
  ASSERT_TRUE(library.items.contains("skin"));
  Store store;
  store.verified["skin"] = mod.archive;
  auto plan = plan_managed_operation(game.context(), install_request({"skin"}), library, store.locator());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->blockers, (std::vector<ManagedPlanIssue>{{"runtime_requirement_missing", {"skin"}}}));
}

// A vantle runtime package with `files` below its "Vantle" folder, offered
// by the release as the artifact `id` at `version`.
std::pair<content_rules::DownloadArtifact, std::filesystem::path> runtime_package(const FixtureInstall& game,
                                                                                    const std::string& id,
                                                                                    const std::string& version,
                                                                                    const Files& files) {
  // Unlike publish, the version is part of the name, so two versions of one build can lie side by
  // side. Two packages with the same id and version would share a path, and a test that needs both
  // must move the first one away.
  const auto archive = game.home() / "store" / (id + "-" + version + ".zip");
  std::filesystem::create_directories(archive.parent_path());
  auto writer = zip::ZipWriter::create_file(archive);
  for (const auto& [member, bytes] : files) {
    const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
    // Members are given relative to the runtime's folder and packed below "Vantle/". The file
    // "bin/vantle.exe" is installed as "Vantle/bin/vantle.exe" in the game.
    EXPECT_TRUE(writer->add("Vantle/" + member, std::span(data, bytes.size()), {}));
  }
  EXPECT_TRUE(writer->finish());
  const auto bytes = ridod::testing::read_bytes(archive);
  content_rules::DownloadArtifact artifact;
  artifact.artifactId = id;
  artifact.version = version;
  // Together with the zip format this purpose is what lets a vantle build count as a runtime
  // component. With the resource purpose it would not be collected.
  artifact.purpose = content_rules::ArtifactPurpose::distribution;
  artifact.format = "zip";
  artifact.size = bytes.size();
  artifact.sha256 = crypto::sha256_hex(bytes);
  return {artifact, archive};
}

TEST(ManagedPlanner, TheRuntimeInstallsInFullAndThenCarriesTheModsThatNeedIt) {
  FixtureInstall game(FixtureInstall::Game::gta6);
  const auto mod = publish(game, "skin", {{"skins/a.dds", "dds"}}, "vantle-mods",
                           R"(,"runtimeRequirements":[{"id":"vantle","version":"2.1"}])");
  const std::vector<json::Value> items = {mod.item};
  const auto library = build_artifact_library("gta6", items, {});
  const auto [runtime, archive] =
      runtime_package(game, "vantle-nvidia", "2.1",
                      {{"bin/vantle.exe", "MZ runtime"}, {"bin/vantle.dll", "dll"}, {"update-from-old-folder.cmd", "x"}});
  const std::vector<content_rules::DownloadArtifact> release = {runtime};
  const auto runtimes = collect_runtime_components(release);
  ASSERT_TRUE(runtimes.contains("vantle-nvidia"));
  Store store;
  // The mod and the runtime share one store, each under the id by which the planner asks for it.
  store.verified = {{"skin", mod.archive}, {"vantle-nvidia", archive}};

  // Before the runtime, the mod waits for it.
  auto early = plan_managed_operation(game.context(), install_request({"skin"}), library, store.locator(), runtimes);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->blockers, (std::vector<ManagedPlanIssue>{{"runtime_requirement_missing", {"skin"}}}));
  // Two runtimes at once, or a runtime for a game without a slot, are no request.
  auto two = runtimes;
  two.emplace("vantle-amd", runtimes.at("vantle-nvidia"));
  EXPECT_EQ(plan_managed_operation(game.context(), install_request({"vantle-nvidia", "vantle-amd"}), library,
                                   store.locator(), two).error(),
            TaskError::invalid_params);

  // The runtime goes in whole, its helper script left out, as the track's full install.
  auto runtime_plan =
      plan_managed_operation(game.context(), install_request({"vantle-nvidia"}), library, store.locator(), runtimes);
  ASSERT_TRUE(runtime_plan);
  ASSERT_FALSE(runtime_plan->blocked());
  ASSERT_EQ(runtime_plan->items.size(), 1u);
  // A mod is recorded as a selected item, while the runtime is the full install of its track. The
  // later plans depend on this, because the mod's requirement is measured against that full
  // install.
  EXPECT_EQ(runtime_plan->items[0].mode, ManagedItemMode::full);
  ASSERT_TRUE(write_plan(game, *runtime_plan, "op-runtime"));
  EXPECT_EQ(ridod::testing::read_bytes(game.game_file("Vantle/bin/vantle.exe")), "MZ runtime");
  EXPECT_FALSE(std::filesystem::exists(game.game_file("Vantle/update-from-old-folder.cmd")));
  // Reads back what the engine now finds installed. The version is the package's "2.1", the one
  // the mod's runtimeRequirements ask for.
  auto footprint = collect_managed_install_footprint(game.context());
  ASSERT_TRUE(footprint && *footprint);
  EXPECT_EQ((*footprint)->version, "2.1");
  EXPECT_EQ((*footprint)->track, "gta6");

  // Planning the runtime again writes nothing; the mod now plans and installs.
  auto again =
      plan_managed_operation(game.context(), install_request({"vantle-nvidia"}), library, store.locator(), runtimes);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->items.empty());
  // The same request that was blocked at the start of the test. The runtime written in between is
  // what lets it through.
  auto skin = plan_managed_operation(game.context(), install_request({"skin"}), library, store.locator(), runtimes);
  ASSERT_TRUE(skin);
  ASSERT_FALSE(skin->blocked());
  ASSERT_TRUE(write_plan(game, *skin, "op-skin"));
  EXPECT_EQ(ridod::testing::read_bytes(game.game_file("Vantle/mods/skins/a.dds")), "dds");

  // The Direct3D 12 core component installs its package's one DLL into the
  // runtime's "bin/D3D12"; a package with the DLL elsewhere is refused.
  const auto core_package = [&](const std::string& version, const std::string& member) {
    const auto archive = game.home() / "store" / ("d3d12-" + version + ".zip");
    auto writer = zip::ZipWriter::create_file(archive);
    const std::string dll = "MZ core " + version;
    const auto* data = reinterpret_cast<const std::byte*>(dll.data());
    EXPECT_TRUE(writer->add(member, std::span(data, dll.size()), {}));
    EXPECT_TRUE(writer->add("README.txt", std::span(data, 2), {}));
    EXPECT_TRUE(writer->finish());
    const auto bytes = ridod::testing::read_bytes(archive);
    content_rules::DownloadArtifact artifact;
    artifact.artifactId = "microsoft-d3d12core";
    artifact.version = version;
    artifact.purpose = content_rules::ArtifactPurpose::resource;
    // A nupkg is a zip archive, so the same writer produces it and only the declared format
    // differs.
    artifact.format = "nupkg";
    artifact.size = bytes.size();
    artifact.sha256 = crypto::sha256_hex(bytes);
    return std::make_pair(artifact, archive);
  };
  // In the first row the DLL lies at the package's root, the package counts as invalid and nothing
  // is written. In the second it lies below build/native/bin/x64 and is planned. Both rows use one
  // store key, so the second replaces the first row's archive.
  for (const auto& [version, member, planned] :
       {std::tuple<std::string, std::string, bool>{"1.0", "D3D12Core.dll", false},
        std::tuple<std::string, std::string, bool>{"1.1", "build/native/bin/x64/D3D12Core.dll", true}}) {
    SCOPED_TRACE(member);
    const auto [artifact, file] = core_package(version, member);
    const std::vector<content_rules::DownloadArtifact> with_core = {runtime, artifact};
    const auto components = collect_runtime_components(with_core);
    ASSERT_TRUE(components.contains("microsoft-d3d12core"));
    store.verified["microsoft-d3d12core"] = file;
    auto core = plan_managed_operation(game.context(), install_request({"microsoft-d3d12core"}), library,
                                       store.locator(), components);
    ASSERT_TRUE(core);
    // The package passed the store's verification, so the blocker comes from its layout and not
    // from its digest.
    if (!planned) {
      EXPECT_EQ(core->blockers, (std::vector<ManagedPlanIssue>{{"invalid_artifact", {"microsoft-d3d12core"}}}));
      continue;
    }
    ASSERT_FALSE(core->blocked());
    ASSERT_TRUE(write_plan(game, *core, "op-core"));
    EXPECT_EQ(ridod::testing::read_bytes(game.game_file("Vantle/bin/D3D12/D3D12Core.dll")), "MZ core 1.1");
    auto with_d3d12 = collect_managed_install_footprint(game.context());
    // The core must be recorded beside the runtime without displacing it: the footprint is still
    // there and reports the DLL as intact.
    ASSERT_TRUE(with_d3d12 && *with_d3d12);
    EXPECT_TRUE((*with_d3d12)->d3d12_intact);
  }

  // A runtime executable changed on disk no longer counts as the runtime.
  ridod::testing::write_bytes(game.game_file("Vantle/bin/vantle.exe"), "MZ other");
  auto changed = plan_managed_operation(game.context(), install_request({"skin"}), library, store.locator(), runtimes);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->blockers, (std::vector<ManagedPlanIssue>{{"runtime_requirement_missing", {"skin"}}}));
}

// The runtime a mod needs is the build the install recorded only while the
// release's package of that build, when the store holds it, carries the very
// executable the install wrote: a record that names another build (here its
// full install points at a package whose "bin/vantle.exe" differs) leaves
// the mod waiting for its runtime, by install and by toggle alike; without
// the package the install's own record stands, and a stored package that
// fails verification refuses the plan.
TEST(ManagedPlanner, AModsRuntimeIsTheBuildWhosePackageHoldsTheExecutableTheInstallWrote) {
  FixtureInstall game(FixtureInstall::Game::gta6);
  const auto mod = publish(game, "skin", {{"skins/a.dds", "dds"}}, "vantle-mods",
                           R"(,"runtimeRequirements":[{"id":"vantle","version":"2.1"}])");
  const std::vector<json::Value> items = {mod.item};
  const auto library = build_artifact_library("gta6", items, {});
  const auto [installed, archive] =
      runtime_package(game, "vantle-nvidia", "2.1", {{"bin/vantle.exe", "MZ runtime"}, {"bin/vantle.dll", "dll"}});
  Store store;
  store.verified = {{"skin", mod.archive}, {"vantle-nvidia", archive}};
  {
    const std::vector<content_rules::DownloadArtifact> release = {installed};
    auto runtime_plan = plan_managed_operation(game.context(), install_request({"vantle-nvidia"}), library,
                                               store.locator(), collect_runtime_components(release));
    ASSERT_TRUE(runtime_plan && !runtime_plan->blocked());
    ASSERT_TRUE(write_plan(game, *runtime_plan, "op-runtime"));
  }
  const auto ledger_path = game.context().install_dir / "ledger.json";
  // Kept as bytes because the rows below change the ledger. Writing them back returns the game to
  // the state right after the runtime install.
  const auto written_ledger = ridod::testing::read_bytes(ledger_path);
  // The installed build's package stays in the store under its own name.
  const auto installed_archive = game.home() / "store" / "installed-runtime.zip";
  // The next package has the same id and version and would be written to this same path. Moving
  // the first one keeps its bytes available for the last part of the test.
  std::filesystem::rename(archive, installed_archive);
  store.verified["vantle-nvidia"] = installed_archive;

  // The same build id and version packed with another executable: the
  // release offers it, and the install's record is made to name it.
  const auto [other, other_archive] =
      runtime_package(game, "vantle-nvidia", "2.1", {{"bin/vantle.exe", "MZ another"}, {"bin/vantle.dll", "dll"}});
  // Points the record at the other package and leaves the installed files alone. The init-capture
  // gives the lambda its own copy of a structured binding, whose name C++17 does not let a lambda
  // capture directly.
  const auto name_other_build = [&, other = other] {
    auto state = load_managed_install_state(game.context());
    // ASSERT macros return from the function they stand in, so a failure here leaves the lambda
    // and is recorded, but the calling test runs on. They also require the lambda to return
    // nothing.
    ASSERT_TRUE(state);
    ASSERT_EQ(state->full_by_track.size(), 1u);
    // Id and version stay the same as before and only the sha256 differs. The record then agrees
    // with what the release offers, and nothing but the executable inside the package can give the
    // mismatch away.
    state->full_by_track.begin()->second.artifact = Artifact{other.artifactId, other.version, other.sha256};
    ASSERT_TRUE(write_managed_snapshot(ledger_path, *state));
  };
  const std::vector<content_rules::DownloadArtifact> release = {other};
  const auto runtimes = collect_runtime_components(release);
  const std::vector<ManagedPlanIssue> waiting = {{"runtime_requirement_missing", {"skin"}}};

  struct Case {
    const char* name;
    // Says whether the ledger is made to name the other package or keeps the build that was really
    // installed.
    bool names_other_build;
    bool package_stored;
    bool package_broken;
    std::optional<std::vector<ManagedPlanIssue>> blockers;  // none: the plan is refused
  };
  // In the first row the package holds "MZ another" while the install wrote "MZ runtime", so the
  // mod waits. In the second there is no package to compare with. In the third the failed
  // verification refuses the plan. In the last the record keeps its own digest, which the release
  // does not offer, so the other package in the store is not held against it.
  const Case cases[] = {
      {"the record's build holds another executable", true, true, false, waiting},
      {"the record's build is not in the store", true, false, false, std::vector<ManagedPlanIssue>{}},
      {"the record's build fails verification", true, true, true, std::nullopt},
      {"the release no longer offers the recorded build", false, true, false, std::vector<ManagedPlanIssue>{}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Comes before any change to the record, so a row never inherits the record of the one before.
    ridod::testing::write_bytes(ledger_path, written_ledger);
    if (row.names_other_build) name_other_build();
    // Each row gets a store of its own. The mod's archive is in it throughout, so a missing mod
    // can never be the reason for a blocker.
    Store held;
    held.verified = {{"skin", mod.archive}};
    if (row.package_stored) held.verified["vantle-nvidia"] = other_archive;
    if (row.package_broken) held.broken.insert("vantle-nvidia");
    auto plan = plan_managed_operation(game.context(), install_request({"skin"}), library, held.locator(), runtimes);
    if (!row.blockers) {
      ASSERT_FALSE(plan);
      // The error passes through unchanged. For an item that is itself to be installed the same
      // store error would be a blocker inside a plan; here it concerns a package that is only
      // consulted.
      EXPECT_EQ(plan.error(), TaskError::failed);
      continue;
    }
    ASSERT_TRUE(plan) << static_cast<int>(plan.error());
    EXPECT_EQ(plan->blockers, *row.blockers);
  }

  // Brought back by a toggle, the disabled mod meets the same runtime check.
  ridod::testing::write_bytes(ledger_path, written_ledger);
  {
    // Uses the release that really offers the installed build, with its moved archive in the
    // store, so the mod can be installed before it is switched off.
    const std::vector<content_rules::DownloadArtifact> first = {installed};
    auto skin = plan_managed_operation(game.context(), install_request({"skin"}), library, store.locator(),
                                       collect_runtime_components(first));
    ASSERT_TRUE(skin && !skin->blocked());
    ASSERT_TRUE(write_plan(game, *skin, "op-skin"));
  }
  // Disabling is planned without runtime components, as taking a mod out asks nothing of the
  // runtime.
  auto off = plan_managed_item_toggle(game.context(), "skin", transfer::Intent::disable, library, store.locator());
  ASSERT_TRUE(off);
  auto disable = compute_planned_change(game.context(), *off);
  ASSERT_TRUE(disable);
  ASSERT_TRUE(run_managed_install_transaction(game.context(), "op-off", *disable, off->items, off->accepted, {}));
  // Works on the ledger as it is now, with skin recorded as disabled. Writing the saved bytes back
  // at this point would lose that record, and there would be no disabled mod to enable.
  name_other_build();
  Store held;
  held.verified = {{"skin", mod.archive}, {"vantle-nvidia", other_archive}};
  auto on = plan_managed_item_toggle(game.context(), "skin", transfer::Intent::enable, library, held.locator(), {},
                                     runtimes);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->blockers, waiting);
}

// An install beside a GTA6 mod already in the slot answers for that mod:
// it stays only while its files are as written and the library still offers
// the artifact it was installed from.
TEST(ManagedPlanner, AGta6InstallBlocksOnAnInstalledModTheLibraryNoLongerAccountsFor) {
  struct Case {
    const char* name;
    // Changes the files on disk after skin was installed, so that they differ from what the
    // install wrote.
    std::function<void(const FixtureInstall&)> change_game;  // may be empty
    // Changes the library's entry for skin. The installed files and their record stay as they are,
    // so the two kinds of change are tested apart.
    std::function<void(json::Object&)> change_skin;            // may be empty
    bool skin_listed;
    bool blocked;
  };
  // The request is for hud in every row, but the blocker names skin, the mod that can no longer be
  // vouched for. An edited file, a removed file, another artifact digest and a missing library
  // entry all lead to the same blocker.
  const std::vector<Case> cases = {
      {"unchanged", {}, {}, true, false},
      {"a file edited by the player",
       [](const FixtureInstall& game) { ridod::testing::write_bytes(game.game_file("Vantle/mods/skins/a.dds"), "mine"); },
       {}, true, true},
      {"a file removed",
       [](const FixtureInstall& game) { std::filesystem::remove(game.game_file("Vantle/mods/skins/a.dds")); }, {}, true,
       true},
      {"the library offers another artifact",
       {}, [](json::Object& item) { item.insert_or_assign("sha256", json::Value(digest_of('b'))); }, true, true},
      {"the library no longer lists it", {}, {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureInstall game(FixtureInstall::Game::gta6);
    const std::string needs_runtime = R"(,"runtimeRequirements":[{"id":"vantle","version":"2.1"}])";
    const auto skin = publish(game, "skin", {{"skins/a.dds", "dds"}}, "vantle-mods", needs_runtime);
    const auto hud = publish(game, "hud", {{"hud/h.dds", "hud"}}, "vantle-mods", needs_runtime);
    const auto [runtime, archive] = runtime_package(game, "vantle-nvidia", "2.1", {{"bin/vantle.exe", "MZ runtime"}});
    const std::vector<content_rules::DownloadArtifact> release = {runtime};
    const auto runtimes = collect_runtime_components(release);
    Store store;
    // The archive of skin stays in the store in all rows. A blocker is therefore due to the
    // installed files or the library entry and not to a lost download.
    store.verified = {{"skin", skin.archive}, {"hud", hud.archive}, {"vantle-nvidia", archive}};
    const std::vector<json::Value> first_items = {skin.item, hud.item};
    const auto first = build_artifact_library("gta6", first_items, {});
    // The order is needed: skin requires the runtime, so its plan would be blocked if the runtime
    // had not been written first.
    for (const auto& [ids, operation] : {std::pair<std::set<std::string>, std::string>{{"vantle-nvidia"}, "op-runtime"},
                                         std::pair<std::set<std::string>, std::string>{{"skin"}, "op-skin"}}) {
      auto plan = plan_managed_operation(game.context(), install_request(ids), first, store.locator(), runtimes);
      ASSERT_TRUE(plan);
      // The streamed message is evaluated only when the assertion fails. That matters because
      // front() must not be called on the empty blocker list of a plan that is fine.
      ASSERT_FALSE(plan->blocked()) << plan->blockers.front().kind;
      ASSERT_TRUE(write_plan(game, *plan, operation));
    }

    // The change comes after both installs and before the plan for hud, so the record describes
    // files or an artifact that no longer match.
    if (c.change_game) c.change_game(game);
    std::vector<json::Value> now = {hud.item};
    if (c.skin_listed) {
      // Edits a copy, which leaves the item that skin was installed from as it was.
      auto listed = skin.item;
      if (c.change_skin) c.change_skin(listed.as_object());
      now.push_back(std::move(listed));
    }
    const auto library = build_artifact_library("gta6", now, {});
    ASSERT_TRUE(library.items.contains("hud"));
    auto plan = plan_managed_operation(game.context(), install_request({"hud"}), library, store.locator(), runtimes);
    ASSERT_TRUE(plan);
    if (c.blocked) {
      // Nothing is written for hud either: one unaccounted mod in the slot holds up the whole
      // install.
      EXPECT_EQ(plan->blockers, (std::vector<ManagedPlanIssue>{{"unresolved_conflict", {"skin"}}}));
      EXPECT_TRUE(plan->items.empty());
    } else {
      EXPECT_FALSE(plan->blocked());
      ASSERT_EQ(plan->items.size(), 1u);
      EXPECT_EQ(plan->items[0].item_id, "hud");
    }
  }
}

TEST(ManagedPlanner, TheCompatibilityNoteComparesTheRuntimeFoundWithTheFolderInstalledInto) {
  struct Case {
    std::optional<std::filesystem::path> found;
    std::filesystem::path target;
    std::string_view text;
    // Zero goes with a runtime found at the target folder, and two with one that could not be
    // confirmed there.
    std::uint8_t level;
  };
  // The folders are compared in a normalised form: a trailing slash, backslashes and a difference
  // in case ("vantle" and "Vantle") do not make them different. A runtime found in another folder
  // gets the same note as none at all, because it says nothing about the target.
  const std::vector<Case> cases = {
      {std::nullopt, "/games/slot/Vantle", note_unverified, 2},
      {"/games/slot/Vantle", "/games/slot/Vantle", note_validates_existing, 0},
      {"/games/slot/Vantle/", "/games/slot/Vantle", note_validates_existing, 0},
      {"\\games\\slot\\vantle", "/games/slot/Vantle", note_validates_existing, 0},
      {"/games/other/Vantle", "/games/slot/Vantle", note_unverified, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found ? c.found->string() : "none");
    EXPECT_EQ(compatibility_note_for_runtime(c.found, c.target), (CompatibilityNote{std::string(c.text), c.level}));
  }
}

// The tests hold UTF-8 text, so neither the byte count nor the character count would do. For the
// emoji path that is 5 for "mods/", 2 for the surrogate pair and 4 for ".asi", 11 in all, where
// the string has 13 bytes.
TEST(ManagedPlanner, PlacementPathsAreMeasuredInUtf16Units) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 0},
      {"mods/a.asi", 10},
      {"mods/\xc3\xa9.asi", 10},              // é: one unit
      {"mods/\xe6\xa8\xa1.asi", 10},         // 模: one unit
      {"mods/\xf0\x9f\x98\x80.asi", 11},    // an emoji: two units
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 4},
  };
  for (const auto& [path, units] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(placement_path_units(path), units);
  }
  // No paths at all gives no value, which differs from the length 0 of an empty path.
  EXPECT_EQ(longest_placement_path_units({}), std::nullopt);
  const std::vector<std::string> paths = {"a/b", "mods/\xf0\x9f\x98\x80.asi", "bin/x.dll"};
  // The three paths measure 3, 11 and 9 units, so the middle one decides.
  EXPECT_EQ(longest_placement_path_units(paths), 11u);
}

// A plan tells how long a path it places (the room a new slot must leave)
// and, when it installs the runtime, what it meets in the slot.
TEST(ManagedPlanner, APlanMeasuresItsPlacementsAndNotesTheRuntimeItMeets) {
  FixtureInstall game(FixtureInstall::Game::gta6);
  const auto skin = publish(game, "skin", {{"skins/\xe6\xa8\xa1\xf0\x9f\x98\x80/a.dds", "dds"}}, "vantle-mods");
  const std::vector<json::Value> items = {skin.item};
  const auto library = build_artifact_library("gta6", items, {});
  ASSERT_TRUE(library.items.contains("skin"));
  Store store;
  store.verified["skin"] = skin.archive;
  // The rows build on each other: the second finds the folder that the first one wrote, which is
  // why they share one game and must run in this order.
  for (const auto& [version, existing, note] :
       {std::tuple<std::string, bool, std::string_view>{"2.1", false, note_unverified},
        std::tuple<std::string, bool, std::string_view>{"2.2", true, note_validates_existing}}) {
    SCOPED_TRACE(version);
    // Confirms the row's starting point before planning, so a wrong note cannot be blamed on a
    // folder left over or missing.
    EXPECT_EQ(std::filesystem::is_directory(game.game_file("Vantle")), existing);
    const auto [runtime, archive] =
        runtime_package(game, "vantle-nvidia", version, {{"bin/vantle.exe", "MZ " + version}, {"bin/lang/long-file-name.dat", "d"}});
    const std::vector<content_rules::DownloadArtifact> release = {runtime};
    const auto runtimes = collect_runtime_components(release);
    store.verified["vantle-nvidia"] = archive;
    auto plan =
        plan_managed_operation(game.context(), install_request({"vantle-nvidia"}), library, store.locator(), runtimes);
    ASSERT_TRUE(plan);
    ASSERT_FALSE(plan->blocked());
    // Of the two files the longer path has 27 characters, and being plain ASCII its byte size
    // equals its UTF-16 length. The "Vantle/" folder in front is not counted.
    EXPECT_EQ(plan->longest_placement, std::string_view("bin/lang/long-file-name.dat").size());
    EXPECT_EQ(plan->compatibility_note, (CompatibilityNote{std::string(note), existing ? std::uint8_t{0} : std::uint8_t{2}}));
    ASSERT_TRUE(write_plan(game, *plan, "op-runtime-" + version));
  }
  // A mod's plan measures its segment's paths and notes nothing.
  auto mod = plan_managed_operation(game.context(), install_request({"skin"}), library, store.locator(), {});
  ASSERT_TRUE(mod);
  ASSERT_FALSE(mod->blocked()) << mod->blockers.front().kind;
  EXPECT_EQ(mod->longest_placement, 15u);  // "skins/" 6, 模 1, the emoji 2, "/a.dds" 6
  EXPECT_EQ(mod->compatibility_note, std::nullopt);
}

// The game's compatibility declaration has the last word on an install
// that would be planned: what it blocks or warns of is the plan's, and its
// text goes with the plan; a restore declares nothing.
TEST(ManagedPlanner, TheCompatibilityDeclarationDecidesAnInstallsBlockersAndWarnings) {
  using Issues = std::vector<ManagedPlanIssue>;
  struct Case {
    std::string name;
    transfer::Request request;
    // What the declaration gives back when asked. The restore row carries an answer too, with
    // lists that would show up in the plan if the planner asked after all.
    Result<CompatibilityAnswer, TaskError> answer;
    // Expected: refused with a code, or a plan with these lists.
    std::optional<TaskError> refused;
    Issues blockers;
    Issues warnings;
    std::string text;
    std::size_t items = 0;
    // False when the planner must not ask. The row then also proves that the answer left no trace
    // in the plan.
    bool declared = true;
  };
  const Issues incompatible{{"known_incompatible", {"addon"}}};
  const Issues unverified{{"unverified_build", {"addon", "base"}}};
  // Blockers empty the items list while warnings leave it alone: with the warning alone both addon
  // and base are still written. When both are given, the warnings are kept beside the blockers. An
  // error from the declaration is handed on as it is.
  const std::vector<Case> cases = {
      {"a blocker of the declaration blocks the install",
       install_request({"addon"}),
       CompatibilityAnswer{{}, incompatible, "declared-incompatible"},
       std::nullopt, incompatible, {}, "declared-incompatible", 0},
      {"a warning goes with a plan that goes on",
       install_request({"addon"}),
       CompatibilityAnswer{unverified, {}, "declared-unverified"},
       std::nullopt, {}, unverified, "declared-unverified", 2},
      {"warnings stay beside the declaration's blockers",
       install_request({"addon"}),
       CompatibilityAnswer{unverified, incompatible, "declared-both"},
       std::nullopt, incompatible, unverified, "declared-both", 0},
      {"the declaration's failure refuses with its code unchanged",
       install_request({"addon"}),
       fail(TaskError::not_installed),
       TaskError::not_installed, {}, {}, "", 0},
      {"a restore is not declared",
       restore_request(std::nullopt),
       CompatibilityAnswer{unverified, incompatible, "never-asked"},
       std::nullopt, {}, {}, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlannerFixture f;
    const auto library = f.library();
    // Records each call as the track's full install, the selected ids and the ids to be written.
    // It is filled by the lambda and checked after the plan is made, so the number of calls can be
    // tested as well.
    std::vector<std::tuple<std::optional<Artifact>, std::set<std::string>, std::vector<std::string>>> asked;
    const DeclareCompatibility declare = [&](const ManagedInstallContext& context,
                                             const CompatibilityQuestion& question) {
      EXPECT_EQ(context.install_dir, f.game.context().install_dir);
      std::set<std::string> selected;
      for (const auto& [id, held] : question.selection) selected.insert(id);
      std::vector<std::string> items;
      for (const auto& item : question.items) items.push_back(item.item_id);
      asked.emplace_back(question.track_install, std::move(selected), std::move(items));
      return c.answer;
    };
    auto plan = plan_managed_operation(f.game.context(), c.request, library, f.store.locator(), {}, declare);
    if (c.declared) {
      // Asked once, with the selection that would hold and what would be
      // written; this installation has no full install of a track.
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(std::get<0>(asked.front()), std::nullopt);
      EXPECT_EQ(std::get<1>(asked.front()), (std::set<std::string>{"addon", "base"}));
      EXPECT_EQ(std::get<2>(asked.front()), (std::vector<std::string>{"addon", "base"}));
    } else {
      EXPECT_TRUE(asked.empty());
    }
    if (c.refused) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), *c.refused);
      continue;
    }
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->blockers, c.blockers);
    EXPECT_EQ(plan->warnings, c.warnings);
    EXPECT_EQ(plan->declaration_text, c.text);
    EXPECT_EQ(plan->items.size(), c.items);
    if (plan->blocked()) {
      // The question was asked with a selection of two items, yet once the answer blocks the
      // install the plan must not carry that selection on to the engine.
      EXPECT_TRUE(plan->selections.empty());
    }
  }

  // A plan that is already blocked earlier is not put to the declaration.
  PlannerFixture f;
  // With nothing in the store addon already lacks its archive. The plan is blocked at that step,
  // and the declaration must not be called for an install that cannot happen.
  Store empty;
  bool asked = false;
  const DeclareCompatibility declare = [&](const ManagedInstallContext&, const CompatibilityQuestion&)
      -> Result<CompatibilityAnswer, TaskError> {
    asked = true;
    return CompatibilityAnswer{};
  };
  auto missing = plan_managed_operation(f.game.context(), install_request({"addon"}), f.library(), empty.locator(), {},
                                        declare);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->blocked());
  EXPECT_FALSE(asked);
}

TEST(ManagedPlanner, TheClosureFollowsDependenciesOnceEach) {
  const auto needs = [](const std::string& id) {
    // The id is captured by value because it arrives as a reference parameter, and the returned
    // lambda runs after that call has ended.
    return [id](json::Object& o) {
      o.insert_or_assign("dependencies", parse_value(R"([{"itemId":")" + id + R"(","version":"1.0.0"}])"));
    };
  };
  const std::vector<json::Value> items = {testing::library_item("a", needs("b")), testing::library_item("b", needs("a")),
                                          testing::library_item("c", needs("d")), testing::library_item("d")};
  const auto library = build_artifact_library("pbz", items, {});
  // a and b need each other and are refused: they add nothing.
  EXPECT_EQ(collect_item_dependency_closure(library, {"a"}), (std::set<std::string>{"a"}));
  // The requested ids are always part of their own closure, so c brings d along.
  EXPECT_EQ(collect_item_dependency_closure(library, {"c"}), (std::set<std::string>{"c", "d"}));
  // The d that is both requested and needed appears once. The unknown x stays in the set and is
  // not dropped, which lets a caller still report it as missing.
  EXPECT_EQ(collect_item_dependency_closure(library, {"c", "d", "x"}), (std::set<std::string>{"c", "d", "x"}));
}

// A release's runtime components: the vantle builds it distributes as zip
// and the Direct3D 12 core as zip or package, each shown under its name.
TEST(ManagedPlanner, RuntimeComponentsAreTheReleasesRuntimeBuildsUnderTheNamesPlayersSee) {
  using content_rules::ArtifactPurpose;
  struct Case {
    const char* id;
    ArtifactPurpose purpose;
    const char* format;
    std::optional<std::string> shown;  // none: no runtime component
  };
  // Purpose, format and id decide together. A vantle build needs distribution and zip, so a nupkg
  // or a resource is left out. The core is taken as a resource nupkg or a distribution zip, but
  // not for the update or mod purpose. A vantle build without a name of its own, vantle-next, is
  // shown under a general one.
  const std::vector<Case> cases = {
      {"vantle-amd", ArtifactPurpose::distribution, "zip", "AMD 版"},
      {"vantle-nvidia", ArtifactPurpose::distribution, "zip", "NVIDIA 主线"},
      {"vantle-amd-fallback", ArtifactPurpose::distribution, "zip", "AMD 回退版"},
      {"vantle-nvidia-fallback", ArtifactPurpose::distribution, "zip", "NVIDIA 回退版"},
      {"vantle-next", ArtifactPurpose::distribution, "zip", "启动组件"},
      {"vantle-package", ArtifactPurpose::distribution, "nupkg", std::nullopt},
      {"vantle-resource", ArtifactPurpose::resource, "zip", std::nullopt},
      {"microsoft-d3d12core", ArtifactPurpose::resource, "nupkg", "图形运行库"},
      {"microsoft-d3d12core", ArtifactPurpose::distribution, "zip", "图形运行库"},
      {"microsoft-d3d12core", ArtifactPurpose::update, "nupkg", std::nullopt},
      {"microsoft-d3d12core", ArtifactPurpose::mod, "zip", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.format);
    content_rules::DownloadArtifact artifact;
    artifact.artifactId = c.id;
    artifact.version = "1.0.0";
    artifact.purpose = c.purpose;
    artifact.format = c.format;
    const std::vector<content_rules::DownloadArtifact> artifacts{artifact};
    const auto components = collect_runtime_components(artifacts);
    // An artifact that is no runtime component is passed over without an error, since a release
    // lists other downloads as well.
    if (!c.shown) {
      EXPECT_TRUE(components.empty());
      continue;
    }
    ASSERT_EQ(components.size(), 1u);
    const auto& item = components.at(c.id);
    EXPECT_EQ(item.declaration.title, c.shown);
    // The whole declaration is kept, including version, purpose and format, so the planner can
    // later identify the package from the component alone.
    EXPECT_EQ(item.artifact, artifact);
  }
}

}  // namespace
}  // namespace ridod::managed
