// Toggles of managed items over a fixture game folder: the planner's plans
// for disabling and enabling an item are carried out by the engine's
// transaction, and the ledger, the game files and the retained archives
// are read back.
#include "blocks/managed/library/planner.hpp"

#include <gtest/gtest.h>

#include "../managed/managed_fixture.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/library/proven_library_item.hpp"
#include "library_items.hpp"
#include "library_proofs.hpp"
#include "toggle_items.hpp"

namespace ridod::managed {
namespace {

using testing::FixtureInstall;
using testing::parse_value;
using testing::toggle_item;
using testing::needs_base;
using testing::ToggleItem;

transfer::Request toggle_install_request(std::set<std::string> ids) {
  transfer::Request request;
  request.install_id = "install-1";
  request.intent = transfer::Intent::install;
  request.item_ids = transfer::ItemIdSet(ids.begin(), ids.end());
  return request;
}

Result<Receipt, TransactionFailure> write_toggle_plan(const FixtureInstall& game, const ManagedPlan& plan,
                                                      const std::string& operation) {
  auto summary = compute_planned_change(game.context(), plan);
  if (!summary) return fail(TransactionFailure{summary.error(), {}});
  return run_managed_install_transaction(game.context(), operation, *summary, plan.items, plan.accepted, {});
}

struct ToggleFixture {
  FixtureInstall game;
  ToggleItem base = toggle_item(game, "base", {{"base.pak", "base bytes"}});
  ToggleItem addon = toggle_item(game, "addon", {{"addon.pak", "addon bytes"}, {"addon.utoc", "t"}, {"addon.ucas", "u"}}, "1.0.0", needs_base);
  ToggleItem other = toggle_item(game, "other", {{"other.pak", "other bytes"}});
  std::map<std::string, std::filesystem::path> store{
      {"base", base.archive}, {"addon", addon.archive}, {"other", other.archive}};
  std::vector<json::Value> items{base.item, addon.item, other.item};

  ArtifactLibrary library() const { return build_artifact_library("pbz", items, {}); }
  LocateLibraryArtifact locator() const {
    return [this](const LibraryItem& item) -> Result<std::optional<LocatedArchive>, TaskError> {
      const auto found = store.find(item.declaration.item_id);
      if (found == store.end()) return std::optional<LocatedArchive>();
      return std::optional<LocatedArchive>(LocatedArchive{found->second, {}});
    };
  }
  std::filesystem::path mod(const std::string& name) const { return game.game_file(game.mod_path(name)); }
  Snapshot state() const {
    auto loaded = load_managed_install_state(game.context());
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : Snapshot{};
  }
  // Installs addon (with base) and other, keeping their archives aside as
  // the service does for pbz.
  void install_all() {
    auto plan = plan_managed_operation(game.context(), toggle_install_request({"addon", "other"}), library(), locator());
    ASSERT_TRUE(plan);
    ASSERT_FALSE(plan->blocked()) << plan->blockers.front().kind << " " << *plan->blockers.front().item_ids.begin();
    for (const auto& item : plan->items) {
      ASSERT_TRUE(retain_managed_artifact(game.context(), item.artifact, item.archive, item.archive_size, ""));
    }
    ASSERT_TRUE(write_toggle_plan(game, *plan, "op-install"));
  }
  Result<ManagedPlan, TaskError> toggle(const std::string& id, transfer::Intent intent) const {
    return plan_managed_item_toggle(game.context(), id, intent, library(), locator());
  }
};

TEST(ManagedTogglePlanner, DisablingAnItemTakesOutWhatNeedsItAndWhatOnlyItNeededAndEnablingBringsThemBack) {
  ToggleFixture f;
  f.install_all();
  ASSERT_EQ(ridod::testing::read_bytes(f.mod("base.pak")), "base bytes");

  // Disabling base: addon needs it, so addon goes too; other stays.
  auto disable = f.toggle("base", transfer::Intent::disable);
  ASSERT_TRUE(disable);
  ASSERT_FALSE(disable->blocked());
  EXPECT_TRUE(disable->items.empty());
  EXPECT_EQ(disable->selections.size(), 1u);
  EXPECT_TRUE(disable->selections.contains("other"));
  ASSERT_TRUE(disable->action);
  EXPECT_EQ(disable->action->kind, DisabledModAction::Kind::disable);
  EXPECT_EQ(disable->action->ids, (std::set<std::string>{"addon", "base"}));
  const auto before = f.state();
  // Planning writes nothing, and planning again gives the same plan.
  EXPECT_EQ(f.state(), before);
  auto again = f.toggle("base", transfer::Intent::disable);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *disable);

