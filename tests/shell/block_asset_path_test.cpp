// The one block asset path rule, as asset keys, permit entries and frame
// addresses see it: pieces, never a URL resolution.
#include <gtest/gtest.h>

#include "core/text/block_asset_path.hpp"
#include "shell/core/block_frame.hpp"

namespace ridod::shell {
namespace {

struct PathCase {
  const char* what;
  std::string in;
  std::string out;
};

TEST(BlockAssetPathRule, PiecesBecomeSegmentsWithoutResolution) {
  const PathCase cases[] = {
      {"plain path unchanged", "index.html", "index.html"},
      {"nested plain path", "assets/js/app.js", "assets/js/app.js"},
      {"dot pieces dropped, not resolved", "a/./b/../c", "a/b/c"},
      {"leading dot piece", "./index.html", "index.html"},
      {"blank encoded", "my page.html", "my%20page.html"},
      {"query mark stays in the path", "page.html?x=1", "page.html%3Fx=1"},
      {"hash stays in the path", "page.html#top", "page.html%23top"},
      {"percent encoded, never decoded", "50%.png", "50%25.png"},
      {"empty middle piece kept", "a//b", "a//b"},
      {"trailing slash kept", "a/", "a/"},
      {"leading slashes removed", "///a/b", "a/b"},
      {"empty text", "", ""},
      {"only dots", "./..", ""},
      {"non-ASCII bytes encoded", "\xE8\xA3\x85.txt", "%E8%A3%85.txt"},
      {"braces, quotes and angle brackets", "{a}\"<b>`", "%7Ba%7D%22%3Cb%3E%60"},
  };
  for (const PathCase& c : cases) EXPECT_EQ(text::normalize_block_asset_path(c.in), c.out) << c.what;
}

// Whatever the path, the result stays below the origin's root: no piece of
// it is "..", it never starts with "/", and encoded or backslash forms of a
// dot piece stay literal data.
TEST(BlockAssetPathRule, TraversalAttemptsStayBelowTheRoot) {
  const PathCase cases[] = {
      {"leading parent pieces", "../../etc/passwd", "etc/passwd"},
      {"parent pieces past the start", "a/../../../b", "a/b"},
      {"absolute path", "/etc/passwd", "etc/passwd"},
      {"only parents", "../..", ""},
      {"encoded dots stay literal", "%2e%2e/secret", "%252e%252e/secret"},
      {"mixed encoded dot", ".%2e/secret", ".%252e/secret"},
      {"backslash parents are data", "..\\..\\secret", "..%5C..%5Csecret"},
      {"backslash inside a piece", "a\\..\\b", "a%5C..%5Cb"},
      {"control characters encoded", "a\t/\n..", "a%09/%0A.."},
      {"query cannot cut the path", "../x?../../y", "x%3F../y"},
      {"hash cannot cut the path", "../x#/../y", "x%23/y"},
      {"three dots is a name", ".../x", ".../x"},
  };
  for (const PathCase& c : cases) {
    const std::string got = text::normalize_block_asset_path(c.in);
    EXPECT_EQ(got, c.out) << c.what;
    EXPECT_FALSE(got.starts_with("/")) << c.what;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = got.find('/', start);
      const std::string piece = got.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      EXPECT_NE(piece, "..") << c.what;
      EXPECT_NE(piece, ".") << c.what;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
}

// The rule is the same function wherever the shell names it.
TEST(BlockAssetPathRule, ShellNameIsTheOneRule) {
  EXPECT_EQ(normalize_block_asset_path("a/./b/../c"), "a/b/c");
  EXPECT_EQ(&normalize_block_asset_path, &text::normalize_block_asset_path);
}

}  // namespace
}  // namespace ridod::shell
