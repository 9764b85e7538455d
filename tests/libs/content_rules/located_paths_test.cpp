// Where a page manifest fails, as the submitter reads it: a refused key is
// named at the key, a preference rule's tag at the tag, its body at the
// rule, and the array form of a rule reads like its object form.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "content_rules/json_documents.hpp"
#include "content_rules/page_manifest.hpp"
#include "libs/content_rules/rules_fixture.hpp"

namespace ridod::content_rules {
namespace {

using ridod::testing::parse;

// A bare member without braces, meant to be spliced into an object. The "x" hash is good enough
// because reading checks the type here, not the form of the hash.
constexpr std::string_view files = R"("files": [{"path": "index.html", "size": 1, "sha256": "x"}])";

// `extra` goes in directly after the files member, so it must be empty or begin with a comma for
// the result to be JSON.
std::string manifest_with(std::string_view extra) {
  return R"({"entry": "index.html", "minApiVersion": "1.2.0", "permissionGroups": ["preferences"], )" +
         std::string(files) + std::string(extra) + "}";
}

// Puts one rule under the key "a", hence the locations below that start with preferences.a.
std::string preference(std::string_view rule) { return manifest_with(R"(, "preferences": {"a": )" + std::string(rule) + "}"); }

// "<ok>" or the printed location, a blank and the message.
std::string outcome(const std::string& text) {
  // Joining location and message into one string lets a row check both at once, so a right message
  // at the wrong place still fails.
  auto read = read_page_manifest_value(parse(text));
  if (read) return "<ok>";
  return format_json_error_path(read.error().path) + " " + read.error().message;
}

// Holds a whole manifest and the exact outcome expected for it.
struct Case {
  std::string text;
  std::string expected;
};

// Which of two failures is reported follows the order of the keys, not of the text. With `entry`
// set to 5, an unknown `aaa` written last is still reported first, while an unknown `zzz` gives
// way to the error at `entry`.
TEST(LocatedPaths, PageManifestRecordsAndPreferences) {
  // Lengths are counted differently in the two array forms. A file record counts every element, so
  // `["a", 1]` has length 2; a rule leaves its tag out, so `["integer", 0]` has length 1 and
  // `["integer", 0, 10, 20]` has length 3. A wrong value inside a rule's body is located at the
  // rule, preferences.a, with no index or field name added.
  const Case cases[] = {
      // Null is not an absent map.
      {manifest_with(R"(, "preferences": null)"), "preferences invalid type: null, expected a map"},
      {manifest_with(""), "<ok>"},
      // Refused keys are located at themselves.
      {manifest_with(R"(, "extra": 1)"),
       "extra unknown field `extra`, expected one of `entry`, `minApiVersion`, `permissionGroups`, `files`, "
       "`preferences`"},
      {R"({"entry": 5, "minApiVersion": "1.2.0", "permissionGroups": [], )" + std::string(files) + R"(, "aaa": 1})",
       "aaa unknown field `aaa`, expected one of `entry`, `minApiVersion`, `permissionGroups`, `files`, `preferences`"},
      {R"({"entry": 5, "minApiVersion": "1.2.0", "permissionGroups": [], )" + std::string(files) + R"(, "zzz": 1})",
       "entry invalid type: integer `5`, expected a string"},
      {R"({"entry": "index.html", "minApiVersion": "1.2.0", "permissionGroups": [], "files": [)"
       R"({"path": "a", "size": 1, "sha256": "x"}, {"path": "b", "size": 1, "sha256": "x", "owner": "me"}]})",
       "files[1].owner unknown field `owner`, expected one of `path`, `size`, `sha256`"},
      {R"({"entry": "index.html", "minApiVersion": "1.2.0", "permissionGroups": [], "files": [["a", 1]]})",
       "files[0] invalid length 2, expected struct PageFile with 3 elements"},
      // The array form of the manifest: preferences last and optional, but not null.
      {R"(["index.html", "1.2.0", [], []])", "<ok>"},
      {R"(["index.html", "1.2.0", [], [], null])", "[4] invalid type: null, expected a map"},
      // Tag failures at the tag: the key in the object form, index 0 in the array form.
      {preference(R"({"type": "Integer"})"),
       "preferences.a.type unknown variant `Integer`, expected one of `boolean`, `integer`, `enum`"},
      {preference(R"({"type": 1})"), "preferences.a.type invalid type: integer `1`, expected variant identifier"},
      {preference(R"(["Integer", 0, 10])"),
       "preferences.a[0] unknown variant `Integer`, expected one of `boolean`, `integer`, `enum`"},
      {preference(R"([1, 0, 10])"), "preferences.a[0] invalid type: integer `1`, expected variant identifier"},
      // Missing tags and body failures at the rule itself.
      {preference(R"({"min": 0})"), "preferences.a missing field `type`"},
      {preference("[]"), "preferences.a missing field `type`"},
      {preference(R"({"type": "integer", "min": 0, "max": 1.5})"),
       "preferences.a invalid type: floating point `1.5`, expected i64"},
      {preference(R"({"type": "integer", "min": 0})"), "preferences.a missing field `max`"},
      {preference(R"({"type": "integer", "min": 0, "max": 1, "step": 1})"),
       "preferences.a unknown field `step`, expected `min` or `max`"},
      {preference(R"({"type": "boolean", "default": 1})"), "preferences.a unknown field `default`, there are no fields"},
      {preference(R"({"type": "enum", "values": ["x", 2]})"), "preferences.a invalid type: integer `2`, expected a string"},
      {preference(R"(["integer", 0, "x"])"), "preferences.a invalid type: string \"x\", expected i64"},
      {preference(R"(["integer", 0])"),
       "preferences.a invalid length 1, expected struct variant PreferenceRule::Integer with 2 elements"},
      {preference(R"(["enum"])"), "preferences.a invalid length 0, expected struct variant PreferenceRule::Enum with 1 element"},
      {preference(R"(["integer", 0, 10, 20])"), "preferences.a invalid length 3, expected 2 elements in sequence"},
      {preference(R"(["enum", ["x"], 1])"), "preferences.a invalid length 2, expected 1 element in sequence"},
      {preference(R"(["boolean", 5])"), "preferences.a invalid length 1, expected 0 elements in sequence"},
      {preference(R"("boolean")"),
       "preferences.a invalid type: string \"boolean\", expected internally tagged enum PreferenceRule"},
      {preference("null"), "preferences.a invalid type: null, expected internally tagged enum PreferenceRule"},
      // Both forms read.
      {preference(R"({"max": 10, "min": 0, "type": "integer"})"), "<ok>"},
      {preference(R"(["integer", 0, 10])"), "<ok>"},
      {preference(R"(["boolean"])"), "<ok>"},
      {preference(R"(["enum", ["x", "y"]])"), "<ok>"},
  };
  // Compares with EXPECT_EQ and streams the input, since the rows share one line and the expected
  // text alone would not identify the manifest.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

// The array form has no field names, so position alone gives the meaning: min first, then max.
// Unequal bounds of opposite sign make a swap visible.
TEST(LocatedPaths, ArrayFormOfARuleHoldsTheSameValues) {
  const auto object = read_page_manifest_value(parse(preference(R"({"type": "integer", "min": -3, "max": 7})")));
  const auto array = read_page_manifest_value(parse(preference(R"(["integer", -3, 7])")));
  // Both reads must succeed before either result is dereferenced.
  ASSERT_TRUE(object && array);
  // at() throws if the key is missing and std::get throws if the rule was read as another kind, so
  // either mistake ends the test here. The references point into the two manifests, which must
  // outlive them.
  const auto& from_object = std::get<IntegerPreference>(object->preferences.at("a"));
  const auto& from_array = std::get<IntegerPreference>(array->preferences.at("a"));
  // Pinning the array form to -3 and 7 first, then comparing the object form with it, fixes the
  // values of both; comparing the two alone would also pass if both were wrong in the same way.
  EXPECT_EQ(from_array.min, -3);
  EXPECT_EQ(from_array.max, 7);
  EXPECT_EQ(from_object.min, from_array.min);
  EXPECT_EQ(from_object.max, from_array.max);
  // The enum rule takes its values as one nested array, not as further elements after the tag, and
  // keeps their order.
  const auto values = read_page_manifest_value(parse(preference(R"(["enum", ["x", "y"]])")));
  ASSERT_TRUE(values);
  EXPECT_EQ(std::get<EnumPreference>(values->preferences.at("a")).values, (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace ridod::content_rules
