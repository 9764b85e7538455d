/*
 * Binds the observation, retry and availability types to their JSON names, so that readers and the
 * writer share one declaration. The table and the forms are local statics, built on the first call
 * and returned by reference afterwards.
 */
#include "games/game_block_forms.hpp"

namespace ridod::games {

const json::EnumTable<Observation>& json_enum(json::Tag<Observation>) {
  static const json::EnumTable<Observation> table("Observation",
                                                  {{"known", Observation::known}, {"unknown", Observation::unknown}});
  return table;
}

// Repeats the texts of the table above instead of looking them up, so a renamed or added state has
// to be changed in both places.
std::string_view observation_text(Observation observation) {
  return observation == Observation::known ? "known" : "unknown";
}

const json::RecordForm<Retry>& json_record(json::Tag<Retry>) {
  static const auto declared = json::RecordForm<Retry>("Retry")
                                   .field("reason", &Retry::reason)
                                   .field("attempts", &Retry::attempts)
                                   .field("next_at", &Retry::next_at);
  return declared;
}

// A missing reason is still written, as null, while an empty confirmation_reasons drops its key:
// the default record gives {"available":false,"reason":null}.
const json::RecordForm<CompatibilityAvailability>& json_record(json::Tag<CompatibilityAvailability>) {
  using T = CompatibilityAvailability;
  static const auto declared = json::RecordForm<T>("CompatibilityAvailability")
                                   .field("available", &T::available)
                                   .field("reason", &T::reason)
                                   .field("confirmation_reasons", &T::confirmation_reasons,
                                          json::FieldOptions{.defaulted = true, .skip_if_empty = true});
  return declared;
}

std::string write_compatibility_availability(const CompatibilityAvailability& availability) {
  // Every member has a text form; the writer cannot fail here.
  return json::to_json_text(availability).value_or(std::string());
}

}  // namespace ridod::games
