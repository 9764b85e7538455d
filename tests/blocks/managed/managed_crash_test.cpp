// A child process runs one managed transaction and is ended at each named
// crash point, as a power cut would; the parent then runs the recovery the
// program runs at start and checks that every game file holds wholly its
// prior or wholly its next content, that the ledger says which, that every
// original blob still verifies, and that no journal or temporary file is
// left behind.
#include <gtest/gtest.h>

#include <set>

#include "blocks/managed/engine/registry.hpp"
#include "blocks/managed/engine/transaction.hpp"
#include "core/fs/durable_write.hpp"
#include "managed_fixture.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::run_in_child;
using ridod::testing::write_bytes;
using testing::FixtureInstall;
using testing::leftover_temps;

std::optional<std::string> content_of(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return read_bytes(path);
}

struct Scenario {
  std::string name;
  // Files before and after the operation (mods-relative name -> content).
  std::map<std::string, std::optional<std::string>> prior;
  std::map<std::string, std::optional<std::string>> next;
  bool fresh = false;
  // Prior files that belonged to a second mod, which the operation drops.
  std::set<std::string> dropped;
};

struct CrashRun {
  FixtureInstall game;
  ManagedPlannedItem item;
  std::map<std::string, Selection> selections;

  explicit CrashRun(const Scenario& scenario) {
    if (!scenario.fresh) {
      std::vector<std::pair<std::string, std::string>> first;
      std::vector<std::pair<std::string, std::string>> other;
      for (const auto& [name, content] : scenario.prior) {
        if (content) (scenario.dropped.contains(name) ? other : first).emplace_back(name, *content);
      }
      auto v1 = game.write_item("alpha", "1.0", first);
      std::vector<ManagedPlannedItem> items = {v1};
      if (!other.empty()) items.push_back(game.write_item("beta", "1.0", other));
      auto installed = game.apply(items, FixtureInstall::select(items), "op-1");
      EXPECT_TRUE(installed);
    }
    std::vector<std::pair<std::string, std::string>> second;
    for (const auto& [name, content] : scenario.next) {
      if (content) second.emplace_back(name, *content);
    }
    item = game.write_item("alpha", "2.0", second);
    selections = FixtureInstall::select({item});
  }

  int run_operation() const { return game.apply({item}, selections, "op-2") ? 0 : 1; }
};

// Every point the operation passes, in the order it passes them.
std::vector<std::string> crash_points(std::size_t writes, std::size_t replaced, bool backs_up) {
  std::vector<std::string> points = {std::string(crash_after_ledger_init), std::string(crash_after_staged_move)};
  // The untagged swap points are the first verified copy into the blob
  // store: a backup of a file the operation replaces or removes (the new
  // contents are moved there, not copied).
  if (backs_up) {
    points.emplace_back(crash_swap_after_temp_flush);
    points.emplace_back(crash_swap_after_replace);
  }
  points.emplace_back(crash_after_blobs);
  points.emplace_back(crash_after_journal);
  for (std::size_t i = 0; i < writes; ++i) {
    points.push_back(indexed_crash_point(crash_after_attempted, i));
    if (i < replaced) {
      points.push_back(indexed_crash_point(crash_swap_after_temp_flush, i));
      points.push_back(indexed_crash_point(crash_swap_after_replace, i));
    }
  }
  points.push_back(std::string(crash_after_commit));
  points.push_back(std::string(crash_cleanup_after_temps));
  for (auto point : fs::retire_crash_points) points.emplace_back(point);
  for (auto point : fs::durable_write_crash_points) points.emplace_back(point);
  return points;
}

void check_whole(const CrashRun& run, const Scenario& scenario, const std::string& point) {
  const auto& context = run.game.context();
  auto state = load_managed_install_state(context);
  ASSERT_TRUE(state) << point << ": " << describe(state.error());
  const bool committed = state->last_operation == "op-2";
  const auto& expected = committed ? scenario.next : scenario.prior;
  for (const auto& [name, content] : expected) {
    EXPECT_EQ(content_of(run.game.game_file(run.game.mod_path(name))), content)
        << point << (committed ? " (next) " : " (prior) ") << name;
  }
  for (const auto& [key, record] : state->files) {
    if (!record.original || record.original == record.written) continue;
    const auto blob = context.install_dir / "blobs" / record.original->sha256;
    ASSERT_TRUE(std::filesystem::exists(blob)) << point;
    EXPECT_EQ(testing::stamp_of_text(read_bytes(blob)), *record.original) << point;
  }
  EXPECT_FALSE(std::filesystem::exists(context.install_dir / "active.json")) << point;
  EXPECT_TRUE(leftover_temps(run.game.root()).empty()) << point;
}

