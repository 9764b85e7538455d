// Typed readers: every target kind accepted and refused with its text, and
// records in object and array form, from values and from text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/json.hpp"

namespace ridod::json::typed_test {

// Both fields are required, since neither is declared as defaulted. Most object and array form
// checks use this record.
struct Pair {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  bool operator==(const Pair&) const = default;
};
const RecordForm<Pair>& json_record(Tag<Pair>) {
  static const auto declared = RecordForm<Pair>("Pair").field("a", &Pair::a).field("b", &Pair::b);
  return declared;
}

struct Defaults {
  std::string first;
  // The starting value 7 is what a record gets when "second" is absent, so a change here changes
  // the expected results below.
  std::uint32_t second = 7;
  std::optional<std::string> third;
  bool fourth = true;
  bool operator==(const Defaults&) const = default;
};
const RecordForm<Defaults>& json_record(Tag<Defaults>) {
  // "first" alone is required. The array ["x"] is therefore accepted and gives "x", 7, none and
  // true.
  static const auto declared = RecordForm<Defaults>("Defaults")
                               .field("first", &Defaults::first)
                               .field("second", &Defaults::second, {.defaulted = true})
                               .field("third", &Defaults::third, {.defaulted = true})
                               .field("fourth", &Defaults::fourth, {.defaulted = true});
  return declared;
}

struct Lenient {
  std::string install_id;
  std::optional<std::uint64_t> size_bytes;
  std::vector<std::string> tags;
  bool operator==(const Lenient&) const = default;
};
const RecordForm<Lenient>& json_record(Tag<Lenient>) {
  // Unknown keys are passed over instead of refused. A misspelt required key thus shows up as a
  // missing field: {"install_id":"i"} is reported as lacking `installId`. The size is optional but
  // not marked as defaulted, which lets an object omit it, while an array form must still hold its
  // position.
  static const auto declared = RecordForm<Lenient>("Lenient", Casing::camel, UnknownKeys::skip)
                               .field("install_id", &Lenient::install_id)
                               .field("size_bytes", &Lenient::size_bytes, {.skip_if_none = true})
                               .field("tags", &Lenient::tags, {.defaulted = true, .skip_if_empty = true});
  return declared;
}

struct Stamp {
  std::uint64_t at = 0;
  bool operator==(const Stamp&) const = default;
};
const RecordForm<Stamp>& json_record(Tag<Stamp>) {
  // With a single field, this record brings out the singular wording, "1 element", in length
  // messages.
  static const auto declared = RecordForm<Stamp>("Stamp", Casing::snake).field("at", &Stamp::at);
  return declared;
}

// A record whose own defaults differ from those of the records it holds.
struct Framed {
  // Each of the four values differs from what Defaults gives itself: "", 7, none and true. Any
  // value that leaks from the holder into a freshly read record is therefore visible.
  Defaults inner{.first = "outer", .second = 1, .third = "outer", .fourth = false};
  std::optional<std::uint32_t> limit = 9;
  std::vector<std::string> names = {"outer"};
  std::pair<Defaults, std::uint32_t> pair{Defaults{.first = "outer", .second = 2}, 5};
};
const RecordForm<Framed>& json_record(Tag<Framed>) {
  // Every field is defaulted, so {} is a valid record and keeps the values set in the struct.
  static const auto declared = RecordForm<Framed>("Framed")
                               .field("inner", &Framed::inner, defaulted_field)
                               .field("limit", &Framed::limit, defaulted_field)
                               .field("names", &Framed::names, defaulted_field)
                               .field("pair", &Framed::pair, defaulted_field);
  return declared;
}

template <class T>
std::string value_error_in(std::string_view json, ReadContext ctx) {
  // Parses to a value tree, then reads T from it under the given context. Text that is not JSON
  // gets a separate marker, so it cannot be mistaken for a refusal by the typed reader.
  auto v = from_text<Value>(json);
  if (!v) return "<bad test json: " + v.error().display() + ">";
  auto result = from_value<T>(std::move(*v), ctx);
  return result ? std::string("<ok>") : result.error().display();
}

template <class T>
std::string value_error(std::string_view json) {
  // The default context matters for arrays that are too long: here the message says "fewer
  // elements in array", while ReadContext{true} gives the exact count expected.
  return value_error_in<T>(json, ReadContext{});
}

template <class T>
std::string text_error(std::string_view json) {
  // Reads T without building a tree, so the reader can stop in the middle of the text and its
  // message says where.
  auto result = from_text<T>(json);
  return result ? std::string("<ok>") : result.error().display();
}

// The target name is a label for failure output and plays no part in the check.
struct KindCase {
  const char* target;
  std::function<std::string(std::string_view)> read;
  std::string json;
  std::string error;  // "<ok>" when accepted
};

TEST(TypedReaders, EveryTargetKindAcceptsAndRefusesFromValues) {
  // Two kinds of refusal alternate in these rows. A number of the right form but out of range is
  // an "invalid value", as 256 is for u8. A number of the wrong form is an "invalid type", so 1.0
  // and 2e3 are refused by integer targets though both are whole. 18446744073709551616 is one past
  // the largest u64, so it is held as floating point and is refused as a type, not as a range. The
  // reverse is allowed: the integer 1 is a valid f64.
  const KindCase cases[] = {
      {"bool", value_error<bool>, "true", "<ok>"},
      {"bool", value_error<bool>, "1", "invalid type: integer `1`, expected a boolean"},
      {"u8", value_error<std::uint8_t>, "255", "<ok>"},
      {"u8", value_error<std::uint8_t>, "256", "invalid value: integer `256`, expected u8"},
      {"u16", value_error<std::uint16_t>, "65536", "invalid value: integer `65536`, expected u16"},
      {"u32", value_error<std::uint32_t>, "4294967295", "<ok>"},
      {"u32", value_error<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u32", value_error<std::uint32_t>, "-1", "invalid value: integer `-1`, expected u32"},
      {"u32", value_error<std::uint32_t>, "1.0", "invalid type: floating point `1.0`, expected u32"},
      {"u32", value_error<std::uint32_t>, "\"1\"", "invalid type: string \"1\", expected u32"},
      {"u64", value_error<std::uint64_t>, "18446744073709551615", "<ok>"},
      {"u64", value_error<std::uint64_t>, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"i32", value_error<std::int32_t>, "-2147483648", "<ok>"},
      {"i32", value_error<std::int32_t>, "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"i32", value_error<std::int32_t>, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"i64", value_error<std::int64_t>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", value_error<std::int64_t>, "2e3", "invalid type: floating point `2000.0`, expected i64"},
      {"f64", value_error<double>, "1", "<ok>"},
      {"f64", value_error<double>, "null", "invalid type: null, expected f64"},
      {"string", value_error<std::string>, "null", "invalid type: null, expected a string"},
      {"string", value_error<std::string>, "[]", "invalid type: sequence, expected a string"},
      {"path", value_error<std::filesystem::path>, "{}", "invalid type: map, expected path string"},
      {"unit", value_error<std::monostate>, "null", "<ok>"},
      {"unit", value_error<std::monostate>, "false", "invalid type: boolean `false`, expected unit"},
      {"any", value_error<Value>, "[1,{\"a\":null}]", "<ok>"},
      {"optional", value_error<std::optional<std::string>>, "null", "<ok>"},
      {"optional", value_error<std::optional<std::string>>, "3", "invalid type: integer `3`, expected a string"},
      {"list", value_error<std::vector<std::uint32_t>>, "{}", "invalid type: map, expected a sequence"},
      {"list", value_error<std::vector<std::uint32_t>>, "[1,2,true]",
       "invalid type: boolean `true`, expected u32"},
      {"map", value_error<std::map<std::string, std::string>>, "[]", "invalid type: sequence, expected a map"},
      {"map", value_error<std::map<std::string, std::string>>, "{\"a\":1}",
       "invalid type: integer `1`, expected a string"},
      {"pair", value_error<std::pair<std::uint32_t, std::string>>, "[1]",
       "invalid length 1, expected a tuple of size 2"},
      {"pair", value_error<std::pair<std::uint32_t, std::string>>, "[1,\"a\",2]",
       "invalid length 3, expected fewer elements in array"},
      {"triple", value_error<std::tuple<bool, bool, bool>>, "[true,false]",
       "invalid length 2, expected a tuple of size 3"},
      {"quadruple", value_error<std::tuple<bool, bool, bool, bool>>, "5",
       "invalid type: integer `5`, expected a sequence"},
      {"record", value_error<Pair>, "5", "invalid type: integer `5`, expected struct Pair"},
      {"record", value_error<Stamp>, "1.5", "invalid type: floating point `1.5`, expected struct Stamp"},
      {"string text", value_error<std::string>, "\"a\\\"b\\n\"", "<ok>"},
      {"string found", value_error<std::uint32_t>, "\"a\\\"b\\n\"",
       "invalid type: string \"a\\\"b\\n\", expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.target << " " << c.json;
}

TEST(TypedReaders, ScalarsFromTextCarryPositions) {
  // A scalar is refused once it has been read to its end, so the column is that of its last
  // character, here 3.
  EXPECT_EQ(text_error<std::uint32_t>("1.0"), "invalid type: floating point `1.0`, expected u32 at line 1 column 3");
  // Leading white space counts: one space and ten digits give column 11.
  EXPECT_EQ(text_error<std::uint32_t>(" 4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 11");
  EXPECT_EQ(text_error<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(text_error<std::string>("null"), "invalid type: null, expected a string at line 1 column 4");
  // An array or object is refused before its opening bracket is consumed, so at the start of the
  // text the column is 0.
  EXPECT_EQ(text_error<std::string>("[1]"), "invalid type: sequence, expected a string at line 1 column 0");
  EXPECT_EQ(text_error<bool>("x"), "expected value at line 1 column 1");
  EXPECT_EQ(text_error<std::vector<bool>>("[true,1]"), "invalid type: integer `1`, expected a boolean at line 1 column 7");
  // The tuple is full after two elements, so reading stops at column 13, the first character of
  // the third. From a value tree the same excess is reported as an invalid length, because the
  // total is already known there.
  EXPECT_EQ((text_error<std::pair<bool, bool>>("[true,false,true]")), "trailing characters at line 1 column 13");
  EXPECT_EQ((text_error<std::pair<bool, bool>>("[true]")), "invalid length 1, expected a tuple of size 2 at line 1 column 6");
  // A repeated map key is accepted and the later value wins, so "b" ends as 3 and not -1. Records
  // read from text refuse a repeated key instead.
  auto map = from_text<std::map<std::string, int64_t>>(R"({"b":-1,"a":2,"b":3})");
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::map<std::string, int64_t>{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(*from_text<double>("1"), 1.0);
  // The outer dereference opens the result. What is compared is the optional inside it, so null is
  // a successful read of none.
  EXPECT_EQ(*from_text<std::optional<bool>>("null"), std::nullopt);
}

TEST(TypedReaders, RecordObjectAndArrayFormsAgree) {
  // One expected record for four reads: object and array form, each from a value tree and from
  // text. The objects put "b" first to show that fields are matched by key and not by place.
  const Pair expected{1, 2};
  EXPECT_EQ(*from_value<Pair>(*from_text<Value>(R"({"b":2,"a":1})")), expected);
  EXPECT_EQ(*from_value<Pair>(*from_text<Value>("[1,2]")), expected);
  EXPECT_EQ(*from_text<Pair>(R"({"b":2,"a":1})"), expected);
  EXPECT_EQ(*from_text<Pair>("[1,2]"), expected);
}

TEST(TypedReaders, RecordRefusalsFromValues) {
  struct Case {
    // Plain readers and lambdas that pass another context must fit the same table, hence the
    // function wrapper.
    std::function<std::string(std::string_view)> read;
    std::string json;
    std::string error;
  };
  // Visiting keys in sorted order also decides which of two errors is reported: {"b":"x","a":"y"}
  // fails on "y", since a comes first. Length messages state the full number of fields even when
  // some are defaulted, so an empty array for Defaults is told 4 elements though 1 would do.
  const Case cases[] = {
      // Entries are visited in ascending key order: alpha before zeta.
      {value_error<Pair>, R"({"zeta":1,"alpha":2})", "unknown field `alpha`, expected `a` or `b`"},
      {value_error<Pair>, R"({"a":1})", "missing field `b`"},
      {value_error<Pair>, R"({"b":"x","a":"y"})", "invalid type: string \"y\", expected u32"},
      {value_error<Pair>, "[1]", "invalid length 1, expected struct Pair with 2 elements"},
      {value_error<Pair>, "[1,2,3]", "invalid length 3, expected fewer elements in array"},
      {[](std::string_view j) { return value_error_in<Pair>(j, ReadContext{true}); }, "[1,2,3]",
       "invalid length 3, expected 2 elements in sequence"},
      {[](std::string_view j) { return value_error_in<Stamp>(j, ReadContext{true}); }, "[1,2]",
       "invalid length 2, expected 1 element in sequence"},
      {value_error<Stamp>, "[]", "invalid length 0, expected struct Stamp with 1 element"},
      {value_error<Defaults>, "[]", "invalid length 0, expected struct Defaults with 4 elements"},
      {value_error<Defaults>, "[\"x\"]", "<ok>"},
      {value_error<Defaults>, R"({"first":"x","third":null})", "<ok>"},
      {value_error<Lenient>, R"({"installId":"i","other":{"deep":[1,2]}})", "<ok>"},
      {value_error<Lenient>, R"({"install_id":"i"})", "missing field `installId`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;
  // Acceptance alone does not show what the missing positions hold, so the values are checked
  // here: the three after "x" come from the struct's own initial values.
  const auto defaults = from_value<Defaults>(*from_text<Value>("[\"x\"]"));
  EXPECT_EQ(*defaults, (Defaults{"x", 7, std::nullopt, true}));
}

TEST(TypedReaders, RecordRefusalsFromTextStopWhereReadingStopped) {
  // Text is read in the order written, so the first problem met is the one reported. An unknown or
  // repeated key is refused at its closing quote: in {"a":1,"x":2} the key "x" fills columns 8 to
  // 10. A missing field is known at the closing brace, column 7 for {"a":1}. A nested object in
  // place of a number is refused before its brace, so {"a":{} stops at column 5, the colon.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1,"x":2})", "unknown field `x`, expected `a` or `b` at line 1 column 10"},
      {R"({"a":1})", "missing field `b` at line 1 column 7"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      // Keys in any order, a repeat found after the declared order wrapped.
      {R"({"b":2,"a":1})", "<ok>"},
      {R"({"b":2,"a":1,"b":3})", "duplicate field `b` at line 1 column 16"},
      {R"({"a":"x","b":1})", "invalid type: string \"x\", expected u32 at line 1 column 8"},
      {R"({"a":{},"b":1})", "invalid type: map, expected u32 at line 1 column 5"},
      {"{\"a\":1,\n\"b\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 2 column 7"},
      {R"({"a":1,"b":2} x)", "trailing characters at line 1 column 15"},
      {"[1,2,3]", "trailing characters at line 1 column 6"},
      {"[1]", "invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
      {"7", "invalid type: integer `7`, expected struct Pair at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [json, error] : cases) EXPECT_EQ(text_error<Pair>(json), error) << json;
  // The unknown key comes first and holds nested data. It has to be skipped as a whole for the
  // reader to find the keys that follow.
  auto lenient = from_text<Lenient>(R"({"x":[{"y":null}],"installId":"i","sizeBytes":5})");
  ASSERT_TRUE(lenient);
  // "tags" is absent from the text and defaulted, so the list stays empty.
  EXPECT_EQ(*lenient, (Lenient{"i", 5, {}}));
}

TEST(TypedReaders, CommandArguments) {
  // The count is written as 1.0 so that it stays floating point in the tree and is refused as u32.
  // The key "extra" is not asked for and disturbs none of the reads.
  const Value payload = *from_text<Value>(R"({"gameKey":"poe","count":1.0,"extra":true})");
  EXPECT_EQ(*read_argument<std::string>(&payload, "mods_install", "gameKey"), "poe");
  // The key is present in neither form of the payload, and the target type decides the outcome:
  // required text fails, while the optional read below gives none for the same key.
  EXPECT_EQ(read_argument<std::string>(&payload, "mods_install", "installId").error(),
            "invalid args `installId` for command `mods_install`: command mods_install missing required key installId");
  EXPECT_EQ(*read_argument<std::optional<std::string>>(&payload, "mods_install", "installId"), std::nullopt);
  EXPECT_EQ(read_argument<std::uint32_t>(&payload, "mods_install", "count").error(),
            "invalid args `count` for command `mods_install`: invalid type: floating point `1.0`, expected u32");
  // A null payload pointer stands for a call without a JSON body. It gets a message of its own,
  // different from that of a missing key.
  EXPECT_EQ(read_argument<std::string>(nullptr, "mods_install", "gameKey").error(),
            "invalid args `gameKey` for command `mods_install`: command mods_install expected a value for key "
            "gameKey but the IPC call used a bytes payload");
}

TEST(TypedReaders, ElementReadersOfArrayForms) {
  // Optional text takes null, required text refuses it, a list position
  // refuses a string.
  EXPECT_EQ(value_error<Lenient>(R"(["i",null,[]])"), "<ok>");
  // Same null, different position: the second element is optional and takes it, the first is
  // required text and does not.
  EXPECT_EQ(value_error<Lenient>(R"([null,null,[]])"), "invalid type: null, expected a string");
  EXPECT_EQ(value_error<Lenient>(R"(["i",null,"x"])"), "invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(value_error<Lenient>(R"(["i",null,["a",1]])"), "invalid type: integer `1`, expected a string");
  // The last field is defaulted but the second is not, so one element is too few. Defaults accepts
  // an array of one because everything after its first field is defaulted.
  EXPECT_EQ(value_error<Lenient>(R"(["i"])"), "invalid length 1, expected struct Lenient with 3 elements");
}

TEST(TypedReaders, ListsFromText) {
  using Pairs = std::vector<Pair>;
  EXPECT_TRUE(from_text<Pairs>("[]")->empty());
  // The comma is at column 7. The closing bracket after it, at column 8, is what shows that no
  // element follows.
  EXPECT_EQ(text_error<Pairs>("[[1,2],]"), "trailing comma at line 1 column 8");
  EXPECT_EQ(text_error<Pairs>("[[1,2] [3,4]]"), "expected `,` or `]` at line 1 column 8");
  // Elements of one list may mix array and object form. The third starts at column 22 and lacks
  // "b", which is noticed at its closing brace, column 28.
  EXPECT_EQ(text_error<Pairs>(R"([[1,2],{"a":1,"b":2},{"a":1}])"), "missing field `b` at line 1 column 28");
  EXPECT_EQ(text_error<Pairs>("[[1,2]"), "EOF while parsing a list at line 1 column 6");
}

// A member read from text is what its own reader gives, whatever the
// holding record's defaults put there before: a nested record or pair
// starts from a default-made one, null empties an optional, a list holds
// only the text's elements.
TEST(TypedReaders, MembersFromTextDoNotKeepTheHoldersDefaults) {
  // The nested records are partial on purpose. The keys they leave out are the places where the
  // holder's values could survive by mistake.
  auto read = from_text<Framed>(R"({"inner":{"first":"a"},"limit":null,"names":["b"],"pair":[{"first":"c"},6]})");
  ASSERT_TRUE(read) << read.error().display();
  // With "first" alone given, second must be 7 and not the holder's 1, third none and not "outer",
  // and fourth true and not false.
  EXPECT_EQ(read->inner, (Defaults{.first = "a"}));
  EXPECT_EQ(read->limit, std::nullopt);
  // The text's element replaces the holder's "outer" and is not appended after it.
  EXPECT_EQ(read->names, std::vector<std::string>{"b"});
  // The record inside the pair follows the same rule: its second is 7 and not the 2 that the
  // holder put there.
  EXPECT_EQ(read->pair, (std::pair<Defaults, std::uint32_t>{Defaults{.first = "c"}, 6}));
  // Absent keys keep the holder's defaults.
  auto absent = from_text<Framed>("{}");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->inner.first, "outer");
  EXPECT_EQ(absent->limit, 9u);
  EXPECT_EQ(absent->names, std::vector<std::string>{"outer"});
}

// A record of more fields than one word of seen flags holds: the first
// required field missing, in declared order, is the one named, on either
// side of the 64th field; optional fields past it may be absent.
struct Wide {
// Pastes a leading digit to each final digit, so with 1 it calls X(10) up to X(19).
#define RIDOD_WIDE_TEN(X, d) X(d##0) X(d##1) X(d##2) X(d##3) X(d##4) X(d##5) X(d##6) X(d##7) X(d##8) X(d##9)
// Seven groups of ten call X for 10 to 79, which makes 70 fields. The struct and its form both
// expand this list, so members and declared names cannot fall out of step.
#define RIDOD_WIDE_FIELDS(X) \
  RIDOD_WIDE_TEN(X, 1) RIDOD_WIDE_TEN(X, 2) RIDOD_WIDE_TEN(X, 3) RIDOD_WIDE_TEN(X, 4) RIDOD_WIDE_TEN(X, 5) \
      RIDOD_WIDE_TEN(X, 6) RIDOD_WIDE_TEN(X, 7)
// Each member starts at 0, a value that the complete text never contains, so a field left unread
// would differ from its number.
#define RIDOD_WIDE_MEMBER(n) std::uint32_t f##n = 0;
  RIDOD_WIDE_FIELDS(RIDOD_WIDE_MEMBER)
  std::optional<std::uint32_t> last;
};
const RecordForm<Wide>& json_record(Tag<Wide>) {
// The number is used twice, as text and as part of the member name: 10 gives the key "f10" bound
// to &Wide::f10.
#define RIDOD_WIDE_FIELD(n) .field("f" #n, &Wide::f##n)
  // The declared order decides which missing field is named. The optional field is added after the
  // 70 numbered ones, at position 70.
  static const auto declared = RecordForm<Wide>("Wide") RIDOD_WIDE_FIELDS(RIDOD_WIDE_FIELD).field("last", &Wide::last);
  return declared;
}

TEST(TypedReaders, WideRecordsNameTheFirstMissingField) {
  // Fields f10 to f79 stand at positions 0 to 69: f73 is the 64th.
  const auto text_without = [](const std::vector<int>& absent) {
    std::string text = "{";
    for (int n = 10; n < 80; ++n) {
      // Skips the fields meant to be missing. The order of numbers in the absent list has no
      // effect on the text.
      if (std::find(absent.begin(), absent.end(), n) != absent.end()) continue;
      // A size above 1 means that an entry already follows the opening brace, so a comma is
      // needed. Each field's value is its own number, as in "f10":10.
      text += (text.size() > 1 ? ",\"f" : "\"f") + std::to_string(n) + "\":" + std::to_string(n);
    }
    return text + "}";
  };
  // f73 and f74 sit on either side of the 64-field boundary, and f79 is the last required field.
  // The pair 72 and 75 spans the boundary, so the earlier side must win. The pair 75 and 20 is
  // listed backwards to show that declared order counts, not the order in the list.
  const std::pair<std::vector<int>, std::string> cases[] = {
      {{}, "<ok>"},
      {{10}, "missing field `f10`"},
      {{73}, "missing field `f73`"},
      {{74}, "missing field `f74`"},
      {{79}, "missing field `f79`"},
      {{72, 75}, "missing field `f72`"},
      {{75, 20}, "missing field `f20`"},
  };
  for (const auto& [absent, error] : cases) {
    const std::string text = text_without(absent);
    // A missing field is noticed at the closing brace. The text is a single line and the brace is
    // its last character, so the column equals the length of the text.
    const std::string at = error == "<ok>" ? "" : " at line 1 column " + std::to_string(text.size());
    EXPECT_EQ(text_error<Wide>(text), error + at) << text;
    // The tree route must name the same field, without the position.
    EXPECT_EQ(value_error<Wide>(text), error) << text;
  }
  auto read = from_text<Wide>(text_without({}));
  ASSERT_TRUE(read);
  // The value equals the field's number, so this also shows that the 64th field was stored in its
  // own member.
  EXPECT_EQ(read->f73, 73u);
  EXPECT_EQ(read->last, std::nullopt);
}
#undef RIDOD_WIDE_FIELD
#undef RIDOD_WIDE_MEMBER
#undef RIDOD_WIDE_FIELDS
#undef RIDOD_WIDE_TEN

}  // namespace ridod::json::typed_test
