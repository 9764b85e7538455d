// The character type handed to every Windows program: a UTF-8 one where
// the environment's is not, the other categories as the player set them.
#include "platform/wine_locale.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ridod::platform {
namespace {

std::vector<std::string> sorted(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
}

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

TEST(WineLocale, AnEnvironmentWithoutAUtf8CharacterTypeGetsOne) {
  const struct {
    const char* name;
    std::vector<std::string> environment;
    std::vector<std::string> handed;
  } rows[] = {
      {"LANG=C", {"HOME=/h", "LANG=C"}, {"HOME=/h", "LANG=C", "LC_CTYPE=C.UTF-8"}},
      {"no locale at all", {"HOME=/h"}, {"HOME=/h", "LC_CTYPE=C.UTF-8"}},
      {"a character type of another set", {"LANG=zh_CN.UTF-8", "LC_CTYPE=zh_CN.GB18030"},
       {"LANG=zh_CN.UTF-8", "LC_CTYPE=C.UTF-8"}},
      {"LC_ALL overrides the rest: its value moves to what it governed",
       {"LC_ALL=C", "LANG=zh_CN.UTF-8", "LC_MESSAGES=zh_CN.UTF-8", "LC_TIME="},
       {"LANG=C", "LC_ALL=", "LC_CTYPE=C.UTF-8", "LC_MESSAGES=C", "LC_TIME="}},
      {"an empty LC_ALL counts as unset", {"LC_ALL=", "LANG=POSIX"}, {"LANG=POSIX", "LC_ALL=", "LC_CTYPE=C.UTF-8"}},
      {"a UTF-8 LANG is kept", {"LANG=zh_CN.UTF-8", "PATH=/bin"}, {"LANG=zh_CN.UTF-8", "PATH=/bin"}},
      {"a UTF-8 LC_ALL is kept over anything", {"LC_ALL=C.UTF-8", "LANG=C"}, {"LANG=C", "LC_ALL=C.UTF-8"}},
      {"a UTF-8 character type under LANG=C is kept", {"LANG=C", "LC_CTYPE=C.utf8"}, {"LANG=C", "LC_CTYPE=C.utf8"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sorted(with_utf8_character_type(row.environment)), sorted(row.handed)) << row.name;
  }
}

}  // namespace
}  // namespace ridod::platform
