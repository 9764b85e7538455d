// Serving the mounted page from memory: the exact headers and policy on
// every answer, content types by extension, and one 404 for everything
// that is not a file of the mounted page (other generation, other method,
// queries, dot segments, encodings, no page at all).
#include <gtest/gtest.h>

#include <array>

#include "blocks/pages/page_assets.hpp"
#include "page_world.hpp"

namespace ridod::blocks {
namespace {

using testing_pages::PagesWorld;

// Serves both as the start of each address and as the source named in the policy, so the literals
// in the tests below have to change together with it.
constexpr std::string_view blocks = "ridod-block://localhost";

std::string body_text(const BlockResponse& r) { return std::string(r.body.begin(), r.body.end()); }

TEST(BlockAssets, ContentTypesByExtension) {
  // Case is ignored, as "a.MJS" and "IMG.PNG" show. A name without a dot is looked up whole: "js"
  // counts as a script, while "README" matches nothing and falls back to plain bytes, the same as
  // the unlisted "bin".
  const std::pair<const char*, const char*> rows[] = {
      {"a.js", "text/javascript; charset=utf-8"}, {"a.MJS", "text/javascript; charset=utf-8"},
      {"x/y.Html", "text/html; charset=utf-8"},   {"a.htm", "text/html; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},       {"a.json", "application/json"},
      {"a.svg", "image/svg+xml"},                 {"IMG.PNG", "image/png"},
      {"a.jpg", "image/jpeg"},                    {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},                     {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},                   {"a.woff", "font/woff"},
      {"font.woff2", "font/woff2"},               {"data.bin", "application/octet-stream"},
      {"js", "text/javascript; charset=utf-8"},   {"README", "application/octet-stream"},
  };
  for (const auto& [path, type] : rows) EXPECT_EQ(block_asset_content_type(path), type) << path;
}

TEST(BlockAssets, TheMountedPageIsServedWithTheStrictHeaders) {
  PagesWorld w;
  ASSERT_EQ(w.permit_kind("gta6", 8, "mount"), "allowed");
  const auto page = current_mounted_page(*w.app, ridod::testing::to_instant(std::chrono::system_clock::now()));
  ASSERT_TRUE(page);

  // The last argument is the list of built-in files. It is empty here, so whatever is found comes
  // from the mounted package.
  const auto get = [&](std::string_view address) {
    return answer_block_request(page, RequestMethod::get, address, blocks, app_origin, {});
  };
  const auto index = get("ridod-block://localhost/gta6/8/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.reason, "OK");
  EXPECT_EQ(body_text(index), "<html>hello</html>");
  // Compared as a list, so order and spelling count as well as content. The sandbox directive
  // lacks allow-same-origin, which gives the page an opaque origin that browsers send as "null";
  // this is why the allowed origin is "null" and why the policy names the block address in full.
  // Only the app's own address may frame the page.
  const std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Access-Control-Allow-Origin", "null"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src ridod-block://localhost; style-src ridod-block://localhost; img-src "
       "ridod-block://localhost; font-src ridod-block://localhost; connect-src 'none'; frame-src 'none'; object-src "
       "'none'; base-uri 'none'; form-action 'none'; frame-ancestors ridod://localhost; sandbox allow-scripts"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), clipboard-read=(), clipboard-write=()"},
  };
  EXPECT_EQ(index.headers, headers);

  const std::pair<const char*, const char*> found[] = {
      {"IMG.PNG", "image/png"},
      {"data.bin", "application/octet-stream"},
      {"fonts/face.woff2", "font/woff2"},
      {"css/site.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
  };
  // Each file is asked for in the exact case and folder it has in the package; the same name in
  // another case is among the missing ones below.
  for (const auto& [path, type] : found) {
    const auto r = get(std::string("ridod-block://localhost/gta6/8/") + path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.content_type, type) << path;
  }

  // Paths are compared as they stand, neither decoded nor resolved. "css/../index.html" and
  // "index%2Ehtml" would both lead to a file that exists if they were, and still get 404.
  // "localhost.evil" begins with the whole block address, so a check of the prefix has to include
  // the slash that follows the host.
  const char* missing[] = {
      "ridod-block://localhost/gta6/7/index.html",     // another generation
      "ridod-block://localhost/pbz/8/index.html",      // another game
      "ridod-block://localhost/gta6/8/index.html?v=1",  // a query is part of the path
      "ridod-block://localhost/gta6/8/index.html#x",
      "ridod-block://localhost/gta6/8/./index.html",
      "ridod-block://localhost/gta6/8/css/../index.html",
      "ridod-block://localhost/gta6/8/../8/index.html",
      "ridod-block://localhost/gta6/8/%2e%2e/8/index.html",
      "ridod-block://localhost/gta6/8/index%2Ehtml",
      "ridod-block://localhost/gta6/8/img.png",  // exact case
      "ridod-block://localhost/gta6/8/manifest.json",
      "ridod-block://localhost/gta6/8/",
      "ridod-block://localhost.evil/gta6/8/index.html",
      "ridod://localhost/gta6/8/index.html",
  };
  for (const char* address : missing) {
    const auto r = get(address);
    EXPECT_EQ(r.status, 404) << address;
    EXPECT_EQ(r.reason, "Not Found");
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(body_text(r), "Unavailable");
    // The refusal carries as many headers as a served file, so the policy is not dropped on a 404.
    // Only the number is compared, because the content type differs.
    EXPECT_EQ(r.headers.size(), headers.size());
  }
  // Only GET, and only while a page is mounted.
  EXPECT_EQ(answer_block_request(page, RequestMethod::other, "ridod-block://localhost/gta6/8/index.html", blocks,
                                 app_origin, {})
                .status,
            404);
  EXPECT_EQ(answer_block_request(std::nullopt, RequestMethod::get, "ridod-block://localhost/gta6/8/index.html", blocks,
                                 app_origin, {})
                .status,
            404);

  // The address is put together from the block address, game, generation and entry file. It has to
  // be one that the handler serves, as the first request of this test shows; with no page there is
  // no address at all, rather than an empty one.
  EXPECT_EQ(block_frame_entry_address(page, blocks), "ridod-block://localhost/gta6/8/index.html");
  EXPECT_EQ(block_frame_entry_address(std::nullopt, blocks), std::nullopt);
  // Released: nothing is served any more.
  ASSERT_EQ(w.permit_kind("gta6", 8, "release"), "unavailable");
  // Looked up anew because `page` was read before the release and still holds a value.
  EXPECT_FALSE(current_mounted_page(*w.app, ridod::testing::to_instant(std::chrono::system_clock::now())));
}

// A mount can exist with no package behind it. Built-in files are then found by name under the
// mount's own game and generation, and any other name gets the usual 404 instead of a lookup in a
// package that is not there.
TEST(BlockAssets, APageWithoutPackageGetsOnlyTheBuiltInFiles) {
  BlockMount preview;
  preview.game_key = "pbz";
  preview.generation = 3;
  const std::array built_in{BuiltInPageFile{"ridod.js", "text/javascript; charset=utf-8", "sdk"}};
  const auto r = answer_block_request(preview, RequestMethod::get, "ridod-block://localhost/pbz/3/ridod.js", blocks,
                                      app_origin, built_in);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_text(r), "sdk");
  EXPECT_EQ(answer_block_request(preview, RequestMethod::get, "ridod-block://localhost/pbz/3/other.js", blocks,
                                 app_origin, built_in)
                .status,
            404);
  // With no package to name an entry file, the address falls back to index.html.
  EXPECT_EQ(block_frame_entry_address(preview, blocks), "ridod-block://localhost/pbz/3/index.html");
}

}  // namespace
}  // namespace ridod::blocks
