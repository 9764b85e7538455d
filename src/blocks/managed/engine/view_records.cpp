/*
 * Describes, once per type, how the managed view records and their state enums map to JSON, and
 * orders the mod list. Each json_enum or json_record overload is picked by its Tag argument, which
 * carries only the type. A record form binds key names to member pointers, so a renamed key
 * changes the JSON while a renamed member does not.
 */
#include "blocks/managed/engine/view_records.hpp"

#include <algorithm>

namespace ridod::managed {

const json::EnumTable<ModState>& json_enum(json::Tag<ModState>) {
  // Built on the first call, which C++ makes thread-safe for a local static, so the returned
  // reference stays valid until program exit.
  static const json::EnumTable<ModState> table(
      "ModState", {{"enabled", ModState::enabled}, {"disabled", ModState::disabled}, {"unknown", ModState::unknown}});
  return table;
}

const json::RecordForm<ModListItem>& json_record(json::Tag<ModListItem>) {
  static const auto declared =
      json::RecordForm<ModListItem>("ModListItem")
          .field("id", &ModListItem::id)
          .field("display_name", &ModListItem::display_name)
          .field("source", &ModListItem::source)
          .field("state", &ModListItem::state)
          .field("toggleable", &ModListItem::toggleable)
          .field("location", &ModListItem::location)
          .field("item_id", &ModListItem::item_id, {.defaulted = true, .skip_if_none = true})
          .field("version", &ModListItem::version, {.defaulted = true, .skip_if_none = true});
  return declared;
}

void sort_mod_list_items(std::vector<ModListItem>& items) {
  // Comparison is by unsigned byte, not by number or locale: "mod10" sorts before "mod2", and "B"
  // before "a".
  std::stable_sort(items.begin(), items.end(), [](const ModListItem& a, const ModListItem& b) { return a.id < b.id; });
}

const json::RecordForm<ModStateChange>& json_record(json::Tag<ModStateChange>) {
  static const auto declared = json::RecordForm<ModStateChange>("ModStateChange")
                                   .field("id", &ModStateChange::id)
                                   .field("display_name", &ModStateChange::display_name)
                                   .field("from", &ModStateChange::from)
                                   .field("to", &ModStateChange::to);
  return declared;
}

const json::EnumTable<State>& json_enum(json::Tag<State>) {
  // Nothing ties this table to the enum, so a new State value needs its own entry here.
  static const json::EnumTable<State> table(
      "State", {{"complete", State::complete}, {"partial", State::partial}, {"unknown", State::unknown}});
  return table;
}

const json::RecordForm<SpaceUsageItem>& json_record(json::Tag<SpaceUsageItem>) {
  static const auto declared = json::RecordForm<SpaceUsageItem>("SpaceUsageItem")
                                   .field("bytes", &SpaceUsageItem::bytes)
                                   .field("state", &SpaceUsageItem::state);
  return declared;
}

const json::RecordForm<TargetVolumeView>& json_record(json::Tag<TargetVolumeView>) {
  // Neither optional sets skip_if_none, unlike item_id in ModListItem, so an unknown value keeps
  // its key.
  static const auto declared = json::RecordForm<TargetVolumeView>("TargetVolumeView")
                                   .field("label", &TargetVolumeView::label)
                                   .field("free_bytes", &TargetVolumeView::free_bytes);
  return declared;
}

}  // namespace ridod::managed
