/*
 * Follows finder rules through three layers: the record reader, which only cares about types; the
 * row check, which answers with a rule or a single reason word; and the document parser, which
 * applies the row check to the rows of each game. Failures widen with the layers. A bad row is
 * dropped and noted in the parsed set, whereas a bad header, game key or structure refuses the
 * document with an error code. The same JSON can therefore pass one layer and fail the next, as a
 * null `appId` does.
 */
#include "content_rules/finder_rules.hpp"

#include <gtest/gtest.h>

#include "content_rules/json_documents.hpp"
#include "core/json/codec.hpp"
#include "libs/content_rules/rules_fixture.hpp"

namespace ridod::content_rules {
namespace {

using ridod::testing::parse;
using ridod::testing::repeat;

// Builds a JSON array of n distinct strings for the length limits; 2 gives ["n0","n1"] and 0 gives
// [].
std::string list_of(std::size_t n) {
  std::string out = "[";
  // The index doubles as the separator test: it is zero only for the first element, which takes no
  // comma.
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
  return out + "]";
}

struct RowCase {
  std::string row;
  std::string word;  // empty: accepted
  // Off unless a row sets it, which is why a folderScan row without it is reported as
  // `unknownKind`, the same word as for a name that does not exist.
  bool allow_folder_scan = false;
};

// Each refused row names the first rule it breaks, so a row with two faults also fixes the order
// of the checks.
TEST(FinderRuleRow, ReasonWords) {
  // Fields are checked in key order, not in the order written: next to a null `appId`, an extra
  // "zzz" sorts later and gives `ruleShape`, while "aaa" sorts earlier and gives `unknownField`.
  // Label length counts characters, not bytes: 128 times 字 is 384 bytes in UTF-8 and still passes.
  // Lists may hold 64 entries but not 65. In path templates "C:\" passes and "C:" does not, and
  // %SystemDrive% needs a folder after it where %ProgramFiles% can stand alone. Placeholder names
  // are case-sensitive; the .exe ending is not.
  const std::vector<RowCase> cases = {
      {R"("steam")", "ruleShape"},
      {R"(["steam", "x"])", "ruleShape"},
      {R"({})", "unknownKind"},
      {R"({"kind": "Steam", "appId": "1"})", "unknownKind"},
      {R"({"kind": 5})", "unknownKind"},
      {R"({"label": "x"})", "unknownKind"},
      {R"({"kind": "steam", "appId": "1", "hive": "HKCU"})", "unknownField"},
      {R"({"kind": "steam", "appId": null})", "ruleShape"},
      {R"({"kind": "steam", "appId": null, "zzz": 1})", "ruleShape"},
      {R"({"kind": "steam", "appId": null, "aaa": 1})", "unknownField"},
      {R"({"kind": "steam", "appId": "1", "label": ")" + repeat("字", 128) + R"("})", ""},
      {R"({"kind": "steam", "appId": "1", "label": ")" + repeat("字", 129) + R"("})", "text"},
      {R"({"kind": "steam", "appId": "1", "regionHint": ")" + repeat("a", 4096) + R"("})", ""},
      {R"({"kind": "shortcut", "names": )" + list_of(64) + "}", ""},
      {R"({"kind": "shortcut", "names": )" + list_of(65) + "}", "listLength"},
      {R"({"kind": "shortcut", "names": ["a", 3]})", "text"},
      {R"({"kind": "steam", "appId": ""})", "text"},
      {R"({"kind": "steam", "appId": "12a"})", "appId"},
      {R"({"kind": "steam", "appId": 12})", "ruleShape"},
      {R"({"kind": "steam", "appId": "1", "label": "see https://x"})", "text"},
      {R"({"kind": "steam", "appId": "1", "label": "a\u0007b"})", "text"},
      {R"({"kind": "registry", "hive": "hkcu", "subkey": "S\\A", "valueName": "Path"})", "hive"},
      {R"({"kind": "registry", "hive": "HKLM", "subkey": "SOFTWARE\\Game", "valueName": "InstallPath", "exe": "Game.EXE"})", ""},
      {R"({"kind": "registry", "hive": "HKLM", "subkey": "S", "valueName": "V", "exe": "Game"})", "filename"},
      {R"({"kind": "registry", "hive": "HKLM", "subkey": "S", "valueName": "V", "exes": ["Bin\\Game.exe"]})", "filename"},
      {R"({"kind": "registry", "hive": "HKLM", "subkey": "S", "valueName": "V", "exe": "a.exe", "exes": ["b.exe"]})", "exeChoice"},
      {R"({"kind": "registry", "hive": "HKLM", "subkey": "S"})", "missingField"},
      {R"({"kind": "registry", "hive": "HKLM", "subkey": "\\S", "valueName": "V"})", "registryPath"},
      {R"({"kind": "registry", "hive": "HKLM", "subkey": "S", "valueName": "a:b"})", "registryPath"},
      {R"({"kind": "vkplay", "productId": "1", "exeRel": "Binaries\\Win64\\Game.exe"})", ""},
      {R"({"kind": "vkplay", "productId": "1", "exeRel": "\\Binaries\\Game.exe"})", "relativePath"},
      {R"({"kind": "steam", "appId": "1", "rootMarkers": ["../x"]})", "relativePath"},
      {R"({"kind": "defaultPath", "paths": ["C:\\"], "exes": ["g.exe"], "rootMarkers": ["g.exe"]})", ""},
      {R"({"kind": "defaultPath", "paths": ["%ProgramFiles%"], "exes": ["g.exe"], "rootMarkers": ["g.exe"]})", ""},
      {R"({"kind": "defaultPath", "paths": ["%SystemDrive%\\Games"], "exes": ["g.exe"], "rootMarkers": ["g.exe"]})", ""},
      {R"({"kind": "defaultPath", "paths": ["C:"], "exes": ["g.exe"], "rootMarkers": ["g.exe"]})", "pathTemplate"},
      {R"({"kind": "defaultPath", "paths": ["%SystemDrive%"], "exes": ["g.exe"], "rootMarkers": ["g.exe"]})", "pathTemplate"},
      {R"({"kind": "defaultPath", "paths": ["%programfiles%\\G"], "exes": ["g.exe"], "rootMarkers": ["g.exe"]})", "pathTemplate"},
      {R"({"kind": "defaultPath", "paths": ["D:/Games/X"], "exes": ["g.exe"], "rootMarkers": ["g.exe"]})", ""},
      {R"({"kind": "steam", "appId": "1", "regionProbe": "other"})", "regionProbe"},
      {R"({"kind": "steam", "appId": "1", "regionProbe": "lostarkUserOption", "regionHint": "cn"})", ""},
      {R"({"kind": "steam", "appId": "1", "regionHint": "国服"})", "identifier"},
      {R"({"kind": "wegame", "productId": "0.2001086"})", ""},
      {R"({"kind": "wegame", "productId": "a b"})", "identifier"},
      {R"({"kind": "shortcut", "names": ["命运方舟"]})", ""},
      {R"({"kind": "shortcut", "names": ["50%"]})", "shortcutName"},
      {R"({"kind": "shortcut", "names": ["a"], "compactMatch": "yes"})", "ruleShape"},
      {R"({"kind": "shortcut", "names": ["a"], "compactMatch": true, "ignoreTargets": ["x/y"]})", "filename"},
      {R"({"kind": "process", "steamAppId": "570", "exes": ["dota2.exe"], "rootMarkers": ["game/bin"]})", ""},
      {R"({"kind": "process", "steamAppId": "57a", "exes": ["dota2.exe"], "rootMarkers": ["game"]})", "appId"},
      {R"({"kind": "process", "exes": ["dota2.exe"]})", "missingField"},
      {R"({"kind": "purple", "exeRels": ["a\\b.exe"], "fallbackRoots": ["%APPDATA%/x"]})", ""},
      {R"({"kind": "epic", "namespace": "ns", "catalogItemId": "id", "appName": "A.b_c-1"})", ""},
      {R"({"kind": "epic", "catalogItemId": "id"})", "missingField"},
      {R"({"kind": "folderScan"})", "unknownKind"},
      {R"({"kind": "folderScan", "label": "x", "regionHint": "cn"})", "", true},
      {R"({"kind": "folderScan", "exes": ["a.exe"]})", "unknownField", true},
  };
  for (const auto& c : cases) {
    const auto result = check_finder_rule_row(parse(c.row), c.allow_folder_scan);
    if (c.word.empty()) {
      EXPECT_TRUE(result.has_value()) << c.row << " -> " << (result ? "" : result.error());
    } else {
      // Asking a successful result for its error would be invalid, so the test ends here if a row
      // is wrongly accepted.
      ASSERT_FALSE(result.has_value()) << c.row;
      EXPECT_EQ(result.error(), c.word) << c.row;
    }
  }
}

TEST(FinderRuleRow, AcceptedRowKeepsItsValuesAndDefaults) {
  // The subkey uses a forward slash, which the registry path check lets through. `exes` is given
  // without `exe`, since having both would be refused as `exeChoice`.
  const auto rule = check_finder_rule_row(
      parse(R"({"kind": "registry", "label": "WeGame 版", "hive": "HKCU", "subkey": "Software/Game",
                "valueName": "Path", "exes": ["a.exe", "b.exe"], "platform": "WeGame"})"),
      false);
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->kind, "registry");
  EXPECT_EQ(rule->label, "WeGame 版");
  EXPECT_EQ(rule->hive, "HKCU");
  EXPECT_EQ(rule->exes, (std::vector<std::string>{"a.exe", "b.exe"}));
  // Fields that the row leaves out stay distinguishable by type: optionals are empty, the flag is
  // false and lists have no entries.
  EXPECT_FALSE(rule->app_id.has_value());
  EXPECT_FALSE(rule->compact_match);
  EXPECT_TRUE(rule->names.empty());
}

TEST(FinderRuleRecord, ArrayFormFillsKeysInOrder) {
  // Three of 24 elements are enough, as the fields after them have defaults. The third position is
  // `appId`, so inserting a field before it would change the meaning of existing arrays.
  auto rule = json::from_value<FinderRule>(parse(R"(["steam", "Steam 版", "570"])"));
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->app_id, "570");
  struct Case {
    std::string value;
    std::string message;
  };
  // The empty array fails at index 0 because `kind` is required. The long array has 24 acceptable
  // elements plus one, so only its length is at fault. In the row with two wrong types the error
  // is about 7, not 5: `appId` sorts before `label`, and a wrong type is reported ahead of the
  // absent `kind`.
  const std::vector<Case> cases = {
      {"{}", "missing field `kind`"},
      {"[]", "invalid length 0, expected struct FinderRule with 24 elements"},
      {R"(["steam", "", null, null, null, null, null, [], false, [], null, null, null, null, null, null, null,
          null, [], null, [], [], [], [], "extra"])",
       "invalid length 25, expected fewer elements in array"},
      {R"({"label": 5, "appId": 7})", "invalid type: integer `7`, expected a string"},
      {R"({"kind": "steam", "compactMatch": null})", "invalid type: null, expected a boolean"},
      {R"({"names": ["a", 2]})", "invalid type: integer `2`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct FinderRule"},
  };
  for (const auto& c : cases) {
    const auto read = json::from_value<FinderRule>(parse(c.value));
    ASSERT_FALSE(read.has_value()) << c.value;
    EXPECT_EQ(read.error().message(), c.message) << c.value;
  }
  // The record reader takes null as an absent optional, while the row check refuses the same row
  // with `ruleShape`. Moving that rule into the reader would break this line.
  EXPECT_TRUE(json::from_value<FinderRule>(parse(R"({"kind": "steam", "appId": null})")).has_value());
}

