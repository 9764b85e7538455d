// The two questions the saves page asks of the running backup workers of
// one game: the latest retry they recorded for a set of saves, and which
// of them to wake for those saves.
//
// What the unit promises:
// - A worker is selected when its game key equals the given one byte for
//   byte and either it covers the caller's listed ids (`listed`: the list
//   is not empty and holds the worker's id) or it covers its owner key
//   (`owned`: the owner lookup names no worker for that key, or names this
//   one).
// - `latest_backup_watcher_moment` starts from the seed and visits every
//   selected worker once, in the given order: a worker without a recorded
//   retry is skipped; one whose `nextAt` is not earlier than the result so
//   far becomes the result (reason and attempts with it), so of equal
//   times the one met later stays.
// - `wake_backup_watchers` wakes every selected worker once and adds its
//   id to the given set (each id held once).
// - Neither waits on a worker: a state is copied, a wake only recorded.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "saves/snapshot/pending_backup.hpp"

namespace ridod::blocks::auto_backup {

enum class WatcherCoverage : std::uint8_t { listed, owned };

struct BackupWatcherEntry {
  std::string watcher_id;
  std::string game_key;
  WatcherCoverage coverage = WatcherCoverage::owned;
  std::string owner_key;
  std::function<void()> wake;
  std::function<std::optional<saves::BackupRetry>()> state;
};

// Which worker owns an owner key now; none: nobody claimed it.
using BackupWatcherOwners = std::function<std::optional<std::string>(std::string_view owner_key)>;

std::optional<saves::BackupRetry> latest_backup_watcher_moment(const std::vector<BackupWatcherEntry>& entries,
                                                               std::string_view game_key,
                                                               const std::set<std::string>& listed,
                                                               const BackupWatcherOwners& owners,
                                                               std::optional<saves::BackupRetry> seed);

void wake_backup_watchers(const std::vector<BackupWatcherEntry>& entries, std::string_view game_key,
                          const std::set<std::string>& listed, const BackupWatcherOwners& owners,
                          std::set<std::string>& woken);

}  // namespace ridod::blocks::auto_backup
