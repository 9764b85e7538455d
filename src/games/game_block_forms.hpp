// Small forms the game pages read from neighbouring services: the retry
// record of a failed transfer, the availability answer of a language
// package's compatibility, and whether a game block's process state is
// known. Each is declared once; text and value readers and the writer come
// from the declaration.
//
// - `Retry` {"reason", "attempts", "nextAt"}: the transfer failure reason,
//   how many attempts were made (0..255) and when the next one is due (RFC
//   3339, UTC).
// - `CompatibilityAvailability` {"available", "reason",
//   "confirmationReasons"}: the reason is null when there is none, and the
//   list is left out when it is empty.
// - An optional record read from text: JSON white space, then `null` (none)
//   or the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/enum_identifiers.hpp"
#include "core/json/json.hpp"
#include "core/payload/permission_approval.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::games {

// Whether the process state of a game block was verified: "known",
// "unknown".
enum class Observation : std::uint8_t { known, unknown };
const json::EnumTable<Observation>& json_enum(json::Tag<Observation>);
std::string_view observation_text(Observation observation);

struct Retry {
  payload::TransferReason reason = payload::TransferReason::transfer_failed;
  std::uint8_t attempts = 0;
  payload::UtcTime next_at;
  friend bool operator==(const Retry&, const Retry&) = default;
};
const json::RecordForm<Retry>& json_record(json::Tag<Retry>);

struct CompatibilityAvailability {
  bool available = false;
  std::optional<std::string> reason;
  std::vector<payload::LocalizationWarning> confirmation_reasons;
  friend bool operator==(const CompatibilityAvailability&, const CompatibilityAvailability&) = default;
};
const json::RecordForm<CompatibilityAvailability>& json_record(json::Tag<CompatibilityAvailability>);
std::string write_compatibility_availability(const CompatibilityAvailability& availability);

// An optional record from text: none for `null` (after white space).
template <class T>
json::JsonResult<std::optional<T>> read_optional_record(std::string_view text) {
  return json::from_text<std::optional<T>>(text);
}

}  // namespace ridod::games
