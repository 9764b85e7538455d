// Which entries of a bounded on-disk queue to delete: those past the age
// limit, then the oldest while the count or the total size is over its
// limit. Pure: the queue deletes the returned names itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ridod::reports {

struct RetentionEntry {
  std::string name;
  std::int64_t time = 0;  // Unix seconds
  std::uint64_t bytes = 0;
};

struct RetentionLimits {
  std::uint64_t max_entries = 0;
  std::uint64_t max_bytes = 0;
  std::int64_t max_age_seconds = 0;  // below 1: no age limit
};

inline constexpr RetentionLimits error_report_retention{200, 5242880, 0};
inline constexpr RetentionLimits feedback_retention{5, 52428800, 604800};

// Expired names first, then names removed for count or size, each group
// oldest first (ties by name in byte order).
std::vector<std::string> select_entries_to_prune(std::span<const RetentionEntry> entries, RetentionLimits limits,
                                                 std::int64_t now);

}  // namespace ridod::reports
