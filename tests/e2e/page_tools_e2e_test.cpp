// A block page's tool calls read the catalogue the program holds now, not
// the one it first read: GTA6's page (with the tool permission) asks for
// the state of the tool it declares, "cleaner", which the stand-in's first
// catalogue does not list; the stand-in then publishes a newer catalogue
// that lists it, the main window refreshes the catalogue
// (`ext_tools_manifest` with "refresh"), and the page's next call, in the
// same run, sees the tool. Everything goes through the shell's own wiring.
#include <gtest/gtest.h>

#include "stand_in_home.hpp"

namespace ridod::e2e {
namespace {

class PageToolsRun : public StandInHomeRun {
protected:
  std::vector<std::string> stand_in_arguments() override { return {"--tools-catalogue"}; }

  json::Value cleaner_state() {
    return page_call("tool.state", json::Value(json::Object{{"toolId", "cleaner"}}));
  }
  // The error code of an ["err", {code}] answer; "" otherwise.
  static std::string error_code(const json::Value& answer) {
    if (!answer.is_array() || answer.as_array().size() != 2 || answer.as_array()[0] != json::Value("err")) return {};
    return string_member(answer.as_array()[1], "code");
  }
  // Whether a catalogue answer lists a tool.
  static bool lists_tool(const json::Value& answer, const std::string& id) {
    return json::to_text(answer).find("\"id\":\"" + id + "\"") != std::string::npos;
  }
};

TEST_F(PageToolsRun, TheToolHostSeesACatalogueRefreshedAfterItsFirstRead) {
  // The catalogue the program holds first lists only the harbour helper.
  json::Value first;
  ASSERT_TRUE(wait_until(
      [&] {
        first = invoke("ext_tools_manifest", R"({"refresh":false})");
        return lists_tool(first, "harbor-helper");
      },
      30s))
      << json::to_text(first) << "\n" << program_log();
  EXPECT_FALSE(lists_tool(first, "cleaner")) << json::to_text(first);

  ASSERT_EQ(open_gta6_page(), "yes") << program_log();
  ASSERT_TRUE(enter_block_frame());
  const json::Value before = cleaner_state();
  EXPECT_EQ(error_code(before), "unavailable") << json::to_text(before);
  ASSERT_TRUE(leave_block_frame());

  // A newer catalogue that lists the page's tool, loaded by the main window.
  ASSERT_TRUE(post_stand_in_control("/__maker/tools-catalogue?tools=with-page-tool"));
  const json::Value refreshed = invoke("ext_tools_manifest", R"({"refresh":true})");
  ASSERT_TRUE(lists_tool(refreshed, "cleaner")) << json::to_text(refreshed) << "\n" << program_log();

  // The page's next call, without a restart, sees it.
  ASSERT_TRUE(enter_block_frame());
  const json::Value after = cleaner_state();
  ASSERT_TRUE(after.is_array() && !after.as_array().empty()) << json::to_text(after);
  EXPECT_EQ(after.as_array()[0], json::Value("ok")) << json::to_text(after) << "\n" << program_log();
  EXPECT_FALSE(string_member(after.as_array().size() == 2 ? after.as_array()[1] : json::Value(), "install").empty())
      << json::to_text(after);
}

}  // namespace
}  // namespace ridod::e2e
