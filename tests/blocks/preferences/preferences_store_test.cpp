// The preferences store over a real folder: the file's name and form, the
// key rule, the declared rules, the 64-member and 4096-byte quota, and
// files that break the rules.
#include "blocks/preferences/preferences_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace ridod::blocks::preferences {
namespace {

namespace stdfs = std::filesystem;
namespace cr = content_rules;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// A failed parse is recorded without ending the test, and a default value is returned so that no
// failed result is dereferenced.
json::Value json_of(std::string_view text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}
std::string text_of(const json::Value& value) { return json::to_json_text(value).value_or(""); }

// The order of the fields matters: store and file are built from temp, so temp must come first,
// and being destroyed last it outlives the store. Each test gets its own folder and its own copy
// of the declarations, so it may add or clear rules freely.
struct StoreFixture {
  TempDir temp;
  PreferencesStore store{temp / "block-preferences"};
  Declarations declared = *admit_sample_preference_declarations();
  stdfs::path file = temp / "block-preferences/861a59ab8affe8ebbe02f15497cd094d202b0bbafb0bf6a5e14ec5fbbd898439.json";

  // Converts the text to a typed request and only then calls execute, for the game gta6. The
  // request must have a valid form, as *read is taken right after the check; the refusals under
  // test come from execute.
  Result<json::Value, PreferencesError> run(std::string_view request) {
    auto read = json::from_value<payload::PreferencesRequest>(json_of(request));
    EXPECT_TRUE(read) << request;
    return store.execute("gta6", declared, *read);
  }
  // An unexpected success comes back as "answered ..." with its JSON, so one EXPECT_EQ on the
  // message also catches a call that should have failed and shows its answer.
  std::string refusal(std::string_view request) {
    auto answer = run(request);
    return answer ? "answered " + text_of(*answer) : answer.error().message;
  }
};

TEST(PreferencesStore, SetGetDeleteKeepOneCompactFilePerGame) {
  StoreFixture f;
  // The fixture holds the name as a literal, so a change in how the name is derived fails here
  // instead of silently orphaning files stored under the old name.
  EXPECT_EQ(preferences_file_name("gta6"), f.file.filename().string());
  auto nothing = f.run(R"({"name":"preferences.get","args":{"key":"list-limit"}})");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(text_of(*nothing), R"({"value":null})");
  EXPECT_FALSE(stdfs::exists(f.file));
  ASSERT_TRUE(f.run(R"({"name":"preferences.set","args":{"key":"sort-order","value":"name"}})"));
  auto set = f.run(R"({"name":"preferences.set","args":["list-limit",100]})");
  ASSERT_TRUE(set);
  EXPECT_EQ(text_of(*set), R"({"value":100})");
  // sort-order was stored first yet list-limit comes first here: members are written in key order,
  // without spaces, whatever the order of the calls.
  EXPECT_EQ(read_bytes(f.file), R"({"list-limit":100,"sort-order":"name"})");
  auto got = f.run(R"({"name":"preferences.get","args":{"key":"sort-order"}})");
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(*got), R"({"value":"name"})");
  auto absent = f.run(R"({"name":"preferences.delete","args":{"key":"console-mode"}})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(text_of(*absent), R"({"deleted":false})");
  ASSERT_TRUE(f.run(R"({"name":"preferences.delete","args":{"key":"list-limit"}})"));
  auto last = f.run(R"({"name":"preferences.delete","args":{"key":"sort-order"}})");
  ASSERT_TRUE(last);
  EXPECT_EQ(text_of(*last), R"({"deleted":true})");
  // Deleting the last member leaves an empty object; the file itself stays.
  EXPECT_EQ(read_bytes(f.file), "{}");
}

TEST(PreferencesStore, KeysAndValuesOutsideTheirRulesAreRefused) {
  StoreFixture f;
  f.declared.emplace("a", cr::BooleanPreference{});
  f.declared.emplace("b" + std::string(31, '1'), cr::BooleanPreference{});
  for (const std::string& key : std::vector<std::string>{"", "A", "1abc", "a_b", "b" + std::string(32, '1')}) {
    // None of these keys is declared either, so the message also shows that a key's form is
    // checked before its declaration.
    EXPECT_EQ(f.refusal(R"({"name":"preferences.get","args":{"key":")" + key + "\"}}"), "invalid preference key") << key;
  }
  for (const std::string& key : std::vector<std::string>{"a", "b" + std::string(31, '1')}) {
    EXPECT_TRUE(f.run(R"({"name":"preferences.set","args":{"key":")" + key + R"(","value":true}})")) << key;
  }
  EXPECT_EQ(f.refusal(R"({"name":"preferences.get","args":{"key":"theme"}})"), "the preference key was not declared");
  const std::string outside = "preference value is outside its declaration";
  // Just below and above the range 1 to 100, then values of the wrong kind. 1.0 is refused
  // although it equals 1, so an integer must be written without a fraction.
  for (const char* value : {"0", "101", "1.0", "\"5\"", "null"}) {
    EXPECT_EQ(f.refusal(R"({"name":"preferences.set","args":{"key":"list-limit","value":)" + std::string(value) + "}}"),
              outside)
        << value;
  }
  for (const char* value : {"1", "100"}) {
    EXPECT_TRUE(f.run(R"({"name":"preferences.set","args":{"key":"list-limit","value":)" + std::string(value) + "}}"));
  }
  EXPECT_EQ(f.refusal(R"({"name":"preferences.set","args":{"key":"sort-order","value":"Name"}})"), outside);
  EXPECT_EQ(f.refusal(R"({"name":"preferences.set","args":{"key":"sort-order","value":""}})"), outside);
  EXPECT_EQ(f.refusal(R"({"name":"preferences.set","args":{"key":"console-mode","value":"true"}})"), outside);
  EXPECT_EQ(f.refusal(R"({"name":"preferences.set","args":{"key":"console-mode","value":1}})"), outside);
}

