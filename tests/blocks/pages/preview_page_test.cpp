// The preview build's page: its digest binds the page to its manifest with
// a zero byte between them, the manifest reads as the declaration it is,
// and a mounted page without a package serves exactly its four files.
#include <gtest/gtest.h>

#include <string>

#include "blocks/pages/page_assets.hpp"
#include "blocks/pages/preview_page.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"

namespace ridod::blocks {
namespace {

constexpr std::string_view preview_blocks_origin = "ridod-block://localhost";

TEST(PreviewPage, TheDigestHashesTheZeroByteBetweenPageAndManifest) {
  const std::string digest = preview_page_digest();
  // 64 lower-case hex digits are the text form of a 32-byte SHA-256 hash; the next check refuses
  // upper case.
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);

  std::string separated(preview_index_html);
  // Added as a single character on purpose: appending the literal "\0" as a C string would add
  // nothing, since its length ends at the zero. Without a separator, "ab" with "c" and "a" with
  // "bc" would hash the same bytes, so text could move between page and manifest unnoticed.
  separated.push_back('\0');
  separated.append(preview_page_manifest);
  EXPECT_EQ(digest, crypto::sha256_hex(separated));
  // Joined directly, the two texts give another digest.
  EXPECT_NE(digest, crypto::sha256_hex(std::string(preview_index_html) + std::string(preview_page_manifest)));
}

TEST(PreviewPage, TheManifestDeclaresThePreferencesGroup) {
  // Pins the exact text. The manifest's bytes go into the digest, so even a changed space or a
  // lost final newline gives another digest.
  EXPECT_EQ(preview_page_manifest.size(), 239u);
  EXPECT_TRUE(preview_page_manifest.ends_with("}\n"));
  const auto value = json::from_text<json::Value>(std::string(preview_page_manifest));
  ASSERT_TRUE(value.has_value());
  const auto* groups = value->as_object().find("permissionGroups");
  ASSERT_NE(groups, nullptr);
  ASSERT_TRUE(groups->is_array());
  // The size has to be asserted before element 0 is read; an empty array would make that access
  // invalid.
  ASSERT_EQ(groups->as_array().size(), 1u);
  EXPECT_EQ(groups->as_array()[0].as_string(), "preferences");
  const auto* preferences = value->as_object().find("preferences");
  ASSERT_NE(preferences, nullptr);
  for (const char* name : {"console-mode", "list-limit", "sort-order"})
    EXPECT_NE(preferences->as_object().find(name), nullptr) << name;
}

TEST(PreviewPage, APageWithoutAPackageServesItsFourFilesOnly) {
  const std::string bridge = "/* bridge */";
  const auto files = preview_page_files(bridge);
  BlockMount page;
  page.game_key = "gta6";
  page.generation = 3;
  const std::optional<BlockMount> mounted = page;
  // An address is the origin, the game key, the generation and then the file name, so these match
  // the mount's "gta6" and 3.
  const std::string prefix = std::string(preview_blocks_origin) + "/gta6/3/";
  struct Case {
    std::string path;
    int status;
    std::string content_type;
  };
  // The manifest has a text of its own, yet asking for it gives 404. The last two rows show that
  // the name is compared as received: neither a leading "./" nor a query is stripped to reach
  // index.html.
  const Case cases[] = {
      {"index.html", 200, "text/html; charset=utf-8"},
      {"ridod.js", 200, "text/javascript; charset=utf-8"},
      {"preview.js", 200, "text/javascript; charset=utf-8"},
      {"preview-block.css", 200, "text/css; charset=utf-8"},
      {"manifest.json", 404, "text/plain; charset=utf-8"},
      {"./index.html", 404, "text/plain; charset=utf-8"},
      {"index.html?v=1", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto answer = answer_block_request(mounted, RequestMethod::get, prefix + c.path, preview_blocks_origin,
                                             "ridod://localhost", files);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.content_type, c.content_type) << c.path;
  }
  const auto bridge_answer = answer_block_request(mounted, RequestMethod::get, prefix + "ridod.js",
                                                  preview_blocks_origin, "ridod://localhost", files);
  // The bridge text handed to preview_page_files comes back byte for byte as ridod.js.
  EXPECT_EQ(std::string(bridge_answer.body.begin(), bridge_answer.body.end()), bridge);
  const auto page_answer = answer_block_request(mounted, RequestMethod::get, prefix + "index.html",
                                                preview_blocks_origin, "ridod://localhost", files);
  const std::string html(page_answer.body.begin(), page_answer.body.end());
  EXPECT_NE(html.find("<title>接口预览</title>"), std::string::npos);
  // The page has to name the bridge script ahead of preview.js.
  EXPECT_LT(html.find("./ridod.js"), html.find("./preview.js"));
}

}  // namespace
}  // namespace ridod::blocks
