/*
 * Reads install declarations from parsed JSON and pins down what is accepted, what is refused and
 * with which exact error text. Refusal cases mostly edit one key of a small accepted object, so
 * the error can come only from that edit. Records may arrive as objects by key or as arrays by
 * position, and both forms must give equal values. Round trips write a filled struct to text,
 * parse it and read it back.
 */
#include "games/managed_declaration.hpp"

#include <gtest/gtest.h>

#include "core/payload/value_text.hpp"

namespace ridod::payload {
namespace {

using testing::parse;

// Holds six of the fourteen keys. The eight left out may be absent, but dropping `builds` from
// here is refused, as the cases below show.
constexpr const char* minimal_declaration =
    R"({"itemId":"m1","installPlans":[],"dependencies":[],"exclusiveGroups":[],"builds":[],"incompatibleBuilds":[]})";

// An unexpected success is recorded without ending the test, and the empty string returned then
// also differs from the expected message. The error is read only when there is no value.
std::string declaration_failure(std::string_view text) {
  auto r = read_declaration_value(parse(text));
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error();
}

// The minimal declaration with `key` removed or set to `value`.
std::string with(std::string_view key, const char* value) {
  auto v = parse(minimal_declaration);
  // A null pointer removes the key, while the text "null" stores a JSON null. The reader tells
  // them apart: `conflicts` may be absent, yet a null there is an invalid type.
  if (value == nullptr) v.as_object().erase(key);
  else v.as_object().insert_or_assign(std::string(key), parse(value));
  return json::to_text(v);
}

TEST(Declaration, MinimalReadsWithEmptyDefaults) {
  const auto d = read_declaration_value(parse(minimal_declaration)).value();
  EXPECT_EQ(d.item_id, "m1");
  EXPECT_TRUE(d.conflicts.empty() && d.hotkeys.empty() && d.runtime_requirements.empty() && d.images.empty());
  EXPECT_EQ(d.title, std::nullopt);
  EXPECT_EQ(d.category_id, std::nullopt);
  // Four elements fill positions 0 to 3. Positions 4 to 6 (`conflicts`, `hotkeys`,
  // `runtimeRequirements`) fall back to empty lists, so reading first fails at `builds`, position
  // 7, and that is the length reported instead of 4.
  EXPECT_EQ(read_declaration_value(parse(R"(["m1",[],[],[]])")).error(),
            "invalid length 7, expected struct Declaration with 14 elements");
}

TEST(Declaration, FullRoundTripByKeyAndByPosition) {
  // All fourteen fields get a value, so a field lost in writing or reading breaks the equality
  // below.
  Declaration d;
  d.item_id = "vantle-core";
  d.install_plans = {InstallSegment{"gta6", "pack.zip", std::nullopt,
                                    {Member{"a/b.dll", "mods/b.dll", 12, "aa", MemberAction::replace, "bb"}}}};
  d.dependencies = {LibraryDependency{"base", "1.0"}};
  d.exclusive_groups = {ExclusiveGroup{"g", true}};
  // One entry leaves the optional part empty and one fills it, so both states go through the round
  // trip.
  d.conflicts = {Exclusion{"other", std::nullopt}, Exclusion{"x", "breaks saves"}};
  d.hotkeys = {Hotkey{"F5", "game"}};
  d.runtime_requirements = {RuntimeRequirement{"vc", "14"}};
  d.builds = {"1.0.1"};
  d.incompatible_builds = {"0.9"};
  d.title = "Core";
  d.summary = "s";
  d.category_id = "c";
  d.description = "长描述";
  d.images = {Image{"https://img/x.png", 100, "cc", 640, 480}};
  const auto text = json::to_json_text(d).value();
  EXPECT_EQ(read_declaration_value(parse(text)).value(), d);
  // The array form of the same value, fields by position.
  json::Array positional;
  const auto keyed = parse(text);
  // Positions come from the record's own key list, which is the order the array form is read in.
  // The lookup is dereferenced unchecked, so each listed key has to be present in the written
  // object.
  for (auto key : json_record(json::Tag<Declaration>{}).keys()) positional.push_back(*keyed.as_object().find(key));
  EXPECT_EQ(read_declaration_value(json::Value(std::move(positional))).value(), d);
}

TEST(Declaration, Refusals) {
  struct Case {
    std::string json;
    const char* text;
  };
  // Messages are compared whole, so rewording one or reordering the fields breaks these cases. The
  // second case lacks both `dependencies` and `builds`, and only the earlier field is reported. A
  // width of `1.0` is refused although it is a whole number, because the reader goes by the
  // number's type.
  const Case cases[] = {
      {with("builds", nullptr), "missing field `builds`"},
      {R"({"itemId":"m1","installPlans":[],"exclusiveGroups":[],"incompatibleBuilds":[]})",
       "missing field `dependencies`"},
      {with("conflicts", "null"), "invalid type: null, expected a sequence"},
      {with("name", R"("x")"),
       "unknown field `name`, expected one of `itemId`, `installPlans`, `dependencies`, `exclusiveGroups`, "
       "`conflicts`, `hotkeys`, `runtimeRequirements`, `builds`, `incompatibleBuilds`, `title`, `summary`, "
       "`categoryId`, `description`, `images`"},
      {with("images", R"([{"url":"u","size":1,"sha256":"s","width":1.0,"height":1}])"),
       "invalid type: floating point `1.0`, expected u32"},
      {with("images", R"([{"url":"u","size":1,"sha256":"s","width":1,"height":-1}])"),
       "invalid value: integer `-1`, expected u32"},
      {with("runtimeRequirements", R"([{"id":"vc"}])"), "missing field `version`"},
      {with("runtimeRequirements", R"([{"id":"vc","version":"1","min":"0"}])"),
       "unknown field `min`, expected `id` or `version`"},
      {with("installPlans", R"([{"adapterId":"a","files":[{"archiveMember":"m","path":"p","size":1,"sha256":"s","action":"Keep"}]}])"),
       "unknown variant `Keep`, expected `keep` or `replace`"},
      {with("installPlans", R"([{"adapterId":"a"}])"), "missing field `files`"},
      {with("dependencies", R"([{"itemId":"x"}])"), "missing field `version`"},
      {with("exclusiveGroups", R"([{"groupId":"g","allowNone":null}])"), "invalid type: null, expected a boolean"},
      {with("hotkeys", R"([{"key":"F5","scope":"g","mod":1}])"), "unknown field `mod`, expected `key` or `scope`"},
      {"\"m1\"", R"(invalid type: string "m1", expected struct Declaration)"},
  };
  for (const auto& c : cases) EXPECT_EQ(declaration_failure(c.json), c.text) << c.json;
}

TEST(Declaration, NullTitleIsNone) {
  // Null counts as absent for an optional text, unlike for the lists, where it is refused.
  EXPECT_EQ(read_declaration_value(parse(with("title", "null"))).value().title, std::nullopt);
}

TEST(Member, ActionForms) {
  // Left without its closing brace so that each case can close it at once or append an `action`
  // first.
  const char* base = R"({"archiveMember":"m","path":"p","size":1,"sha256":"s")";
  EXPECT_EQ(read_member_value(parse(std::string(base) + "}")).value().action, std::nullopt);
  EXPECT_EQ(read_member_value(parse(std::string(base) + R"(,"action":null})")).value().action, std::nullopt);
  // A variant may also be written as an object with the variant's name as its one key and null as
  // the content.
  EXPECT_EQ(read_member_value(parse(std::string(base) + R"(,"action":{"replace":null}})")).value().action,
            MemberAction::replace);
  EXPECT_EQ(read_member_value(parse(std::string(base) + R"(,"action":"keep"})")).value().action, MemberAction::keep);
  EXPECT_EQ(read_member_value(parse(R"({"path":"p"})")).error(), "missing field `archiveMember`");
}

TEST(InstallSegment, ArrayWithNulls) {
  // Nulls in the two optional positions read as empty, but the last position is a list and must be
  // an array, if only an empty one.
  const auto s = read_install_segment_value(parse(R"(["gta6",null,null,[]])")).value();
  EXPECT_EQ(s, (InstallSegment{"gta6", std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(read_install_segment_value(parse(R"(["gta6",null,null,null])")).error(),
            "invalid type: null, expected a sequence");
}

TEST(RuntimeRequirementAndImage, RoundTrip) {
  const RuntimeRequirement r{"vc", "14.40"};
  EXPECT_EQ(read_runtime_requirement_value(parse(json::to_json_text(r).value())).value(), r);
  // 4294967295 is the largest value a u32 holds, so this shows that the height is neither narrowed
  // nor written as negative.
  const Image i{"u", 0, "s", 0, 4294967295u};
  EXPECT_EQ(json::to_json_text(i).value(), R"({"url":"u","size":0,"sha256":"s","width":0,"height":4294967295})");
  EXPECT_EQ(read_image_value(parse(json::to_json_text(i).value())).value(), i);
  EXPECT_EQ(read_image_value(parse(R"({"url":"u","size":0,"sha256":"s","width":0})")).error(), "missing field `height`");
}

}  // namespace
}  // namespace ridod::payload
