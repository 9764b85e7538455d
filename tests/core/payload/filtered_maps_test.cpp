#include "core/payload/filtered_maps.hpp"

#include <gtest/gtest.h>

#include "core/payload/tool_id.hpp"
#include "core/payload/value_text.hpp"

namespace ridod::payload {
namespace {

using testing::parse;

// A stand-in for the finder-rule reader: keeps the elements that are
// objects with a string "kind" of a known kind.
std::vector<std::string> read_kinds(json::Array& elements) {
  std::vector<std::string> out;
  for (auto& e : elements) {
    if (!e.is_object()) continue;
    const auto* kind = e.as_object().find("kind");
    if (kind && kind->is_string() && (kind->as_string() == "steam" || kind->as_string() == "epic")) {
      out.push_back(kind->as_string());
    }
  }
  return out;
}

TEST(BuiltinFinderRules, KeysAndValuesFiltered) {
  const std::string key64(64, 'k');
  const std::string key65(65, 'k');
  const std::string wide63 = std::string(62, 'w') + "游戏";  // 64 characters, 68 bytes
  json::Object entries{
      {"lostark", parse(R"([{"kind":"steam","appId":1},{"kind":"unknown"}])")},
      {"empty", parse("[]")},
      {"object", parse("{}")},
      {"string", parse(R"("steam")")},
      {"   ", parse("[]")},
      {"tab\there", parse("[]")},
      {"c1\xC2\x85", parse("[]")},
      {" padded ", parse("[]")},
      {key64, parse("[]")},
      {key65, parse("[]")},
      {wide63, parse("[]")},
  };
  const std::function<std::vector<std::string>(json::Array&)> reader = read_kinds;
  const auto table = collect_builtin_finder_rules<std::string>(std::move(entries), reader);
  EXPECT_EQ(table.size(), 5u);
  EXPECT_EQ(table.at("lostark"), std::vector<std::string>{"steam"});
  EXPECT_TRUE(table.at("empty").empty());
  EXPECT_TRUE(table.contains(" padded "));
  EXPECT_TRUE(table.contains(key64));
  EXPECT_TRUE(table.contains(wide63));
  EXPECT_FALSE(table.contains(key65));
  EXPECT_FALSE(table.contains("tab\there"));
}

TEST(BuiltinFinderKey, Rules) {
  EXPECT_TRUE(is_builtin_finder_key("lostark"));
  EXPECT_FALSE(is_builtin_finder_key(""));
  EXPECT_FALSE(is_builtin_finder_key("\xE3\x80\x80"));  // ideographic space only
  EXPECT_FALSE(is_builtin_finder_key(std::string("a\0b", 3)));
  EXPECT_FALSE(is_builtin_finder_key("a\x7F"));
  EXPECT_FALSE(is_builtin_finder_key("\xC2\x9F" "a"));
  EXPECT_TRUE(is_builtin_finder_key("\xC2\xA0" "a"));
  EXPECT_FALSE(is_builtin_finder_key("\xFF"));
}

TEST(ToolEntries, OnlyValidToolIdsAndLaterValuesReplace) {
  std::unordered_map<std::string, json::Value> target{{"abc-1", json::Value(0)}, {"kept", json::Value("old")}};
  json::Object entries{{"abc-1", json::Value(1)}, {"a1", json::Value(2)}, {"x", json::Value(3)},
                       {"Abc-1", json::Value(4)}, {"-abc", json::Value(5)}, {"abc-", json::Value(6)},
                       {"a--b", json::Value(7)}, {"a_b", json::Value(8)}, {std::string(41, 'a'), json::Value(9)},
                       {std::string(40, 'a'), json::Value(10)}};
  keep_valid_tool_entries(target, std::move(entries));
  EXPECT_EQ(target.size(), 5u);
  EXPECT_EQ(target.at("abc-1"), json::Value(1));
  EXPECT_EQ(target.at("a1"), json::Value(2));
  EXPECT_EQ(target.at("x"), json::Value(3));
  EXPECT_EQ(target.at("kept"), json::Value("old"));
  EXPECT_EQ(target.at(std::string(40, 'a')), json::Value(10));
}

TEST(ToolId, Form) {
  for (const char* good : {"a", "abc-1", "a1-b2-c3", "0"}) EXPECT_TRUE(is_valid_tool_id(good)) << good;
  for (const char* bad : {"", "-", "a-", "-a", "a--b", "a b", "A", "a_b", "ä"}) EXPECT_FALSE(is_valid_tool_id(bad)) << bad;
}

}  // namespace
}  // namespace ridod::payload