// Wraps `games` in an otherwise valid header so that a test varies one thing at a time. The
// arguments are pasted in unescaped: `games` must be complete JSON, and `extra` must start with
// its own comma because it lands just before the closing brace.
std::string finder_document(std::string_view games, std::string_view issued_at = "2025-05-01T08:00:00Z",
                     std::string_view extra = "") {
  return R"({"schema": 1, "type": "finder-rules", "seq": 42, "issuedAt": ")" + std::string(issued_at) +
         R"(", "games": )" + std::string(games) + std::string(extra) + "}";
}

constexpr std::string_view good_row = R"({"kind": "steam", "appId": "1599340"})";
// Well-formed and of the right shape, so it gets as far as the row check and is dropped there as
// `unknownKind` without harming the document.
constexpr std::string_view bad_row = R"({"kind": "nope"})";

TEST(FinderRulesDocument, ReadsGamesAndDropsBadRows) {
  const std::string games = std::string(R"({"poe1": {"rules": [)") + std::string(good_row) + "," +
                            std::string(bad_row) + "," + std::string(good_row) + R"(]}, "aion2": {"rules": [)" +
                            std::string(bad_row) + R"(]}, "lostark": {"rules": []}})";
  const auto set = parse_finder_rules_document(finder_document(games));
  // Bad rows do not make the parse fail; they are visible only through `dropped`.
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->seq, 42u);
  // A game whose rows were all dropped disappears, as aion2 does, but lostark came with an empty
  // list and is kept. Callers can thus tell an intentionally empty list from one that was lost.
  ASSERT_EQ(set->rules.size(), 2u);
  EXPECT_EQ(set->rules.at("poe1").size(), 2u);
  EXPECT_TRUE(set->rules.at("lostark").empty());
  EXPECT_FALSE(set->rules.contains("aion2"));
  // The number is the row's position counted from 1: the bad row is second of three in poe1 and
  // first in aion2. Entries come sorted by game, although poe1 stands first in the document.
  const std::vector<DroppedFinderRow> dropped = {{"aion2", "unknownKind", 1}, {"poe1", "unknownKind", 2}};
  EXPECT_EQ(set->dropped, dropped);
}

