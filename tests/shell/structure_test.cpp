// The shell's wiring tells the truth: every command the front end calls is
// in the command table with a body or with the not-built mark (whose answer
// is a clear error, not "not found"), and the list of commands not built
// yet in docs/ is the one the table gives.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "shell/core/command_table.hpp"
#include "shell/core/command_wiring.hpp"
#include "support/temp_dir.hpp"

namespace ridod::shell {
namespace {

// The commands the front end's own sources call through invoke (its tests
// and test helpers left out); the shell's reserved "shell:" commands are not
// in the command table and are not matched.
std::set<std::string> front_end_commands() {
  const std::regex call(R"(invoke\s*(<[^>]*>)?\s*\(\s*["'`]([a-z0-9_]+)["'`])");
  std::set<std::string> names;
  const std::filesystem::path root = RIDOD_FRONT_END_SRC;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto& path = entry.path();
    const std::string name = path.filename().string();
    const std::string relative = path.lexically_relative(root).generic_string();
    if (!entry.is_regular_file() || relative.starts_with("test/") || name.find(".test.") != std::string::npos) continue;
    if (path.extension() != ".ts" && path.extension() != ".tsx") continue;
    const std::string text = testing::read_bytes(path);
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) names.insert((*it)[2].str());
  }
  return names;
}

TEST(CommandWiringStructure, EveryCommandTheFrontEndCallsHasABodyOrIsMarkedNotBuilt) {
  const auto called = front_end_commands();
  // The scan finds the calls it must (a scan that matched nothing would pass
  // whatever the table says).
  for (const char* known : {"feature_flags", "report_capture", "runtime_notice_read", "runtime_notice_close"}) {
    EXPECT_TRUE(called.contains(known)) << known;
  }
  std::vector<std::string> not_built;
  for (const auto& name : called) {
    EXPECT_TRUE(permission_set_of(name).has_value()) << name << " is called by the front end but is not in the command table";
    const auto wiring = command_wiring();
    const auto it = std::find_if(wiring.begin(), wiring.end(), [&](const CommandWiring& w) { return w.name == name; });
    ASSERT_NE(it, wiring.end()) << name << " has no entry in the command wiring table";
    if (it->owner == CommandOwner::not_built) {
      not_built.push_back(name);
    } else {
      EXPECT_FALSE(command_owner_library(it->owner).empty()) << name;
    }
  }
  // Not a failure: which calls of the front end are answered "not built yet".
  std::string list;
  for (const auto& name : not_built) list += " " + name;
  std::printf("front-end commands not built yet:%s\n", list.c_str());
}

TEST(CommandWiringStructure, TheWiringTableCoversTheCommandTableOnce) {
  std::set<std::string_view> seen;
  for (const CommandWiring& w : command_wiring()) {
    EXPECT_TRUE(permission_set_of(w.name).has_value()) << w.name;
    EXPECT_TRUE(seen.insert(w.name).second) << w.name << " twice";
  }
  EXPECT_EQ(seen.size(), application_command_count);
}

TEST(CommandWiringStructure, EveryCommandHasABodyAndTheNotBuiltAnswerCoversNone) {
  // Every command of the table has an owner that gives it a body.
  std::vector<std::string_view> not_built;
  for (const CommandWiring& w : command_wiring()) {
    if (w.owner == CommandOwner::not_built) not_built.push_back(w.name);
  }
  EXPECT_EQ(not_built, std::vector<std::string_view>{});
  EXPECT_EQ(not_built_text("poe_execute_localization"), "Command poe_execute_localization is not built yet");
  // The not-built answers then register nothing, and an owner whose bodies
  // are missing is named command by command.
  Dispatcher dispatcher([](std::function<void()> work) { work(); });
  ASSERT_TRUE(register_not_built_commands(dispatcher));
  for (const CommandWiring& w : command_wiring()) EXPECT_FALSE(dispatcher.has_command(w.name)) << w.name;
  EXPECT_TRUE(wiring_mismatches(dispatcher, {}).empty());
  std::vector<std::string> owned;
  for (const CommandWiring& w : command_wiring()) {
    if (w.owner == CommandOwner::signed_content) owned.emplace_back(w.name);
  }
  EXPECT_FALSE(owned.empty());
  const std::array claimed{CommandOwner::signed_content};
  EXPECT_EQ(wiring_mismatches(dispatcher, claimed), owned);
}

// A body that answers a "not built" text of its own would pass the table
// check above while the command still does nothing: no source of the
// program but the wiring table's own files may carry such a text.
TEST(CommandWiringStructure, NoSourceButTheWiringTableAnswersNotBuilt) {
  const std::regex literal(R"re("[^"\n]*not (yet )?built[^"\n]*")re", std::regex::icase);
  const std::filesystem::path root = std::filesystem::path(RIDOD_SOURCE_DIR);
  std::size_t scanned = 0;
  std::vector<std::string> found;
  for (const char* folder : {"src", "libs", "tools"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      const auto& path = entry.path();
      if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp")) continue;
      const std::string relative = path.lexically_relative(root).generic_string();
      ++scanned;
      if (relative == "src/shell/core/command_wiring.cpp" || relative == "src/shell/core/command_wiring.hpp") continue;
      const std::string text = testing::read_bytes(path);
      for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
        found.push_back(relative + ": " + it->str());
      }
    }
  }
  // The scan read the program's sources, and the table's own text is the
  // kind it looks for.
  EXPECT_GT(scanned, 500U);
  EXPECT_TRUE(std::regex_search("\"Command x is not built yet\"", literal));
  EXPECT_EQ(found, std::vector<std::string>{});
}

TEST(CommandWiringStructure, TheListOfCommandsNotBuiltInTheDocsIsCurrent) {
  const auto doc = std::filesystem::path(RIDOD_SOURCE_DIR) / "docs" / "commands-not-built.md";
  ASSERT_TRUE(std::filesystem::exists(doc));
  EXPECT_EQ(testing::read_bytes(doc), not_built_commands_markdown())
      << "regenerate it: ridod_command_list docs/commands-not-built.md (in the build folder: src/shell/)";
}

}  // namespace
}  // namespace ridod::shell
