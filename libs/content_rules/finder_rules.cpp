/*
 * Turns finder rule rows from JSON into checked FinderRule values. parse_finder_rules_document
 * reads the envelope, then passes each raw row to check_finder_rule_row, which tests kind, keys
 * and texts on the JSON itself before it builds the rule and gives it to check_finder_rule_fields
 * for the per-field formats. The kind table drives both the allowed and the required keys. A
 * faulty row costs only that row, which is listed with a reason word, while a faulty envelope or
 * game key refuses the whole document.
 */
#include "content_rules/finder_rules.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "content_rules/date_time_rules.hpp"
#include "content_rules/identifier_rules.hpp"
#include "content_rules/text_basics.hpp"
#include "core/json/codec.hpp"

namespace ridod::content_rules {

using json::FieldOptions;
using json::defaulted_field;
using json::RecordForm;

namespace {


// "kind", "label" and "regionHint" are accepted for every kind and so are not repeated in
// `allowed`. A required key must also be in `allowed`, or no row of that kind could pass: it would
// be refused with the key and without it.
struct KindRow {
  std::string_view kind;
  std::vector<std::string_view> allowed;
  std::vector<std::string_view> required;
};

const std::vector<KindRow>& kind_table() {
  // Built once and never changed, so the row pointers find_kind hands out stay valid.
  static const std::vector<KindRow> table = {
      {"steam", {"appId", "regionProbe", "rootMarkers"}, {"appId"}},
      {"epic", {"namespace", "catalogItemId", "appName", "rootMarkers"}, {"namespace"}},
      {"vkplay", {"productId", "exeRel"}, {"productId"}},
      {"wegame", {"productId", "rootMarkers"}, {"productId"}},
      {"purple", {"exeRels", "fallbackRoots"}, {"exeRels"}},
      {"process", {"exes", "rootMarkers", "steamAppId"}, {"exes", "rootMarkers"}},
      {"registry", {"hive", "subkey", "valueName", "exe", "exes", "rootMarkers", "platform"}, {"hive", "subkey", "valueName"}},
      {"shortcut", {"names", "compactMatch", "ignoreTargets", "rootMarkers"}, {"names"}},
      {"defaultPath", {"paths", "exes", "rootMarkers", "platform"}, {"paths", "exes", "rootMarkers"}},
      {"folderScan", {}, {}},
  };
  return table;
}

const KindRow* find_kind(std::string_view kind, bool allow_folder_scan) {
  // With the flag off, folderScan looks like any unknown kind, so the row check reports
  // unknownKind.
  if (kind == "folderScan" && !allow_folder_scan) return nullptr;
  for (const KindRow& row : kind_table()) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

bool contains(const std::vector<std::string_view>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

bool is_app_id(std::string_view text) {
  // Ids stay text: leading zeros pass, and twenty nines pass although that exceeds 64 bits, so a
  // caller can't count on the number fitting.
  if (text.empty() || text.size() > 20) return false;
  return std::all_of(text.begin(), text.end(), is_ascii_digit);
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_'; });
}

bool is_exe_name(std::string_view text) { return is_plain_file_name(text) && ends_with_ascii_ci(text, ".exe"); }
bool is_exe_path(std::string_view text) { return is_rule_relative_path(text) && ends_with_ascii_ci(text, ".exe"); }

template <class F>
bool all_of(const std::vector<std::string>& items, F f) {
  // An empty list passes; whether a kind needs entries is settled by has_key.
  return std::all_of(items.begin(), items.end(), [&](const std::string& item) { return f(item); });
}

// Present key `k` of `rule` as an optional text, checked by `f`.
template <class F>
bool optional_ok(const std::optional<std::string>& value, F f) {
  return !value || f(*value);
}

// Present means non-empty here. Each key named in a `required` list needs a branch: without one
// the final false would refuse all rows of that kind as missingField.
bool has_key(const FinderRule& rule, std::string_view key) {
  if (key == "appId") return rule.app_id.has_value() && !rule.app_id->empty();
  if (key == "namespace") return rule.namespace_.has_value() && !rule.namespace_->empty();
  if (key == "productId") return rule.product_id.has_value() && !rule.product_id->empty();
  if (key == "exeRels") return !rule.exe_rels.empty();
  if (key == "exes") return !rule.exes.empty();
  if (key == "rootMarkers") return !rule.root_markers.empty();
  if (key == "hive") return rule.hive.has_value() && !rule.hive->empty();
  if (key == "subkey") return rule.subkey.has_value() && !rule.subkey->empty();
  if (key == "valueName") return rule.value_name.has_value() && !rule.value_name->empty();
  if (key == "names") return !rule.names.empty();
  if (key == "paths") return !rule.paths.empty();
  return false;
}

// The closing percent sign is part of each prefix, so "%ProgramFiles(x86)%" doesn't start with
// "%ProgramFiles%" and the order of the entries doesn't matter.
constexpr std::array<std::string_view, 6> environment_prefixes = {
    "%ProgramFiles%", "%ProgramFiles(x86)%", "%ProgramData%", "%LOCALAPPDATA%", "%APPDATA%", "%SystemDrive%"};

// The envelope of the document: five keys, each required, nothing else.
struct GameRows {
  // Rows stay raw JSON so that one malformed row does not make the whole document unreadable.
  std::vector<json::Value> rules;
};
struct RowsDocument {
  std::uint64_t schema = 0;
  std::string type;
  std::uint64_t seq = 0;
  std::string issued_at;
  std::map<std::string, GameRows> games;
};

const RecordForm<GameRows>& json_record(json::Tag<GameRows>) {
  static const auto declared = RecordForm<GameRows>("GameRows").field("rules", &GameRows::rules);
  return declared;
}

const RecordForm<RowsDocument>& json_record(json::Tag<RowsDocument>) {
  static const auto declared = RecordForm<RowsDocument>("Document")
                               .field("schema", &RowsDocument::schema)
                               .field("type", &RowsDocument::type)
                               .field("seq", &RowsDocument::seq)
                               .field("issued_at", &RowsDocument::issued_at)
                               .field("games", &RowsDocument::games);
  return declared;
}

}  // namespace

// The order of the calls is the positional order for the array form, so moving a field changes the
// meaning of array input.
const RecordForm<FinderRule>& json_record(json::Tag<FinderRule>) {
  static const auto declared = RecordForm<FinderRule>("FinderRule")
                               .field("kind", &FinderRule::kind)
                               .field("label", &FinderRule::label, defaulted_field)
                               .field("app_id", &FinderRule::app_id, defaulted_field)
                               .field("product_id", &FinderRule::product_id, defaulted_field)
                               .field("exe_rel", &FinderRule::exe_rel, defaulted_field)
                               .field("region_hint", &FinderRule::region_hint, defaulted_field)
                               .field("region_probe", &FinderRule::region_probe, defaulted_field)
                               .field("names", &FinderRule::names, defaulted_field)
                               .field("compact_match", &FinderRule::compact_match, defaulted_field)
                               .field("ignore_targets", &FinderRule::ignore_targets, defaulted_field)
                               .field("platform", &FinderRule::platform, defaulted_field)
                               .field("namespace", &FinderRule::namespace_, defaulted_field)
                               .field("catalog_item_id", &FinderRule::catalog_item_id, defaulted_field)
                               .field("app_name", &FinderRule::app_name, defaulted_field)
                               .field("hive", &FinderRule::hive, defaulted_field)
                               .field("subkey", &FinderRule::subkey, defaulted_field)
                               .field("value_name", &FinderRule::value_name, defaulted_field)
                               .field("exe", &FinderRule::exe, defaulted_field)
                               .field("exes", &FinderRule::exes, defaulted_field)
                               .field("steam_app_id", &FinderRule::steam_app_id, defaulted_field)
                               .field("paths", &FinderRule::paths, defaulted_field)
                               .field("exe_rels", &FinderRule::exe_rels, defaulted_field)
                               .field("fallback_roots", &FinderRule::fallback_roots, defaulted_field)
                               .field("root_markers", &FinderRule::root_markers, defaulted_field);
  return declared;
}

bool is_rule_text(std::string_view text, std::size_t max_chars) {
  if (is_blank(text)) return false;
  if (count_chars(text) > max_chars) return false;
  if (text.find("://") != std::string_view::npos) return false;
  return !has_control_char(text);
}

bool is_plain_file_name(std::string_view text) {
  if (!is_rule_text(text, 255)) return false;
  if (trim_white_space(text).size() != text.size()) return false;
  if (text == "." || text == "..") return false;
  if (text.back() == ' ' || text.back() == '.') return false;
  // Refusing separators, the colon and the percent sign keeps a name to a single path segment with
  // no drive, stream or variable in it.
  return text.find_first_of("\\/:<>|?*%\"") == std::string_view::npos;
}

// Both slashes separate, and since each segment has to be a plain file name, "Bin/../game.exe"
// fails on its ".." segment and "C:\game.exe" on the colon.
bool is_rule_relative_path(std::string_view text) {
  return is_rule_text(text, 4096) && all_segments(text, "\\/", is_plain_file_name);
}

bool is_path_template(std::string_view text) {
  if (!is_rule_text(text, 4096)) return false;
  // A drive letter needs its separator: "D:\" and "D:\Games" pass, while "D:Games" falls through
  // to the prefixes and fails.
  if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/')) {
    return text.size() == 3 || is_rule_relative_path(text.substr(3));
  }
  for (const std::string_view prefix : environment_prefixes) {
    if (!text.starts_with(prefix)) continue;
    // A bare prefix is enough to name a folder, except %SystemDrive%, which expands to a drive
    // such as "C:" with no root; "%SystemDrive%\" passes through the empty rest below.
    if (text.size() == prefix.size()) return prefix != "%SystemDrive%";
    const char separator = text[prefix.size()];
    if (separator != '\\' && separator != '/') return false;
    const std::string_view rest = text.substr(prefix.size() + 1);
    return rest.empty() || is_rule_relative_path(rest);
  }
  return false;
}

bool is_finder_game_key(std::string_view key) {
  if (key.empty() || key.size() > 32 || !is_ascii_lower(key.front())) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); });
}

