#include <gtest/gtest.h>

#include "shell/block_frame.hpp"

namespace ridod::shell {
namespace {

TEST(BlockFrameTest, AssetPathsBecomeUrlPathsPieceByPiece) {
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "index.html"},
      {"assets/app.js", "assets/app.js"},
      {"my page.html", "my%20page.html"},
      {"../secret", "secret"},
      {"///a/b", "a/b"},
      {"a/./b/../c", "a/b/c"},
      {"a//b", "a//b"},
      {"a/", "a/"},
      {"", ""},
      {"..", ""},
      {"50%.png", "50%25.png"},
      {"q?x#y", "q%3Fx%23y"},
      {"a\\..\\b", "a%5C..%5Cb"},
      {"\xE8\xA3\x85.txt", "%E8%A3%85.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_block_asset_path(in), out) << in;
}

TEST(BlockFrameTest, MainViewNavigatesOnlyToAppAndBlockPages) {
  EXPECT_TRUE(main_view_navigation_allowed("ridod://localhost/index.html"));
  EXPECT_TRUE(main_view_navigation_allowed("ridod-block://localhost/gta6/index.html"));
  EXPECT_FALSE(main_view_navigation_allowed("ridod-block://localhost.evil/x"));
  EXPECT_FALSE(main_view_navigation_allowed("https://example.invalid/"));
  EXPECT_FALSE(main_view_navigation_allowed("about:blank"));
}

TEST(BlockFrameTest, TheSdkRunsOnlyInBlockFrames) {
  const std::string text = block_sdk_injection("SDK();");
  EXPECT_EQ(text,
            "(() => { if (window.parent === window || location.origin !== 'ridod-block://localhost' || 'ridod' in "
            "window) return;\nSDK();\n})();");
  EXPECT_NE(block_sdk_script.find("ridod:ready"), std::string_view::npos);
}

}  // namespace
}  // namespace ridod::shell
