// The saves page's two scans over backup workers: which workers are
// selected (game, listed ids, owned keys and their owner), the latest
// retry with its tie rule, and the wake of each selected worker once.
#include "blocks/saves/auto_backup/watcher_scans.hpp"

#include <map>

#include <gtest/gtest.h>

namespace ridod::blocks::auto_backup {
namespace {

saves::BackupRetry retry_at(std::int64_t seconds, saves::BackupRetryReason reason, std::uint8_t attempts = 1) {
  return saves::BackupRetry{reason, attempts, payload::UtcTime{seconds, 0}};
}

// Holds workers whose callbacks count wakes and report a retry. The callbacks keep a pointer to
// this object, so it must stay where it is once add has been called; a copy's entries would still
// act on the first object.
struct Watchers {
  std::map<std::string, int> wakes;
  std::map<std::string, std::optional<saves::BackupRetry>> states;
  std::vector<BackupWatcherEntry> entries;
  void add(std::string id, std::string game, WatcherCoverage coverage, std::string owner,
           std::optional<saves::BackupRetry> state) {
    // The retry is looked up by id when the callback runs, so it lives in the map and not in the
    // entry.
    states[id] = state;
    entries.push_back(BackupWatcherEntry{id, std::move(game), coverage, std::move(owner),
                                         [this, id] { ++wakes[id]; }, [this, id] { return states[id]; }});
  }
};

TEST(BackupWatcherScans, SelectionFollowsGameListedIdsAndOwners) {
  Watchers w;
  w.add("a", "gta6", WatcherCoverage::owned, "store-1", retry_at(100, saves::BackupRetryReason::other));
  w.add("b", "gta6", WatcherCoverage::owned, "store-2", retry_at(300, saves::BackupRetryReason::disk_full));
  w.add("c", "gta6", WatcherCoverage::listed, "", retry_at(200, saves::BackupRetryReason::file_in_use));
  // Has the latest time of all and shares the key of "a", so a scan that overlooked the game would
  // show at once in the expected times.
  w.add("d", "pbz", WatcherCoverage::owned, "store-1", retry_at(900, saves::BackupRetryReason::other));
  // "store-2" is claimed by another worker, "store-1" by "a".
  const BackupWatcherOwners owners = [](std::string_view key) -> std::optional<std::string> {
    // An owned worker is selected when the lookup of its key gives its own id. "a" passes, while
    // "b" drops out because "store-2" leads to "z".
    if (key == "store-1") return std::string("a");
    if (key == "store-2") return std::string("z");
    return std::nullopt;
  };
  struct Case {
    const char* name;
    std::set<std::string> listed;
    // A null function means there is no owner table, and then the game's owned workers are
    // selected without a lookup: "a" at 100 and "b" at 300, so the latest is 300.
    BackupWatcherOwners owners;
    std::set<std::string> selected;
    std::optional<std::int64_t> latest;
  } cases[] = {
      {"owners, nothing listed", {}, owners, {"a"}, 100},
      {"owners, c listed", {"c"}, owners, {"a", "c"}, 200},
      {"no owner table", {}, nullptr, {"a", "b"}, 300},
      {"listed ids never pick owned workers", {"b"}, owners, {"a"}, 100},
  };
  for (const auto& c : cases) {
    std::set<std::string> woken;
    // The counts add up across calls, so they are cleared for each case to make "woken once"
    // checkable.
    w.wakes.clear();
    wake_backup_watchers(w.entries, "gta6", c.listed, c.owners, woken);
    EXPECT_EQ(woken, c.selected) << c.name;
    for (const auto& id : c.selected) EXPECT_EQ(w.wakes[id], 1) << c.name << " " << id;
    EXPECT_EQ(w.wakes["d"], 0) << c.name << ": another game's worker";
    // No seed is given, so the time found comes from the selected workers alone.
    const auto latest = latest_backup_watcher_moment(w.entries, "gta6", c.listed, c.owners, std::nullopt);
    ASSERT_EQ(latest.has_value(), c.latest.has_value()) << c.name;
    if (latest) {
      EXPECT_EQ(latest->next_at.seconds, *c.latest) << c.name;
    }
  }
}

TEST(BackupWatcherScans, TheLatestRetryKeepsTheLaterOfEqualTimesAndTheSeed) {
  Watchers w;
  // "a" and "c" have equal times but differ in reason and attempts, which shows which of the two
  // was kept.
  w.add("a", "gta6", WatcherCoverage::owned, "s", retry_at(500, saves::BackupRetryReason::disk_full, 1));
  // Without a retry "b" adds nothing to the latest time, yet it is woken further down like the
  // others.
  w.add("b", "gta6", WatcherCoverage::owned, "s", std::nullopt);
  w.add("c", "gta6", WatcherCoverage::owned, "s", retry_at(500, saves::BackupRetryReason::file_in_use, 2));
  auto latest = latest_backup_watcher_moment(w.entries, "gta6", {}, nullptr, std::nullopt);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->reason, saves::BackupRetryReason::file_in_use) << "of equal times the one met later stays";
  EXPECT_EQ(latest->attempts, 2);
  // A seed later than every worker stays; an earlier one gives way.
  EXPECT_EQ(latest_backup_watcher_moment(w.entries, "gta6", {}, nullptr, retry_at(600, saves::BackupRetryReason::other))
                ->reason,
            saves::BackupRetryReason::other);
  EXPECT_EQ(latest_backup_watcher_moment(w.entries, "gta6", {}, nullptr, retry_at(400, saves::BackupRetryReason::other))
                ->reason,
            saves::BackupRetryReason::file_in_use);
  // With no worker of the game and no seed there is no moment to report.
  EXPECT_FALSE(latest_backup_watcher_moment(w.entries, "pbz", {}, nullptr, std::nullopt));
  // "a" is in the set beforehand. It is still woken, so the set collects ids and does not suppress
  // wakes.
  std::set<std::string> woken{"a"};
  wake_backup_watchers(w.entries, "gta6", {}, nullptr, woken);
  EXPECT_EQ(woken, (std::set<std::string>{"a", "b", "c"})) << "each id held once";
  EXPECT_EQ(w.wakes["a"], 1);
}

}  // namespace
}  // namespace ridod::blocks::auto_backup