// The first failing check gives the reason, so the order of the checks decides which word a row
// with several faults gets. The label, the platform and compact_match are not looked at here.
std::optional<std::string_view> check_finder_rule_fields(const FinderRule& rule) {
  using namespace finder_reason;
  if (!optional_ok(rule.hive, [](std::string_view h) { return h == "HKCU" || h == "HKLM"; })) return hive;
  if (!optional_ok(rule.app_id, is_app_id)) return app_id;
  if (!optional_ok(rule.steam_app_id, is_app_id)) return app_id;
  if (!optional_ok(rule.exe, is_exe_name) || !all_of(rule.exes, is_exe_name)) return filename;
  if (!all_of(rule.ignore_targets, is_plain_file_name)) return filename;
  if (!optional_ok(rule.exe_rel, is_exe_path) || !all_of(rule.exe_rels, is_exe_path)) return relative_path;
  if (!all_of(rule.root_markers, is_rule_relative_path)) return relative_path;
  if (!all_of(rule.paths, is_path_template) || !all_of(rule.fallback_roots, is_path_template)) return path_template;
  if (!optional_ok(rule.region_probe, [](std::string_view p) { return p == "lostarkUserOption"; })) return region_probe;
  for (const auto* value : {&rule.region_hint, &rule.app_name, &rule.catalog_item_id, &rule.product_id, &rule.namespace_}) {
    if (!optional_ok(*value, is_identifier)) return identifier;
  }
  if (!optional_ok(rule.subkey, is_rule_relative_path) || !optional_ok(rule.value_name, is_plain_file_name)) {
    return registry_path;
  }
  if (!all_of(rule.names, is_plain_file_name)) return shortcut_name;
  // One executable or a list, not both; having neither is fine unless the kind requires "exes".
  if (rule.exe && !rule.exes.empty()) return exe_choice;
  const KindRow* kind = find_kind(rule.kind, true);
  // An unknown kind passes at this point with no required keys tested; check_finder_rule_row
  // refuses it before it gets here.
  if (kind != nullptr) {
    for (const std::string_view key : kind->required) {
      if (!has_key(rule, key)) return missing_field;
    }
  }
  return std::nullopt;
}

