/*
 * Runs one pattern over a small table and compares the first match with its groups, or nullopt
 * where nothing matches.
 */
#include "core/text/regex.hpp"

#include <gtest/gtest.h>

namespace ridod::text {
namespace {

TEST(RegexGroups, FirstMatchGroupsTable) {
  const auto pattern = Regex::compile_fixed(R"re((\d+)-(x)?(\w+))re");
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> groups;
  };
  // The unused (x)? in 12-ab keeps its slot as an empty string.
  const Case cases[] = {
      {"at 12-ab and 3-xy", std::vector<std::string>{"12-ab", "12", "", "ab"}},
      {"7-xz", std::vector<std::string>{"7-xz", "7", "x", "z"}},
      {"none here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern->first_match_groups(c.text), c.groups) << c.text;
}

}  // namespace
}  // namespace ridod::text
