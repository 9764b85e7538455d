// Writers: compact and pretty text, declared key order for records, byte
// order for value trees, floats that read back.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace ridod::json::writer_test {

// The two optionals differ in one point: hint is declared with skip_if_none, so an empty hint
// leaves out its key while an empty note is written as null. The defaulted equality lets a test
// compare a record that was read back with the one it started from.
struct Entry {
  std::string zeta;
  std::uint64_t alpha = 0;
  std::optional<std::string> note;
  std::optional<std::string> hint;
  std::vector<double> values;
  bool operator==(const Entry&) const = default;
};
const RecordForm<Entry>& json_record(Tag<Entry>) {
  static const auto declared = RecordForm<Entry>("Entry", Casing::snake)
                               .field("zeta", &Entry::zeta)
                               .field("alpha", &Entry::alpha)
                               .field("note", &Entry::note)
                               .field("hint", &Entry::hint, {.skip_if_none = true})
                               .field("values", &Entry::values);
  return declared;
}

TEST(JsonWriter, RecordsKeepDeclaredOrderValuesSortKeys) {
  const Entry entry{"z\"\n", 3, std::nullopt, std::nullopt, {1.0, 0.1, -2.5e-7}};
  // zeta comes first because the text follows the order of the field calls, not the alphabet.
  EXPECT_EQ(*to_json_text(entry), R"({"zeta":"z\"\n","alpha":3,"note":null,"values":[1.0,0.1,-2.5e-7]})");
  auto value = to_value(entry);
  ASSERT_TRUE(value);
  // A value tree holds no declaration order, so its keys come out sorted, and the skipped hint is
  // missing here as well.
  EXPECT_EQ(to_text(*value), R"({"alpha":3,"note":null,"values":[1.0,0.1,-2.5e-7],"zeta":"z\"\n"})");
  EXPECT_EQ(*from_text<Entry>(*to_json_text(entry)), entry);
}

TEST(JsonWriter, PrettyUsesTwoBlanksAndColonBlank) {
  const Value v = *from_text<Value>(R"({"b":[1,{}],"a":{"c":[]},"d":"x"})");
  // Pretty text sorts keys too: b was read first but a is printed first. Empty arrays and objects
  // stay closed on one line.
  EXPECT_EQ(to_text(v, Style::pretty),
            "{\n  \"a\": {\n    \"c\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ],\n  \"d\": \"x\"\n}");
  EXPECT_EQ(to_text(Value(Array{}), Style::pretty), "[]");
}

TEST(JsonWriter, FloatsReadBackExactly) {
  const double samples[] = {0.0, -0.0, 1.0, 0.1, 1.0 / 3.0, 1e300, 5e-324, 123456789012345680.0, -2.0, 1e16, 1e15};
  for (const double d : samples) {
    const std::string text = to_text(Value(d));
    auto back = from_text<Value>(text);
    ASSERT_TRUE(back) << text;
    // A whole number such as 1e15 must keep a mark of being a float, or it would be read back as
    // an integer.
    ASSERT_EQ(back->kind(), Kind::floating) << text;
    EXPECT_EQ(back->as_float(), d) << text;
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign.
    EXPECT_EQ(std::signbit(back->as_float()), std::signbit(d)) << text;
  }
  EXPECT_EQ(to_text(Value(1.0)), "1.0");
  // JSON has no literal for NaN.
  EXPECT_EQ(to_text(Value(std::nan(""))), "null");
}

TEST(JsonWriter, CanonicalTextIsStableAcrossKeyOrderAndWhiteSpace) {
  const Value a = *from_text<Value>("{ \"b\" : [1, 2.0, -3], \"a\": \"\\u00e9\\u0001\" }");
  const Value b = *from_text<Value>(R"({"a":"é","b":[1,2.0,-3]})");
  EXPECT_NE(to_canonical_text(a), to_canonical_text(b));  // \u0001 differs
  const Value c = *from_text<Value>("{\"b\":[1,2.0,-3],\"a\":\"\xC3\xA9\\u0001\"}");
  EXPECT_EQ(to_canonical_text(a), to_canonical_text(c));
  // The escaped é becomes its two raw bytes, while the control character stays escaped.
  EXPECT_EQ(to_canonical_text(a), "{\"a\":\"\xC3\xA9\\u0001\",\"b\":[1,2.0,-3]}");
}

TEST(JsonWriter, FailedWriterKeepsItsFirstFailure) {
  Writer w;
  w.begin_object();
  w.key("a");
  w.fail(custom_error("first"));
  w.fail(custom_error("second"));
  // This write comes after the failure and must not replace the stored error, nor may the object
  // that is still open.
  w.unsigned_int(1);
  EXPECT_EQ(std::move(w).finish().error().message(), "first");
}

}  // namespace ridod::json::writer_test
