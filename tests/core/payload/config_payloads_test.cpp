/*
 * Checks how value domains, configuration changes, kept entries, saved keys, keep reasons and the
 * recovery state are turned into JSON, and reads saved keys and keep reasons back. Functions that
 * return a `json::Value` give sorted keys once compacted, so `from` stands before `keyId` in a
 * change. Functions that take a `json::Writer` append to it, and the caller opens any object
 * around them. The cases are independent of each other.
 */
#include "core/payload/config_payloads.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/payload/value_text.hpp"

namespace ridod::payload {
namespace {

using testing::compact;
using testing::parse;

TEST(ValueDomainValue, EachKindWithItsKeys) {
  struct Case {
    ValueDomain domain;
    const char* text;
  };
  // Unset optional parts lose their key, while parts that are set are written even when false, as
  // `allowNone` is. An infinite bound differs from an unset one: JSON has no infinity, so the
  // minimum keeps its key with null. Integer bounds may be signed or unsigned, which lets -5 and 5
  // stand in one domain.
  const Case cases[] = {
      {{BooleanDomain{}}, R"({"kind":"boolean"})"},
      {{EnumDomain{{"low", "high"}}}, R"({"allowedValues":["low","high"],"kind":"enum"})"},
      {{IntegerDomain{std::uint64_t{0}, std::uint64_t{10}, std::nullopt}}, R"({"kind":"integer","max":10,"min":0})"},
      {{IntegerDomain{std::int64_t{-5}, std::uint64_t{5}, DomainNumber{std::uint64_t{1}}}},
       R"({"kind":"integer","max":5,"min":-5,"step":1})"},
      {{NumberDomain{-std::numeric_limits<double>::infinity(), 2.5, DomainNumber{0.5}}},
       R"({"kind":"number","max":2.5,"min":null,"step":0.5})"},
      {{LiteralDomain{parse(R"({"a":[1,null]})")}}, R"({"kind":"literal","value":{"a":[1,null]}})"},
      {{StringDomain{StringFormat::rgb_hex, std::nullopt, std::nullopt, std::nullopt}},
       R"({"format":"rgbHex","kind":"string"})"},
      {{StringDomain{StringFormat::key_binding, std::vector<std::string>{"F1"}, true, false}},
       R"({"allowNone":false,"allowedValues":["F1"],"format":"keyBinding","kind":"string","multiple":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(write_value_domain_value(c.domain)), c.text);
}

TEST(ValueDomainValue, UnionInsideUnionIsWrittenInFull) {
  ValueDomain inner{UnionDomain{{ValueDomain{BooleanDomain{}}, ValueDomain{LiteralDomain{json::Value("off")}}}}};
  // The outer union has two variants, an integer range and the inner union. Merging the inner one
  // into its parent would give three variants and lose the nesting the text shows.
  ValueDomain outer{UnionDomain{{ValueDomain{IntegerDomain{std::uint64_t{1}, std::uint64_t{3}, std::nullopt}}, inner}}};
  EXPECT_EQ(compact(write_value_domain_value(outer)),
            R"({"kind":"union","variants":[{"kind":"integer","max":3,"min":1},)"
            R"({"kind":"union","variants":[{"kind":"boolean"},{"kind":"literal","value":"off"}]}]})");
}

TEST(ConfigReportEntries, ChangeKeptAndSavedKey) {
  // The default `json::Value()` is null and stands for the old value here; its key is still
  // written.
  EXPECT_EQ(compact(write_config_change_value({"cfg", "fov", json::Value(), json::Value(90)})),
            R"({"configId":"cfg","from":null,"keyId":"fov","to":90})");
  EXPECT_EQ(compact(write_config_kept_value({"cfg", "fov", KeepReason::changed})),
            R"({"configId":"cfg","keyId":"fov","reason":"changed"})");

  json::Writer w;
  write_saved_key(w, SavedKey{"fov", "90"});
  EXPECT_EQ(w.text(), R"({"name":"fov","value":"90"})");
  auto back = json::from_text<SavedKey>(w.text());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (SavedKey{"fov", "90"}));
  // Both keys are required: a name without its value is refused, not read as an empty text.
  auto missing = json::from_text<SavedKey>(R"({"name":"fov"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "missing field `value`");
}

TEST(KeepReasonWords, WriteAndRead) {
  const std::pair<KeepReason, const char*> words[] = {
      {KeepReason::changed, "changed"}, {KeepReason::parse_error, "parse_error"}, {KeepReason::read_only, "read_only"}};
  for (const auto& [reason, word] : words) {
    EXPECT_EQ(write_keep_reason_value(reason), json::Value(word));
    json::Writer w;
    write_keep_reason(w, reason);
    EXPECT_EQ(w.text(), std::string("\"") + word + "\"");
    json::TextReader plain(w.text());
    EXPECT_EQ(read_keep_reason(plain).value(), reason);
    // A reason can also be given as an object whose single key is the word and whose value is
    // null. Both forms must read to the same reason, although the writer only produces the plain
    // word.
    const std::string object = std::string("{\"") + word + "\": null}";
    json::TextReader one_key(object);
    EXPECT_EQ(read_keep_reason(one_key).value(), reason);
  }
  // The comparison is case-sensitive, and the refusal lists the accepted words.
  json::TextReader bad(R"("Changed")");
  auto refused = read_keep_reason(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "unknown variant `Changed`, expected one of `changed`, `parse_error`, `read_only`");
}

TEST(RecoveryStateField, WordsAndNull) {
  const std::pair<std::optional<RecoveryState>, const char*> cases[] = {
      {RecoveryState::pending, R"({"recovery":"pending"})"},
      {RecoveryState::rolled_back, R"({"recovery":"rolled_back"})"},
      {std::nullopt, R"({"recovery":null})"}};
  for (const auto& [state, text] : cases) {
    json::Writer w;
    w.begin_object();
    // Writes the key along with its value, so it needs an open object. An unset state still gives
    // `"recovery":null` here, unlike the full report's text, which leaves the key out.
    write_recovery_state_field(w, state);
    w.end_object();
    EXPECT_EQ(w.text(), text);
  }
}

}  // namespace
}  // namespace ridod::payload
