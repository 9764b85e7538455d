/*
 * Holds a built-in JSON table of ways to find installed games and turns text of that shape into
 * lists of rules keyed by game. The reader parses the text, then runs a cursor over each game's
 * rows; the cursor decodes one row at a time and hands out those that pass the filter. A bad row
 * is dropped without an error and without losing its neighbours. The filter first checks the form
 * of the fields, then the fields that the row's kind requires. The text, file name and path checks
 * build on one another.
 */
#include "content_rules/builtin_finder_rules.hpp"

#include <algorithm>

#include "content_rules/json_documents.hpp"
#include "content_rules/identifier_rules.hpp"
#include "content_rules/text_basics.hpp"
#include "core/json/codec.hpp"

namespace ridod::content_rules {
namespace {

// The raw string leaves backslashes alone, so each doubled one is a JSON escape: "TL\\Binaries"
// here is read as TL\Binaries. A row that fails passes_filter vanishes silently, so an edited row
// must be checked against those rules. Rows keep their order when read.
constexpr std::string_view builtin_rules = R"json({
  "lostark": [
    {"kind": "steam", "label": "Steam 版", "appId": "1599340", "regionProbe": "lostarkUserOption"},
    {"kind": "vkplay", "label": "VK Play 版", "regionHint": "ru", "productId": "0.2001086", "exeRel": "Binaries\\Win64\\LOSTARK.exe"},
    {"kind": "wegame", "label": "WeGame 版", "regionHint": "cn", "productId": "2000811", "rootMarkers": ["EFGame"]},
    {"kind": "registry", "label": "WeGame 版", "regionHint": "cn", "hive": "HKCU", "subkey": "Software\\Rail\\Lostark", "valueName": "InstallPath", "platform": "WeGame"},
    {"kind": "shortcut", "label": "国服快捷方式", "regionHint": "cn", "names": ["命运方舟"], "rootMarkers": ["EFGame"]},
    {"kind": "shortcut", "names": ["LOSTARK", "LOST ARK", "Lost Ark"], "compactMatch": true, "rootMarkers": ["EFGame"]}
  ],
  "throneAndLiberty": [
    {"kind": "steam", "label": "Steam 版", "regionHint": "global", "appId": "2429640"},
    {"kind": "vkplay", "label": "VK Play 版", "regionHint": "ru", "productId": "0.3000012", "exeRel": "TL\\Binaries\\Win64\\TL.exe"},
    {"kind": "shortcut", "names": ["王權與自由", "THRONE AND LIBERTY", "Throne and Liberty"], "ignoreTargets": ["PurpleLauncher.exe"], "rootMarkers": ["TL\\Binaries"]}
  ],
  "poe1": [
    {"kind": "steam", "label": "Steam 版", "regionHint": "steam", "appId": "238960"},
    {"kind": "shortcut", "label": "快捷方式", "names": ["Path of Exile"], "rootMarkers": ["Bundles2\\_.index.bin", "Content.ggpk"]},
    {"kind": "process", "exes": ["PathOfExile.exe", "PathOfExile_x64.exe"], "rootMarkers": ["Content.ggpk", "Bundles2\\_.index.bin"]},
    {"kind": "process", "regionHint": "steam", "exes": ["PathOfExileSteam.exe", "PathOfExile_x64Steam.exe"], "steamAppId": "238960", "rootMarkers": ["Content.ggpk", "Bundles2\\_.index.bin"]},
    {"kind": "registry", "label": "官方客户端", "regionHint": "official", "hive": "HKCU", "subkey": "Software\\GrindingGearGames\\Path of Exile", "valueName": "InstallLocation", "exes": ["PathOfExile.exe", "PathOfExile_x64.exe"], "rootMarkers": ["Content.ggpk"], "platform": "官方客户端"},
    {"kind": "registry", "label": "官方客户端", "regionHint": "official", "hive": "HKCU", "subkey": "Software\\Wow6432Node\\GrindingGearGames\\Path of Exile", "valueName": "InstallLocation", "exes": ["PathOfExile.exe", "PathOfExile_x64.exe"], "rootMarkers": ["Content.ggpk"], "platform": "官方客户端"},
    {"kind": "registry", "label": "beta 测试服客户端", "regionHint": "beta", "hive": "HKCU", "subkey": "Software\\GrindingGearGames\\Path of Exile - beta", "valueName": "InstallLocation", "exes": ["PathOfExile.exe", "PathOfExile_x64.exe"], "rootMarkers": ["Content.ggpk"], "platform": "beta 测试服客户端"},
    {"kind": "registry", "label": "beta 测试服客户端", "regionHint": "beta", "hive": "HKCU", "subkey": "Software\\Wow6432Node\\GrindingGearGames\\Path of Exile - beta", "valueName": "InstallLocation", "exes": ["PathOfExile.exe", "PathOfExile_x64.exe"], "rootMarkers": ["Content.ggpk"], "platform": "beta 测试服客户端"},
    {"kind": "registry", "label": "Alpha 测试服客户端", "regionHint": "alpha", "hive": "HKCU", "subkey": "Software\\GrindingGearGames\\Path of Exile - Alpha", "valueName": "InstallLocation", "exes": ["PathOfExile.exe", "PathOfExile_x64.exe"], "rootMarkers": ["Content.ggpk"], "platform": "Alpha 测试服客户端"},
    {"kind": "registry", "label": "Alpha 测试服客户端", "regionHint": "alpha", "hive": "HKCU", "subkey": "Software\\Wow6432Node\\GrindingGearGames\\Path of Exile - Alpha", "valueName": "InstallLocation", "exes": ["PathOfExile.exe", "PathOfExile_x64.exe"], "rootMarkers": ["Content.ggpk"], "platform": "Alpha 测试服客户端"},
    {"kind": "defaultPath", "label": "官方客户端", "regionHint": "official", "exes": ["PathOfExile.exe", "PathOfExile_x64.exe"], "paths": ["%ProgramFiles(x86)%\\Grinding Gear Games\\Path of Exile"], "rootMarkers": ["Content.ggpk"], "platform": "官方客户端"}
  ],
  "aion2": [
    {"kind": "purple", "label": "PURPLE", "exeRels": ["Aion2\\Binaries\\Win64\\AION2.exe", "Binaries\\Win64\\AION2.exe"], "fallbackRoots": ["%ProgramFiles(x86)%\\NC"]},
    {"kind": "steam", "label": "Steam 正式服", "regionHint": "steam", "appId": "3393110"},
    {"kind": "steam", "label": "Steam 测试服", "regionHint": "steamPlaytest", "appId": "4972320"},
    {"kind": "shortcut", "names": ["AION2", "AION2 Playtest"], "compactMatch": true, "ignoreTargets": ["PurpleLauncher.exe"], "rootMarkers": ["Aion2\\Binaries"]}
  ],
  "poe2": [
    {"kind": "steam", "label": "Steam 版", "regionHint": "steam", "appId": "2694490"},
    {"kind": "epic", "label": "Epic 版", "regionHint": "epic", "namespace": "58a18be6bbba41a0bf52b014bb81d33b"},
    {"kind": "registry", "label": "官方客户端", "regionHint": "official", "hive": "HKCU", "subkey": "Software\\GrindingGearGames\\Path of Exile 2", "valueName": "InstallLocation", "exe": "PathOfExile.exe", "platform": "官方客户端"},
    {"kind": "shortcut", "label": "快捷方式", "names": ["Path of Exile 2"], "rootMarkers": ["Bundles2\\_.index.bin", "Content.ggpk"]},
    {"kind": "process", "regionHint": "steam", "exes": ["PathOfExileSteam.exe", "PathOfExile_x64Steam.exe"], "steamAppId": "2694490", "rootMarkers": ["Bundles2\\_.index.bin"]}
  ],
  "pbz": [
    {"kind": "steam", "label": "Steam 版", "regionHint": "steam", "appId": "4115450"}
  ],
  "torchlightInfinite": [
    {"kind": "steam", "label": "Steam 国服", "regionHint": "cn", "appId": "2315040"},
    {"kind": "steam", "label": "Steam 国际服", "regionHint": "intl", "appId": "1974050"}
  ]
}
)json";

