/*
 * Covers the finder rules built into the program and the writer of the diagnostics manifest. The
 * built-in rows go through two separate judges, the lenient filter behind the cursor and the row
 * check used for signed documents, and have to satisfy both. Reading built-in rules drops what it
 * cannot use and carries on, giving an empty set at worst. The manifest tests compare the entire
 * output, so key order, indentation and escaping are all fixed.
 */
#include <gtest/gtest.h>

#include "content_rules/builtin_finder_rules.hpp"
#include "content_rules/diagnostics_manifest.hpp"
#include "content_rules/json_documents.hpp"

namespace ridod::content_rules {
namespace {

TEST(BuiltinFinderRules, EveryBuiltInRowPassesBothChecks) {
  const auto set = read_builtin_finder_rules(builtin_finder_rules_text());
  // Adding or removing a built-in row means changing its count here. The filter drops failing rows
  // without an error, so a count that falls short is how a bad row shows itself.
  const std::map<std::string, std::size_t> counts = {{"lostark", 6}, {"throneAndLiberty", 3}, {"poe1", 11},
                                                     {"aion2", 4},   {"poe2", 5},             {"pbz", 1},
                                                     {"torchlightInfinite", 2}};
  // Comparing sizes first catches a game that is not listed; the loop then needs to look only at
  // the listed ones.
  ASSERT_EQ(set.size(), counts.size());
  for (const auto& [game, count] : counts) EXPECT_EQ(set.at(game).size(), count) << game;
  // The index is the row's place in the built-in text, so reordering rows breaks this check and
  // the next.
  EXPECT_EQ(set.at("lostark")[1].exe_rel, "Binaries\\Win64\\LOSTARK.exe");
  EXPECT_EQ(set.at("lostark")[4].names, std::vector<std::string>{"命运方舟"});

  // The same rows pass the signed document's row check too.
  auto raw = parse_json_value_bytes(builtin_finder_rules_text());
  ASSERT_TRUE(raw.has_value());
  for (const auto& [game, rows] : raw->as_object()) {
    for (const auto& row : rows.as_array()) {
      // False means folderScan rows are not allowed, so none may be among the built-in rows.
      const auto checked = check_finder_rule_row(row, false);
      EXPECT_TRUE(checked.has_value()) << game << ": " << (checked ? "" : checked.error());
    }
  }
}

TEST(BuiltinFinderRules, FilterDiffersFromTheRowCheck) {
  struct Case {
    const char* row;
    bool passes;
  };
  // Several rows pass here that the row check refuses: a `hive` on a steam rule, a label
  // containing an address, the shortcut name "50%" and the exe "game" without an extension. The
  // array form is readable too, but it needs its third element because a steam rule must have an
  // appId. An empty label passes while one made of spaces does not.
  const std::vector<Case> cases = {
      {R"({"kind": "astrum", "label": "A"})", true},
      {R"({"kind": "folderScan"})", false},
      {R"({"kind": "steam", "appId": "1", "hive": "HKLM"})", true},
      {R"({"kind": "process", "exes": ["game"], "rootMarkers": ["x"]})", true},
      {R"({"kind": "steam", "appId": "1", "steamAppId": "1"})", false},
      {R"({"kind": "steam", "appId": "1", "label": "see https://x"})", true},
      {R"({"kind": "shortcut", "names": ["50%"]})", true},
      {R"({"kind": "process", "exes": ["a%b.exe"], "rootMarkers": ["x"]})", true},
      {R"({"kind": "process", "exes": ["a/b.exe"], "rootMarkers": ["x"]})", false},
      {R"({"kind": "steam", "appId": "1", "label": ""})", true},
      {R"({"kind": "steam", "appId": "1", "label": "  "})", false},
      {R"({"kind": "steam", "appId": "x"})", false},
      {R"({"kind": "registry", "hive": "HKLM", "subkey": "S", "valueName": "V", "exe": "a.exe", "exes": ["b.exe"]})", false},
      {R"(["steam", "Steam 版"])", false},
      {R"(["steam", "Steam 版", "1599340"])", true},
      {R"({"kind": "steam", "appId": "1", "zzz": 1})", false},
  };
  for (const auto& c : cases) {
    auto row = parse_json_value_bytes(c.row);
    ASSERT_TRUE(row.has_value()) << c.row;
    // With a single row in the array, an empty answer can only mean that this row was filtered
    // out.
    json::Array rows{*row};
    BuiltinRowCursor cursor(rows);
    EXPECT_EQ(cursor.next_builtin_finder_rule().has_value(), c.passes) << c.row;
  }
}

TEST(BuiltinFinderRules, CursorSkipsFailingRowsAndReadingSkipsBadEntries) {
  // The cursor moves on with each call and steps over the unknown kind and the bare 5, so two
  // calls give two rules and the third finds the end.
  auto rows = parse_json_value_bytes(R"([{"kind": "nope"}, {"kind": "astrum"}, 5, {"kind": "steam", "appId": "2"}])");
  BuiltinRowCursor cursor(rows->as_array());
  EXPECT_EQ(cursor.next_builtin_finder_rule()->kind, "astrum");
  EXPECT_EQ(cursor.next_builtin_finder_rule()->app_id, "2");
  EXPECT_FALSE(cursor.next_builtin_finder_rule().has_value());

  const std::string long_key(65, 'k');
  // An entry whose value is not an array is dropped, and so is a key of 65 characters. "b" stays
  // with an empty list although its one row failed. For the repeated "c" the later value counts,
  // hence one rule.
  const auto set = read_builtin_finder_rules(R"({"a": {"kind": "astrum"}, ")" + long_key +
                                             R"(": [], "b": [{"kind": "nope"}], "c": [], "c": [{"kind": "astrum"}]})");
  EXPECT_FALSE(set.contains("a"));
  EXPECT_FALSE(set.contains(long_key));
  ASSERT_TRUE(set.contains("b"));
  EXPECT_TRUE(set.at("b").empty());
  EXPECT_EQ(set.at("c").size(), 1u);
  EXPECT_TRUE(read_builtin_finder_rules("[1]").empty());
  EXPECT_TRUE(read_builtin_finder_rules("{").empty());
}

TEST(DiagnosticsManifest, WritesEveryKeyInOrder) {
  DiagnosticsPackageManifest manifest;
  manifest.files = {{"summary.txt", "游戏诊断摘要"}};
  // The two tools cover both list layouts: an empty `dropped` is written as [] on one line, a
  // filled one over several. The quotes in the second must come out escaped.
  manifest.tools = {{"dxdiag", DiagnosticsToolStatus::over_limit, {}},
                    {"gpu-probe", DiagnosticsToolStatus::not_installed, {"a \"b\""}}};
  manifest.missing = {"packageLimit:big.log"};
  EXPECT_EQ(write_diagnostics_manifest_json(manifest),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"name\": \"summary.txt\",\n"
            "      \"about\": \"游戏诊断摘要\"\n"
            "    }\n"
            "  ],\n"
            "  \"tools\": [\n"
            "    {\n"
            "      \"id\": \"dxdiag\",\n"
            "      \"status\": \"overLimit\",\n"
            "      \"dropped\": []\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"gpu-probe\",\n"
            "      \"status\": \"notInstalled\",\n"
            "      \"dropped\": [\n"
            "        \"a \\\"b\\\"\"\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"missing\": [\n"
            "    \"packageLimit:big.log\"\n"
            "  ]\n"
            "}");
}

TEST(DiagnosticsManifest, EmptyListsAreWritten) {
  // Empty lists keep their keys, so a reader can count on the same four keys in either case.
  EXPECT_EQ(write_diagnostics_manifest_json({}),
            "{\n  \"schema\": 1,\n  \"files\": [],\n  \"tools\": [],\n  \"missing\": []\n}");
}

}  // namespace
}  // namespace ridod::content_rules
