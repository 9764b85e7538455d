// The managed records the previous release wrote (tests/upgrade_corpus,
// made by its own transaction and planners) read by this release's engine:
// its journals cut at each crash point settle wholly old or wholly new,
// also where today's rules protect the path the journal names, and its
// ledgers load, the forms today's rules cannot hold settled as today's
// removal would have left them. The first change over each of them, cut
// at every crash point it passes or stopped by a withdrawn permit, settles
// wholly old or wholly new, and nothing is refused as busy afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/engine/transaction.hpp"
#include "blocks/managed/frame/mod_list.hpp"
#include "../managed/managed_fixture.hpp"
#include "core/fs/durable_write.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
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

// ---- The later releases' sets ---------------------------------------------------------------

bool is_gta6_scenario(std::string_view scenario) { return scenario.find("-gta6-") != std::string_view::npos; }

// Every journal a later release left (each with its progress log) settles
// wholly old or wholly new with the context the service hands the engine:
// the game's own LocalAppData, where a GTA6 player's copy of the plug-in's
// mod lies, among it.
TEST(ManagedUpgrade, TheJournalsOfEveryLaterReleaseSettleOldOrNewBesideThePlayersPrefixCopy) {
  const auto sets = ridod::testing::release_sets();
  ASSERT_FALSE(sets.empty());
  std::size_t journals = 0;
  for (const auto& set : sets) {
    for (const auto& scenario : ridod::testing::managed_scenarios_of(set)) {
      SCOPED_TRACE(scenario);
      CorpusLock lock;
      ridod::testing::TempDir home;
      const auto data = home.path() / "data";
      const auto root = plant_managed_scenario(scenario, data);
      auto context = corpus_context(scenario, is_gta6_scenario(scenario), data);
      const auto local = ridod::testing::corpus_local_app_data(scenario);
      const auto player_copy = local / "vantle" / "mods" / "Foo" / "foo.dll";
      if (std::filesystem::exists(local)) context.local_app_data = local;
      auto journal = read_managed_decision(context.install_dir / "active.json");
      ASSERT_TRUE(journal) << describe(journal.error());
      if (*journal) {
        ++journals;
        const Decision decision = **journal;
        EXPECT_TRUE(std::filesystem::exists(context.install_dir / "active.progress")) << "its progress log";
        auto recovered = recover_managed_install_transaction(context, decision.operation_id, RecoveryMode::standalone, {});
        ASSERT_TRUE(recovered) << describe(recovered.error());
        const bool cut_after_commit = scenario.ends_with("after-commit") || scenario.ends_with("cleanup-after-temps");
        EXPECT_EQ(recovered->kind, cut_after_commit ? Kind::committed : Kind::rolled_back);
        EXPECT_FALSE(std::filesystem::exists(context.install_dir / "active.json"));
        auto state = load_managed_install_state(context);
        ASSERT_TRUE(state) << describe(state.error());
        const bool committed = state->last_operation == decision.operation_id;
        EXPECT_EQ(committed, cut_after_commit);
        for (const auto& change : decision.files) {
          EXPECT_EQ(stamp_on_disk(root / change.path), committed ? change.after : change.before) << change.path;
        }
      }
      EXPECT_TRUE(testing::leftover_temps(root).empty());
      auto state = load_managed_install_state(context);
      ASSERT_TRUE(state) << describe(state.error());
      EXPECT_FALSE(fingerprint_unverified_install_state(context).value_or(std::string("refused")))
          << "offered as damaged";
      if (std::filesystem::exists(local)) {
        EXPECT_EQ(read_bytes(player_copy), "the player's copy");
      }
      // The installation takes changes again.
      auto again = compute_managed_change(context, {}, state->selections, {}, false, false);
      EXPECT_TRUE(again) << describe(again.error());
    }
  }
  EXPECT_GT(journals, 0u);
}

// ---- The first change over an older form, cut or failed --------------------------------------

// The crash points a change of `writes` files passes; each is cut at every
// time it is passed.
std::vector<std::string> change_points(std::size_t writes) {
  std::vector<std::string> points = {std::string(crash_after_staged_move), std::string(crash_after_blobs),
                                     std::string(crash_after_journal),     std::string(crash_after_commit),
                                     std::string(crash_cleanup_after_temps)};
  for (std::size_t i = 0; i < writes; ++i) {
    points.push_back(indexed_crash_point(crash_after_attempted, i));
    points.push_back(indexed_crash_point(crash_swap_after_temp_flush, i));
    points.push_back(indexed_crash_point(crash_swap_after_replace, i));
  }
  for (auto point : fs::retire_crash_points) points.emplace_back(point);
  for (auto point : fs::durable_write_crash_points) points.emplace_back(point);
  return points;
}

// A scenario planted and made ready for its first change: a journal it
// holds settled first, as the program's start settles it; the change keeps
// its selections (taking back what the settling left unselected) and adds
// the add-on "extra" with two new files.
struct FirstChange {
  ridod::testing::TempDir home;
  std::filesystem::path data = home.path() / "data";
  std::filesystem::path root;
  ManagedInstallContext context;
  std::vector<ManagedPlannedItem> items;
  ManagedChangeSummary summary;

