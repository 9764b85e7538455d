// The pull parser: syntax, numbers, strings, depth and positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/json/json.hpp"

namespace ridod::json {
namespace {

// Reads into a plain Value, which accepts every kind of JSON, so a failure comes from the reader
// and not from a target type. The whole text has to be used up: `1 x` is refused for what follows
// the number.
std::string parse_error(std::string_view text) {
  auto v = from_text<Value>(text);
  return v ? std::string("<ok>") : v.error().display();
}

// Pairs a text with its expected message, or with "<ok>". The test of repeated keys uses it too.
struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(JsonReader, RefusesBrokenTextWithPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"{\"a\":1\n,\"b\":}", "expected value at line 2 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonReader, RefusesInvalidUtf8InStrings) {
  const std::string cases[] = {
      "\"a\xff\"",          // never valid
      "\"\xC0\xAF\"",       // overlong
      "\"\xED\xA0\x80\"",   // a surrogate
      "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
      "\"\xE4\xB8\"",       // cut short
      "\"x\xff\\n\"",       // before an escape
  };
  for (const auto& text : cases) {
    auto v = from_text<Value>(text);
    ASSERT_FALSE(v) << text;
    // message() is the text without the position that display() adds.
    EXPECT_EQ(v.error().message(), "invalid unicode code point");
    EXPECT_EQ(v.error().category(), ErrorCategory::syntax);
  }
  // The position is the closing quote, column 4, and not the bad byte at column 3.
  EXPECT_EQ(parse_error("\"a\xff\""), "invalid unicode code point at line 1 column 4");
  auto chinese = from_text<Value>("\"\xE6\xB8\xB8\xE6\x88\x8F\"");
  ASSERT_TRUE(chinese);
  EXPECT_EQ(chinese->as_string(), "\xE6\xB8\xB8\xE6\x88\x8F");
}

TEST(JsonReader, KeepsNumberKinds) {
  struct Case {
    std::string text;
    Value expected;
  };
  // A fraction or an exponent makes a number floating, even for whole values such as `1.0` and
  // `2e3`. Integers stay exact from INT64_MIN to UINT64_MAX, and one step beyond either end
  // becomes a double instead of an error. Too small a magnitude, `1e-400`, becomes 0.0, while the
  // too large `1e400` is refused in the syntax cases above.
  const Case cases[] = {
      {"1", Value(std::uint64_t{1})},
      {"-1", Value(std::int64_t{-1})},
      {"1.0", Value(1.0)},
      {"2e3", Value(2000.0)},
      {"18446744073709551615", Value(UINT64_MAX)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775808", Value(INT64_MIN)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"0.1", Value(0.1)},
      {"1e-400", Value(0.0)},
  };
  for (const auto& c : cases) {
    auto v = from_text<Value>(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.expected) << c.text;
    // The kind is compared on its own so that a mismatch shows up as a kind and not only as
    // unequal values.
    EXPECT_EQ(v->kind(), c.expected.kind()) << c.text;
  }
  auto minus_zero = from_text<Value>("-0");
  ASSERT_TRUE(minus_zero);
  // An integer has no negative zero, so `-0` is kept as floating to hold the sign.
  EXPECT_EQ(minus_zero->kind(), Kind::floating);
  // Equality takes the kind into account: the integer 1 and the floating 1.0 are different Values.
  EXPECT_NE(*from_text<Value>("1"), *from_text<Value>("1.0"));
}

TEST(JsonReader, ResolvesEscapes) {
  auto v = from_text<Value>(R"("\u0061\n\"\\\/\ud83d\ude00\u00e9")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "a\n\"\\/\xF0\x9F\x98\x80\xC3\xA9");
}

TEST(JsonReader, ValueTreeKeepsLastOfRepeatedKeysAndSortsKeys) {
  auto v = from_text<Value>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  const auto& object = v->as_object();
  ASSERT_EQ(object.size(), 2u);
  // Iteration starts at "a" although "b" came first in the text: entries are ordered by key, not
  // by arrival.
  EXPECT_EQ(object.begin()->first, "a");
  EXPECT_EQ(*object.find("b"), Value(3));
}

TEST(JsonReader, RefusesRepeatedKeysWhenAsked) {
  // Drives a TextReader by hand because the duplicate policy is an argument of value(). That call
  // reads one value and does not look past it, so end() has to follow: without it `{"a":1} x`
  // would count as "<ok>".
  const auto strict = [](std::string_view text) {
    TextReader reader(text);
    auto v = reader.value(DuplicateKeys::refuse);
    if (v) {
      auto end = reader.end();
      if (!end) return end.error().display();
    }
    return v ? std::string("<ok>") : v.error().display();
  };
  // A repeated key is reported at its closing quote, before the colon is looked for: `"a" 2` on
  // the second line gives the duplicate at column 4, not the missing colon. Keys are compared
  // within one object only, so two sibling objects may both hold `x`.
  const SyntaxCase cases[] = {
      {R"({"a":1,"b":2})", "<ok>"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"([{"a":{"b":[{"c":1,"c":1}]}}])", "duplicate field `c` at line 1 column 22"},
      {"{\"a\":1,\n \"a\" 2}", "duplicate field `a` at line 2 column 4"},
      {R"({"a":{"x":1},"b":{"x":1}})", "<ok>"},
      {R"({"a`b":1,"a`b":2})", "duplicate field `a`b` at line 1 column 14"},
      // Other failures are the reader's own.
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(strict(c.text), c.error) << c.text;
  // The default keeps the later value, as before.
  EXPECT_EQ(parse_error(R"({"a":1,"a":2})"), "<ok>");
  // The key of the failure can be recovered, and only from that failure.
  TextReader reader(R"({"k\"q":1,"k\"q":2})");
  auto v = reader.value(DuplicateKeys::refuse);
  ASSERT_FALSE(v);
  // The key comes back with its escape resolved, `k"q`, as it would be stored.
  EXPECT_EQ(duplicate_field_key(v.error()), std::optional<std::string>("k\"q"));
  EXPECT_EQ(duplicate_field_key(missing_field("k")), std::nullopt);
  // An error with the same kind of message but built as an ordinary syntax error yields nothing,
  // so the wording alone does not make a duplicate failure.
  EXPECT_EQ(duplicate_field_key(Error::syntax("duplicate field `k`", 1, 1)), std::nullopt);
}

TEST(JsonReader, HoldsAtMost127Levels) {
  // Builds arrays inside one another, closed properly, so depth is the only thing that can be
  // wrong. Depths 128 and 129 both fail at the 128th opening bracket.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(from_text<Value>(nested(127)));
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(nested(129)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each level adds 5 bytes, so 127 levels take 635 and the brace of the 128th is at column 636.
  // The objects are never closed, but the limit is reached before the text ends.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

// Fractions are the double nearest the text's value, whether made from
// their digits at once (up to 2^53 and ten to the 22nd) or parsed in full,
// on both sides of those bounds.
TEST(JsonReader, ReadsFractionsAsTheirNearestDouble) {
  // The values lie around the limits named above: 9007199254740992 is 2^53 and the next integer
  // has no exact double, while `1e22` and `1e23`, or `1e-22` and `1e-23`, stand on either side of
  // the power limit. The last three are near the ends of the range of a double.
  const char* const texts[] = {"0.1", "0.25", "-0.0", "5e0", "-7.25E+3", "123e-20", "0.30000000000000004",
                               "3.14159265358979323846", "1e22", "1e23", "1e-22", "1e-23", "9007199254740992e-3",
                               "9007199254740993e-3", "9007199254740993.0", "12345678901234567890.5", "4.9e-324",
                               "2.2250738585072011e-308", "1.7976931348623157e308"};
  for (const char* text : texts) {
    auto v = from_text<Value>(text);
    ASSERT_TRUE(v) << text;
    ASSERT_EQ(v->kind(), Kind::floating) << text;
    const double expected = std::strtod(text, nullptr);
    const double read = v->as_float();
    // Compares the bytes, since == would take -0.0 and 0.0 as equal and hide a lost sign.
    EXPECT_EQ(std::memcmp(&read, &expected, sizeof read), 0) << text << ": " << read << " vs " << expected;
  }
}

// Strings are scanned several bytes at a time: every kind of byte a scan
// stops at is found wherever it stands, at each offset from the string's
// start and with plain bytes after it.
TEST(JsonReader, FindsEveryStopInAStringAtEveryOffset) {
  // Offsets 0 to 33 cover every position within a step of up to 32 bytes and go on into the next
  // one.
  for (std::size_t before = 0; before <= 33; ++before) {
    const std::string lead = "\"" + std::string(before, 'a');
    // The tail varies from 0 to 8 bytes along with the offset, so a stop is also tried close to
    // the end of the text: 33 leading bytes, for example, get a tail of 6.
    const std::string after(before % 9, 'b');
    const std::string plain = std::string(before, 'a') + after;
    // The expected column is the length of the text up to and including the byte at fault. This
    // holds only while the text stays on one line.
    const auto column = [](const std::string& text) { return " at line 1 column " + std::to_string(text.size()); };
    auto value = from_text<Value>(lead + after + "\"");
    ASSERT_TRUE(value) << before;
    EXPECT_EQ(value->as_string(), plain);
    // Escapes and valid sequences of two, three and four bytes.
    for (const std::string& inner : {std::string("\\n"), std::string("\xC3\xA9"), std::string("\xE6\xB8\xB8"),
                                     std::string("\xF0\x9F\x98\x80")}) {
      auto read = from_text<Value>(lead + inner + after + "\"");
      ASSERT_TRUE(read) << before << ' ' << inner;
      // Only the `\n` escape changes when read, from two bytes to one; the UTF-8 sequences come
      // back as they were.
      EXPECT_EQ(read->as_string(), std::string(before, 'a') + (inner == "\\n" ? "\n" : inner) + after);
    }
    // A control byte stops the string where it stands.
    const std::string control = lead + "\x1F";
    EXPECT_EQ(parse_error(control + after + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string" + column(control));
    // A broken sequence is reported after the closing quote, or after the
    // backslash of an escape that follows it.
    for (const std::string& broken : {std::string("\xFF"), std::string("\xC3"), std::string("\xE6\xB8"),
                                      std::string("\xED\xA0\x80")}) {
      // The bytes that follow, `b` or the quote, are not continuation bytes, so a sequence that
      // was cut short stays broken.
      const std::string closed = lead + broken + after + "\"";
      EXPECT_EQ(parse_error(closed), "invalid unicode code point" + column(closed)) << before;
      // Ends at the backslash so that its length gives the expected column; the rest of the escape
      // is added only when parsing.
      const std::string escaped = lead + broken + after + "\\";
      EXPECT_EQ(parse_error(escaped + "n\""), "invalid unicode code point" + column(escaped)) << before;
    }
    // The end of the text inside the string.
    EXPECT_EQ(parse_error(lead + after), "EOF while parsing a string" + column(lead + after));
  }
}

// The same stops in a string with more text after it, so that the scan
// always has a full block of bytes to look at past the opening quote.
TEST(JsonReader, FindsEveryStopInAStringBeforeMoreText) {
  // Closes the string's array after a second element, which puts 44 more bytes behind the closing
  // quote. The string under test is element 0.
  const std::string rest = ",\"" + std::string(40, 'p') + "\"]";
  for (std::size_t before = 0; before <= 33; ++before) {
    const std::string lead = "[\"" + std::string(before, 'a');
    const auto column = [](const std::string& text) { return " at line 1 column " + std::to_string(text.size()); };
    // The empty entry puts the closing quote itself at each offset. The escaped quote next to it
    // must not end the string.
    for (const std::string& inner : {std::string(), std::string("\\\""), std::string("\\u00e9"),
                                     std::string("\xC3\xA9"), std::string("\xF0\x9F\x98\x80")}) {
      auto read = from_text<Value>(lead + inner + "\"" + rest);
      ASSERT_TRUE(read) << before << ' ' << inner;
      const std::string resolved = inner == "\\\"" ? "\"" : inner == "\\u00e9" ? "\xC3\xA9" : inner;
      EXPECT_EQ(read->as_array().at(0).as_string(), std::string(before, 'a') + resolved);
    }
    const std::string control = lead + "\x01";
    EXPECT_EQ(parse_error(control + "\"" + rest),
              "control character (\\u0000-\\u001F) found while parsing a string" + column(control));
    // The error is raised at the quote that closes the broken string, so the text after it does
    // not move the position.
    const std::string closed = lead + "\xE6\xB8" + "\"";
    EXPECT_EQ(parse_error(closed + rest), "invalid unicode code point" + column(closed)) << before;
    // An unknown escape is reported at the letter after the backslash, without waiting for the
    // closing quote.
    const std::string bad_escape = lead + "\\x";
    EXPECT_EQ(parse_error(bad_escape + "\"" + rest), "invalid escape" + column(bad_escape)) << before;
  }
}

// Objects of many keys find a repeated key as small ones do, and keep the
// later value of a key repeated out of order.
TEST(JsonReader, RepeatedKeysInLargeObjects) {
  std::string text = "{";
  // Adds k99 down to k0, each with its own number as value, so the keys arrive in reverse and the
  // object has to put them in order.
  for (int i = 99; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Stops at the closing quote of the second `k40`, so the length of this text is the column where
  // the duplicate must be reported.
  const std::string repeated = text + "\"k40\"";
  text = repeated + ":1000}";
  TextReader strict(text);
  auto refused = strict.value(DuplicateKeys::refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "duplicate field `k40` at line 1 column " + std::to_string(repeated.size()));
  auto kept = from_text<Value>(text);
  ASSERT_TRUE(kept);
  const auto& object = kept->as_object();
  // The repeated key replaces its entry and adds none, so there are 100 entries and not 101.
  ASSERT_EQ(object.size(), 100u);
  EXPECT_EQ(*object.find("k40"), Value(1000));
  // The neighbouring key keeps its own value, so the later `k40` replaced the right entry.
  EXPECT_EQ(*object.find("k41"), Value(41));
  // The order is that of the key strings and not of their numbers: `k10` comes before `k2`.
  EXPECT_TRUE(std::is_sorted(object.begin(), object.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
}

}  // namespace
}  // namespace ridod::json