TEST(FinderRulesDocument, EmptyGamesAndRepeatedGameKeys) {
  auto empty = parse_finder_rules_document(finder_document("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->rules.empty());
  EXPECT_TRUE(empty->dropped.empty());

  // The first poe1 holds just a bad row and the second a good one, so the two can be told apart in
  // the result.
  const std::string games = std::string(R"({"poe1": {"rules": [)") + std::string(bad_row) +
                            R"(]}, "poe1": {"rules": [)" + std::string(good_row) + "]}}";
  auto later = parse_finder_rules_document(finder_document(games));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->rules.at("poe1").size(), 1u);
  // The later entry replaces the earlier one entirely, including its notes about dropped rows.
  // Repeats are tolerated for game keys only at this level; a repeated `schema` is refused below.
  EXPECT_TRUE(later->dropped.empty());
}

TEST(FinderRulesDocument, IssuedAtOfSixtyFourBytesIsRead) {
  // Twenty bytes up to the dot, 43 digits and the Z make 64, the longest time accepted; one more
  // digit gives the 65-byte case refused in the next test.
  const std::string issued_at = "2025-05-01T08:00:00." + repeat("1", 43) + "Z";
  // Guards the input itself, so a miscounted literal is not mistaken for a parser fault.
  ASSERT_EQ(issued_at.size(), 64u);
  EXPECT_TRUE(parse_finder_rules_document(finder_document("{}", issued_at)).has_value());
}

TEST(FinderRulesDocument, RefusalCodes) {
  struct Case {
    std::string text;
    FinderRulesError code;
  };
  const std::string fraction_long = "2025-05-01T08:00:00." + repeat("1", 44) + "Z";  // 65 bytes
  // A valid entry, which leaves the game key as the only possible reason for refusal in the rows
  // that use it.
  const std::string rows = R"({"rules": [)" + std::string(good_row) + "]}";
  using E = FinderRulesError;
  // A wrong type and a wrong value get different codes: schema 2 is `bad_schema`, but "1" and -1
  // cannot be read as the expected number and are `unreadable`. Game keys may not be empty, start
  // with a capital, contain a hyphen or run to 33 characters. One bad key refuses the document
  // even beside a good aion2, in contrast to a bad row.
  const std::vector<Case> cases = {
      {"not json", E::unreadable},
      {finder_document("{}") + " x", E::unreadable},
      {R"({"schema": 2, "type": "finder-rules", "seq": 1, "issuedAt": "2025-05-01T08:00:00Z", "games": {}})", E::bad_schema},
      {R"({"schema": "1", "type": "finder-rules", "seq": 1, "issuedAt": "2025-05-01T08:00:00Z", "games": {}})", E::unreadable},
      {R"({"schema": -1, "type": "finder-rules", "seq": 1, "issuedAt": "2025-05-01T08:00:00Z", "games": {}})", E::unreadable},
      {R"({"schema": 1, "type": "Finder-Rules", "seq": 1, "issuedAt": "2025-05-01T08:00:00Z", "games": {}})", E::bad_type},
      {R"({"schema": 1, "type": "finder-rules", "issuedAt": "2025-05-01T08:00:00Z", "games": {}})", E::unreadable},
      {R"({"schema": 1, "schema": 1, "type": "finder-rules", "seq": 1, "issuedAt": "2025-05-01T08:00:00Z", "games": {}})", E::unreadable},
      {finder_document("{}", "2025-05-01"), E::bad_issued_at},
      {finder_document("{}", fraction_long), E::bad_issued_at},
      {finder_document("{}", "2025-05-01T08:00:00Z", R"(, "note": 1)"), E::unreadable},
      {finder_document(R"({"poe1": {"rules": [], "extra": 1}})"), E::unreadable},
      {finder_document(R"({"Lostark": )" + rows + "}"), E::bad_game_key},
      {finder_document(R"({"poe-2": )" + rows + "}"), E::bad_game_key},
      {finder_document(R"({")" + repeat("a", 33) + R"(": )" + rows + "}"), E::bad_game_key},
      {finder_document(R"({"": )" + rows + "}"), E::bad_game_key},
      {finder_document(R"({"aion2": )" + rows + R"(, "Zeta": )" + rows + "}"), E::bad_game_key},
      {finder_document(repeat("[", 130)), E::unreadable},
  };
  for (const auto& c : cases) {
    const auto result = parse_finder_rules_document(c.text);
    // Ends the test if a document is wrongly accepted, because the next line reads the error.
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.code) << c.text;
  }
}

}  // namespace
}  // namespace ridod::content_rules
