// Disabling managed mods: the action attached to a removal, checked on the
// real files of a temporary game folder, carried through the journaled
// transaction, and re-applied by it right before writing.
#include <gtest/gtest.h>

#include <functional>

#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/engine/transaction.hpp"
#include "managed_fixture.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::write_bytes;
using testing::FixtureInstall;
using testing::stamp_of_text;
using Kind = ManagedInstallError::Kind;
using Action = DisabledModAction;

// The id set is mandatory for a disable, whereas forgetting takes an optional one, so only a
// forget can leave its ids unnamed.
Action disable(std::set<std::string> ids) { return Action{Action::Kind::disable, std::move(ids)}; }
// Passing std::nullopt forgets all records, while an empty set names none and leaves them all in
// place. The two must not be folded into one another.
Action forget(std::optional<std::set<std::string>> ids) { return Action{Action::Kind::forget, std::move(ids)}; }

// Installs every item, selected explicitly, in one operation.
void install(const FixtureInstall& game, const std::vector<ManagedPlannedItem>& items, const std::string& op) {
  // Each item is selected explicitly, so the ledger gains a selection per id, which plan_keeping
  // later looks up.
  auto done = game.apply(items, FixtureInstall::select(items), op);
  // ASSERT_TRUE returns from the function it stands in, which is why this helper returns void. A
  // failure is recorded, but the calling test still runs on past the call.
  ASSERT_TRUE(done) << describe(done.error().error);
}

// The removal of everything but `keep`, from what the ledger holds now.
ManagedResult<ManagedChangeSummary> plan_keeping(const FixtureInstall& game, const std::vector<std::string>& keep) {
  // The ledger is read anew on each call, so a plan made after a transaction starts from what that
  // transaction committed.
  auto state = load_managed_install_state(game.context());
  if (!state) return fail(std::move(state).error());
  std::map<std::string, Selection> selections;
  // Each kept id must be selected in the ledger now, since at() throws for an unknown one.
  for (const auto& id : keep) selections[id] = state->selections.at(id);
  // No items are offered, so nothing new is installed. A mod is removed by being absent from the
  // selections: with alpha and beta installed and only beta kept, alpha's files go.
  return game.plan({}, selections);
}

// Follows one disable from plan to ledger: the action is attached to a plain removal, compared
// with what the registry computes, then run, after which files and ledger are checked.
TEST(ManagedDisabledMods, ADisabledModLeavesTheGameAndItsRecordComesWithTheCommit) {
  FixtureInstall game;
  auto alpha = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}, {"sub/b.pak", "bee"}});
  auto beta = game.write_item("beta", "1.0", {{"c.pak", "beta"}});
  install(game, {alpha, beta}, "op-install");

  auto summary = plan_keeping(game, {"beta"});
  ASSERT_TRUE(summary) << describe(summary.error());
  // The action edits the summary in place, so this copy keeps the plain removal for the selection
  // and digest comparisons below.
  const auto before = *summary;
  ASSERT_TRUE(apply_disabled_mod_action(game.context().layout, *summary, disable({"alpha"})));
  EXPECT_EQ(summary->pbz_change, disable({"alpha"}));
  ASSERT_EQ(summary->next.disabled_mods.size(), 1u);
  const DisabledMod& record = summary->next.disabled_mods.at("alpha");
  EXPECT_EQ(record.artifact, alpha.artifact);
  // The selection is compared with the prior state's, because the next state no longer selects
  // alpha.
  EXPECT_EQ(record.selection, before.prior.selections.at("alpha"));
  // Vectors compare in order, so this fixes the sequence of the paths as well as their set.
  EXPECT_EQ(record.paths, (std::vector<std::string>{game.mod_path("a.pak"), game.mod_path("sub/b.pak")}));
  // The action is the last key of the summary's text and changes its digest.
  const auto text = canonical_summary_text(*summary);
  EXPECT_TRUE(text.ends_with(",\"repair_backups\":{},\"pbz_change\":{\"Disable\":[\"alpha\"]}}")) << text;
  EXPECT_NE(digest_managed_change(*summary), digest_managed_change(before));

  // The registry's disable is this removal with the action, marked as
  // carrying signed resources.
  auto registry = compute_managed_disable(game.context(), summary->next.selections, {"alpha"});
  ASSERT_TRUE(registry) << describe(registry.error());
  // Both summaries are compared whole, so the one field expected to differ is set on a copy, and
  // the summary run below stays as planned.
  auto expected = *summary;
  expected.signed_resources = true;
  EXPECT_EQ(*registry, expected);

  // A removal has no new contents to bring in, so the planned items are empty, as are the accepted
  // stamps.
  auto done = run_managed_install_transaction(game.context(), "op-disable", *summary, {}, {}, {});
  ASSERT_TRUE(done) << describe(done.error().error);
  EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("a.pak"))));
  EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("sub/b.pak"))));
  // The kept mod's file shows that the removal took only alpha's files.
  EXPECT_TRUE(std::filesystem::exists(game.game_file(game.mod_path("c.pak"))));
  auto state = load_managed_install_state(game.context());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->disabled_mods, summary->next.disabled_mods);
  EXPECT_FALSE(state->selections.contains("alpha"));
}