// Every reason returned is one of the finder_reason constants, so the view stays valid after the
// row is gone.
Result<FinderRule, std::string_view> check_finder_rule_row(const json::Value& row, bool allow_folder_scan) {
  using namespace finder_reason;
  if (!row.is_object()) return fail(rule_shape);
  const json::Object& object = row.as_object();
  const json::Value* kind_value = object.find("kind");
  if (kind_value == nullptr || !kind_value->is_string()) return fail(unknown_kind);
  const KindRow* kind = find_kind(kind_value->as_string(), allow_folder_scan);
  if (kind == nullptr) return fail(unknown_kind);

  // This loop finishes before texts are measured, so a row with an overlong label and a stray key
  // gives unknownField. Null is refused even for optional keys: absence is expressed by leaving
  // the key out.
  for (const auto& [key, value] : object) {
    if (key != "kind" && key != "label" && key != "regionHint" && !contains(kind->allowed, key)) {
      return fail(unknown_field);
    }
    if (value.is_null()) return fail(rule_shape);
  }
  for (const auto& [key, value] : object) {
    // Blank strings fail as well, so an empty label is refused rather than treated as absent.
    // Values other than strings and lists go untested here and are left to the typed read below.
    const std::size_t limit = key == "label" || key == "platform" ? 128 : 4096;
    if (value.is_array()) {
      const json::Array& items = value.as_array();
      if (items.size() > 64) return fail(list_length);
      for (const json::Value& item : items) {
        if (!item.is_string() || !is_rule_text(item.as_string(), limit)) return fail(text);
      }
    } else if (value.is_string() && !is_rule_text(value.as_string(), limit)) {
      return fail(text);
    }
  }
  auto rule = json::from_value<FinderRule>(row);
  if (!rule) return fail(rule_shape);
  if (const auto word = check_finder_rule_fields(*rule)) return fail(*word);
  return std::move(*rule);
}

