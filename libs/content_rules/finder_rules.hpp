// Finder rules: where an installed copy of a supported game may be found
// (a store id, a registry value, a shortcut, a running process, a default
// path ...). One row is one FinderRule. Rows come from the signed finder
// rules document, from a game description's "findRules" and from the
// built-in set; all of them pass the same row check, which gives the rule
// or a reason word.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

struct FinderRule {
  std::string kind;
  std::string label;
  std::optional<std::string> app_id;
  std::optional<std::string> product_id;
  std::optional<std::string> exe_rel;
  std::optional<std::string> region_hint;
  std::optional<std::string> region_probe;
  std::vector<std::string> names;
  bool compact_match = false;
  std::vector<std::string> ignore_targets;
  std::optional<std::string> platform;
  std::optional<std::string> namespace_;
  std::optional<std::string> catalog_item_id;
  std::optional<std::string> app_name;
  std::optional<std::string> hive;
  std::optional<std::string> subkey;
  std::optional<std::string> value_name;
  std::optional<std::string> exe;
  std::vector<std::string> exes;
  std::optional<std::string> steam_app_id;
  std::vector<std::string> paths;
  std::vector<std::string> exe_rels;
  std::vector<std::string> fallback_roots;
  std::vector<std::string> root_markers;

  friend bool operator==(const FinderRule&, const FinderRule&) = default;
};

// The 24 keys in their fixed order; only "kind" is required. An object is
// read by key (other keys refused), an array by position.
const json::RecordForm<FinderRule>& json_record(json::Tag<FinderRule>);

// Reason words of a refused row.
namespace finder_reason {
inline constexpr std::string_view rule_shape = "ruleShape";
inline constexpr std::string_view unknown_kind = "unknownKind";
inline constexpr std::string_view unknown_field = "unknownField";
inline constexpr std::string_view list_length = "listLength";
inline constexpr std::string_view text = "text";
inline constexpr std::string_view hive = "hive";
inline constexpr std::string_view app_id = "appId";
inline constexpr std::string_view filename = "filename";
inline constexpr std::string_view relative_path = "relativePath";
inline constexpr std::string_view path_template = "pathTemplate";
inline constexpr std::string_view region_probe = "regionProbe";
inline constexpr std::string_view identifier = "identifier";
inline constexpr std::string_view registry_path = "registryPath";
inline constexpr std::string_view shortcut_name = "shortcutName";
inline constexpr std::string_view exe_choice = "exeChoice";
inline constexpr std::string_view missing_field = "missingField";
}  // namespace finder_reason

// One raw row; `allow_folder_scan` is set on the game description path.
Result<FinderRule, std::string_view> check_finder_rule_row(const json::Value& row, bool allow_folder_scan);
// The field rules of a read rule; none when it passes.
std::optional<std::string_view> check_finder_rule_fields(const FinderRule& rule);

// Text rules of the row check.
bool is_rule_text(std::string_view text, std::size_t max_chars);
bool is_plain_file_name(std::string_view text);
bool is_rule_relative_path(std::string_view text);
bool is_path_template(std::string_view text);

// 1..32 bytes: a lowercase ASCII letter, then ASCII letters and digits.
bool is_finder_game_key(std::string_view key);

struct DroppedFinderRow {
  std::string game_key;
  std::string_view reason;
  std::uint64_t row = 0;  // 1-based position in the game's "rules"

  friend bool operator==(const DroppedFinderRow&, const DroppedFinderRow&) = default;
};

struct FinderRuleSet {
  std::map<std::string, std::vector<FinderRule>> rules;
  std::vector<DroppedFinderRow> dropped;  // by game key, then row
  std::uint64_t seq = 0;
};

// Why a whole document was refused.
enum class FinderRulesError : int {
  unreadable = 0,      // not the document's JSON form
  bad_schema = 1,      // "schema" is not 1
  bad_type = 2,        // "type" is not "finder-rules"
  bad_issued_at = 3,   // over 64 bytes or not an RFC 3339 date-time
  bad_game_key = 4,    // a game key breaks the game key rule
};

Result<FinderRuleSet, FinderRulesError> parse_finder_rules_document(std::string_view bytes);

}  // namespace ridod::content_rules
