/*
 * Checks the two written forms of a game lead and its parts: JSON text, whose keys follow a fixed
 * order, and a JSON value, whose keys are sorted. The tests compare the text with an exact
 * literal, then parse it and compare the result with the value form, so that the two writers
 * cannot drift apart. Optional parts are tried both unset and set.
 */
#include "games/game_lead_forms.hpp"

#include <gtest/gtest.h>

#include "core/payload/value_text.hpp"

namespace ridod::games {
namespace {

using payload::testing::compact;
using payload::testing::parse;

// The writer fills a string it is given; a fresh one for each call keeps the result to this lead
// alone.
std::string lead_text(const GameLeadRecord& lead) {
  std::string out;
  write_game_lead_json(lead, out);
  return out;
}

std::string target_text(const LaunchTargetView& target) {
  std::string out;
  write_launch_target_json(target, out);
  return out;
}

TEST(LaunchTargetForm, EachShapeWritesKindFirstAndItsOwnKeys) {
  struct Case {
    LaunchTargetView target;
    const char* text;
  };
  // `kind` comes first in each text. The third case has quotes inside an argument, which must come
  // out escaped.
  const Case cases[] = {
      {UrlTarget{"steam://rungameid/1599340"}, R"({"kind":"url","url":"steam://rungameid/1599340"})"},
      {ExeTarget{"/games/la/LOSTARK.exe", {}}, R"({"kind":"exe","exe":"/games/la/LOSTARK.exe","args":[]})"},
      {ExeTarget{"/g/a.exe", {"-x", "a \"b\""}}, R"({"kind":"exe","exe":"/g/a.exe","args":["-x","a \"b\""]})"},
      {ShortcutTarget{"/home/p/Desktop/Game.lnk"}, R"({"kind":"shortcut","path":"/home/p/Desktop/Game.lnk"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_text(c.target), c.text);
    // The value form is the same record: parsing the text gives an equal value.
    EXPECT_EQ(write_launch_target_value(c.target), parse(c.text)) << c.text;
  }
}

TEST(LaunchTargetForm, ExeWithoutArgumentsHasAnEmptyList) {
  const auto value = write_launch_target_value(ExeTarget{"/g/a.exe", {}});
  // The key must be there before its list is looked at, as the next line follows the pointer that
  // find returns.
  ASSERT_TRUE(value.as_object().find("args") != nullptr);
  EXPECT_TRUE(value.as_object().find("args")->as_array().empty());
}

TEST(EvidenceAndRegionForms, TextAndValueAgreeAndTextsAreEscaped) {
  // The backslashes and the line break must be escaped, while the Chinese label is written as it
  // is.
  const LeadEvidence evidence{"Steam 应用清单", "C:\\Steam\\steamapps\\appmanifest_1.acf\n"};
  std::string out;
  write_lead_evidence_json(evidence, out);
  EXPECT_EQ(out, R"({"label":"Steam 应用清单","value":"C:\\Steam\\steamapps\\appmanifest_1.acf\n"})");
  EXPECT_EQ(write_lead_evidence_value(evidence), parse(out));

  const FinderKeyBasis basis{"cn", "steamAppId"};
  // The string is used again, so the evidence text has to go first.
  out.clear();
  write_finder_key_basis_json(basis, out);
  EXPECT_EQ(out, R"({"key":"cn","basis":"steamAppId"})");
  EXPECT_EQ(write_finder_key_basis_value(basis), parse(out));
}

TEST(GameLeadForm, OptionalKeysAppearOnlyWhenSet) {
  GameLeadRecord bare{"lead-1", "vkplay", "folderMissing", "VK Play", {}, {}, {}, {}};
  EXPECT_EQ(lead_text(bare), R"({"id":"lead-1","source":"vkplay","reason":"folderMissing","label":"VK Play","evidence":[]})");
  // The five keys are the four texts and `evidence`, which stays as an empty list; the three
  // optional keys are absent, not null.
  EXPECT_EQ(write_game_lead_value(bare).as_object().size(), 5u);

  GameLeadRecord full = bare;
  full.evidence = {{"快捷方式", "/d/a.url"}, {"产品号", "2000811"}};
  full.region_hint = FinderKeyBasis{"ru", "vkplay"};
  full.pick_from = "/mnt/games";
  full.launch = UrlTarget{"vkplay://play/0.2000811"};
  const std::string text = lead_text(full);
  EXPECT_EQ(text,
            R"({"id":"lead-1","source":"vkplay","reason":"folderMissing","label":"VK Play",)"
            R"("evidence":[{"label":"快捷方式","value":"/d/a.url"},{"label":"产品号","value":"2000811"}],)"
            R"("regionHint":{"key":"ru","basis":"vkplay"},"pickFrom":"/mnt/games",)"
            R"("launch":{"kind":"url","url":"vkplay://play/0.2000811"}})");
  EXPECT_EQ(write_game_lead_value(full), parse(text));
  // The value keeps its keys in ascending byte order, as every value does.
  EXPECT_EQ(compact(write_game_lead_value(full)).substr(0, 12), R"({"evidence":)");

  // With one optional key set, the others must leave neither a null nor a stray comma.
  GameLeadRecord only_pick = bare;
  only_pick.pick_from = "/mnt/x";
  EXPECT_EQ(lead_text(only_pick),
            R"({"id":"lead-1","source":"vkplay","reason":"folderMissing","label":"VK Play","evidence":[],"pickFrom":"/mnt/x"})");
}

}  // namespace
}  // namespace ridod::games