TEST(ManagedCrash, EveryCrashPointRecoversToWhollyPriorOrWhollyNext) {
  const std::vector<Scenario> scenarios = {
      // A replaced file, a new one, one left as it is, and two removed.
      {"update",
       {{"a.pak", "one"}, {"b.pak", "bee"}, {"c.pak", std::nullopt}, {"d.pak", "dee"}, {"e.pak", "eee"}},
       {{"a.pak", "two"}, {"b.pak", "bee"}, {"c.pak", "sea"}, {"d.pak", std::nullopt}, {"e.pak", std::nullopt}},
       false,
       {"d.pak", "e.pak"}},
      {"first install",
       {{"a.pak", std::nullopt}, {"b.pak", std::nullopt}},
       {{"a.pak", "one"}, {"b.pak", "bee"}},
       true,
       {}},
  };
  for (const auto& scenario : scenarios) {
    std::size_t replaced = 0;
    for (const auto& [name, content] : scenario.next) replaced += content && content != scenario.prior.at(name) ? 1 : 0;
    std::size_t writes = 0;
    for (const auto& [name, content] : scenario.next) writes += content != scenario.prior.at(name) ? 1 : 0;
    bool backs_up = false;
    for (const auto& [name, content] : scenario.prior) backs_up = backs_up || (content && scenario.next.at(name) != content);
    for (const auto& point : crash_points(writes, replaced, backs_up)) {
      SCOPED_TRACE(scenario.name + " at " + point);
      CrashRun run(scenario);
      const auto exit = run_in_child([&] { return run.run_operation(); }, {{"RIDOD_CRASH_AT", point}});
      ASSERT_TRUE(exit.exited);
      ASSERT_EQ(exit.code, platform::crash_exit_code) << "the point was never reached";
      const auto reports = recover_unfinished_installs(run.game.home() / "data", {});
      for (const auto& report : reports) {
        ASSERT_TRUE(report.outcome) << describe(report.outcome.error());
        if (point == crash_after_commit) {
          EXPECT_EQ(report.outcome->kind, RecoveryOutcome::Kind::committed);
        }
      }
      check_whole(run, scenario, point);
      // After recovery the installation takes new operations again.
      auto again = run.game.plan({run.item}, run.selections);
      ASSERT_TRUE(again) << describe(again.error());
    }
  }
}

TEST(ManagedCrash, ACrashDuringRollbackIsFinishedByTheNextRecovery) {
  Scenario scenario{"rollback",
                    {{"a.pak", "one"}, {"b.pak", "bee"}},
                    {{"a.pak", "two"}, {"b.pak", "bee two"}},
                    false,
                    {}};
  CrashRun run(scenario);
  // Stop the operation after both files were written, before the commit.
  const auto first = run_in_child([&] { return run.run_operation(); },
                                  {{"RIDOD_CRASH_AT", indexed_crash_point(crash_swap_after_replace, 1)}});
  ASSERT_EQ(first.code, platform::crash_exit_code);
  // The recovery itself is cut after it restored the last file.
  const auto second = run_in_child(
      [&] {
        auto reports = recover_unfinished_installs(run.game.home() / "data", {});
        return reports.size() == 1 && reports[0].outcome ? 0 : 1;
      },
      {{"RIDOD_CRASH_AT", indexed_crash_point(crash_recovery_after_restore, 1)}});
  ASSERT_EQ(second.code, platform::crash_exit_code);
  const auto reports = recover_unfinished_installs(run.game.home() / "data", {});
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0].outcome);
  EXPECT_EQ(reports[0].outcome->kind, RecoveryOutcome::Kind::rolled_back);
  check_whole(run, scenario, "rollback");
  EXPECT_EQ(read_bytes(run.game.game_file(run.game.mod_path("a.pak"))), "one");
}

// A rollback that cannot put a file back (its move over the game's file is
// refused) reports the recovery incomplete and keeps the journal, blobs and
// staging; the next recovery, with the file free again, finishes it.
TEST(ManagedCrash, ARecoveryThatCannotPutAFileBackKeepsItsJournal) {
  Scenario scenario{"put back refused",
                    {{"a.pak", "one"}, {"b.pak", "bee"}},
                    {{"a.pak", "two"}, {"b.pak", "bee two"}},
                    false,
                    {}};
  CrashRun run(scenario);
  const auto first = run_in_child([&] { return run.run_operation(); },
                                  {{"RIDOD_CRASH_AT", indexed_crash_point(crash_swap_after_replace, 1)}});
  ASSERT_EQ(first.code, platform::crash_exit_code);
  const auto journal = run.game.context().install_dir / "active.json";
  ASSERT_TRUE(std::filesystem::exists(journal));
  const auto journal_bytes = read_bytes(journal);
  const auto a_pak = run.game.game_file(run.game.mod_path("a.pak"));
  ASSERT_EQ(read_bytes(a_pak), "two");
  {
    platform::ScopedFaults faults;
    platform::arm_fault(platform::FsOp::rename, a_pak, 5, 10);
    const auto reports = recover_unfinished_installs(run.game.home() / "data", {});
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_TRUE(reports[0].outcome) << describe(reports[0].outcome.error());
    EXPECT_EQ(reports[0].outcome->kind, RecoveryOutcome::Kind::recovery_incomplete);
    EXPECT_EQ(read_bytes(journal), journal_bytes);
    EXPECT_EQ(read_bytes(a_pak), "two");
    auto state = load_managed_install_state(run.game.context());
    ASSERT_TRUE(state) << describe(state.error());
    EXPECT_NE(state->last_operation, "op-2");
    // The saved contents the next try restores from are still there.
    for (const auto& [key, record] : state->files) {
      if (!record.original || record.original == record.written) continue;
      EXPECT_TRUE(std::filesystem::exists(run.game.context().install_dir / "blobs" / record.original->sha256));
    }
  }
  const auto reports = recover_unfinished_installs(run.game.home() / "data", {});
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0].outcome) << describe(reports[0].outcome.error());
  EXPECT_EQ(reports[0].outcome->kind, RecoveryOutcome::Kind::rolled_back);
  check_whole(run, scenario, "put back refused");
  EXPECT_EQ(read_bytes(a_pak), "one");
  EXPECT_EQ(read_bytes(run.game.game_file(run.game.mod_path("b.pak"))), "bee");
}

}  // namespace
}  // namespace ridod::managed