  ASSERT_TRUE(write_toggle_plan(f.game, *disable, "op-disable"));
  EXPECT_FALSE(std::filesystem::exists(f.mod("base.pak")));
  EXPECT_FALSE(std::filesystem::exists(f.mod("addon.pak")));
  EXPECT_EQ(ridod::testing::read_bytes(f.mod("other.pak")), "other bytes");
  const auto disabled = f.state();
  ASSERT_EQ(disabled.disabled_mods.size(), 2u);
  // Each keeps its selection, its artifact and its paths for the way back.
  EXPECT_EQ(disabled.disabled_mods.at("addon").selection, before.selections.at("addon"));
  EXPECT_EQ(disabled.disabled_mods.at("base").artifact, f.library().items.at("base").identity());
  EXPECT_EQ(disabled.disabled_mods.at("addon").paths.size(), 3u);
  EXPECT_FALSE(disabled.selections.contains("base"));
  // The retained archives of disabled items stay for their way back.
  ASSERT_TRUE(prune_retained_artifacts(f.game.context()));
  EXPECT_TRUE(std::filesystem::exists(retained_artifact_paths(f.game.context().install_dir,
                                                              disabled.disabled_mods.at("addon").artifact)
                                          ->archive));

  // Enabling addon brings base back with it, from the retained copies even
  // once the download store lost them.
  f.store.clear();
  auto enable = f.toggle("addon", transfer::Intent::enable);
  ASSERT_TRUE(enable);
  ASSERT_FALSE(enable->blocked()) << enable->blockers.front().kind;
  ASSERT_EQ(enable->items.size(), 2u);
  for (const auto& item : enable->items) {
    EXPECT_EQ(item.archive.parent_path().filename(), "retained-mods") << item.item_id;
  }
  EXPECT_TRUE(enable->selections.at("addon").explicit_choice);
  EXPECT_EQ(enable->selections.at("base").references, std::set<std::string>{"addon"});
  ASSERT_TRUE(write_toggle_plan(f.game, *enable, "op-enable"));
  EXPECT_EQ(ridod::testing::read_bytes(f.mod("base.pak")), "base bytes");
  EXPECT_EQ(ridod::testing::read_bytes(f.mod("addon.utoc")), "t");
  const auto back = f.state();
  EXPECT_TRUE(back.disabled_mods.empty());
  EXPECT_EQ(back.selections, before.selections);
}

TEST(ManagedTogglePlanner, AnEnableIsBlockedForWhatItCannotBringBack) {
  struct Case {
    std::string name;
    std::function<void(ToggleFixture&)> change;
    std::string blocker;
    std::string item;
  };
  const std::vector<Case> cases = {
      {"the library offers another version",
       [](ToggleFixture& f) {
         f.items[1] = toggle_item(f.game, "addon", {{"addon.pak", "addon two"}}, "2.0.0", needs_base).item;
       },
       "artifact_revoked", "addon"},
      {"the library no longer lists the item", [](ToggleFixture& f) { f.items.erase(f.items.begin() + 1); },
       "missing_artifact", "addon"},
      {"neither a retained copy nor a download",
       [](ToggleFixture& f) {
         f.store.clear();
         std::filesystem::remove_all(f.game.context().install_dir / "retained-mods");
       },
       "missing_artifact", "addon"},
      {"an item it requires is neither selected nor disabled",
       [](ToggleFixture& f) {
         // The same artifact, now declared to need an item this game never had.
         f.items[1].as_object().insert_or_assign(
             "dependencies", parse_value(R"([{"itemId":"base","version":"1.0.0"},{"itemId":"ghost","version":"1.0.0"}])"));
         f.items.push_back(toggle_item(f.game, "ghost", {{"ghost.pak", "ghost"}}).item);
       },
       "unresolved_conflict", "ghost"},
      {"the library refuses the item",
       [](ToggleFixture& f) {
         f.items[1].as_object().insert_or_assign(
             "dependencies", parse_value(R"([{"itemId":"nowhere","version":"1.0.0"}])"));
       },
       "unresolved_conflict", "addon"},
      {"an item it requires is selected again at another version",
       [](ToggleFixture& f) {
         // base comes back on its own from an older release, then the
         // current release (addon needing base 1.0.0) is offered again.
         const auto older = toggle_item(f.game, "base", {{"base.pak", "older base"}}, "0.9.0");
         const std::vector<json::Value> release{older.item};
         const auto library = build_artifact_library("pbz", release, {});
         const auto locate = [&](const LibraryItem&) -> Result<std::optional<LocatedArchive>, TaskError> {
           return std::optional<LocatedArchive>(LocatedArchive{older.archive, {}});
         };
         auto plan = plan_managed_operation(f.game.context(), toggle_install_request({"base"}), library, locate);
         ASSERT_TRUE(plan);
         ASSERT_FALSE(plan->blocked()) << plan->blockers.front().kind;
         ASSERT_TRUE(write_toggle_plan(f.game, *plan, "op-older-base"));
         ASSERT_EQ(f.state().selections.at("base").version, "0.9.0");
       },
       "unresolved_conflict", "addon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToggleFixture f;
    f.install_all();
    auto disable = f.toggle("addon", transfer::Intent::disable);
    ASSERT_TRUE(disable);
    ASSERT_TRUE(write_toggle_plan(f.game, *disable, "op-disable"));
    c.change(f);
    auto enable = f.toggle("addon", transfer::Intent::enable);
    ASSERT_TRUE(enable);
    ASSERT_TRUE(enable->blocked());
    EXPECT_TRUE(enable->items.empty());
    const bool named = std::any_of(enable->blockers.begin(), enable->blockers.end(), [&](const ManagedPlanIssue& issue) {
      return issue.kind == c.blocker && issue.item_ids.contains(c.item);
    });
    EXPECT_TRUE(named) << enable->blockers.front().kind;
  }
}

// The retained copy serves an enable only while its checked record names
// the artifact's content and the archive is there; otherwise the download
// store does, and a damaged record refuses the plan.
TEST(ManagedTogglePlanner, AnEnableTakesTheRetainedCopyOnlyWhileItsRecordVouchesForIt) {
  enum class Source { retained, store, refused };
  struct Case {
    std::string name;
    std::function<void(const RetainedPaths&)> change;
    Source source;
  };
  const std::vector<Case> cases = {
      {"the copy and its record as kept", [](const RetainedPaths&) {}, Source::retained},
      {"the record is gone", [](const RetainedPaths& kept) { std::filesystem::remove(kept.record); }, Source::store},
      {"the archive is gone", [](const RetainedPaths& kept) { std::filesystem::remove(kept.archive); }, Source::store},
      {"the record names other content",
       [](const RetainedPaths& kept) {
         ASSERT_TRUE(write_checked_file_stamp(kept.record, testing::stamp_of_text("other archive")));
       },
       Source::store},
      {"the record is damaged",
       [](const RetainedPaths& kept) { ridod::testing::write_bytes(kept.record, "{\"payload\":{},\"checksum\":\"0\"}"); },
       Source::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToggleFixture f;
    f.install_all();
    auto disable = f.toggle("other", transfer::Intent::disable);
    ASSERT_TRUE(disable);
    ASSERT_TRUE(write_toggle_plan(f.game, *disable, "op-disable"));
    auto kept = retained_artifact_paths(f.game.context().install_dir, f.state().disabled_mods.at("other").artifact);
    ASSERT_TRUE(kept);
    c.change(*kept);
    auto enable = f.toggle("other", transfer::Intent::enable);
    if (c.source == Source::refused) {
      ASSERT_FALSE(enable);
      EXPECT_EQ(enable.error(), TaskError::failed);
      continue;
    }
    ASSERT_TRUE(enable);
    ASSERT_FALSE(enable->blocked()) << enable->blockers.front().kind;
    ASSERT_EQ(enable->items.size(), 1u);
    EXPECT_EQ(enable->items.front().archive, c.source == Source::retained ? kept->archive : f.store.at("other"));
    ASSERT_TRUE(write_toggle_plan(f.game, *enable, "op-enable"));
    EXPECT_EQ(ridod::testing::read_bytes(f.mod("other.pak")), "other bytes");
  }
}

// A disabled item whose artifact the library in force has replaced comes
// back from its retained copy only while the library proof kept with that
// copy is backed by the accepted block list; what comes back is what the
// proven library declared, at the recorded artifact.
TEST(ManagedTogglePlanner, AnEnableOfAReplacedArtifactTakesTheRetainedCopyItsProofVouchesFor) {
  enum class Proof { none_kept, backed, key_replaced };
  struct Case {
    std::string name;
    bool resolver;
    Proof proof;
    bool comes_back;
  };
  const std::vector<Case> cases = {
      {"no resolver of proofs", false, Proof::backed, false},
      {"a copy kept without a proof", true, Proof::none_kept, false},
      {"a proof the accepted list backs", true, Proof::backed, true},
      {"a proof whose key the next list replaced", true, Proof::key_replaced, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProofHome home;
    const auto key = ridod::testing::TestSigningKey::generate();
    home.accept_list(key, "pbz");
    ToggleFixture f;
    const std::string proof =
        c.proof == Proof::none_kept ? std::string()
                                    : block_manifest::write_library_proof(testing::ProofHome::proof_of(key, "pbz", f.items));
    auto install = plan_managed_operation(f.game.context(), toggle_install_request({"addon", "other"}), f.library(),
                                          f.locator());
    ASSERT_TRUE(install);
    ASSERT_FALSE(install->blocked());
    for (const auto& item : install->items) {
      ASSERT_TRUE(retain_managed_artifact(f.game.context(), item.artifact, item.archive, item.archive_size, proof));
    }
    ASSERT_TRUE(write_toggle_plan(f.game, *install, "op-install"));
    const Artifact recorded = f.library().items.at("addon").identity();
    auto disable = f.toggle("addon", transfer::Intent::disable);
    ASSERT_TRUE(disable);
    ASSERT_TRUE(write_toggle_plan(f.game, *disable, "op-disable"));
    ASSERT_FALSE(std::filesystem::exists(f.mod("addon.pak")));
    // The release moves on: addon 2.0.0, from an archive never downloaded.
    f.items[1] = toggle_item(f.game, "addon", {{"addon.pak", "addon two"}}, "2.0.0", needs_base).item;
    f.store.erase("addon");
    f.store.erase("base");
    if (c.proof == Proof::key_replaced) home.accept_list(ridod::testing::TestSigningKey::generate(), "pbz");
    const std::optional<ArtifactLibrary> in_force = f.library();
    const ResolveProvenItem prove = [&](const std::string& id, const Artifact& expected, std::string_view text) {
      return resolve_proven_library_item("pbz", ProofBlock{in_force, {}}, id, expected, text,
                                         ProofAuthority{home.state.get(), home.now()});
    };
    auto enable = plan_managed_item_toggle(f.game.context(), "addon", transfer::Intent::enable, in_force, f.locator(),
                                           c.resolver ? prove : ResolveProvenItem{});
    ASSERT_TRUE(enable) << static_cast<int>(enable.error());
    if (!c.comes_back) {
      ASSERT_TRUE(enable->blocked());
      EXPECT_TRUE(enable->items.empty());
      EXPECT_EQ(enable->blockers, (std::vector<ManagedPlanIssue>{{"artifact_revoked", {"addon"}}}));
      continue;
    }
    ASSERT_FALSE(enable->blocked()) << enable->blockers.front().kind;
    ASSERT_EQ(enable->items.size(), 2u);
    const auto& addon = enable->items.front().item_id == "addon" ? enable->items.front() : enable->items.back();
    EXPECT_EQ(addon.artifact, recorded);
    EXPECT_EQ(addon.version, "1.0.0");
    const auto kept = retained_artifact_paths(f.game.context().install_dir, recorded);
    ASSERT_TRUE(kept);
    EXPECT_EQ(addon.archive, kept->archive);
    ASSERT_TRUE(write_toggle_plan(f.game, *enable, "op-enable"));
    EXPECT_EQ(ridod::testing::read_bytes(f.mod("addon.pak")), "addon bytes");
    EXPECT_EQ(ridod::testing::read_bytes(f.mod("base.pak")), "base bytes");
    const auto back = f.state();
    EXPECT_EQ(back.selections.at("addon").version, "1.0.0");
    EXPECT_TRUE(back.selections.at("base").references.contains("addon"));
    EXPECT_TRUE(back.disabled_mods.empty());
  }
}

// What a write keeps aside before it changes the game: every archive of a
// pbz installation (with the library's proof, or none), a vantle slot's mods
// only with a proof, never a runtime component or a restore; and a copy an
// item was read back from stays with the proof it was kept with.
TEST(ManagedTogglePlanner, APlansArchivesAreKeptAsideWithItsLibraryProof) {
  using Game = FixtureInstall::Game;
  struct Case {
    std::string name;
    Game game;
    std::string proof;
    std::map<std::string, bool> kept;  // item id -> kept aside
  };
  const std::vector<Case> cases = {
      {"pbz without a proof", Game::pbz, "", {{"mod", true}, {"runtime", true}, {"restore", false}}},
      {"pbz with a proof", Game::pbz, R"({"proof":1})", {{"mod", true}, {"runtime", true}, {"restore", false}}},
      {"a vantle slot without a proof", Game::gta6, "", {{"mod", false}, {"runtime", false}, {"restore", false}}},
      {"a vantle slot with a proof", Game::gta6, R"({"proof":2})",
       {{"mod", true}, {"runtime", false}, {"restore", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureInstall game(c.game);
    ManagedPlan plan;
    plan.library_proof = c.proof;
    auto mod = game.write_item("mod", "1.0.0", {{"m.asi", "mod bytes"}});
    mod.plan_adapters = {"pak-mods-dir", "vantle-bin-plugins"};
    auto runtime = game.write_item("runtime", "2.0.0", {{"bin/vantle.exe", "runtime bytes"}});
    runtime.mode = ManagedItemMode::full;
    auto restore = game.write_item("restore", "1.0.0", {{"r.asi", "restore bytes"}});
    restore.kind = ManagedWriteKind::restore;
    plan.items = {mod, runtime, restore};
    ASSERT_TRUE(retain_planned_artifacts(game.context(), plan));
    for (const auto& item : plan.items) {
      const auto kept = retained_artifact_paths(game.context().install_dir, item.artifact);
      ASSERT_TRUE(kept);
      const bool expected = c.kept.at(item.item_id);
      EXPECT_EQ(std::filesystem::exists(kept->archive), expected) << item.item_id;
      if (!expected) continue;
      EXPECT_EQ(ridod::testing::read_bytes(kept->archive), ridod::testing::read_bytes(item.archive)) << item.item_id;
      EXPECT_EQ(ridod::testing::read_bytes(kept->proof), c.proof) << item.item_id;
      auto record = read_retained_artifact_record(game.context(), item.artifact);
      ASSERT_TRUE(record);
      ASSERT_TRUE(record->has_value()) << item.item_id;
      EXPECT_EQ((*record)->proof, c.proof);
    }
    if (c.game == Game::gta6 && c.proof.empty()) continue;
    // Read back from its own copy under a library with another proof, the
    // copy keeps the proof it was kept with.
    auto kept = retained_artifact_paths(game.context().install_dir, mod.artifact);
    ASSERT_TRUE(kept);
    ManagedPlan again;
    again.library_proof = R"({"proof":"later"})";
    auto back = mod;
    back.archive = kept->archive;
    again.items = {back};
    ASSERT_TRUE(retain_planned_artifacts(game.context(), again));
    EXPECT_EQ(ridod::testing::read_bytes(kept->proof), c.proof);
  }
}

// A restore forgets the records of the disabled mods it names (all of
// them, naming none), and the retained archives they held go with the
// next prune; the records it does not name stay.
TEST(ManagedTogglePlanner, ARestoreForgetsTheDisabledModsItNames) {
  struct Case {
    std::string name;
    std::optional<std::set<std::string>> named;
    std::set<std::string> left;
  };
  const std::vector<Case> cases = {
      {"naming one disabled mod", std::set<std::string>{"addon"}, {"base"}},
      {"naming a selected item only", std::set<std::string>{"other"}, {"addon", "base"}},
      {"naming none", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToggleFixture f;
    f.install_all();
    auto disable = f.toggle("base", transfer::Intent::disable);
    ASSERT_TRUE(disable);
    ASSERT_TRUE(write_toggle_plan(f.game, *disable, "op-disable"));
    transfer::Request request;
    request.install_id = "install-1";
    request.intent = transfer::Intent::restore;
    if (c.named) request.item_ids = transfer::ItemIdSet(c.named->begin(), c.named->end());
    auto restore = plan_managed_operation(f.game.context(), request, f.library(), f.locator());
    ASSERT_TRUE(restore);
    ASSERT_FALSE(restore->blocked()) << restore->blockers.front().kind;
    ASSERT_TRUE(write_toggle_plan(f.game, *restore, "op-restore"));
    std::set<std::string> left;
    for (const auto& [id, record] : f.state().disabled_mods) left.insert(id);
    EXPECT_EQ(left, c.left);
    ASSERT_TRUE(prune_retained_artifacts(f.game.context()));
    const auto base_copy =
        retained_artifact_paths(f.game.context().install_dir, f.library().items.at("base").identity());
    ASSERT_TRUE(base_copy);
    EXPECT_EQ(std::filesystem::exists(base_copy->archive), c.left.contains("base"));
  }
}

TEST(ManagedTogglePlanner, AnItemInAnotherStateThanTheToggleExpectsRefusesThePlan) {
  ToggleFixture f;
  f.install_all();
  // Enabling what is enabled, disabling what is unknown to the ledger.
  for (const auto& [id, intent] : std::vector<std::pair<std::string, transfer::Intent>>{
           {"addon", transfer::Intent::enable}, {"ghost", transfer::Intent::disable}, {"ghost", transfer::Intent::enable}}) {
    SCOPED_TRACE(id);
    auto plan = f.toggle(id, intent);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), TaskError::unavailable);
  }
  auto install = f.toggle("addon", transfer::Intent::install);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), TaskError::invalid_params);
}

}  // namespace
}  // namespace ridod::managed