// Answers true only when each field present is well formed and the row has what its kind needs.
// One failing field drops the whole row, even a field its kind does not require.
bool passes_filter(const FinderRule& rule) {
  // An empty label counts as none and passes. The optional fields below differ: absent is fine,
  // but present and blank drops the row.
  if (!rule.label.empty() && !is_finder_text(rule.label, 128)) return false;
  for (const auto* text : {&rule.app_id, &rule.product_id, &rule.exe_rel, &rule.region_hint, &rule.region_probe,
                           &rule.platform, &rule.namespace_, &rule.catalog_item_id, &rule.app_name, &rule.hive,
                           &rule.subkey, &rule.value_name, &rule.exe, &rule.steam_app_id}) {
    if (*text && !is_finder_text(**text, 4096)) return false;
  }
  for (const auto* list : {&rule.names, &rule.ignore_targets, &rule.exes, &rule.paths, &rule.exe_rels,
                           &rule.fallback_roots, &rule.root_markers}) {
    // A list of 64 items still passes; one of 65 drops the row rather than being cut short.
    if (list->size() > 64) return false;
    for (const std::string& item : *list) {
      if (!is_finder_text(item, 4096)) return false;
    }
  }
  // Platform has already passed the 4096 limit in the loop above; this narrows it to the same 128
  // as the label.
  if (rule.platform && !is_finder_text(*rule.platform, 128)) return false;
  // The comparison is exact, so "hkcu" or a long form such as "HKEY_CURRENT_USER" drops the row.
  if (rule.hive && *rule.hive != "HKCU" && *rule.hive != "HKLM") return false;
  if (rule.app_id && !is_digits(*rule.app_id, 20)) return false;
  // steam_app_id belongs to process rows alone; a steam row carries its id in app_id, and drops
  // out if it has steam_app_id as well.
  if (rule.steam_app_id && (!is_digits(*rule.steam_app_id, 20) || rule.kind != "process")) return false;
  if (rule.exe && !is_finder_file_name(*rule.exe)) return false;
  for (const std::string& exe : rule.exes) {
    if (!is_finder_file_name(exe)) return false;
  }
  // A row names one executable or a list, not both, so code using the rule need not choose between
  // them.
  if (rule.exe && !rule.exes.empty()) return false;
  if (rule.exe_rel && !is_finder_relative_path(*rule.exe_rel)) return false;
  // The paths and fallback_roots lists are left out on purpose of form: they name whole folders,
  // such as "%ProgramFiles(x86)%\NC", and get only the text check above.
  for (const auto* list : {&rule.exe_rels, &rule.root_markers}) {
    for (const std::string& path : *list) {
      if (!is_finder_relative_path(path)) return false;
    }
  }
  // The fields were checked above, so presence is enough here. Kinds match exactly, and a new kind
  // needs its own line or its rows all fall through to the final false.
  const std::string& kind = rule.kind;
  if (kind == "steam") return rule.app_id.has_value();
  if (kind == "epic") return rule.namespace_.has_value();
  if (kind == "vkplay" || kind == "wegame") return rule.product_id.has_value();
  if (kind == "purple") return !rule.exe_rels.empty();
  if (kind == "astrum") return true;
  if (kind == "process") return !rule.exes.empty() && !rule.root_markers.empty();
  // An executable is not required: hive, subkey and value_name are enough for a registry row to
  // pass.
  if (kind == "registry") return rule.hive && rule.subkey && rule.value_name;
  if (kind == "shortcut") return !rule.names.empty();
  if (kind == "defaultPath") return !rule.paths.empty() && !rule.exes.empty() && !rule.root_markers.empty();
  return false;
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view builtin_finder_rules_text() { return builtin_rules; }

bool is_finder_text(std::string_view text, std::size_t max_chars) {
  return !is_blank(text) && count_chars(text) <= max_chars && !has_control_char(text);
}

bool is_finder_file_name(std::string_view text) {
  if (!is_finder_text(text, 255)) return false;
  // Trimming must change nothing: " game.exe" is refused rather than quietly corrected.
  if (trim_white_space(text).size() != text.size()) return false;
  if (text == "." || text == "..") return false;
  // Windows drops trailing dots and spaces from names, so "game.exe." could otherwise stand for
  // "game.exe".
  if (text.back() == ' ' || text.back() == '.') return false;
  // With separators and the colon refused, the text can only be a single name, with no folder,
  // drive or stream part; the other characters are not allowed in Windows file names.
  return text.find_first_of("\\/:<>|?*\"") == std::string_view::npos;
}

// Either slash separates, and each segment must pass as a file name. "Bundles2\_.index.bin" gives
// "Bundles2" and "_.index.bin" and passes; "..\game.exe" fails on its first segment and "C:\game"
// on the colon.
bool is_finder_relative_path(std::string_view text) {
  return is_finder_text(text, 4096) && all_segments(text, "\\/", is_finder_file_name);
}

// Gives the next usable row, skipping any that do not decode or pass the filter. An empty result
// therefore means the rows are used up, not that one was bad.
std::optional<FinderRule> BuiltinRowCursor::next_builtin_finder_rule() {
  while (next_ < rows_.size()) {
    // The position moves on before the row is judged, so a refused row is not tried again and the
    // loop must end.
    auto rule = json::from_value<FinderRule>(rows_[next_++]);
    if (rule && passes_filter(*rule)) return std::move(*rule);
  }
  return std::nullopt;
}

// Text that is not JSON, or whose top level is not an object, gives an empty map, which a caller
// cannot tell from a table with no games.
std::map<std::string, std::vector<FinderRule>> read_builtin_finder_rules(std::string_view text) {
  std::map<std::string, std::vector<FinderRule>> out;
  auto value = parse_json_value_bytes(text);
  if (!value || !value->is_object()) return out;
  for (const auto& [game_key, rows] : value->as_object()) {
    // A game with an unusable key or a value that is not an array gets no entry; the other games
    // are still read.
    if (!is_finder_text(game_key, 64) || !rows.is_array()) continue;
    BuiltinRowCursor cursor(rows.as_array());
    std::vector<FinderRule> kept;
    while (auto rule = cursor.next_builtin_finder_rule()) kept.push_back(std::move(*rule));
    // Stored even when no row was kept: {"a": [], "b": 3} gives "a" with an empty list and no "b"
    // at all.
    out[game_key] = std::move(kept);
  }
  return out;
}

}  // namespace ridod::content_rules
