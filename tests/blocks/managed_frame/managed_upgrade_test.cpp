// The managed records the previous release wrote (tests/upgrade_corpus,
// made by its own transaction and planners) read by this release's engine:
// its journals cut at each crash point settle wholly old or wholly new,
// also where today's rules protect the path the journal names, and its
// ledgers load, the forms today's rules cannot hold settled as today's
// removal would have left them.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/engine/transaction.hpp"
#include "blocks/managed/frame/mod_list.hpp"
#include "../managed/managed_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::CorpusLock;
using ridod::testing::plant_managed_scenario;
using ridod::testing::read_bytes;
using testing::stamp_of_text;
using Kind = RecoveryOutcome::Kind;

std::optional<FileStamp> stamp_on_disk(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return stamp_of_text(read_bytes(path));
}

ManagedInstallContext corpus_context(std::string_view scenario, bool gta6, const std::filesystem::path& data_dir) {
  Layout layout;
  layout.root = ridod::testing::corpus_game_root(scenario).string();
  if (gta6) layout.adapter = Gta6Adapter{"vantle", "Vantle", "gta6", std::nullopt, "7952987A"};
  const auto id = ridod::testing::corpus_install_id(scenario);
  return ManagedInstallContext{InstallScope{gta6 ? "gta6" : "pbz", id, layout.root},
                               managed_install_folder(data_dir, layout, id), layout};
}

TEST(ManagedUpgrade, JournalsThePreviousReleaseLeftAtItsCrashPointsSettleOldOrNew) {
  struct Case {
    std::string scenario;
    // How the recovery settles it: the commit was written, or not.
    Kind settled;
  };
  const std::vector<Case> cases = {
      {"pbz-cut-after-journal", Kind::rolled_back},
      {"pbz-cut-after-attempted-0", Kind::rolled_back},
      {"pbz-cut-after-temp-flush-1", Kind::rolled_back},
      {"pbz-cut-after-replace-1", Kind::rolled_back},
      {"pbz-cut-after-commit", Kind::committed},
      {"pbz-cut-cleanup-after-temps", Kind::committed},
      // A package's non-plug-in files on paths today's rules protect: the
      // previous release placed them, so its journal puts them back.
      {"gta6-cut-options", Kind::rolled_back},
      {"gta6-cut-data", Kind::rolled_back},
      {"gta6-cut-plugin", Kind::rolled_back},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    CorpusLock lock;
    ridod::testing::TempDir home;
    const auto data = home.path() / "data";
    const auto root = plant_managed_scenario(c.scenario, data);
    auto unfinished = list_unfinished_installs(data);
    ASSERT_TRUE(unfinished);
    ASSERT_EQ(unfinished->size(), 1u);
    ASSERT_TRUE(unfinished->front().context) << "the journal verifies";
    const auto context = *unfinished->front().context;
    auto journal = read_managed_decision(context.install_dir / "active.json");
    ASSERT_TRUE(journal && *journal);
    const Decision decision = **journal;

    const auto reports = recover_unfinished_installs(data, {});
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_TRUE(reports[0].outcome) << describe(reports[0].outcome.error());
    EXPECT_EQ(reports[0].outcome->kind, c.settled);
    EXPECT_FALSE(std::filesystem::exists(context.install_dir / "active.json"));

    auto state = load_managed_install_state(context);
    ASSERT_TRUE(state) << describe(state.error());
    const bool committed = state->last_operation == decision.operation_id;
    EXPECT_EQ(committed, c.settled == Kind::committed);
    for (const auto& change : decision.files) {
      EXPECT_EQ(stamp_on_disk(root / change.path), committed ? change.after : change.before) << change.path;
    }
    EXPECT_TRUE(testing::leftover_temps(root).empty());
    // The installation takes changes again.
    std::map<std::string, Selection> same = state->selections;
    auto again = compute_managed_change(context, {}, same, {}, false, false);
    EXPECT_TRUE(again) << describe(again.error());
  }
}

TEST(ManagedUpgrade, LedgersThePreviousReleaseWroteLoadWithTheirMods) {
  struct Case {
    std::string scenario;
    bool gta6;
    std::set<std::string> selected;
    std::set<std::string> disabled;
    // The files still in the ledger whose owner is no longer selected:
    // the next change takes them back.
    std::set<std::string> going_back;
  };
  const std::vector<Case> cases = {
      {"pbz-installed", false, {"alpha"}, {}, {}},
      // The previous release's removal of A from A -> B -> C left C with a
      // reference to the removed B: dropped, and C, chosen for nothing, goes.
      {"pbz-removal-chain", false, {}, {}, {"VevidovORO/Content/Paks/~mods/C.pak"}},
      // Its disabled graphics core was no plug-in: the record is dropped (its
      // file is already out of the game folder), the plug-in stays.
      {"gta6-disabled-core", true, {"foo"}, {}, {}},
      // Its recovery kept a file the player changed and wrote the receipt.
      {"pbz-rollback-kept", false, {"alpha"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    CorpusLock lock;
    ridod::testing::TempDir home;
    const auto data = home.path() / "data";
    const auto root = plant_managed_scenario(c.scenario, data);
    const auto context = corpus_context(c.scenario, c.gta6, data);
    auto state = load_managed_install_state(context);
    if (!state) {
      ADD_FAILURE() << "refused: " << describe(state.error());
      continue;
    }
    std::set<std::string> selected;
    for (const auto& [id, selection] : state->selections) selected.insert(id);
    EXPECT_EQ(selected, c.selected);
    std::set<std::string> disabled;
    for (const auto& [id, mod] : state->disabled_mods) disabled.insert(id);
    EXPECT_EQ(disabled, c.disabled);
    auto listed = build_managed_mod_list(context);
    ASSERT_TRUE(listed) << describe(listed.error());
    std::set<std::string> listed_ids;
    for (const auto& [id, record] : *listed) listed_ids.insert(id);
    EXPECT_EQ(listed_ids, c.selected);
    EXPECT_FALSE(fingerprint_unverified_install_state(context).value_or(std::string("refused")))
        << "offered as damaged";

    // A change of the same selection writes the ledger in today's form and
    // takes back what is no longer selected.
    auto summary = compute_managed_change(context, {}, state->selections, {}, false, false);
    ASSERT_TRUE(summary) << describe(summary.error());
    std::set<std::string> going;
    for (const auto& write : summary->writes) going.insert(write.path);
    EXPECT_EQ(going, c.going_back);
    if (going.empty()) continue;
    auto ran = run_managed_install_transaction(context, "op-after-upgrade", *summary, {}, {}, {});
    ASSERT_TRUE(ran);
    for (const auto& path : c.going_back) EXPECT_FALSE(std::filesystem::exists(root / path)) << path;
    auto written = read_managed_snapshot(context.install_dir / "ledger.json");
    ASSERT_TRUE(written && *written);
    EXPECT_TRUE(is_valid_snapshot(**written, context)) << "written in today's form";
  }
}

}  // namespace
}  // namespace ridod::managed