  FirstChange(std::string_view scenario, bool gta6)
      : root(plant_managed_scenario(scenario, data)), context(corpus_context(scenario, gta6, data)) {
    for (const auto& report : recover_unfinished_installs(data, {})) {
      EXPECT_TRUE(report.outcome) << "the journal it holds: " << describe(report.outcome.error());
    }
    auto state = load_managed_install_state(context);
    EXPECT_TRUE(state) << describe(state.error());
    if (!state) return;
    const std::string folder = gta6 ? "mods/Extra/" : "extra/";
    auto extra = testing::write_archive_item(home.path() / "artifacts", mods_root_of(context.layout), "extra", "1.0",
                                             {{folder + "extra.dll", "extra"}, {folder + "extra.ini", "[extra]"}});
    for (auto& entry : extra.entries) entry.gta6_mod = gta6;
    auto selections = state->selections;
    selections["extra"] = Selection{"extra", "1.0", true, {}};
    items = {extra};
    auto computed = compute_managed_change(context, items, selections, {}, false, false);
    EXPECT_TRUE(computed) << describe(computed.error());
    if (computed) summary = std::move(*computed);
  }

  Result<Receipt, TransactionFailure> run(const WriteGuards& guards = {}) const {
    return run_managed_install_transaction(context, "op-first", summary, items, {}, guards);
  }

  // Wholly old or wholly new, nothing left open, and the next change taken.
  void check_settled(const std::string& label) const {
    for (const auto& report : recover_unfinished_installs(data, {})) {
      ASSERT_TRUE(report.outcome) << label << ": " << describe(report.outcome.error());
      EXPECT_NE(report.outcome->kind, Kind::recovery_incomplete) << label;
    }
    EXPECT_FALSE(std::filesystem::exists(context.install_dir / "active.json")) << label;
    auto state = load_managed_install_state(context);
    ASSERT_TRUE(state) << label << ": " << describe(state.error());
    const bool committed = state->last_operation == "op-first";
    for (const auto& write : summary.writes) {
      EXPECT_EQ(stamp_on_disk(root / write.path), committed ? write.after : write.before)
          << label << (committed ? " (next) " : " (prior) ") << write.path;
    }
    EXPECT_TRUE(testing::leftover_temps(root).empty()) << label;
    auto again = compute_managed_change(context, items, summary.next.selections, {}, false, false);
    EXPECT_TRUE(again) << label << ": " << describe(again.error());
  }
};

struct OlderForm {
  std::string scenario;
  bool gta6;
};

// Every ledger form the release before last left, and its journals: those
// the loader settles in memory (a dangling reference, a disabled record
// that is no plug-in) among them; and of every later release's set its
// ledger and its journals of each kind (a cut update, a GTA6 plug-in's
// update and removal the game's start stopped).
std::vector<OlderForm> older_forms() {
  std::vector<OlderForm> out = {
      {"pbz-installed", false},         {"pbz-removal-chain", false},       {"gta6-disabled-core", true},
      {"pbz-retained", false},          {"pbz-rollback-kept", false},       {"pbz-first-cut-after-ledger-init", false},
      {"pbz-cut-after-journal", false}, {"pbz-cut-after-replace-1", false}, {"pbz-cut-after-commit", false},
      {"gta6-cut-options", true},       {"gta6-cut-plugin", true},
  };
  for (const auto& set : ridod::testing::release_sets()) {
    for (const auto& [name, gta6] : std::vector<std::pair<std::string, bool>>{
             {"pbz-installed", false},
             {"pbz-first-cut-after-ledger-init", false},
             {"pbz-update-cut-swap-after-replace-1", false},
             {"pbz-update-cut-after-commit", false},
             {"gta6-plugin-update-game-started", true},
             {"gta6-plugin-removal-game-started", true}}) {
      out.push_back({set + "-" + name, gta6});
    }
  }
  return out;
}

TEST(ManagedUpgrade, TheFirstChangeOverAnOlderFormCutAtEachCrashPointSettlesOldOrNew) {
  for (const auto& form : older_forms()) {
    std::vector<std::string> points;
    {
      CorpusLock lock;
      const FirstChange probe(form.scenario, form.gta6);
      ASSERT_FALSE(probe.summary.writes.empty()) << form.scenario;
      points = change_points(probe.summary.writes.size());
    }
    std::size_t cuts = 0;
    for (const auto& point : points) {
      for (int hit = 1;; ++hit) {
        const std::string label = form.scenario + " " + point + " #" + std::to_string(hit);
        CorpusLock lock;
        const FirstChange change(form.scenario, form.gta6);
        if (::testing::Test::HasFailure()) return;
        const auto exit = ridod::testing::run_in_child(
            [&] { return change.run() ? 0 : 1; },
            {{"RIDOD_CRASH_AT", point}, {"RIDOD_CRASH_AT_HIT", std::to_string(hit)}});
        ASSERT_TRUE(exit.exited) << label;
        if (exit.code != platform::crash_exit_code) {
          EXPECT_EQ(exit.code, 0) << label << ": the change failed uncut";
          break;
        }
        ++cuts;
        change.check_settled(label);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    // Every point but the retirement's second is passed at least once.
    EXPECT_GE(cuts, points.size() - 1) << form.scenario;
  }
}

TEST(ManagedUpgrade, TheFirstChangeOverAnOlderFormStoppedAfterItsFirstFileGoesBack) {
  for (const auto& form : older_forms()) {
    SCOPED_TRACE(form.scenario);
    CorpusLock lock;
    const FirstChange change(form.scenario, form.gta6);
    ASSERT_GE(change.summary.writes.size(), 2u);
    // The page withdrawn once the first file moved: the batch asks before
    // the copies, then every file again before its move.
    int asked = 0;
    WriteGuards guards;
    constexpr int allowed = 2;
    guards.permit_holds = [&asked] { return ++asked <= allowed; };
    auto ran = change.run(guards);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().error.kind, ManagedInstallError::Kind::revoked);
    EXPECT_EQ(ran.error().recovery.kind, Kind::rolled_back)
        << (ran.error().recovery.error ? describe(*ran.error().recovery.error) : std::string());
    change.check_settled(form.scenario);
  }
}

}  // namespace
}  // namespace ridod::managed
