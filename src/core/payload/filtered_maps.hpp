// Tables built from a parsed JSON object by keeping only the entries whose
// key passes a check and whose value has the right shape; the rest is
// dropped without a word. A bad entry never fails the whole table.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/value.hpp"

namespace ridod::payload {

// A game key of the built-in finder-rules table: not empty once white space
// is trimmed, at most 64 characters (of the untrimmed key), and no control
// character (U+0000 to U+001F, U+007F to U+009F). Invalid UTF-8 fails.
bool is_builtin_finder_key(std::string_view key) noexcept;

// The built-in finder-rules table: for each entry whose key passes
// is_builtin_finder_key and whose value is an array, the rules that
// `read_rules` takes from the array's elements (it skips elements that are
// not complete rules of a known kind), stored under the untrimmed key.
template <class Rule>
std::unordered_map<std::string, std::vector<Rule>> collect_builtin_finder_rules(
    json::Object entries, const std::function<std::vector<Rule>(json::Array&)>& read_rules) {
  std::unordered_map<std::string, std::vector<Rule>> table;
  for (auto& [key, value] : entries) {
    if (!is_builtin_finder_key(key) || !value.is_array()) continue;
    table.insert_or_assign(key, read_rules(value.as_array()));
  }
  return table;
}

// Inserts every entry whose key is a valid tool identifier into `target`,
// replacing an earlier value under the same key; other entries are dropped.
void keep_valid_tool_entries(std::unordered_map<std::string, json::Value>& target, json::Object entries);

}  // namespace ridod::payload
