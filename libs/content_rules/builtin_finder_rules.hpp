// The finder rule set the program carries itself, used when no verified
// finder rules document is held, and the filter its rows pass through.
// The filter is looser than the row check of signed documents (no allowed
// keys per kind, "://" and "%" allowed, no ".exe" endings required) and
// knows the kind "astrum".
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/finder_rules.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

// The built-in set as JSON text: game key to list of rows.
std::string_view builtin_finder_rules_text();

// Not blank, at most `max_chars` characters, no control character.
bool is_finder_text(std::string_view text, std::size_t max_chars);
bool is_finder_file_name(std::string_view text);
bool is_finder_relative_path(std::string_view text);

// A cursor over rows: skips rows that fail and gives the next one that
// passes, or none at the end.
class BuiltinRowCursor {
public:
  explicit BuiltinRowCursor(const json::Array& rows) : rows_(rows) {}
  std::optional<FinderRule> next_builtin_finder_rule();

private:
  const json::Array& rows_;
  std::size_t next_ = 0;
};

// Game key to the rows that pass. A text that does not read, or is not an
// object, gives an empty map; entries with a bad key or a non-list value
// are skipped.
std::map<std::string, std::vector<FinderRule>> read_builtin_finder_rules(std::string_view text);

}  // namespace ridod::content_rules
