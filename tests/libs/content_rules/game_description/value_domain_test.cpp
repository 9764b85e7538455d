// Value domains: reading (object and array forms), well-formedness, and
// which values a domain accepts.
#include <gtest/gtest.h>

#include "content_rules/game_description/description_reader.hpp"
#include "content_rules/game_description/value_domain.hpp"
#include "content_rules/json_documents.hpp"
#include "libs/content_rules/rules_fixture.hpp"

namespace ridod::content_rules {
namespace {

using ridod::testing::parse;

// Turns JSON text into a domain for tests that need a readable one. EXPECT_TRUE does not stop the
// test, so an unreadable text is logged with its message and the caller goes on with a default
// ValueDomain; the test still counts as failed. Reading is not validating: an enum with an empty
// `allowedValues` passes through here, which the validity table relies on.
ValueDomain domain(std::string_view text) {
  auto read = read_value_domain_value(parse(text));
  EXPECT_TRUE(read.has_value()) << text << ": " << (read ? "" : read.error().message);
  return read ? std::move(*read) : ValueDomain{};
}

// Reading checks shape, not sense, and the two JSON forms differ in strictness. A boolean object
// ignores extra fields such as `label`, while enum and integer objects refuse them. An integer
// object may leave `step` out, but the array form needs three elements after the tag. Lengths in
// messages leave the tag out, so `["integer", 0]` has length 1.
TEST(ValueDomainReading, FormsAndRefusals) {
  // Pairs of text and exact message, where an empty message means the text must read. A numeric
  // `kind` is refused at the top level but taken as an index inside a union's variants: 2 selects
  // integer in the list boolean, enum, integer, and 7 is past the last index, 6.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind": "boolean", "label": "x", "min": 1})", ""},
      {R"({"kind": "enum", "allowedValues": ["a"], "label": "x"})", "unknown field `label`, expected `allowedValues`"},
      {R"({"kind": "enum"})", "missing field `allowedValues`"},
      {R"({"kind": "integer", "min": 0})", "missing field `max`"},
      {R"({"kind": "integer", "min": 0, "max": 1, "step": null})", "invalid type: null, expected a JSON number"},
      {R"({"kind": "integer", "min": 0, "max": 1, "label": 1})", "unknown field `label`, expected one of `min`, `max`, `step`"},
      {R"({"kind": "string"})", "missing field `format`"},
      {R"({"kind": "string", "format": "hex"})", "unknown variant `hex`, expected `rgbHex` or `keyBinding`"},
      {R"({"kind": "string", "format": {"rgbHex": null}})", ""},
      {R"({"kind": "string", "format": {"rgbHex": {}}})", ""},
      {R"({"kind": "string", "format": {}})", "invalid value: map, expected map with a single key"},
      {R"({"kind": "string", "format": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"kind": "Integer"})",
       "unknown variant `Integer`, expected one of `boolean`, `enum`, `integer`, `number`, `union`, `literal`, `string`"},
      {R"({"kind": 2, "min": 0, "max": 1})", "invalid type: integer `2`, expected variant identifier"},
      {R"({"kind": "union", "variants": [{"kind": 2, "min": 0, "max": 4}]})", ""},
      {R"({"kind": "union", "variants": [{"kind": 7}]})", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"({"min": 0})", "missing field `kind`"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum ValueDomain"},
      {R"(["integer", 0, 10, 2])", ""},
      {R"(["integer", 0])", "invalid length 1, expected struct variant ValueDomain::Integer with 3 elements"},
      {R"(["integer", 0, 10, 2, 4])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["boolean"])", ""},
      {R"(["boolean", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["enum"])", "invalid length 0, expected struct variant ValueDomain::Enum with 1 element"},
      {R"([])", "missing field `kind`"},
      {R"({"kind": "literal", "value": null})", ""},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    // Calls the reader directly because domain() would record a failure for the rows that are
    // meant to be refused.
    auto read = read_value_domain_value(parse(text));
    if (message.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // touched on a successful read.
      EXPECT_TRUE(read.has_value()) << read.error().message;
    } else {
      // Must be an ASSERT: the next line takes error(), which exists only when the read was
      // refused.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, message);
    }
  }
  // The array form is positional: after the tag come min 0, max 10 and step 2.
  const ValueDomain grid = domain(R"(["integer", 0, 10, 2])");
  // Checked fatally first, since std::get<2> below picks the integer form by its position and
  // would not fit another kind.
  ASSERT_EQ(grid.kind(), ValueDomain::integer);
  EXPECT_EQ(std::get<2>(grid.form).step->value, json::Value(2));
}

// A repeated `kind` is refused even when both values agree, and even for a boolean, which
// otherwise ignores extra fields. The check needs the raw text, so the domain sits inside a
// complete game description and goes through parse_game_description; the other fields are filled
// in so that the duplicate is the failure reported.
TEST(ValueDomainReading, DuplicateKindInTextIsRefused) {
  const std::string text =
      R"({"schema": 1, "seq": 1, "gameKey": "g", "displayName": "G", "regions": [], "versions": [{"versionId": "pc", "label": "PC", "folder": {"anyOf": []}, "processNames": [], "launch": {"kind": "none"}, "launchOptions": [{"optionId": "a", "domain": {"kind": "boolean", "kind": "boolean"}}]}], "minPlatformVersion": "1.0.0"})";
  auto read = parse_game_description(text);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "duplicate field `kind`");
}

// Each row must first read through domain(), so a false here means a domain that is well formed as
// JSON but breaks a rule of its kind. With the second argument false, a literal is refused at the
// top level yet allowed as a variant of a union.
TEST(ValueDomainValidity, Table) {
  // Sits on the length limit for an enum value: 128 characters pass, and the row that appends an x
  // makes 129 and fails.
  const std::string c128(128, 'c');
  // Integer bounds are judged by value, not spelling: 1.0 and 1e1 count as integers, 0.5 does not,
  // and 9007199254740991 (2^53 - 1) is the largest accepted. Equal bounds are fine. The number
  // range from -1e308 to 1e308 with a step fails; its span of 2e308 exceeds the largest double,
  // about 1.8e308. For rgbHex the mere presence of `multiple` is refused, even as false.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"kind": "boolean"})", true},
      {R"({"kind": "enum", "allowedValues": []})", false},
      {R"({"kind": "enum", "allowedValues": ["  "]})", false},
      {R"({"kind": "enum", "allowedValues": ["a\tb"]})", false},
      {R"({"kind": "enum", "allowedValues": ["a", "a"]})", false},
      {R"({"kind": "enum", "allowedValues": ["a", "A", " lead"]})", true},
      {R"({"kind": "enum", "allowedValues": [")" + c128 + R"("]})", true},
      {R"({"kind": "enum", "allowedValues": [")" + c128 + R"(x"]})", false},
      {R"({"kind": "integer", "min": 0, "max": 10})", true},
      {R"({"kind": "integer", "min": 1.0, "max": 1e1})", true},
      {R"({"kind": "integer", "min": 0.5, "max": 1})", false},
      {R"({"kind": "integer", "min": 0, "max": 9007199254740992})", false},
      {R"({"kind": "integer", "min": 0, "max": 9007199254740991})", true},
      {R"({"kind": "integer", "min": 0, "max": 1, "step": 0})", false},
      {R"({"kind": "integer", "min": 0, "max": 1, "step": -1})", false},
      {R"({"kind": "integer", "min": 0, "max": 1, "step": 1.5})", false},
      {R"({"kind": "integer", "min": 1, "max": 0})", false},
      {R"({"kind": "integer", "min": 3, "max": 3})", true},
      {R"({"kind": "number", "min": 0, "max": 1})", true},
      {R"({"kind": "number", "min": 0, "max": 1, "step": 0})", false},
      {R"({"kind": "number", "min": -1e308, "max": 1e308, "step": 1})", false},
      {R"({"kind": "number", "min": 0.1, "max": 0.3, "step": 0.1})", true},
      {R"({"kind": "union", "variants": []})", false},
      {R"({"kind": "union", "variants": [{"kind": "union", "variants": [{"kind": "boolean"}]}]})", false},
      {R"({"kind": "union", "variants": [{"kind": "string", "format": "rgbHex"}]})", false},
      {R"({"kind": "union", "variants": [{"kind": "literal", "value": "auto"}, {"kind": "integer", "min": 0, "max": 100}]})", true},
      {R"({"kind": "literal", "value": 1})", false},
      {R"({"kind": "union", "variants": [{"kind": "literal", "value": null}]})", false},
      {R"({"kind": "union", "variants": [{"kind": "literal", "value": []}]})", false},
      {R"({"kind": "union", "variants": [{"kind": "literal", "value": ""}]})", false},
      {R"({"kind": "union", "variants": [{"kind": "literal", "value": 2.5}]})", true},
      {R"({"kind": "string", "format": "keyBinding", "multiple": true, "allowNone": true})", true},
      {R"({"kind": "string", "format": "keyBinding", "allowedValues": ["x"]})", false},
      {R"({"kind": "string", "format": "rgbHex", "allowedValues": ["auto"]})", true},
      {R"({"kind": "string", "format": "rgbHex", "allowedValues": ["auto"], "multiple": false})", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_valid_domain(domain(text), false), valid);
  }
}

