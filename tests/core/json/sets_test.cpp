// Ordered and hashed sets read from JSON arrays: repeated elements kept
// once, element failures passed through unchanged, written in set order.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "core/json/json.hpp"

namespace ridod::json::sets_test {

// Declared order differs from alphabetical order on purpose of the sorting cases: locked_folder
// would come first by name but is last by value.
enum class Blocker { missing_file, running_game, locked_folder };
const EnumTable<Blocker>& json_enum(Tag<Blocker>) {
  // Names pair with enumerators by position, missing_file with "missingFile" and so on, so this
  // list must keep the order of the enumeration.
  static const auto table = EnumTable<Blocker>::sequential("Blocker", {"missingFile", "runningGame", "lockedFolder"});
  return table;
}

struct Plan {
  std::string kind;
  std::set<std::string> item_ids;
  // The optional around the set keeps two states apart: an absent key gives none, while an empty
  // array gives a set with no elements.
  std::optional<std::set<Blocker>> blockers;
  bool operator==(const Plan&) const = default;
};
const RecordForm<Plan>& json_record(Tag<Plan>) {
  static const auto declared =
      RecordForm<Plan>("Plan").field("kind", &Plan::kind).field("item_ids", &Plan::item_ids).field("blockers", &Plan::blockers);
  return declared;
}

using Texts = std::set<std::string>;
using HashedNumbers = std::unordered_set<std::uint32_t>;

// "<ok> " + the set written back, or the failure text.
template <class Set>
std::string from_value_written(std::string_view json) {
  // The text becomes a value tree first and the set is read from that tree, so failures of the set
  // reader carry no line or column. Input that is not JSON at all gets its own marker, which keeps
  // a mistyped case from passing as a reader failure.
  auto v = from_text<Value>(json);
  if (!v) return "<bad test json: " + v.error().display() + ">";
  auto set = from_value<Set>(std::move(*v));
  if (!set) return set.error().display();
  return "<ok> " + *to_json_text(*set);
}

template <class Set>
std::string from_text_written(std::string_view json) {
  // Reads the set straight from the text with no tree between, so the same failures end with a
  // position.
  auto set = from_text<Set>(json);
  if (!set) return set.error().display();
  return "<ok> " + *to_json_text(*set);
}

// The type-erased reader lets rows for different set types and both input routes share one table.
struct SetCase {
  std::function<std::string(std::string_view)> read;
  std::string json;
  std::string expected;
};

TEST(SetReaders, OrderedSetsFromValuesAndText) {
  // Expected text shows both the removal of repeats and the order: ["b","a","b","a"] comes back as
  // ["a","b"]. A repeat does not excuse a bad element, so [1,1.0] fails on 1.0 though its value
  // equals the 1 before it. In the text rows the column is that of the offending byte, such as 6
  // for the 2 in ["a",2].
  const SetCase cases[] = {
      {from_value_written<Texts>, R"([])", "<ok> []"},
      {from_value_written<Texts>, R"(["b","a","b","a"])", R"(<ok> ["a","b"])"},
      // Ascending byte order: upper case before lower case, UTF-8 last.
      {from_value_written<Texts>, R"(["é","z","Z","ab","a"])", R"(<ok> ["Z","a","ab","z","é"])"},
      {from_value_written<Texts>, R"(null)", "invalid type: null, expected a sequence"},
      {from_value_written<Texts>, R"({"a":"b"})", "invalid type: map, expected a sequence"},
      {from_value_written<Texts>, R"("a")", R"(invalid type: string "a", expected a sequence)"},
      // The first failing element ends the reading, repeats or not.
      {from_value_written<Texts>, R"(["a","a",1,null])", "invalid type: integer `1`, expected a string"},
      {from_value_written<std::set<std::uint32_t>>, R"([3,1,3,2])", "<ok> [1,2,3]"},
      {from_value_written<std::set<std::uint32_t>>, R"([1,1.0])", "invalid type: floating point `1.0`, expected u32"},
      {from_value_written<std::set<std::uint32_t>>, R"([1,-1])", "invalid value: integer `-1`, expected u32"},
      // Enumerations sort in declared order, not by identifier.
      {from_value_written<std::set<Blocker>>, R"(["lockedFolder","missingFile","lockedFolder"])",
       R"(<ok> ["missingFile","lockedFolder"])"},
      {from_value_written<std::set<Blocker>>, R"(["missingFile","diskFull"])",
       "unknown variant `diskFull`, expected one of `missingFile`, `runningGame`, `lockedFolder`"},
      {from_text_written<Texts>, R"( [ "b" , "a", "b" ] )", R"(<ok> ["a","b"])"},
      {from_text_written<Texts>, R"(["a",2])", "invalid type: integer `2`, expected a string at line 1 column 6"},
      {from_text_written<Texts>, R"(["a",])", "trailing comma at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
  // From text a set fails exactly where and as a list of its elements does.
  for (const char* json : {"{}", "[\"a\",{}]", "[\"a\"", "[\"a\" \"b\"]", "nul"}) {
    // The list reader serves as the reference, so no message is spelled out here. Both reads must
    // fail before their errors can be compared.
    auto list = from_text<std::vector<std::string>>(json);
    auto set = from_text<Texts>(json);
    ASSERT_FALSE(list) << json;
    ASSERT_FALSE(set) << json;
    EXPECT_EQ(set.error().display(), list.error().display()) << json;
  }
}

TEST(SetReaders, HashedSetsKeepEachElementOnce) {
  for (const bool from_value_tree : {true, false}) {
    // 7 occurs three times among the five elements, so the set must end with three: 0, 3 and 7.
    const std::string json = "[7,3,7,7,0]";
    auto set = from_value_tree ? from_value<HashedNumbers>(*from_text<Value>(json)) : from_text<HashedNumbers>(json);
    ASSERT_TRUE(set) << set.error().display();
    EXPECT_EQ(*set, (HashedNumbers{0, 3, 7}));
    // A hashed set has no fixed order of iteration, so the written text cannot be compared with a
    // literal. Reading it back and comparing the sets does not depend on order.
    auto written = to_json_text(*set);
    ASSERT_TRUE(written);
    auto again = from_text<HashedNumbers>(*written);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *set);
  }
  EXPECT_EQ(from_value_written<HashedNumbers>("[1,\"2\"]"), "invalid type: string \"2\", expected u32");
  EXPECT_EQ(from_value_written<std::unordered_set<std::string>>("true"),
            "invalid type: boolean `true`, expected a sequence");
}

TEST(SetReaders, SetFieldsOfRecords) {
  auto by_key = from_value<Plan>(*from_text<Value>(R"({"itemIds":["b","a","b"],"kind":"conflict"})"));
  ASSERT_TRUE(by_key) << by_key.error().display();
  EXPECT_EQ(by_key->item_ids, (Texts{"a", "b"}));
  EXPECT_FALSE(by_key->blockers.has_value());  // absent: none

  // In array form the elements fill the fields in declared order: kind, then item_ids, then
  // blockers.
  auto by_position = from_value<Plan>(*from_text<Value>(R"(["conflict",["a","b"],[]])"));
  ASSERT_TRUE(by_position) << by_position.error().display();
  EXPECT_EQ(by_position->item_ids, by_key->item_ids);
  // An empty array is an empty set, not none.
  ASSERT_TRUE(by_position->blockers.has_value());
  EXPECT_TRUE(by_position->blockers->empty());

  // Keys are written in declared order, and the empty blockers set appears as [] instead of being
  // left out.
  EXPECT_EQ(*to_json_text(*by_position), R"({"kind":"conflict","itemIds":["a","b"],"blockers":[]})");

  // item_ids is not optional, so both null and an absent key are refused, with different messages.
  // The third row shows that wrapping a set in an optional does not loosen its elements: 5 is
  // still refused by the enumeration's reader.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"kind":"x","itemIds":null})", "invalid type: null, expected a sequence"},
      {R"({"kind":"x","itemIds":["a",["b"]]})", "invalid type: sequence, expected a string"},
      {R"({"kind":"x","itemIds":[],"blockers":["runningGame",5]})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"kind":"x"})", "missing field `itemIds`"},
  };
  for (const auto& [json, text] : refusals) {
    auto plan = from_value<Plan>(*from_text<Value>(json));
    ASSERT_FALSE(plan) << json;
    EXPECT_EQ(plan.error().display(), text) << json;
  }
}

TEST(SetReaders, CommandArgumentOfSetType) {
  const auto payload = from_text<Value>(R"({"itemIds":["b","a",3]})");
  ASSERT_TRUE(payload);
  // The reader's own message is kept whole behind a prefix that names the argument and the
  // command.
  auto ids = read_argument<Texts>(&*payload, "managed_apply", "itemIds");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), "invalid args `itemIds` for command `managed_apply`: invalid type: integer `3`, expected a string");
  // The payload has no key "other". For an optional target that is success with none, not a
  // failure.
  auto none = read_argument<std::optional<Texts>>(&*payload, "managed_apply", "other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace ridod::json::sets_test
