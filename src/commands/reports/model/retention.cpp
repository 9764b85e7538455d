/*
 * Picks queue entries to delete from a sorted copy of the input: one pass splits off the expired
 * ones, a second takes the oldest of the rest until both limits hold.
 */
#include "commands/reports/model/retention.hpp"

#include <algorithm>
#include <limits>

namespace ridod::reports {

std::vector<std::string> select_entries_to_prune(std::span<const RetentionEntry> entries, RetentionLimits limits,
                                                 std::int64_t now) {
  std::vector<RetentionEntry> sorted(entries.begin(), entries.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const RetentionEntry& a, const RetentionEntry& b) {
    // Ties by name make the result independent of the input order.
    return a.time != b.time ? a.time < b.time : a.name < b.name;
  });
  std::vector<std::string> removed;
  std::vector<const RetentionEntry*> candidates;
  for (const auto& entry : sorted) {
    std::int64_t age = 0;
    // When the age does not fit, a negative time means very old and a positive one very new.
    if (__builtin_sub_overflow(now, entry.time, &age)) {
      age = entry.time < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    if (limits.max_age_seconds >= 1 && age >= limits.max_age_seconds) {
      removed.push_back(entry.name);
    } else {
      candidates.push_back(&entry);
    }
  }
  std::uint64_t total = 0;
  for (const auto* entry : candidates) {
    // The sum stops at the maximum instead of wrapping to a small total that would seem within the
    // limit.
    total = total > std::numeric_limits<std::uint64_t>::max() - entry->bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                              : total + entry->bytes;
  }
  std::size_t first = 0;
  // With 203 small candidates and max_entries 200, the three oldest go.
  while (first < candidates.size() &&
         (candidates.size() - first > limits.max_entries || total > limits.max_bytes)) {
    const auto* oldest = candidates[first++];
    removed.push_back(oldest->name);
    total = total > oldest->bytes ? total - oldest->bytes : 0;
  }
  return removed;
}

}  // namespace ridod::reports
