/*
 * Checks how the page records are written as JSON and read back, and how mod list rows are sorted.
 * A record goes through json::to_json_text to exact text, so a changed key name, key order or
 * treatment of an absent value fails here. Some of the texts are read back through json::from_text
 * and compared as whole records.
 */
#include "blocks/managed/engine/view_records.hpp"

#include <gtest/gtest.h>

namespace ridod::managed {
namespace {

TEST(ManagedViewRecords, ModListItemsKeepTheirKeyOrderAndLeaveOutAbsentParts) {
  ModListItem item{"m1", "Mod", "library", ModState::enabled, true, json::Value(json::Object{{"root", json::Value(0)}}),
                   std::nullopt, std::nullopt};
  const auto text = *json::to_json_text(item);
  EXPECT_EQ(text,
            R"({"id":"m1","displayName":"Mod","source":"library","state":"enabled","toggleable":true,"location":{"root":0}})");
  // Eight fields but six keys: itemId and version are unset, so they are left out rather than
  // written as null.
  EXPECT_EQ(json::from_text<json::Value>(text)->as_object().size(), 6u);
  item.item_id = "alpha";
  item.version = "1.0";
  const auto full = *json::to_json_text(item);
  EXPECT_TRUE(full.ends_with(R"("location":{"root":0},"itemId":"alpha","version":"1.0"})"));
  EXPECT_EQ(*json::from_text<ModListItem>(full), item);
  EXPECT_EQ(*json::from_text<ModListItem>(text), (ModListItem{"m1", "Mod", "library", ModState::enabled, true,
                                                              json::Value(json::Object{{"root", json::Value(0)}}),
                                                              std::nullopt, std::nullopt}));
  // Reading is strict: a record that does not fit gives an error, not a row with defaults.
  EXPECT_FALSE(json::from_text<ModListItem>(
      R"({"id":"m1","displayName":"Mod","source":"s","state":"on","toggleable":true,"location":null})"));
}

TEST(ManagedViewRecords, SortingIsByIdInByteOrderAndStable) {
  std::vector<ModListItem> items = {{"b", "first b", "", ModState::unknown, false, {}, {}, {}},
                                    {"B", "", "", ModState::unknown, false, {}, {}, {}},
                                    {"a", "", "", ModState::unknown, false, {}, {}, {}},
                                    {"b", "second b", "", ModState::unknown, false, {}, {}, {}}};
  // Capital B is byte 0x42 and small a is 0x61, so "B" comes before "a"; a case-blind sort would
  // not give this.
  sort_mod_list_items(items);
  std::vector<std::string> order;
  // The display name is joined on to tell the two rows with id "b" apart.
  for (const auto& item : items) order.push_back(item.id + item.display_name);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "bfirst b", "bsecond b"}));
}

TEST(ManagedViewRecords, StateChangesAndSpaceEstimateItems) {
  EXPECT_EQ(*json::to_json_text(ModStateChange{"m", "Mod", ModState::disabled, ModState::enabled}),
            R"({"id":"m","displayName":"Mod","from":"disabled","to":"enabled"})");
  // Unlike the mod list row, an unset value here keeps its key and is written as null.
  EXPECT_EQ(*json::to_json_text(SpaceUsageItem{std::nullopt, State::unknown}), R"({"bytes":null,"state":"unknown"})");
  EXPECT_EQ(*json::to_json_text(SpaceUsageItem{42, State::partial}), R"({"bytes":42,"state":"partial"})");
  EXPECT_EQ(*json::to_json_text(TargetVolumeView{"目标磁盘", 7}), R"({"label":"目标磁盘","freeBytes":7})");
  EXPECT_EQ(*json::to_json_text(TargetVolumeView{}), R"({"label":null,"freeBytes":null})");
  EXPECT_EQ(*json::from_text<SpaceUsageItem>(R"({"bytes":null,"state":"complete"})"),
            (SpaceUsageItem{std::nullopt, State::complete}));
}

}  // namespace
}  // namespace ridod::managed
