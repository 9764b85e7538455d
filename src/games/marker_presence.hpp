// Whether one folder marker of a game version is present in an
// installation folder and, when it is not, why: the entries of "markers"
// in the game page's launch options answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json/value.hpp"

namespace ridod::games {

enum class MarkerPresenceReason : std::uint8_t { missing_marker, unreadable_marker, marker_mismatch };

// "missing_marker", "unreadable_marker" or "marker_mismatch".
std::string_view marker_presence_reason_text(MarkerPresenceReason reason);

// `name` refers to the marker's path in the game description the answer
// is built from. `present` holds exactly when `reason` is absent.
struct MarkerPresence {
  std::string_view name;
  bool present = false;
  std::optional<MarkerPresenceReason> reason;
};

// {"name", "present"} and, only for an absent marker, "reason".
json::Value write_marker_presence(const MarkerPresence& marker);

}  // namespace ridod::games