// Runs values against domains, with the step grid counted from `min`. With min 0, max 10 and step
// 3, 9 is on the grid as 3 * 3. With step 5, 5.0 equals 5 and passes, while 5.5 and 3 fall between
// grid points and 11 is past the maximum.
TEST(ValueDomainAccepts, Table) {
  // Both members are JSON text, so a string value carries its own quotes: "off" in quotes is a
  // string, a bare 4 is a number.
  struct Case {
    std::string domain;
    std::string value;
    bool accepted;
  };
  // The 0.1 steps need a tolerance: in doubles 3 * 0.1 gives 0.30000000000000004, so an exact
  // comparison would refuse 0.3, yet 0.35 must still fail. Literals compare by type and value: 1.0
  // matches 1, but "1" does not, nor does 1 match true. In a key binding list, blanks around a
  // comma are tolerated, empty pieces are not, and `none` cannot stand beside another key even
  // with `allowNone`.
  const std::vector<Case> cases = {
      {R"({"kind": "integer", "min": 0, "max": 10, "step": 5})", "0", true},
      {R"({"kind": "integer", "min": 0, "max": 10, "step": 5})", "5", true},
      {R"({"kind": "integer", "min": 0, "max": 10, "step": 5})", "10", true},
      {R"({"kind": "integer", "min": 0, "max": 10, "step": 5})", "3", false},
      {R"({"kind": "integer", "min": 0, "max": 10, "step": 5})", "11", false},
      {R"({"kind": "integer", "min": 0, "max": 10, "step": 5})", "5.5", false},
      {R"({"kind": "integer", "min": 0, "max": 10, "step": 5})", "5.0", true},
      {R"({"kind": "integer", "min": 0, "max": 10, "step": 3})", "9", true},
      {R"({"kind": "number", "min": 0, "max": 1, "step": 0.1})", "0.3", true},
      {R"({"kind": "number", "min": 0, "max": 1, "step": 0.1})", "0.7", true},
      {R"({"kind": "number", "min": 0, "max": 1, "step": 0.1})", "0.35", false},
      {R"({"kind": "number", "min": 0, "max": 1})", "0.35", true},
      {R"({"kind": "union", "variants": [{"kind": "literal", "value": "off"}, {"kind": "integer", "min": 1, "max": 4}]})", R"("off")", true},
      {R"({"kind": "union", "variants": [{"kind": "literal", "value": "off"}, {"kind": "integer", "min": 1, "max": 4}]})", "4", true},
      {R"({"kind": "union", "variants": [{"kind": "literal", "value": "off"}, {"kind": "integer", "min": 1, "max": 4}]})", R"("Off")", false},
      {R"({"kind": "union", "variants": [{"kind": "literal", "value": "off"}, {"kind": "integer", "min": 1, "max": 4}]})", "0", false},
      {R"({"kind": "union", "variants": [{"kind": "literal", "value": 1}]})", "1.0", true},
      {R"({"kind": "union", "variants": [{"kind": "literal", "value": 1}]})", R"("1")", false},
      {R"({"kind": "union", "variants": [{"kind": "literal", "value": true}]})", "1", false},
      {R"({"kind": "boolean"})", "null", false},
      {R"({"kind": "enum", "allowedValues": ["a"]})", "null", false},
      {R"({"kind": "string", "format": "rgbHex"})", R"("#a0B0c0")", true},
      {R"({"kind": "string", "format": "rgbHex"})", R"("A0B0C0")", true},
      {R"({"kind": "string", "format": "rgbHex"})", R"("#a0b0c")", false},
      {R"({"kind": "string", "format": "rgbHex", "allowedValues": ["#a0b0c"]})", R"("#a0b0c")", true},
      {R"({"kind": "string", "format": "keyBinding", "allowNone": true})", R"("none")", true},
      {R"({"kind": "string", "format": "keyBinding", "allowNone": false})", R"("none")", false},
      {R"({"kind": "string", "format": "keyBinding"})", R"("none")", false},
      {R"({"kind": "string", "format": "keyBinding"})", R"("None")", true},
      {R"({"kind": "string", "format": "keyBinding", "multiple": true})", R"(" F1")", false},
      {R"({"kind": "string", "format": "keyBinding", "multiple": true})", R"("F1 , F2")", true},
      {R"({"kind": "string", "format": "keyBinding", "multiple": true})", R"("F1,,F2")", false},
      {R"({"kind": "string", "format": "keyBinding", "multiple": true})", R"("F1,")", false},
      {R"({"kind": "string", "format": "keyBinding", "multiple": true, "allowNone": true})", R"("F1,none")", false},
  };
  for (const Case& c : cases) {
    // Names domain and value together, because many rows share the same domain.
    SCOPED_TRACE(c.domain + " <- " + c.value);
    // any_name() leaves the decision to the format rules, which is why "None" passes as an
    // ordinary key name while lower-case "none" depends on `allowNone`.
    EXPECT_EQ(domain_accepts(domain(c.domain), parse(c.value), KeyNames::any_name()), c.accepted);
  }
}

// The same domain gives different answers depending on the KeyNames passed in, so a key's verdict
// is not a property of the domain alone.
TEST(ValueDomainAccepts, BindingKeysOfAConfigurationKey) {
  const ValueDomain keys = domain(R"({"kind": "string", "format": "keyBinding"})");
  const std::vector<std::string> space = {"Space"};
  const auto names = KeyNames::binding_keys(space);
  // Hexadecimal codes pass although the list holds just "Space". The samples reach from 0x01 to
  // 0xfe.
  for (const char* accepted : {"0x20", "0x01", "Space", "0xfe"}) {
    EXPECT_TRUE(domain_accepts(keys, json::Value(accepted), names)) << accepted;
  }
  // Both ends, 0x00 and 0xff, are outside the range in either letter case. The prefix needs a
  // lower-case x, 0x0 lacks a second digit, and names match by exact case.
  for (const char* refused : {"0x00", "0xFF", "0xff", "0X20", "space", "Enter", "0x0"}) {
    EXPECT_FALSE(domain_accepts(keys, json::Value(refused), names)) << refused;
  }
  // With set() the given list decides: "Enter" now passes and "Space", accepted above, is refused.
  const std::vector<std::string> chosen = {"Enter"};
  EXPECT_TRUE(domain_accepts(keys, json::Value("Enter"), KeyNames::set(chosen)));
  EXPECT_FALSE(domain_accepts(keys, json::Value("Space"), KeyNames::set(chosen)));
}

TEST(LaunchOptions, VersionCheck) {
  // Builds an option from domain text, so an unreadable domain fails in domain() and is not
  // mistaken for a refusal by validate_launch_options.
  const auto option = [](std::string id, std::optional<std::string> slot, std::string domain_text,
                         std::optional<json::Value> default_value) {
    return LaunchOption{std::move(id), std::move(slot), domain(domain_text), std::move(default_value), std::nullopt};
  };
  const std::string boolean = R"({"kind": "boolean"})";
  EXPECT_TRUE(validate_launch_options({}));
  // Two options may share a slot, and ids that differ only in case count as different.
  const std::vector<LaunchOption> same_slot = {option("fps", "s", boolean, std::nullopt), option("FPS", "s", boolean, true)};
  EXPECT_TRUE(validate_launch_options(same_slot));
  const std::vector<LaunchOption> same_id = {option("fps", std::nullopt, boolean, std::nullopt),
                                             option("fps", std::nullopt, boolean, std::nullopt)};
  EXPECT_FALSE(validate_launch_options(same_id));
  // Ids too long at 65 characters, starting with a hyphen, or holding a dot.
  for (const std::string& bad_id : {std::string(65, 'a'), std::string("-a"), std::string("a.b")}) {
    const std::vector<LaunchOption> one = {option(bad_id, std::nullopt, boolean, std::nullopt)};
    EXPECT_FALSE(validate_launch_options(one)) << bad_id;
  }
  // An empty slot is not the same as no slot: nullopt passes above, the empty string is refused.
  const std::vector<LaunchOption> empty_slot = {option("a", "", boolean, std::nullopt)};
  EXPECT_FALSE(validate_launch_options(empty_slot));
  // A default that is present but null, unlike nullopt, which means no default. The boolean domain
  // does not accept null.
  const std::vector<LaunchOption> null_default = {option("a", std::nullopt, boolean, json::Value())};
  EXPECT_FALSE(validate_launch_options(null_default));
  // This domain reads without error but is not valid, so the check has to cover the domain as well
  // as the option's own fields.
  const std::vector<LaunchOption> bad_domain = {option("a", std::nullopt, R"({"kind": "enum", "allowedValues": []})", std::nullopt)};
  EXPECT_FALSE(validate_launch_options(bad_domain));
}

// Arguments are value, min, max and step, and the grid starts at min, not at zero. 10 is refused
// although it equals max, since 10 - 0 is no multiple of 3; -4 is accepted because it lies 6, or
// three steps of 2, above -10.
TEST(IntegerRange, Grid) {
  EXPECT_TRUE(integer_in_range(9, 0, 10, 3));
  EXPECT_FALSE(integer_in_range(10, 0, 10, 3));
  EXPECT_TRUE(integer_in_range(-4, -10, 10, 2));
  EXPECT_FALSE(integer_in_range(-11, -10, 10, 1));
}

}  // namespace
}  // namespace ridod::content_rules