TEST(PreferencesStore, QuotaOf64MembersAnd4096Bytes) {
  StoreFixture f;
  // The value "x" keeps 64 members near 650 bytes, so this test meets the member limit long before
  // the byte limit.
  for (int i = 0; i < 65; ++i) f.declared.emplace("k" + std::to_string(i), cr::EnumPreference{{std::string(64, 'v'), "x"}});
  for (int i = 0; i < 61; ++i) {
    ASSERT_TRUE(f.run(R"({"name":"preferences.set","args":{"key":"k)" + std::to_string(i) + R"(","value":"x"}})")) << i;
  }
  ASSERT_TRUE(f.run(R"({"name":"preferences.set","args":{"key":"console-mode","value":true}})"));
  ASSERT_TRUE(f.run(R"({"name":"preferences.set","args":{"key":"list-limit","value":1}})"));
  ASSERT_TRUE(f.run(R"({"name":"preferences.set","args":{"key":"sort-order","value":"name"}})"));
  const std::string full = read_bytes(f.file);
  // 61 numbered keys and the three sample ones make 64, so k61 would be member 65. Replacing k3
  // below adds no member and is still accepted.
  EXPECT_EQ(f.refusal(R"({"name":"preferences.set","args":{"key":"k61","value":"x"}})"), "preferences quota exceeded");
  EXPECT_EQ(read_bytes(f.file), full);
  EXPECT_TRUE(f.run(R"({"name":"preferences.set","args":{"key":"k3","value":"x"}})"));
}

TEST(PreferencesStore, EncodedSizeOf4096IsWrittenAnd4097Refused) {
  StoreFixture f;
  // Fillers "kNN":"<64 bytes>", one filler of length y, and the last key
  // whose value of length `fitting` brings the text to exactly 4096 bytes.
  const auto encoded = [](int fillers, std::size_t y, std::size_t last) {
    json::Object object;
    for (int i = 0; i < fillers; ++i) object.insert_or_assign("k" + std::to_string(10 + i), json::Value(std::string(64, 'v')));
    object.insert_or_assign("k8", json::Value(std::string(y, 'y')));
    object.insert_or_assign("k9", json::Value(std::string(last, 'w')));
    return json::to_json_text(json::Value(std::move(object))).value_or("");
  };
  int fillers = 0;
  std::size_t y = 0;
  const std::size_t fitting = 40;
  // A filler takes 73 bytes with its comma and the rest takes 57, so the loop stops at 55 fillers:
  // 57 + 55 * 73 = 4072, and y = 24 fills the gap. The gap may not exceed 64, the longest string a
  // stored value or an enum rule may have.
  for (fillers = 0; fillers < 62; ++fillers) {
    const std::size_t base = encoded(fillers, 0, fitting).size();
    if (base <= 4096 && 4096 - base <= 64) {
      y = 4096 - base;
      break;
    }
  }
  ASSERT_EQ(encoded(fillers, y, fitting).size(), 4096u);
  f.declared.clear();
  for (int i = 0; i < fillers; ++i) f.declared.emplace("k" + std::to_string(10 + i), cr::EnumPreference{{std::string(64, 'v')}});
  f.declared.emplace("k8", cr::EnumPreference{{std::string(y, 'y')}});
  // Both lengths are declared and the members number 57, so the refusal of the 41-byte value can
  // only come from the byte quota.
  f.declared.emplace("k9", cr::EnumPreference{{std::string(fitting, 'w'), std::string(fitting + 1, 'w')}});
  std::string without_last = encoded(fillers, y, 0);
  json::TextReader reader(without_last);
  auto object = reader.value();
  ASSERT_TRUE(object);
  object->as_object().erase("k9");
  write_bytes(f.file, json::to_json_text(*object).value_or(""));
  // 41 bytes make the text 4097 long. The next set uses 40 on the same file and succeeds, so 4096
  // itself is allowed.
  EXPECT_EQ(f.refusal(R"({"name":"preferences.set","args":{"key":"k9","value":")" + std::string(fitting + 1, 'w') + "\"}}"),
            "preferences quota exceeded");
  ASSERT_TRUE(f.run(R"({"name":"preferences.set","args":{"key":"k9","value":")" + std::string(fitting, 'w') + "\"}}"));
  EXPECT_EQ(read_bytes(f.file).size(), 4096u);
}

