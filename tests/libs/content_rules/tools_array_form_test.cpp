// Tools in the array form of a tool entry: only an object is taken apart
// member by member, so a member of the wrong form inside an array drops the
// tool as "shape"; the members the array form does read still pass the
// checks that the object form applies to them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "content_rules/tools_manifest.hpp"

namespace ridod::content_rules {
namespace {

// Each member is raw JSON text pasted into the tool array as it stands, so a string value has to
// bring its own quotes. The install default holds game mod, purge flag and uninstall key in that
// order; the package would be the fifth element, and the array may end before it.
struct Parts {
  std::string description = "null";
  std::string preview = "null";
  std::string install = R"([null, null, "Tool"])";
  std::string download_page = "null";
};

// Positions: id, kind, game, name, summary, permissions, accountLink,
// description, icon, preview, contract, minLanternhall, install,
// downloadPage.
std::string tool_array(std::string_view id, const Parts& p) {
  return R"([")" + std::string(id) + R"(", null, "GTA6", "Tool", "", null, null, )" + p.description + ", null, " +
         p.preview + R"(, {"min": 1, "max": 2}, null, )" + p.install + ", " + p.download_page + "]";
}

std::string document(const std::string& tool) { return R"({"schema": 1, "seq": 5, "tools": [)" + tool + "]}"; }

struct ArrayFormCase {
  std::string what;
  Parts parts;
  bool kept;
  std::vector<std::string> issues;
};

// A value of the wrong form costs the whole tool, and the issue says "shape" without naming the
// member. A value of the right form that a check refuses costs just that member, and the issue
// gives its path.
TEST(ToolsArrayForm, WrongMembersDropTheToolAsShape) {
  const std::string line81(81, 'x');
  const ArrayFormCase cases[] = {
      {"plain", {}, true, {}},
      {"description of the wrong form", {.description = "5"}, false, {"shape"}},
      {"description with a number line", {.description = R"(["a", 1])"}, false, {"shape"}},
      {"preview of the wrong form", {.preview = "7"}, false, {"shape"}},
      {"download page of the wrong form", {.download_page = "[]"}, false, {"shape"}},
      {"package of the wrong form", {.install = R"([null, null, "Tool", null, "x"])"}, false, {"shape"}},
      {"game mod of the wrong form", {.install = R"([5, null, "Tool"])"}, false, {"shape"}},
      {"purge of the wrong form", {.install = R"([null, "yes", "Tool"])"}, false, {"shape"}},
      // Read, then checked like the members of an object.
      {"description too long", {.description = R"([")" + line81 + R"("])"}, true, {"description"}},
      {"preview address refused", {.preview = R"("http://example.com/p.png")"}, true, {"preview"}},
      {"download page refused", {.download_page = R"("ftp://example.com/")"}, true, {"downloadPage"}},
      {"game mod without its runtime",
       {.install = R"([{"runtime": "ue4ss", "name": "M", "source": "m", "builds": ["1"]}, null, "Tool"])"},
       true,
       {"install.gameMod"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto manifest = parse_tools_manifest(document(tool_array("t1", c.parts)), ManifestPolicy{});
    // A dropped tool still leaves a readable document, so the parse itself has to succeed in each
    // case.
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->tools.size(), c.kept ? 1u : 0u);
    std::vector<ManifestIssue> expected;
    for (const auto& path : c.issues) expected.push_back({std::string("t1"), path});
    EXPECT_EQ(manifest->issues, expected);
    // The size expectation above does not stop the test, so the test for an empty list keeps
    // tools[0] in range. In the kept cases the four members are either null in the array or
    // refused, so none may hold a value.
    if (c.kept && !manifest->tools.empty()) {
      const ToolEntry& tool = manifest->tools[0];
      EXPECT_FALSE(tool.preview.has_value());
      EXPECT_FALSE(tool.download_page.has_value());
      EXPECT_FALSE(tool.install.game_mod.has_value());
      EXPECT_FALSE(tool.description.has_value());
    }
  }
}

// Trimming is not a refusal: the two spaces on each side go, and no issue is left.
TEST(ToolsArrayForm, ReadDescriptionIsTrimmedLikeTheObjectForm) {
  const auto manifest =
      parse_tools_manifest(document(tool_array("t1", {.description = R"(["  a word  "])"})), ManifestPolicy{});
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(manifest->tools.size(), 1u);
  EXPECT_EQ(manifest->tools[0].description, std::vector<std::string>{"a word"});
  EXPECT_TRUE(manifest->issues.empty());
}

// The wrong values 5, 7 and "x" stand here in an object, so the tool stays and each leaves an
// issue of its own. "install" comes before the other two in the text, yet its package issue comes
// last: the order of issues is the reader's, not the text's.
TEST(ToolsArrayForm, ObjectMembersStillFailOnTheirOwn) {
  const std::string tool = R"({"id": "t1", "game": "GTA6", "name": "Tool", "contract": {"min": 1, "max": 2},
                                "install": {"uninstallKey": "Tool", "package": "x"}, "description": 5, "preview": 7})";
  const auto manifest = parse_tools_manifest(document(tool), ManifestPolicy{});
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->tools.size(), 1u);
  EXPECT_EQ(manifest->issues, (std::vector<ManifestIssue>{{std::string("t1"), "description"},
                                                          {std::string("t1"), "preview"},
                                                          {std::string("t1"), "install.package"}}));
}

}  // namespace
}  // namespace ridod::content_rules
