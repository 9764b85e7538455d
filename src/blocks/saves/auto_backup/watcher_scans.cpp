/*
 * Both scans walk the entries in order through one selection test, so for the same entries, lists
 * and owners the worker whose retry is considered is also the one woken. The callbacks run on the
 * caller's thread, and an empty one is passed over rather than called.
 */
#include "blocks/saves/auto_backup/watcher_scans.hpp"

namespace ridod::blocks::auto_backup {
namespace {

bool watcher_scan_selects(const BackupWatcherEntry& entry, std::string_view game_key,
                          const std::set<std::string>& listed, const BackupWatcherOwners& owners) {
  if (entry.game_key != game_key) return false;
  if (entry.coverage == WatcherCoverage::listed) return !listed.empty() && listed.contains(entry.watcher_id);
  // Without a lookup function each owner key counts as unclaimed, so an owned worker of this game
  // is selected.
  const auto owner = owners ? owners(entry.owner_key) : std::nullopt;
  return !owner || *owner == entry.watcher_id;
}

}  // namespace

std::optional<saves::BackupRetry> latest_backup_watcher_moment(const std::vector<BackupWatcherEntry>& entries,
                                                               std::string_view game_key,
                                                               const std::set<std::string>& listed,
                                                               const BackupWatcherOwners& owners,
                                                               std::optional<saves::BackupRetry> seed) {
  auto latest = std::move(seed);
  for (const auto& entry : entries) {
    if (!watcher_scan_selects(entry, game_key, listed, owners) || !entry.state) continue;
    const auto state = entry.state();
    if (!state) continue;
    // With a seed of 10:00 and states of 12:00, 09:00 and 12:00, the result goes to the first
    // 12:00, ignores 09:00 and ends as the second 12:00.
    if (!latest || !(state->next_at < latest->next_at)) latest = state;
  }
  return latest;
}

void wake_backup_watchers(const std::vector<BackupWatcherEntry>& entries, std::string_view game_key,
                          const std::set<std::string>& listed, const BackupWatcherOwners& owners,
                          std::set<std::string>& woken) {
  for (const auto& entry : entries) {
    if (!watcher_scan_selects(entry, game_key, listed, owners)) continue;
    if (entry.wake) entry.wake();
    // The id is added even when the entry has no wake function, and ids already in the set stay.
    woken.insert(entry.watcher_id);
  }
}

}  // namespace ridod::blocks::auto_backup
