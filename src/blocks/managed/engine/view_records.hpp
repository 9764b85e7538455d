// The records the managed pages are answered with: one entry of a game's
// mod list and one changed mod of a plan, and the managed space
// estimate's usage items and target volume.
//
// - `ModListItem`: {"id", "displayName", "source", "state", "toggleable",
//   "location", "itemId"?, "version"?}; "location" is any JSON value kept as
//   it is; the last two keys are left out when absent, so an item without
//   them has exactly six keys.
// - `ModStateChange`: {"id", "displayName", "from", "to"}.
// - Mod states are "enabled", "disabled", "unknown".
// - `SpaceUsageItem`: {"bytes" (null when unknown), "state"} with the copy
//   state "complete", "partial" or "unknown".
// - `TargetVolumeView`: {"label", "freeBytes"}, each null when unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace ridod::managed {

enum class ModState : std::uint8_t { enabled, disabled, unknown };
const json::EnumTable<ModState>& json_enum(json::Tag<ModState>);

struct ModListItem {
  std::string id;
  std::string display_name;
  std::string source;
  ModState state = ModState::unknown;
  bool toggleable = false;
  json::Value location;
  std::optional<std::string> item_id;
  std::optional<std::string> version;
  friend bool operator==(const ModListItem&, const ModListItem&) = default;
};
const json::RecordForm<ModListItem>& json_record(json::Tag<ModListItem>);

// Sorts by `id` in byte order; items with equal ids keep their order.
void sort_mod_list_items(std::vector<ModListItem>& items);

struct ModStateChange {
  std::string id;
  std::string display_name;
  ModState from = ModState::unknown;
  ModState to = ModState::unknown;
  friend bool operator==(const ModStateChange&, const ModStateChange&) = default;
};
const json::RecordForm<ModStateChange>& json_record(json::Tag<ModStateChange>);

// How completely a space estimate item was counted.
enum class State : std::uint8_t { complete, partial, unknown };
const json::EnumTable<State>& json_enum(json::Tag<State>);

struct SpaceUsageItem {
  std::optional<std::uint64_t> bytes;
  State state = State::unknown;
  friend bool operator==(const SpaceUsageItem&, const SpaceUsageItem&) = default;
};
const json::RecordForm<SpaceUsageItem>& json_record(json::Tag<SpaceUsageItem>);

struct TargetVolumeView {
  std::optional<std::string> label;
  std::optional<std::uint64_t> free_bytes;
  friend bool operator==(const TargetVolumeView&, const TargetVolumeView&) = default;
};
const json::RecordForm<TargetVolumeView>& json_record(json::Tag<TargetVolumeView>);

}  // namespace ridod::managed