// Disables alpha and beta in one operation, then checks each form of forget against those two
// records, first on summaries alone and last through a transaction.
TEST(ManagedDisabledMods, ForgettingDropsTheNamedRecordsOrAllOfThem) {
  FixtureInstall game;
  auto alpha = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}});
  auto beta = game.write_item("beta", "1.0", {{"b.pak", "beta"}});
  auto gamma = game.write_item("gamma", "1.0", {{"c.pak", "gamma"}});
  install(game, {alpha, beta, gamma}, "op-install");
  auto summary = plan_keeping(game, {"gamma"});
  ASSERT_TRUE(summary);
  ASSERT_TRUE(apply_disabled_mod_action(game.context().layout, *summary, disable({"alpha", "beta"})));
  ASSERT_TRUE(run_managed_install_transaction(game.context(), "op-disable", *summary, {}, {}, {}));

  // Here left holds the ids whose records remain, and text_end is the exact end of the canonical
  // text, where no ids (null) and an empty list ([]) must read differently.
  struct Case {
    std::optional<std::set<std::string>> ids;
    std::set<std::string> left;
    std::string text_end;
  };
  const std::vector<Case> cases = {
      {std::set<std::string>{"alpha"}, {"beta"}, ",\"pbz_change\":{\"Forget\":[\"alpha\"]}}"},
      {std::set<std::string>{"delta"}, {"alpha", "beta"}, ",\"pbz_change\":{\"Forget\":[\"delta\"]}}"},
      {std::set<std::string>{}, {"alpha", "beta"}, ",\"pbz_change\":{\"Forget\":[]}}"},
      {std::nullopt, {}, ",\"pbz_change\":{\"Forget\":null}}"},
  };
  // The cases only plan and never run a transaction, so each starts from the same two records.
  // Forgetting alpha leaves beta; forgetting delta, which has no record, succeeds and leaves both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text_end);
    // Gamma is the only mod still selected, so keeping it makes a plan that removes nothing, and
    // the forget is its only change.
    auto forgetting = plan_keeping(game, {"gamma"});
    ASSERT_TRUE(forgetting);
    ASSERT_TRUE(apply_disabled_mod_action(game.context().layout, *forgetting, forget(c.ids)));
    std::set<std::string> left;
    for (const auto& [id, record] : forgetting->next.disabled_mods) left.insert(id);
    EXPECT_EQ(left, c.left);
    const auto text = canonical_summary_text(*forgetting);
    EXPECT_TRUE(text.ends_with(c.text_end)) << text;
  }
  // Carried through a transaction, the ledger forgets them too.
  auto all = plan_keeping(game, {"gamma"});
  ASSERT_TRUE(all);
  ASSERT_TRUE(apply_disabled_mod_action(game.context().layout, *all, forget(std::nullopt)));
  ASSERT_TRUE(run_managed_install_transaction(game.context(), "op-forget", *all, {}, {}, {}));
  EXPECT_TRUE(load_managed_install_state(game.context())->disabled_mods.empty());
}

