/*
 * Pins the rules that keep the app's own pages, block pages and other addresses apart. Block asset
 * paths are turned into URL text, addresses are judged for navigation in the main view and for
 * display in a frame, and the block SDK is wrapped in a guard that decides where it runs. The
 * checks are plain calls on strings with no shared state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "shell/core/block_frame.hpp"

namespace ridod::shell {
namespace {

TEST(BlockFrameTest, AssetPathsBecomeUrlPathsPieceByPiece) {
  // Dot pieces are dropped without cancelling the piece before them, so "a/./b/../c" keeps its b
  // and gives "a/b/c". A percent sign is itself encoded, so text that is already encoded gets
  // encoded once more.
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

TEST(BlockFrameTest, AppPagesAreShownOnlyAsTheTopDocument) {
  struct Case {
    std::string_view uri;
    FrameKind frame;
    FrameContentDecision expected;
  };
  constexpr Case cases[] = {
      {"ridod://localhost/", FrameKind::main_frame, FrameContentDecision::allow},
      {"ridod://localhost/index.html", FrameKind::main_frame, FrameContentDecision::allow},
      {"ridod://localhost/", FrameKind::sub_frame, FrameContentDecision::refuse},
      {"ridod://localhost", FrameKind::sub_frame, FrameContentDecision::refuse},
      {"ridod://localhost/index.html?notice=1#top", FrameKind::sub_frame, FrameContentDecision::refuse},
      // Another host, a port or capital letters still reach the app's
      // scheme handler.
      {"ridod://localhost:8080/index.html", FrameKind::sub_frame, FrameContentDecision::refuse},
      {"ridod://other/index.html", FrameKind::sub_frame, FrameContentDecision::refuse},
      {"RIDOD://LOCALHOST/index.html", FrameKind::sub_frame, FrameContentDecision::refuse},
      {"ridod:index.html", FrameKind::sub_frame, FrameContentDecision::refuse},
      // Block pages belong in frames; the navigation rule decides the rest.
      {"ridod-block://localhost/gta6/1/index.html", FrameKind::sub_frame, FrameContentDecision::allow},
      {"ridod-block://localhost/gta6/1/index.html", FrameKind::main_frame, FrameContentDecision::allow},
      {"ridodx://localhost/", FrameKind::sub_frame, FrameContentDecision::allow},
      {"about:blank", FrameKind::sub_frame, FrameContentDecision::allow},
      {"", FrameKind::sub_frame, FrameContentDecision::allow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_frame_content(c.uri, c.frame), c.expected)
        << c.uri << (c.frame == FrameKind::main_frame ? " (top document)" : " (frame)");
  }
}

// The wrapper returns early in a top window (which is its own parent), on any origin but the block
// one, and where window already has a "ridod" member, so a second injection into the same page
// does nothing.
TEST(BlockFrameTest, TheSdkRunsOnlyInBlockFrames) {
  const std::string text = block_sdk_injection("SDK();");
  // The newlines around the SDK text are part of the expected value; the one after it keeps a
  // closing line comment in the SDK from swallowing the wrapper's end.
  EXPECT_EQ(text,
            "(() => { if (window.parent === window || location.origin !== 'ridod-block://localhost' || 'ridod' in "
            "window) return;\nSDK();\n})();");
  EXPECT_NE(block_sdk_script.find("ridod:ready"), std::string_view::npos);
}

}  // namespace
}  // namespace ridod::shell
