// The character type handed to every Windows program: a UTF-8 one where
// the environment's is not, the other categories as the player set them.
#include "platform/wine_locale.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ridod::platform {
namespace {

// The list is taken by value, so the caller's rows stay as written. Sorting both sides makes the
// order of entries irrelevant, while a duplicate still shows: a second LC_CTYPE entry would make
// the lists differ.
std::vector<std::string> sorted(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Only the part after the dot and before any "@" counts, with case, hyphen and underscore ignored,
// so "zh_CN.Utf_8" passes. "UTF-8" has no dot and "de_DE@utf8" carries the word as a modifier, so
// neither does.
TEST(WineLocale, ALocaleNameNamesUtf8ByItsCharacterSet) {
  const struct {
    const char* name;
    bool utf8;
  } rows[] = {
      {"C.UTF-8", true},        {"C.utf8", true},          {"zh_CN.UTF-8", true}, {"en_US.utf-8@euro", true},
      {"zh_CN.Utf_8", true},    {"C", false},              {"POSIX", false},      {"", false},
      {"zh_CN.GB18030", false}, {"en_US.ISO-8859-1", false}, {"en_US", false},    {"UTF-8", false},
      {"de_DE@utf8", false},
  };
  for (const auto& row : rows) EXPECT_EQ(names_utf8_locale(row.name), row.utf8) << row.name;
}

// A system that generated zh_CN.UTF-8, zh_CN.GB18030 and sr_RS.UTF-8@latin
// beside the built-in C.UTF-8, and nothing else (no de_DE, no ja_JP).
LocaleLoad load_on_a_chinese_system(std::string_view locale) {
  // Names are matched whole, so de_DE.UTF-8 falls through to missing although its name says UTF-8.
  // The rows below need that difference between what a name claims and what loads.
  for (const std::string_view utf8 : {"C.UTF-8", "C.utf8", "zh_CN.UTF-8", "zh_CN.utf8", "sr_RS.UTF-8@latin"}) {
    if (locale == utf8) return LocaleLoad::utf8;
  }
  for (const std::string_view other : {"C", "POSIX", "zh_CN.GB18030", "zh_CN.GBK"}) {
    if (locale == other) return LocaleLoad::other_set;
  }
  // sr_RS@latin ends here too, yet its UTF-8 form is in the first list; the modifier row therefore
  // shows that the form is tried even when the player's own name does not load.
  return LocaleLoad::missing;
}

// A name that is already UTF-8 comes back with its spelling untouched, as "de_DE.utf8" does. C,
// POSIX and the empty name have no language to keep and give C.UTF-8. Whether the result is
// installed is not asked here.
TEST(WineLocale, TheUtf8FormOfALocaleKeepsItsLanguageAndModifier) {
  const struct {
    const char* name;
    const char* utf8;
  } rows[] = {
      {"zh_CN.GB18030", "zh_CN.UTF-8"}, {"zh_CN.GBK", "zh_CN.UTF-8"},       {"zh_TW.Big5", "zh_TW.UTF-8"},
      {"ja_JP.eucJP", "ja_JP.UTF-8"},   {"sr_RS@latin", "sr_RS.UTF-8@latin"}, {"de_DE.ISO-8859-15@euro", "de_DE.UTF-8@euro"},
      {"en_US", "en_US.UTF-8"},         {"de_DE.utf8", "de_DE.utf8"},        {"C", "C.UTF-8"},
      {"POSIX", "C.UTF-8"},             {"", "C.UTF-8"},                     {"C.ISO-8859-1", "C.UTF-8"},
  };
  for (const auto& row : rows) EXPECT_EQ(utf8_form_of_locale(row.name), row.utf8) << row.name;
}

// The character type comes from LC_ALL, then LC_CTYPE, then LANG, an empty value counting as
// unset. A set LC_ALL would override an added LC_CTYPE, so it has to be emptied and its value
// moved: with LC_ALL=C, LANG and LC_MESSAGES become C, while the empty LC_TIME may stay empty
// because it now falls back to LANG=C.
TEST(WineLocale, AnEnvironmentWithoutAUtf8CharacterTypeGetsOne) {
  const struct {
    const char* name;
    std::vector<std::string> environment;
    // The whole environment expected, so unrelated entries such as HOME and PATH must come through
    // unchanged.
    std::vector<std::string> handed;
  } rows[] = {
      {"LANG=C", {"HOME=/h", "LANG=C"}, {"HOME=/h", "LANG=C", "LC_CTYPE=C.UTF-8"}},
      {"no locale at all", {"HOME=/h"}, {"HOME=/h", "LC_CTYPE=C.UTF-8"}},
      {"a character type of another set", {"LANG=zh_CN.UTF-8", "LC_CTYPE=zh_CN.GB18030"},
       {"LANG=zh_CN.UTF-8", "LC_CTYPE=zh_CN.UTF-8"}},
      {"LC_ALL overrides the rest: its value moves to what it governed",
       {"LC_ALL=C", "LANG=zh_CN.UTF-8", "LC_MESSAGES=zh_CN.UTF-8", "LC_TIME="},
       {"LANG=C", "LC_ALL=", "LC_CTYPE=C.UTF-8", "LC_MESSAGES=C", "LC_TIME="}},
      {"an empty LC_ALL counts as unset", {"LC_ALL=", "LANG=POSIX"}, {"LANG=POSIX", "LC_ALL=", "LC_CTYPE=C.UTF-8"}},
      {"a UTF-8 LANG is kept", {"LANG=zh_CN.UTF-8", "PATH=/bin"}, {"LANG=zh_CN.UTF-8", "PATH=/bin"}},
      {"a UTF-8 LC_ALL is kept over anything", {"LC_ALL=C.UTF-8", "LANG=C"}, {"LANG=C", "LC_ALL=C.UTF-8"}},
      {"a UTF-8 character type under LANG=C is kept", {"LANG=C", "LC_CTYPE=C.utf8"}, {"LANG=C", "LC_CTYPE=C.utf8"}},
      {"the player's own language in UTF-8 where it is installed", {"LANG=zh_CN.GB18030"},
       {"LANG=zh_CN.GB18030", "LC_CTYPE=zh_CN.UTF-8"}},
      {"the same from LC_ALL, what it governed keeping the player's set", {"LC_ALL=zh_CN.GBK", "LC_TIME=C"},
       {"LANG=zh_CN.GBK", "LC_ALL=", "LC_CTYPE=zh_CN.UTF-8", "LC_TIME=zh_CN.GBK"}},
      {"a modifier stays", {"LANG=sr_RS@latin"}, {"LANG=sr_RS@latin", "LC_CTYPE=sr_RS.UTF-8@latin"}},
      {"a UTF-8 name that was never generated loads as C", {"LANG=de_DE.UTF-8"},
       {"LANG=de_DE.UTF-8", "LC_CTYPE=C.UTF-8"}},
      {"another language without its UTF-8 form", {"LANG=ja_JP.eucJP"}, {"LANG=ja_JP.eucJP", "LC_CTYPE=C.UTF-8"}},
      {"a missing character type over an installed LANG", {"LANG=zh_CN.UTF-8", "LC_CTYPE=de_DE.UTF-8"},
       {"LANG=zh_CN.UTF-8", "LC_CTYPE=C.UTF-8"}},
  };
  for (const auto& row : rows) {
    // Passing the loader in keeps the rows independent of the locales installed on the machine
    // running the test.
    EXPECT_EQ(sorted(with_utf8_character_type(row.environment, load_on_a_chinese_system)), sorted(row.handed))
        << row.name;
  }
}

// The system's own answer: the built-in C.UTF-8 loads as UTF-8, "C" as
// another set, and a name never generated not at all.
TEST(WineLocale, TheSystemSaysHowALocaleLoads) {
  EXPECT_EQ(load_system_locale("C.UTF-8"), LocaleLoad::utf8);
  EXPECT_EQ(load_system_locale("C"), LocaleLoad::other_set);
  EXPECT_EQ(load_system_locale("POSIX"), LocaleLoad::other_set);
  EXPECT_EQ(load_system_locale(""), LocaleLoad::other_set);
  EXPECT_EQ(load_system_locale("xx_YY.UTF-8"), LocaleLoad::missing);
  // No loader is passed, so the default one decides. The lists are compared unsorted here, which
  // also requires the added entry to follow LANG.
  EXPECT_EQ(with_utf8_character_type({"LANG=xx_YY.UTF-8"}), (std::vector<std::string>{"LANG=xx_YY.UTF-8", "LC_CTYPE=C.UTF-8"}));
}

}  // namespace
}  // namespace ridod::platform