// Each case spoils one condition for disabling, and the action must then fail with the expected
// error and leave the summary as it was.
TEST(ManagedDisabledMods, AModThatCannotComeBackIsNotDisabled) {
  struct Case {
    std::string name;
    FixtureInstall::Game game = FixtureInstall::Game::pbz;
    // What happens to the installed files before the disable is planned.
    std::function<void(const FixtureInstall&)> meanwhile;
    // The id handed to the action. The plan removes alpha in every case, so naming delta asks for
    // a mod that was never selected.
    std::string disabled = "alpha";
    bool alpha_replaced_a_game_file = false;
    bool alpha_is_a_plug_in = false;
    // Leaves gamma out of the kept mods as well, so its edited file makes the disable fail
    // although alpha's own file is intact.
    bool gamma_goes_too = false;
    // Empty when the expected error is not a conflict, in which case only kind is checked.
    std::optional<ManagedConflictKind> conflict;
    Kind kind = Kind::conflict;
  };
  // The rows are filled by position, so a field added in the middle of Case shifts the values
  // after it.
  const std::vector<Case> cases = {
      {"its file edited since",
       FixtureInstall::Game::pbz,
       [](const FixtureInstall& g) { write_bytes(g.game_file(g.mod_path("a.pak")), "edited"); },
       "alpha",
       false,
       false,
       false,
       ManagedConflictKind::external_change},
      {"its file gone since",
       FixtureInstall::Game::pbz,
       [](const FixtureInstall& g) { std::filesystem::remove(g.game_file(g.mod_path("a.pak"))); },
       "alpha",
       false,
       false,
       false,
       ManagedConflictKind::external_change},
      {"it replaced a file of the game", FixtureInstall::Game::pbz, {}, "alpha", true, false, false,
       ManagedConflictKind::protected_path},
      {"not selected", FixtureInstall::Game::pbz, {}, "delta", false, false, false, std::nullopt,
       Kind::inconsistent_state},
      {"another removed mod leaves a file the player changed",
       FixtureInstall::Game::pbz,
       [](const FixtureInstall& g) { write_bytes(g.game_file(g.mod_path("g.pak")), "edited"); },
       "alpha",
       false,
       false,
       true,
       ManagedConflictKind::external_change},
      {"a slot file that is no plug-in", FixtureInstall::Game::gta6, {}, "alpha", false, false, false,
       ManagedConflictKind::protected_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureInstall game(c.game);
    const std::string alpha_file = c.game == FixtureInstall::Game::gta6 ? "runtime.dat" : "a.pak";
    std::map<std::string, FileStamp> accepted;
    if (c.alpha_replaced_a_game_file) {
      write_bytes(game.game_file(game.mod_path(alpha_file)), "the game's own");
      // The stamp must be taken from the same text that was just written, since it states which
      // existing content the install may replace.
      accepted[path_key(game.mod_path(alpha_file))] = stamp_of_text("the game's own");
    }
    auto alpha = game.write_item("alpha", "1.0", {{alpha_file, "alpha"}});
    // The flag has to be set before the items list is built, because the list holds copies.
    for (auto& entry : alpha.entries) entry.gta6_mod = c.alpha_is_a_plug_in;
    auto beta = game.write_item("beta", "1.0", {{"b.pak", "beta"}});
    auto gamma = game.write_item("gamma", "1.0", {{"g.pak", "gamma"}});
    const std::vector<ManagedPlannedItem> items = {alpha, beta, gamma};
    // Planned directly rather than through the install helper, since the accepted stamps must
    // reach both the plan and the transaction.
    auto planned = compute_managed_change(game.context(), items, FixtureInstall::select(items), accepted, false, false);
    ASSERT_TRUE(planned) << describe(planned.error());
    ASSERT_TRUE(run_managed_install_transaction(game.context(), "op-install", *planned, items, accepted, {}));
    // An empty std::function tests false, so cases without an edit skip this. It runs after the
    // install is committed and before the removal is planned, so the disk no longer matches the
    // ledger.
    if (c.meanwhile) c.meanwhile(game);

    auto summary = c.gamma_goes_too ? plan_keeping(game, {"beta"}) : plan_keeping(game, {"beta", "gamma"});
    ASSERT_TRUE(summary) << describe(summary.error());
    // Kept to show below that a refused action changes no part of the summary.
    const auto untouched = *summary;
    auto applied = apply_disabled_mod_action(game.context().layout, *summary, disable({c.disabled}));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, c.kind) << describe(applied.error());
    if (c.conflict) {
      EXPECT_TRUE(applied.error().is_conflict(*c.conflict)) << describe(applied.error());
    }
    EXPECT_EQ(*summary, untouched);
  }
}

