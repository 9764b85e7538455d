// The planner over a fixture game folder: library items whose archives the
// test writes, a download store played by a table of verified files, and
// plans carried out by the engine's transaction.
#include "blocks/managed/library/planner.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "../managed/managed_fixture.hpp"
#include "library_items.hpp"

namespace ridod::managed {
namespace {

using testing::digest_of;
using testing::FixtureInstall;
using testing::parse_value;

using Files = std::vector<std::pair<std::string, std::string>>;

struct Published {
  json::Value item;
  std::filesystem::path archive;
};

// Writes the archive of an item and the library item that installs it.
Published publish(const FixtureInstall& game, const std::string& id, const Files& files,
                  const std::string& adapter = "pak-mods-dir", const std::string& extra = "") {
  const auto archive = game.home() / "store" / (id + ".zip");
  std::filesystem::create_directories(archive.parent_path());
  auto writer = zip::ZipWriter::create_file(archive);
  std::string members;
  for (const auto& [member, bytes] : files) {
    const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
    EXPECT_TRUE(writer->add(member, std::span(data, bytes.size()), {}));
    members += std::string(members.empty() ? "" : ",") + R"({"archiveMember":")" + member + R"(","path":")" + member +
               R"(","size":)" + std::to_string(bytes.size()) + R"(,"sha256":")" + crypto::sha256_hex(bytes) + R"("})";
  }
  EXPECT_TRUE(writer->finish());
  const auto bytes = ridod::testing::read_bytes(archive);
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
  std::map<std::string, std::filesystem::path> verified;
  std::set<std::string> broken;
  std::optional<TaskError> refusal;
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

transfer::Request install_request(std::set<std::string> ids) {
  transfer::Request request;
  request.install_id = "install-1";
  request.intent = transfer::Intent::install;
  request.item_ids = transfer::ItemIdSet(ids.begin(), ids.end());
  return request;
}

transfer::Request restore_request(std::optional<std::set<std::string>> ids) {
  transfer::Request request;
  request.install_id = "install-1";
  request.intent = transfer::Intent::restore;
  if (ids) request.item_ids = transfer::ItemIdSet(ids->begin(), ids->end());
  return request;
}

Result<Receipt, TransactionFailure> write_plan(const FixtureInstall& game, const ManagedPlan& plan,
                                               const std::string& operation) {
  auto summary = compute_managed_change(game.context(), plan.items, plan.selections, plan.accepted, false, false);
  if (!summary) return fail(TransactionFailure{summary.error(), {}});
  return run_managed_install_transaction(game.context(), operation, *summary, plan.items, plan.accepted, {});
}

struct PlannerFixture {
  FixtureInstall game;
  Published base = publish(game, "base", {{"base.pak", "base bytes"}});
  Published addon = publish(game, "addon", {{"addon.pak", "addon bytes"}, {"addon.utoc", "t"}, {"addon.ucas", "u"}},
                            "pak-mods-dir", R"(,"dependencies":[{"itemId":"base","version":"1.0.0"}])");
  Store store;

  PlannerFixture() {
    store.verified = {{"base", base.archive}, {"addon", addon.archive}};
  }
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
  auto plan = plan_managed_operation(f.game.context(), install_request({"addon"}), library, f.store.locator());
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->blocked());
  ASSERT_EQ(plan->items.size(), 2u);
  EXPECT_EQ(plan->items[0].item_id, "addon");
  EXPECT_EQ(plan->items[1].item_id, "base");
  EXPECT_EQ(plan->items[1].archive, f.base.archive);
  EXPECT_EQ(plan->items[1].artifact, library.items.at("base").identity());
  EXPECT_EQ(plan->selections.at("addon"), (Selection{"Mod addon", "1.0.0", true, {}}));
  EXPECT_EQ(plan->selections.at("base"), (Selection{"Mod base", "1.0.0", false, {"addon"}}));

  // Planned twice against the unchanged game: the same plan.
  auto again = plan_managed_operation(f.game.context(), install_request({"addon"}), library, f.store.locator());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *plan);

  ASSERT_TRUE(write_plan(f.game, *plan, "op-1"));
  EXPECT_EQ(f.read_mod("base.pak"), "base bytes");
  EXPECT_EQ(f.read_mod("addon.pak"), "addon bytes");
  EXPECT_EQ(f.read_mod("addon.ucas"), "u");

  // Installed from the accepted artifacts: nothing to write again.
  auto installed = plan_managed_operation(f.game.context(), install_request({"addon"}), library, f.store.locator());
  ASSERT_TRUE(installed);
  EXPECT_TRUE(installed->items.empty());
  EXPECT_FALSE(installed->blocked());
  EXPECT_EQ(installed->selections, plan->selections);
  auto state = load_managed_install_state(f.game.context());
  ASSERT_TRUE(state);
  const auto items = installed_library_items(*state);
  ASSERT_TRUE(items.contains("addon"));
  EXPECT_EQ(items.at("addon").artifact, library.items.at("addon").identity());
}

