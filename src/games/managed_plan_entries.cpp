/*
 * Normalises blockers and warnings into one entry shape. Single and list makers all end in
 * make_entry, so the order and uniqueness of the ids are set in one place.
 */
#include "games/managed_plan_entries.hpp"

#include <algorithm>
#include <utility>

namespace ridod::payload {
namespace {

// For example, the ids b, a, b come out as a, b. The sort has to come first, because std::unique
// drops only equal neighbours.
PlanEntry make_entry(std::string_view kind, std::vector<std::string> item_ids) {
  std::sort(item_ids.begin(), item_ids.end());
  item_ids.erase(std::unique(item_ids.begin(), item_ids.end()), item_ids.end());
  return PlanEntry{std::string(kind), std::move(item_ids)};
}

}  // namespace

// Words follow the enumerators by position; a new kind needs its word at the same place in both
// lists.
const json::EnumTable<BlockerKind>& json_enum(json::Tag<BlockerKind>) {
  static const auto table = json::EnumTable<BlockerKind>::sequential(
      "BlockerKind", {"invalid_artifact", "unknown_install", "known_incompatible", "external_change", "base_mismatch",
                      "vanilla_not_ready"});
  return table;
}

const json::RecordForm<PlanEntry>& json_record(json::Tag<PlanEntry>) {
  static const auto declared =
      json::RecordForm<PlanEntry>("PlanEntry").field("kind", &PlanEntry::kind).field("item_ids", &PlanEntry::item_ids);
  return declared;
}

PlanEntry make_blocker_entry(BlockerKind kind, std::vector<std::string> item_ids) {
  return make_entry(*json_enum(json::Tag<BlockerKind>{}).identifier(kind), std::move(item_ids));
}

PlanEntry make_warning_entry(bool missing_d3d12_core, std::vector<std::string> item_ids) {
  return make_entry(missing_d3d12_core ? "missing_d3d12_core" : "unverified_build", std::move(item_ids));
}

// Gives one entry per source in the given order; two sources of the same kind are not merged. The
// ids are moved out of the sources, which this function owns.
std::vector<PlanEntry> make_blocker_entries(std::vector<BlockerSource> sources) {
  std::vector<PlanEntry> out;
  out.reserve(sources.size());
  for (auto& s : sources) out.push_back(make_blocker_entry(s.kind, std::move(s.item_ids)));
  return out;
}

std::vector<PlanEntry> make_warning_entries(std::vector<WarningSource> sources) {
  std::vector<PlanEntry> out;
  out.reserve(sources.size());
  for (auto& s : sources) out.push_back(make_warning_entry(s.missing_d3d12_core, std::move(s.item_ids)));
  return out;
}

}  // namespace ridod::payload
