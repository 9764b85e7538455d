// Enumeration identifiers: matching, the string and one-key object forms
// from values and from text, catch-alls and writing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json/block_requests.hpp"
#include "core/json/enum_identifiers.hpp"

namespace ridod::payload {
namespace {

// Parses the text into a Value tree and converts that tree to E, so a refusal by E carries no line
// or column. A success comes back as "<ok>", which lets accepted and refused inputs share one
// table, and "<bad test json>" marks a row whose text is not JSON, so it can't pass for a refusal
// by E.
template <class E>
std::string value_error(std::string_view json) {
  auto v = json::from_text<json::Value>(json);
  if (!v) return "<bad test json>";
  // The tree is moved into the conversion, so v must not be read after this line.
  auto result = json::from_value<E>(std::move(*v));
  return result ? std::string("<ok>") : result.error().display();
}

template <class E>
std::string text_error(std::string_view json) {
  auto result = json::from_text<E>(json);
  return result ? std::string("<ok>") : result.error().display();
}

TEST(EnumIdentifiers, UnknownIdentifiersListTheTable) {
  // The std::function lets instances for different enumerations sit in one array. The wording
  // follows the table's size: one name stands alone, two are joined by "or", and longer tables use
  // "expected one of". The name is checked before its content: `{"nope":5}` reports the unknown
  // variant, while `{"preferences.get":5}` gets as far as the integer.
  const std::pair<std::function<std::string(std::string_view)>, std::pair<std::string, std::string>> cases[] = {
      {value_error<ManualAutoKind>,
       {"\"Manual\"",
        "unknown variant `Manual`, expected one of `manual`, `auto`, `restore`, `profile`, `rename`, `delete`"}},
      {value_error<LinkFailureSource>,
       {"\"x\"", "unknown variant `x`, expected one of `binding`, `refresh`, `other`"}},
      {value_error<CacheScope>, {"\"x\"", "unknown variant `x`, expected `shaders` or `direct_storage`"}},
      {value_error<RuntimeRequestTag>, {"\"x\"", "unknown variant `x`, expected `vcruntime` or `shaderheap`"}},
      {value_error<SaveOwnerTag>, {"\"x\"", "unknown variant `x`, expected `steamUser`"}},
      {value_error<ManualAutoKind>, {"\" manual\"", "unknown variant ` manual`, expected one of `manual`, `auto`, "
                                                     "`restore`, `profile`, `rename`, `delete`"}},
      {value_error<MemberAction>, {R"({"Keep":null})", "unknown variant `Keep`, expected `keep` or `replace`"}},
      {value_error<SearchDepth>, {R"({"quick":null})", "<ok>"}},
      {value_error<ManualAutoKind>, {R"({"manual":null})", "<ok>"}},
      {value_error<ManualAutoKind>, {R"({"manual":1})", "invalid type: integer `1`, expected unit"}},
      {value_error<ManualAutoKind>, {"{}", "invalid value: map, expected map with a single key"}},
      {value_error<ManualAutoKind>,
       {R"({"manual":null,"auto":null})", "invalid value: map, expected map with a single key"}},
      {value_error<ManualAutoKind>, {"5", "invalid type: integer `5`, expected string or map"}},
      {value_error<PreferencesRequestName>,
       {R"({"nope":null})",
        "unknown variant `nope`, expected one of `preferences.get`, `preferences.set`, `preferences.delete`"}},
      {value_error<PreferencesRequestName>, {R"({"preferences.get":{}})", "invalid type: map, expected unit"}},
      {value_error<PreferencesRequestName>, {R"({"preferences.get":5})", "invalid type: integer `5`, expected unit"}},
      {value_error<PreferencesRequestName>, {R"({"nope":5})",
        "unknown variant `nope`, expected one of `preferences.get`, `preferences.set`, `preferences.delete`"}},
  };
  for (const auto& [read, c] : cases) EXPECT_EQ(read(c.first), c.second) << c.first;
}

TEST(EnumIdentifiers, FormsFromText) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"manual\"", "<ok>"},
      {"\"\\u006danual\"", "<ok>"},
      {R"({"manual":null})", "<ok>"},
      {R"( { "manual" : null } )", "<ok>"},
      {R"({"manual":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {"{}", "expected value at line 1 column 2"},
      {"{1:null}", "key must be a string at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"manual" null})", "expected `:` at line 1 column 11"},
      {R"({"manual":null,"auto":null})", "expected value at line 1 column 14"},
      {R"({"Manual":null})", "unknown variant `Manual`, expected one of `manual`, `auto`, `restore`, `profile`, "
                             "`rename`, `delete` at line 1 column 9"},
      {"5", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [json, error] : cases) EXPECT_EQ(text_error<ManualAutoKind>(json), error) << json;
  EXPECT_EQ(*json::from_text<SnapshotReason>("\"post-exit-after-crash\""), SnapshotReason::post_exit_after_crash);
}

TEST(EnumIdentifiers, BareIdentifiersAndTagElements) {
  // The identifier functions of the table are called directly here. They take a bare string only,
  // so the one-key object that is accepted for a whole enumeration value is refused as a map.
  const auto& table = json::Codec<SaveSourceTag>::table();
  EXPECT_EQ(table.read_identifier(json::Value(5)).error().display(),
            "invalid type: integer `5`, expected variant identifier");
  json::Value object = *json::from_text<json::Value>(R"({"snapshot":null})");
  EXPECT_EQ(table.read_identifier(object).error().display(), "invalid type: map, expected variant identifier");
  EXPECT_EQ(*table.read_identifier(json::Value("trainer_sandbox")), SaveSourceTag::trainer_sandbox);

  json::TextReader r(R"(["rename", 1])");
  // Steps past the opening bracket, because read_tag_element starts inside the array.
  r.eat();
  // Starts true because no element has been read yet. The same variable goes to both calls, and
  // the second has a comma to get past.
  bool first = true;
  auto tag = table.read_tag_element(r, first);
  ASSERT_TRUE(tag);
  // Two layers are unwrapped: the outer one tells success from failure, the inner optional tells
  // whether the array had an element at all.
  EXPECT_EQ(**tag, SaveSourceTag::rename);
  auto second = table.read_tag_element(r, first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "invalid type: integer `1`, expected variant identifier at line 1 column 12");
  json::TextReader empty("[]");
  empty.eat();
  bool empty_first = true;
  // An array without elements is a success holding nullopt, not an error.
  EXPECT_EQ(*table.read_tag_element(empty, empty_first), std::nullopt);
}

TEST(EnumIdentifiers, CatchAllsReadAndWrite) {
  // A name outside the table, such as `zip`, reads as unsupported and is written back as
  // `unsupported`, so the original text does not survive a round trip.
  for (const char* text : {"\"unsupported\"", "\"zip\"", "\"\""}) {
    auto kind = json::from_text<ArchiveKind>(text);
    ASSERT_TRUE(kind) << text;
    EXPECT_EQ(*kind, ArchiveKind::unsupported);
    EXPECT_EQ(*json::to_json_text(*kind), "\"unsupported\"");
  }
  EXPECT_EQ(*json::to_json_text(ArchiveKind::gta6_legacy), "\"gta6Legacy\"");
  auto origin = json::from_text<UploadOrigin>("\"other\"");
  ASSERT_TRUE(origin);
  EXPECT_EQ(*origin, UploadOrigin::unknown);
  // This catch-all can be read but not written: `other` becomes unknown, and writing unknown fails
  // with an error instead of inventing a name.
  EXPECT_EQ(json::to_json_text(*origin).error().message(), "the enum variant UploadOrigin::Unknown cannot be serialized");
  EXPECT_EQ(*json::to_json_text(UploadOrigin::manual), "\"manual\"");
}

TEST(EnumIdentifiers, IdentifierListsKeepOrderAndDuplicates) {
  using Types = std::vector<BlockArtifactType>;
  auto list = json::from_text<Types>(R"(["page-package","mod-library","page-package"])");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (Types{BlockArtifactType::page_package, BlockArtifactType::mod_library,
                          BlockArtifactType::page_package}));
  // The position is the closing quote of the refused element: one bracket, 14 bytes of the first
  // string, a comma and the three bytes of `"x"` make 19.
  EXPECT_EQ(text_error<Types>(R"(["page-package","x"])"),
            "unknown variant `x`, expected one of `game-description`, `page-package`, `helper-package`, "
            "`mod-library` at line 1 column 19");
  EXPECT_TRUE(json::from_text<Types>("[]")->empty());
}

}  // namespace
}  // namespace ridod::payload
