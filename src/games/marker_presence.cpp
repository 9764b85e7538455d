/*
 * Writes a marker's state as JSON, with the reason's word taken from a switch.
 */
#include "games/marker_presence.hpp"

namespace ridod::games {

std::string_view marker_presence_reason_text(MarkerPresenceReason reason) {
  switch (reason) {
    case MarkerPresenceReason::missing_marker: return "missing_marker";
    case MarkerPresenceReason::unreadable_marker: return "unreadable_marker";
    case MarkerPresenceReason::marker_mismatch: return "marker_mismatch";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unreadable_marker";
}

json::Value write_marker_presence(const MarkerPresence& marker) {
  json::Object object;
  object.insert_or_assign("name", json::Value(marker.name));
  object.insert_or_assign("present", json::Value(marker.present));
  // The key follows reason alone; present is not consulted, so the caller must keep the two in
  // agreement.
  if (marker.reason) object.insert_or_assign("reason", json::Value(marker_presence_reason_text(*marker.reason)));
  return json::Value(std::move(object));
}

}  // namespace ridod::games
