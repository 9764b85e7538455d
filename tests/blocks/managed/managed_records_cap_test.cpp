#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "managed_fixture.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::read_bytes;
using testing::FixtureInstall;
using testing::write_ledger_of_size;

// The longest operation id a task key can be: the one the plan measures
// with, so an install under it commits a ledger of exactly the measured size.
const std::string longest_id(longest_operation_id, 'k');

std::map<std::string, Selection> with(std::map<std::string, Selection> held, const ManagedPlannedItem& item) {
  held.merge(FixtureInstall::select({item}));
  return held;
}

// How much one install of the one-file item "one" adds to a ledger that
// holds other files: its file's record, its selection, the operation and
// its receipt, taken from a real install of it.
std::uint64_t ledger_growth_of_one_file() {
  FixtureInstall game;
  const auto held = write_ledger_of_size(game, "base", 4096);
  auto item = game.write_item("one", "1.0", {{"one/a.pak", "a"}});
  const auto ledger = game.context().install_dir / "ledger.json";
  const auto before = std::filesystem::file_size(ledger);
  auto installed = game.apply({item}, with(held, item), longest_id);
  EXPECT_TRUE(installed) << describe(installed.error().error);
  return std::filesystem::file_size(ledger) - before;
}

// The ledger the commit would write has a cap (8 MiB): a change that would
// pass it is refused when it is planned, before any byte is staged, and
// the installation stays as it was; at the cap itself it installs.
TEST(ManagedRecordsCap, AChangeWhoseLedgerWouldPassTheCapIsRefusedAtItsPlan) {
  const std::uint64_t growth = ledger_growth_of_one_file();
  struct Case {
    const char* name;
    std::uint64_t prior_bytes;
    std::vector<std::pair<std::string, std::string>> files;
    bool installs;
  };
  const std::vector<Case> cases = {
      {"the ledger ends exactly at the cap", checked_record_write_cap - growth, {{"one/a.pak", "a"}}, true},
      {"one byte more than the cap", checked_record_write_cap - growth + 1, {{"one/a.pak", "a"}}, false},
      {"one file more than fits", checked_record_write_cap - growth, {{"one/a.pak", "a"}, {"one/b.pak", "b"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureInstall game;
    const auto held = write_ledger_of_size(game, "base", c.prior_bytes);
    auto item = game.write_item("one", "1.0", c.files);
    const auto& dir = game.context().install_dir;
    const auto ledger_before = read_bytes(dir / "ledger.json");
    auto planned = game.plan({item}, with(held, item));
    if (c.installs) {
      ASSERT_TRUE(planned) << describe(planned.error());
      auto installed = run_managed_install_transaction(game.context(), longest_id, *planned, {item}, {}, {});
      ASSERT_TRUE(installed) << describe(installed.error().error);
      EXPECT_EQ(std::filesystem::file_size(dir / "ledger.json"), checked_record_write_cap);
      EXPECT_EQ(read_bytes(game.game_file(game.mod_path("one/a.pak"))), "a");
      continue;
    }
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().kind, ManagedInstallError::Kind::records_too_large) << describe(planned.error());
    // Refused as a plan: nothing staged, stored, journaled or written.
    auto applied = game.apply({item}, with(held, item), "op-over");
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().error.kind, ManagedInstallError::Kind::records_too_large);
    EXPECT_EQ(read_bytes(dir / "ledger.json"), ledger_before);
    for (const char* name : {"active.json", "active.progress", "staging", "blobs"}) {
      EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("one"))));
  }
}

// The journal lists every write of the change (a change that replaces a
// large item's files with another's lists both), while the ledger holds only
// what stays: the journal is measured on its own. A real plan of one file,
// given as many more removals as bring its journal to the cap exactly,
// passes; one removal more is refused, though its ledger is as small.
TEST(ManagedRecordsCap, AChangeWhoseJournalWouldPassTheCapIsRefusedWhateverItsLedger) {
  FixtureInstall game;
  auto item = game.write_item("one", "1.0", {{"one/a.pak", "a"}});
  auto planned = game.plan({item}, FixtureInstall::select({item}));
  ASSERT_TRUE(planned) << describe(planned.error());
  const std::string checksum(64, '0');
  const auto journal_bytes = [&](const ManagedChangeSummary& summary) {
    return *measure_checked_record(journal_of(game.context(), summary, longest_id, checksum, checksum));
  };
  const auto removal = [&](std::size_t n, std::size_t path_length) {
    Change change;
    change.path = game.mod_path("old/" + std::to_string(n) + ".pak");
    change.path.append(path_length - std::min(path_length, change.path.size()), 'p');
    change.owner = "old";
    change.before = testing::stamp_of_text(std::to_string(n));
    return change;
  };
  const auto with_removals = [&](std::size_t count) {
    ManagedChangeSummary summary = *planned;
    for (std::size_t n = 0; n < count; ++n) summary.writes.push_back(removal(n, 200));
    return summary;
  };
  // The last removal's path lengthened by what is left below the cap.
  const auto filled_to_cap = [&](ManagedChangeSummary summary) {
    auto& last = summary.writes.back().path;
    last.append(checked_record_write_cap - journal_bytes(summary), 'p');
    return summary;
  };
  // As many removals of 200-character paths as leave room for one more.
  const std::uint64_t base = journal_bytes(*planned);
  const std::uint64_t per_removal = journal_bytes(with_removals(1)) - base;
  const std::size_t fit = (checked_record_write_cap - base) / per_removal - 1;

  const auto at_cap = filled_to_cap(with_removals(fit));
  ASSERT_EQ(journal_bytes(at_cap), checked_record_write_cap);
  EXPECT_TRUE(check_records_within_cap(game.context(), at_cap));
  auto one_more = at_cap;
  one_more.writes.push_back(removal(fit, 1));
  auto refused = check_records_within_cap(game.context(), one_more);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ManagedInstallError::Kind::records_too_large) << describe(refused.error());
  // The ledger of either is the plan's own: one file.
  EXPECT_LT(*measure_checked_record(committed_state(one_more, longest_id)), std::uint64_t{4096});
}

}  // namespace
}  // namespace ridod::managed
