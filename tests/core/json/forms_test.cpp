// Block request envelopes (object and array forms), the shared argument
// records read by position, and a tagged enumeration declared in a test.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/json/block_requests.hpp"

namespace ridod::payload {
namespace {

// A download-style envelope that skips keys other than name and args, and
// an internally tagged record, declared the way features declare theirs.
// File-private: the payload library has a `Source` of its own, and the
// tests of one area link into one program.
struct Skipping {
  // The alternatives match the names in json_adjacent by index: PreferenceGet is `download.state`
  // and monostate is `download.pause`. Changing the order of one list alone would pair a name with
  // the wrong content.
  std::variant<PreferenceGet, std::monostate> call;
  bool operator==(const Skipping&) const = default;
};
// The unnamed Tag parameter carries no data. It only selects the overload for Skipping, as it does
// in the other declarations below.
const json::AdjacentForm<Skipping>& json_adjacent(json::Tag<Skipping>) {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. The option lets the `id` key through here, while PreferencesRequest refuses it.
  static const json::AdjacentForm<Skipping> declared("Request", &Skipping::call, {"download.state", "download.pause"},
                                                 json::AdjacentOptions{.skip_unknown_keys = true});
  return declared;
}

struct SnapshotSource {
  std::string snapshot_id;
  bool operator==(const SnapshotSource&) const = default;
};
struct RenameSource {
  std::string from;
  std::string to;
  bool operator==(const RenameSource&) const = default;
};
// The alternatives follow the order of the names in json_internal: `snapshot`, `rename`,
// `library`. The last has no fields of its own, so monostate stands for it.
struct Source {
  std::variant<SnapshotSource, RenameSource, std::monostate> source;
  bool operator==(const Source&) const = default;
};
const json::RecordForm<SnapshotSource>& json_record(json::Tag<SnapshotSource>) {
  static const auto declared = json::RecordForm<SnapshotSource>("SnapshotSource", json::Casing::snake)
                               .field("snapshot_id", &SnapshotSource::snapshot_id);
  return declared;
}
const json::RecordForm<RenameSource>& json_record(json::Tag<RenameSource>) {
  // The order of the field calls matters beyond the names: it is the order in which array elements
  // are assigned and in which keys are written. `["rename","a","b"]` therefore gives from "a" and
  // to "b", and swapping the two calls would swap them silently.
  static const auto declared = json::RecordForm<RenameSource>("RenameSource", json::Casing::snake)
                               .field("from", &RenameSource::from)
                               .field("to", &RenameSource::to);
  return declared;
}
const json::InternalForm<Source>& json_internal(json::Tag<Source>) {
  // No key is named for the tag here, and the tests below read and write it as `kind`, beside the
  // fields of the chosen record.
  static const json::InternalForm<Source> declared("Source", &Source::source, {"snapshot", "rename", "library"});
  return declared;
}

// Converts through a Value tree, so errors from here have no position. The parse result is
// dereferenced without a check, so callers must pass well-formed JSON; refusals are expected from
// T, not from the parser.
template <class T>
json::JsonResult<T> read(std::string_view json) {
  return json::from_value<T>(*json::from_text<json::Value>(json));
}

// Turns the outcome of read into text, with "<ok>" for success, so that one table can hold
// accepted and refused inputs.
template <class T>
std::string error_of(std::string_view json) {
  auto result = read<T>(json);
  return result ? std::string("<ok>") : result.error().display();
}

TEST(BlockRequests, PreferencesEnvelopeFormsAgree) {
  const PreferencesRequest expected{PreferenceGet{"theme"}};
  // Five spellings of one request: either key order, the envelope as an array of name and args,
  // the args as an array by position, and the name as a one-key object. They must all give the
  // same value.
  for (const char* json : {R"({"args":{"key":"theme"},"name":"preferences.get"})",
                           R"({"name":"preferences.get","args":{"key":"theme"}})",
                           R"(["preferences.get",{"key":"theme"}])", R"(["preferences.get",["theme"]])",
                           R"({"name":{"preferences.get":null},"args":{"key":"theme"}})"}) {
    auto request = read<PreferencesRequest>(json);
    ASSERT_TRUE(request) << json << ": " << request.error().display();
    EXPECT_EQ(*request, expected) << json;
  }
  auto set = read<PreferencesRequest>(R"({"name":"preferences.set","args":{"key":"k","value":null}})");
  ASSERT_TRUE(set);
  // A null that is present counts as a value and is stored as a null Value. Leaving the key out is
  // a different case, refused below as a missing field.
  EXPECT_EQ(std::get<PreferenceSet>(set->call).value, json::Value());
  // Written back in the object form.
  EXPECT_EQ(*json::to_json_text(expected), R"({"name":"preferences.get","args":{"key":"theme"}})");
}

TEST(BlockRequests, EnvelopeRefusals) {
  // The name is read by different rules in the two envelope forms. Under the `name` key it may be
  // a string or a one-key object, so 0 gives "expected string or map". As the first array element
  // it must be a bare string, so both 0 and `{"preferences.get":null}` give "expected variant
  // identifier".
  const std::pair<std::string, std::string> preferences[] = {
      {R"({"name":"preferences.set","args":{"key":"k"}})", "missing field `value`"},
      {R"({"name":"preferences.get","args":{"key":"k"},"id":1})",
       "invalid value: string \"id\", expected \"name\" or \"args\""},
      {R"({"name":"cache.read","args":{"installId":"i"}})",
       "unknown variant `cache.read`, expected one of `preferences.get`, `preferences.set`, `preferences.delete`"},
      {R"({"name":0,"args":{"key":"k"}})", "invalid type: integer `0`, expected string or map"},
      {R"({"name":{},"args":{"key":"k"}})", "invalid value: map, expected map with a single key"},
      {R"([0,{"key":"k"}])", "invalid type: integer `0`, expected variant identifier"},
      {R"([{"preferences.get":null},{"key":"k"}])", "invalid type: map, expected variant identifier"},
      {R"({"name":"preferences.get","args":{"key":"k","x":1}})", "unknown field `x`, expected `key`"},
      {R"("preferences.get")", "invalid type: string \"preferences.get\", expected adjacently tagged enum Request"},
  };
  for (const auto& [json, error] : preferences) EXPECT_EQ(error_of<PreferencesRequest>(json), error) << json;

  // The array form reads the name before it looks for the args: `["nope"]` reports the unknown
  // variant, and only the known `["cache.read"]` reports length 1. The same surplus args
  // `["a","b"]` are worded differently by envelope: "fewer elements in array" inside an array, "1
  // element in sequence" inside an object. When both keys are absent, `name` is the one reported.
  const std::pair<std::string, std::string> cache[] = {
      {"[]", "invalid length 0, expected adjacently tagged enum Call"},
      {R"(["cache.read"])", "invalid length 1, expected adjacently tagged enum Call"},
      {R"(["nope"])", "unknown variant `nope`, expected `cache.read` or `cache.clear`"},
      {R"(["cache.read",{"installId":"i"},1])", "invalid length 3, expected fewer elements in array"},
      {R"(["cache.read",["a","b"]])", "invalid length 2, expected fewer elements in array"},
      {R"({"name":"cache.read","args":["a","b"]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"name":"cache.read"})", "missing field `args`"},
      {R"({"args":{"installId":"i"}})", "missing field `name`"},
      {"{}", "missing field `name`"},
      {R"({"name":"cache.clear","args":{"installId":"i","target":"x","requestId":"r"}})",
       "unknown variant `x`, expected `shaders` or `direct_storage`"},
  };
  for (const auto& [json, error] : cache) EXPECT_EQ(error_of<CacheCall>(json), error) << json;
}

TEST(BlockRequests, CacheArgumentsByPositionAndOneKeyTarget) {
  // The inner array fills the fields of CacheRead by position, so "a" lands where `installId`
  // would.
  auto read_args = read<CacheCall>(R"(["cache.read",["a"]])");
  ASSERT_TRUE(read_args);
  EXPECT_EQ(*read_args, CacheCall{CacheRead{"a"}});
  auto plain = read<CacheCall>(R"({"name":"cache.clear","args":{"installId":"i","target":"shaders","requestId":"r"}})");
  auto keyed = read<CacheCall>(
      R"({"name":"cache.clear","args":{"installId":"i","target":{"shaders":null},"requestId":"r"}})");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(keyed);
  // An enumeration nested in the args also takes the one-key form, and the result keeps no trace
  // of which spelling was used.
  EXPECT_EQ(*plain, *keyed);
}

TEST(BlockRequests, DownloadStyleHostSkipsOtherKeys) {
  // The value under the skipped key is an array, so skipping has to pass over a whole nested value
  // and not just a single token.
  auto request = read<Skipping>(R"({"name":"download.state","args":{"key":"k"},"id":[1,2]})");
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_EQ(*request, Skipping{PreferenceGet{"k"}});
  // A variant without content needs no args.
  auto pause = read<Skipping>(R"({"name":"download.pause"})");
  ASSERT_TRUE(pause);
  // Index 1 is the monostate alternative, the second name in the declaration.
  EXPECT_EQ(pause->call.index(), 1u);
  // An alternative without content is written without an `args` key, the same shape that was read
  // above.
  EXPECT_EQ(*json::to_json_text(*pause), R"({"name":"download.pause"})");
}

TEST(ArgumentRecords, EmptyAndLibraryRead) {
  // A record with no fields accepts both empty forms. An unknown key gets its own ending, "there
  // are no fields", since there are no names to list.
  const std::pair<std::string, std::string> empty[] = {
      {"[]", "<ok>"},
      {"{}", "<ok>"},
      {"[1]", "invalid length 1, expected fewer elements in array"},
      {R"({"a":1})", "unknown field `a`, there are no fields"},
  };
  for (const auto& [json, error] : empty) EXPECT_EQ(error_of<Empty>(json), error) << json;

  // `installId` may be left out in either form, but null does not count as left out: `[null]` and
  // `{"installId":null}` are both refused because a string is expected.
  const std::pair<std::string, std::string> library[] = {
      {"[]", "<ok>"},
      {R"(["x"])", "<ok>"},
      {"[null]", "invalid type: null, expected a string"},
      {R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {R"({"installId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"other":1})", "unknown field `other`, expected `installId`"},
      {R"({"installId":null})", "invalid type: null, expected a string"},
      {"{}", "<ok>"},
  };
  for (const auto& [json, error] : library) EXPECT_EQ(error_of<LibraryRead>(json), error) << json;
  // Leaving the element out gives nullopt, which callers can tell apart from any string that was
  // sent.
  EXPECT_EQ(read<LibraryRead>("[]")->install_id, std::nullopt);
  EXPECT_EQ(read<LibraryRead>(R"(["x"])")->install_id, "x");
}

TEST(ArgumentRecords, FeedbackFormByKeyAndByPosition) {
  // Only some of the keys of Context are given. In object form the others may be absent, while the
  // array form of Context asks for all 7 elements, as a case below shows.
  const char* context = R"({"game":"poe2","toolIds":["t1"],"accountId":7,"settings":{"autoOpen":{"t1":true}}})";
  auto by_key = read<Form>(std::string(R"({"context":)") + context + R"(,"category":"tool","description":"d"})");
  // The same context text is spliced into both forms, so a difference between the two results can
  // only come from how Form itself is read.
  auto by_position = read<Form>(std::string("[") + context + R"(,"tool","d"])");
  ASSERT_TRUE(by_key) << by_key.error().display();
  ASSERT_TRUE(by_position) << by_position.error().display();
  EXPECT_EQ(*by_key, *by_position);
  EXPECT_EQ(by_key->category, LanternhallLocalizationKind::tool);
  EXPECT_EQ(by_key->context.settings->auto_open.at("t1"), true);

  // In array form Form needs all 3 elements and Context all 7, so `["g"]` fails with length 1. In
  // object form an empty context passes, and reading goes on to the missing `description`. An
  // `accountId` of -1 is an "invalid value" and not an "invalid type", because it is an integer
  // but outside the unsigned range. The one-key form of the category also works by position.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("[") + context + R"(,"tool"])", "invalid length 2, expected struct Form with 3 elements"},
      {"[5]", "invalid type: integer `5`, expected struct Context"},
      {R"([["g"],"tool","d"])", "invalid length 1, expected struct Context with 7 elements"},
      {std::string("[") + context + R"(,{"voice":null},"d"])", "<ok>"},
      {std::string("[") + context + R"(,"game","d"])",
       "unknown variant `game`, expected one of `lanternhall`, `localization`, `voice`, `tool`"},
      {std::string("[") + context + R"(,7,"d"])", "invalid type: integer `7`, expected string or map"},
      {std::string("[") + context + R"(,"tool",1])", "invalid type: integer `1`, expected a string"},
      {std::string("[") + context + R"(,"tool","d",1])", "invalid length 4, expected fewer elements in array"},
      {R"({"context":{},"category":"tool"})", "missing field `description`"},
      {R"({"context":{},"category":"tool","description":"d","x":1})",
       "unknown field `x`, expected one of `context`, `category`, `description`"},
      {R"({"context":{"accountId":-1},"category":"tool","description":"d"})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& [json, error] : cases) EXPECT_EQ(error_of<Form>(json), error) << json;
}

TEST(TaggedRecords, InternallyTaggedForms) {
  const Source rename{RenameSource{"a", "b"}};
  // The tag may stand between the fields in an object, so fields met before it must not be lost.
  // In the array form it comes first.
  EXPECT_EQ(*read<Source>(R"({"to":"b","kind":"rename","from":"a"})"), rename);
  EXPECT_EQ(*read<Source>(R"(["rename","a","b"])"), rename);
  EXPECT_EQ(*json::from_text<Source>(R"({"kind":"rename","from":"a","to":"b"})"), rename);
  // `library` has no record to check keys against, so the extra `x` is accepted here.
  EXPECT_EQ(read<Source>(R"({"kind":"library","x":1})")->source.index(), 2u);
  // Lengths in the array form are counted without the tag: `["rename","a","b","c"]` has four
  // elements but reports length 3 against the 2 fields of the record.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"from":"a"})", "missing field `kind`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"x"})", "unknown variant `x`, expected one of `snapshot`, `rename`, `library`"},
      {R"({"kind":"rename","from":"a"})", "missing field `to`"},
      {R"(["rename","a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Source"},
  };
  for (const auto& [json, error] : cases) EXPECT_EQ(error_of<Source>(json), error) << json;
  // The tag is written first, then the fields in declared order, whatever order they were read in.
  EXPECT_EQ(*json::to_json_text(rename), R"({"kind":"rename","from":"a","to":"b"})");
}

}  // namespace
}  // namespace ridod::payload
