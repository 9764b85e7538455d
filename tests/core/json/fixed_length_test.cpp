// Arrays of a fixed length (pairs, tuples, records in array form) end the
// way every other array does: a comma before the closing bracket is a
// "trailing comma" at the bracket, not a complete value.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json/json.hpp"

namespace ridod::json::fixed_length_test {

struct Pair {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};
const RecordForm<Pair>& json_record(Tag<Pair>) {
  static const auto declared = RecordForm<Pair>("Pair").field("a", &Pair::a).field("b", &Pair::b);
  return declared;
}

struct Tail {
  std::string first;
  std::uint32_t second = 7;
  std::optional<std::string> third;
};
const RecordForm<Tail>& json_record(Tag<Tail>) {
  static const auto declared = RecordForm<Tail>("Tail")
                               .field("first", &Tail::first)
                               .field("second", &Tail::second, {.defaulted = true})
                               .field("third", &Tail::third, {.defaulted = true});
  return declared;
}

template <class T>
std::string read(std::string_view text) {
  auto v = from_text<T>(text);
  return v ? std::string("<ok>") : v.error().display();
}

struct Case {
  std::string (*read)(std::string_view);
  std::string text;
  std::string expected;
};

TEST(FixedLengthArrays, TrailingCommaIsRefusedAtTheBracket) {
  const Case cases[] = {
      {read<std::pair<bool, bool>>, "[true,false,]", "trailing comma at line 1 column 13"},
      {read<std::pair<bool, bool>>, "[true,false ,\n ]", "trailing comma at line 2 column 2"},
      {read<std::tuple<bool, bool, bool>>, "[true,false,true,]", "trailing comma at line 1 column 18"},
      {read<std::tuple<std::uint8_t, std::string, bool, bool>>, R"([1,"a",true,false,])",
       "trailing comma at line 1 column 19"},
      {read<Pair>, "[1,2,]", "trailing comma at line 1 column 6"},
      // Defaulted fields may be left out at the end, but not after a comma.
      {read<Tail>, R"(["x",])", "trailing comma at line 1 column 6"},
      {read<Tail>, R"(["x",3,])", "trailing comma at line 1 column 8"},
      {read<Tail>, R"(["x",3,null,])", "trailing comma at line 1 column 13"},
      // Inside an array of open length the inner comma is still the one found.
      {read<std::vector<Pair>>, "[[1,2,]]", "trailing comma at line 1 column 7"},
      {read<std::vector<std::pair<bool, bool>>>, "[[true,false,],[true,true]]", "trailing comma at line 1 column 14"},
      // The forms without the comma still read.
      {read<std::pair<bool, bool>>, "[true,false]", "<ok>"},
      {read<Pair>, "[1,2]", "<ok>"},
      {read<Tail>, R"(["x"])", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

}  // namespace ridod::json::fixed_length_test