TEST(ManagedPlanner, ARestoreTakesTheNamedItemsAndWhatOnlyTheyNeededOrEverythingBack) {
  PlannerFixture f;
  const auto library = f.library({publish(f.game, "solo", {{"solo.pak", "solo"}}).item});
  f.store.verified["solo"] = f.game.home() / "store" / "solo.zip";
  auto plan = plan_managed_operation(f.game.context(), install_request({"addon", "solo"}), library, f.store.locator());
  ASSERT_TRUE(plan);
  ASSERT_TRUE(write_plan(f.game, *plan, "op-1"));
  ASSERT_TRUE(std::filesystem::exists(f.game.game_file(f.game.mod_path("solo.pak"))));

  auto restore = plan_managed_operation(f.game.context(), restore_request(std::set<std::string>{"addon"}), library,
                                        f.store.locator());
  ASSERT_TRUE(restore);
  EXPECT_TRUE(restore->items.empty());
  EXPECT_EQ(std::vector<std::string>{"solo"}, [&] {
    std::vector<std::string> ids;
    for (const auto& entry : restore->selections) ids.push_back(entry.first);
    return ids;
  }());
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

TEST(ManagedPlanner, BlockersNameWhatStandsInTheWayAndRefusalsTheirCode) {
  struct Case {
    const char* name;
    std::set<std::string> ids;
    std::function<void(PlannerFixture&, std::vector<json::Value>&)> setup;
    std::vector<ManagedPlanIssue> blockers;
    std::optional<TaskError> refusal;
  };
  const std::vector<Case> cases = {
      {"an item the library does not know", {"ghost"}, {}, {{"missing_artifact", {"ghost"}}}, {}},
      {"an item the library refused",
       {"rar"},
       [](PlannerFixture&, std::vector<json::Value>& more) {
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
    if (c.setup) c.setup(f, more);
    auto plan = plan_managed_operation(f.game.context(), install_request(c.ids), f.library(more), f.store.locator());
    if (c.refusal) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(plan) << static_cast<int>(plan.error());
    EXPECT_EQ(plan->blockers, c.blockers);
    EXPECT_TRUE(plan->items.empty());
  }
  // Enabling and disabling are the toggle service's.
  PlannerFixture f;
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
      published.item.as_object().insert_or_assign(
          "exclusiveGroups", parse_value(R"([{"groupId":")" + group + R"(","allowNone":true}])"));
      f.store.verified[id] = published.archive;
      more.push_back(std::move(published.item));
    }
    const auto library = f.library(more);
    for (const auto& [id, group] : c.group_of) {
      ASSERT_TRUE(library.items.contains(id)) << id;
      ASSERT_EQ(library.items.at(id).declaration.exclusive_groups.size(), 1u) << id;
    }
    auto plan = plan_managed_operation(f.game.context(), install_request(c.ids), library, f.store.locator());
    ASSERT_TRUE(plan) << static_cast<int>(plan.error());
    EXPECT_EQ(plan->blockers, c.blockers);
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
      const bool chosen = std::find(c.written.begin(), c.written.end(), id) != c.written.end();
      EXPECT_EQ(std::filesystem::exists(f.game.game_file(f.game.mod_path(id + ".pak"))), chosen) << id;
    }
  }
}

TEST(ManagedPlanner, AGta6ModWithoutTheVantleRuntimeIsBlocked) {
  FixtureInstall game(FixtureInstall::Game::gta6);
  const auto mod = publish(game, "skin", {{"skins/a.dds", "dds"}}, "vantle-mods",
                           R"(,"runtimeRequirements":[{"id":"vantle","version":"2.1"}])");
  const std::vector<json::Value> items = {mod.item};
  const auto library = build_artifact_library("gta6", items, {});
  ASSERT_TRUE(library.items.contains("skin"));
  Store store;
  store.verified["skin"] = mod.archive;
  auto plan = plan_managed_operation(game.context(), install_request({"skin"}), library, store.locator());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->blockers, (std::vector<ManagedPlanIssue>{{"runtime_requirement_missing", {"skin"}}}));
}

TEST(ManagedPlanner, TheClosureFollowsDependenciesOnceEach) {
  const auto needs = [](const std::string& id) {
    return [id](json::Object& o) {
      o.insert_or_assign("dependencies", parse_value(R"([{"itemId":")" + id + R"(","version":"1.0.0"}])"));
    };
  };
  const std::vector<json::Value> items = {testing::library_item("a", needs("b")), testing::library_item("b", needs("a")),
                                          testing::library_item("c", needs("d")), testing::library_item("d")};
  const auto library = build_artifact_library("pbz", items, {});
  // a and b need each other and are refused: they add nothing.
  EXPECT_EQ(collect_item_dependency_closure(library, {"a"}), (std::set<std::string>{"a"}));
  EXPECT_EQ(collect_item_dependency_closure(library, {"c"}), (std::set<std::string>{"c", "d"}));
  EXPECT_EQ(collect_item_dependency_closure(library, {"c", "d", "x"}), (std::set<std::string>{"c", "d", "x"}));
}

}  // namespace
}  // namespace ridod::managed