Result<FinderRuleSet, FinderRulesError> parse_finder_rules_document(std::string_view bytes) {
  auto document = json::from_text<RowsDocument>(bytes);
  if (!document) return fail(FinderRulesError::unreadable);
  if (document->schema != 1) return fail(FinderRulesError::bad_schema);
  if (document->type != "finder-rules") return fail(FinderRulesError::bad_type);
  if (document->issued_at.size() > 64 || !is_rfc3339_date_time(document->issued_at)) {
    return fail(FinderRulesError::bad_issued_at);
  }
  FinderRuleSet set;
  set.seq = document->seq;
  // std::map keeps the game keys in ascending byte order.
  for (const auto& [game_key, rows] : document->games) {
    // One bad key ends the whole parse, and rows already accepted or dropped are discarded with
    // the set.
    if (!is_finder_game_key(game_key)) return fail(FinderRulesError::bad_game_key);
    std::vector<FinderRule> accepted;
    for (std::size_t i = 0; i < rows.rules.size(); ++i) {
      // folderScan is off for documents, so such a row is dropped as unknownKind.
      auto rule = check_finder_rule_row(rows.rules[i], false);
      if (rule) {
        accepted.push_back(std::move(*rule));
      } else {
        // Positions are 1-based: with three rows and a bad middle one, i is 1 and row 2 is
        // recorded.
        set.dropped.push_back(DroppedFinderRow{game_key, rule.error(), i + 1});
      }
    }
    // A game with no rows at all is kept with an empty list, while a game whose rows were all
    // dropped gets no entry, so readers can tell a list that was given empty from one where
    // nothing passed.
    if (rows.rules.empty() || !accepted.empty()) set.rules.emplace(game_key, std::move(accepted));
  }
  return set;
}

}  // namespace ridod::content_rules