// The transaction applies the confirmed action again to what it computes,
// so a summary whose records of disabled mods were altered after planning
// writes nothing.
TEST(ManagedDisabledMods, TheTransactionRefusesRecordsTheActionDoesNotGive) {
  FixtureInstall game;
  auto alpha = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}});
  auto beta = game.write_item("beta", "1.0", {{"b.pak", "beta"}});
  install(game, {alpha, beta}, "op-install");
  auto summary = plan_keeping(game, {"beta"});
  ASSERT_TRUE(summary);
  ASSERT_TRUE(apply_disabled_mod_action(game.context().layout, *summary, disable({"alpha"})));
  auto altered = *summary;
  // The action still names only alpha, which owns just a.pak, so applying it again gives one path
  // where this record now has two.
  altered.next.disabled_mods.at("alpha").paths.push_back(game.mod_path("elsewhere.pak"));
  auto refused = run_managed_install_transaction(game.context(), "op-disable", altered, {}, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().error.is_conflict(ManagedConflictKind::external_change));
  EXPECT_TRUE(std::filesystem::exists(game.game_file(game.mod_path("a.pak"))));
  // With no journal left, the refusal leaves no unfinished operation, and the same operation id
  // can be used again below.
  EXPECT_FALSE(std::filesystem::exists(game.context().install_dir / "active.json"));
  EXPECT_TRUE(load_managed_install_state(game.context())->disabled_mods.empty());
  // The summary as planned still goes through.
  EXPECT_TRUE(run_managed_install_transaction(game.context(), "op-disable", *summary, {}, {}, {}));
}

// Without an action, the records of disabled mods are the prior state's:
// a summary that keeps a record no action made (the action dropped after
// planning, or a record written in by hand) is no change the engine
// computes, and writes nothing.
TEST(ManagedDisabledMods, ASummaryWithoutAnActionKeepsNoRecordsOfItsOwn) {
  struct Case {
    std::string name;
    // Edits the summary in place after the action was applied, so each case starts from a valid
    // disable.
    std::function<void(ManagedChangeSummary&)> alter;
  };
  // The first case keeps alpha's full record of a.pak and b.pak but no action. The second also
  // drops the last path, leaving a.pak alone.
  const std::vector<Case> cases = {
      {"the action dropped after planning", [](ManagedChangeSummary& summary) { summary.pbz_change.reset(); }},
      {"a record written into a plain removal",
       [](ManagedChangeSummary& summary) {
         summary.pbz_change.reset();
         summary.next.disabled_mods.at("alpha").paths.pop_back();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureInstall game;
    auto alpha = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}, {"b.pak", "bee"}});
    auto beta = game.write_item("beta", "1.0", {{"c.pak", "beta"}});
    install(game, {alpha, beta}, "op-install");
    auto summary = plan_keeping(game, {"beta"});
    ASSERT_TRUE(summary);
    ASSERT_TRUE(apply_disabled_mod_action(game.context().layout, *summary, disable({"alpha"})));
    c.alter(*summary);
    auto refused = run_managed_install_transaction(game.context(), "op-disable", *summary, {}, {}, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().error.is_conflict(ManagedConflictKind::external_change));
    // The file's content is compared, not just its presence, to show that the refused removal
    // never touched it.
    EXPECT_EQ(ridod::testing::read_bytes(game.game_file(game.mod_path("a.pak"))), "alpha");
    auto state = load_managed_install_state(game.context());
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->disabled_mods.empty());
    // Alpha is still selected, so the ledger stays at the installed state along with the files.
    EXPECT_TRUE(state->selections.contains("alpha"));
  }
}

}  // namespace
}  // namespace ridod::managed