TEST(PreferencesStore, BrokenFilesFailEveryCall) {
  // Each row breaks one rule; 9007199254740992 is 2^53, where doubles stop telling neighbouring
  // integers apart. The sort-order row fails a get of list-limit too, since a file is accepted or
  // refused as a whole.
  for (const std::string& stored : std::vector<std::string>{R"({"list-limit":1.5})", R"({"list-limit":null})", R"({"list-limit":{}})",
                                   R"({"sort-order":")" + std::string(65, 'a') + "\"}", R"({"list-limit":9007199254740992})",
                                   R"({"list-limit":1,"list-limit":2})", R"({"List-limit":1})", "[]", "{"}) {
    StoreFixture f;
    write_bytes(f.file, stored);
    EXPECT_EQ(f.refusal(R"({"name":"preferences.get","args":{"key":"list-limit"}})"), "preferences could not be read")
        << stored;
    EXPECT_EQ(f.refusal(R"({"name":"preferences.set","args":{"key":"list-limit","value":2}})"),
              "preferences could not be read");
    // A set must not replace a file it could not read, or the stored content would be lost.
    EXPECT_EQ(read_bytes(f.file), stored);
  }
  StoreFixture many;
  std::string text = "{";
  // The keys k10 to k74 are distinct and take about 520 bytes, so the member count alone breaks
  // this file.
  for (int i = 0; i < 65; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(10 + i) + "\":1";
  write_bytes(many.file, text + "}");
  EXPECT_EQ(many.refusal(R"({"name":"preferences.get","args":{"key":"list-limit"}})"), "preferences could not be read");
}

TEST(PreferencesStore, AValueOutsideANarrowedRuleReadsAsNull) {
  StoreFixture f;
  // 150 is a legal stored integer, so the file loads, but it lies outside the declared 1 to 100.
  // The get answers null for it and the later set replaces it.
  write_bytes(f.file, R"({"list-limit":150})");
  auto got = f.run(R"({"name":"preferences.get","args":{"key":"list-limit"}})");
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(*got), R"({"value":null})");
  ASSERT_TRUE(f.run(R"({"name":"preferences.set","args":{"key":"list-limit","value":50}})"));
  EXPECT_EQ(read_bytes(f.file), R"({"list-limit":50})");
}

TEST(PreferenceUpdate, ObjectAndArrayForms) {
  auto object = read_preference_update(json_of(R"({"key":"sort-order","value":"name"})"));
  auto array = read_preference_update(json_of(R"(["sort-order","name"])"));
  ASSERT_TRUE(object);
  ASSERT_TRUE(array);
  EXPECT_EQ(*object, *array);
  // null passes here because this reader checks only the form; execute refuses it later as a
  // value.
  EXPECT_TRUE(read_preference_update(json_of(R"({"key":"a","value":null})")));
  for (const char* refused : {R"({"key":"a"})", R"([1,"x"])", R"({"key":"a","value":1,"x":2})", "[]", R"(["a"])",
                              R"(["a",1,2])", R"("a")"}) {
    EXPECT_FALSE(read_preference_update(json_of(refused))) << refused;
  }
}

TEST(PreferenceDeclarations, AdmissionOfRules) {
  EXPECT_TRUE(admit_sample_preference_declarations());
  // Refused in turn: a minimum above the maximum, a bound of 2^53, an enum without values, a
  // repeated value and a value of 65 bytes.
  EXPECT_FALSE(are_admissible_declarations({{"a", cr::IntegerPreference{5, 4}}}));
  EXPECT_FALSE(are_admissible_declarations({{"a", cr::IntegerPreference{0, 9007199254740992}}}));
  EXPECT_FALSE(are_admissible_declarations({{"a", cr::EnumPreference{}}}));
  EXPECT_FALSE(are_admissible_declarations({{"a", cr::EnumPreference{{"x", "x"}}}}));
  EXPECT_FALSE(are_admissible_declarations({{"a", cr::EnumPreference{{std::string(65, 'x')}}}}));
}

}  // namespace
}  // namespace ridod::blocks::preferences
