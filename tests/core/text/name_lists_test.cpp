#include "core/text/name_lists.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ridod::text {
namespace {

TEST(NameLists, BareExecutableNames) {
  struct Case {
    std::vector<std::string> names;
    bool bare;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"GTA6.exe", "ScarlettLauncher.exe"}, true},
      {{"GTA6.exe", "GTA6.EXE"}, false},
      {{"bin/GTA6.exe"}, false},
      {{"bin\\GTA6.exe"}, false},
      {{"GTA6"}, false},
      {{".exe"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(process_names_are_bare_exe(c.names), c.bare) << ::testing::PrintToString(c.names);
}

TEST(NameLists, ExactAndAsciiCaselessLookups) {
  const std::vector<std::string_view> classes = {"ConsoleWindowClass", "Vantle", "Ä"};
  struct Case {
    std::string_view text;
    bool exact;
    bool caseless;
  };
  const std::vector<Case> cases = {
      {"ConsoleWindowClass", true, true},
      {"consolewindowclass", false, true},
      {"VANTLE", false, true},
      {"ä", false, false},  // only ASCII letters fold
      {"Vantle ", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list_contains_str(classes, c.text), c.exact) << c.text;
    EXPECT_EQ(list_contains_ascii_ci(classes, c.text), c.caseless) << c.text;
  }
}

}  // namespace
}  // namespace ridod::text
