/*
 * Checks what the shell serves for a request path: the asset key that answers, its content type,
 * and the content security policy sent with the document. Requests go through serve_asset with a
 * table over the embedded pack and the production policy, and the policy text is then taken apart
 * one directive at a time. Script hashes are recomputed from the fixture site's files, so the
 * embedded policy is compared with values it did not supply. Lower-level checks cover the content
 * type rules, percent decoding and a pack with an undecodable entry.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>

#include "shell/core/app_context.hpp"
#include "shell/core/assets.hpp"
#include "support/temp_dir.hpp"

namespace ridod::shell {
namespace {

// Cuts the policy at "; " and returns what follows the directive's name. The blank added to the
// name matters: "style-src " does not match a part that starts "style-src-attr ". A directive that
// is absent gives an empty string.
std::string directive(const std::string& csp, const std::string& name) {
  std::size_t pos = 0;
  while (pos < csp.size()) {
    std::size_t end = csp.find("; ", pos);
    // The last directive has no separator after it, so its part runs to the end of the text; pos
    // then moves past the size and the loop stops.
    if (end == std::string::npos) end = csp.size();
    std::string part = csp.substr(pos, end - pos);
    if (part.rfind(name + " ", 0) == 0) return part.substr(name.size() + 1);
    pos = end + 2;
  }
  return {};
}

// Hashes the file's raw bytes, so even a changed line ending gives another value. The quotes
// belong to the policy syntax for a hash source.
std::string expected_hash(const std::string& file) {
  const std::string data = testing::read_bytes(std::filesystem::path(RIDOD_FIXTURE_SITE) / file);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The 32 digest bytes become 44 base64 characters plus a terminating NUL, which the string built
  // below relies on to find its end.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

class AssetsTest : public ::testing::Test {
protected:
  AssetTable table{embedded_asset_pack()};
  CspPolicy policy = production_csp();
};

TEST_F(AssetsTest, DocumentPathsGetTheDocumentWithAFreshStyleNonce) {
  // A set drops duplicates, so one nonce used for two of the five requests would leave fewer than
  // five entries.
  std::set<std::string> nonces;
  for (std::string_view path : {"/", "", "/index.html", "/settings", "/deep/view/"}) {
    auto served = serve_asset(table, policy, path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->key, "/index.html") << path;
    EXPECT_EQ(served->content_type, "text/html");
    ASSERT_TRUE(served->csp.has_value());
    std::smatch m;
    // The nonce is read from the served page and then looked for in the policy; if the two
    // differed, the browser would refuse the page's style element.
    ASSERT_TRUE(std::regex_search(served->bytes, m, std::regex("nonce=\"([0-9]+)\""))) << served->bytes;
    const std::string style = directive(*served->csp, "style-src");
    EXPECT_EQ(style, "'self' 'nonce-" + m[1].str() + "'");
    EXPECT_EQ(served->bytes.find("__RIDOD_STYLE_NONCE__"), std::string::npos);
    nonces.insert(m[1].str());
  }
  EXPECT_EQ(nonces.size(), 5u);
}

TEST_F(AssetsTest, ScriptSourcesListExactlyTheScriptHashes) {
  auto served = serve_asset(table, policy, "/");
  ASSERT_TRUE(served && served->csp);
  // The whole directive is compared, so an extra source, a missing hash or another order of the
  // two scripts fails.
  EXPECT_EQ(directive(*served->csp, "script-src"),
            "'self' " + expected_hash("assets/App-def.js") + " " + expected_hash("assets/index-abc.js"));
  EXPECT_EQ(directive(*served->csp, "style-src-attr"), "'none'");
  EXPECT_EQ(directive(*served->csp, "default-src"), "'none'");
  EXPECT_EQ(directive(*served->csp, "frame-ancestors"), "'none'");
}

TEST_F(AssetsTest, ContentTypesBySignatureAndExtension) {
  struct Case {
    std::string_view path;
    std::string_view key;
    std::string_view type;
  };
  // A trailing slash is dropped and percent escapes are decoded before the lookup: "%69ndex"
  // becomes "index", since 0x69 is "i".
  const Case cases[] = {
      {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
      {"/assets/index-abc.js/", "/assets/index-abc.js", "text/javascript"},
      {"/assets/index-ghi.css", "/assets/index-ghi.css", "text/css"},
      {"/brand/ridod.svg", "/brand/ridod.svg", "image/svg+xml"},
      {"/assets/icon-jkl.png", "/assets/icon-jkl.png", "image/png"},
      {"/assets/%69ndex-abc.js", "/assets/index-abc.js", "text/javascript"},
  };
  for (const Case& c : cases) {
    auto served = serve_asset(table, policy, c.path);
    ASSERT_TRUE(served.has_value()) << c.path;
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type) << c.path;
    // The policy goes with the document; these assets are served without one.
    EXPECT_FALSE(served->csp.has_value()) << c.path;
  }
  auto js = serve_asset(table, policy, "/assets/index-abc.js");
  EXPECT_EQ(js->bytes, "console.log(\"entry\");\n");
}

// An unknown extension, or none, falls back to text/html. The last case shows the data winning
// over the name: bytes FF D8 FF are a JPEG signature, so ".bin" does not matter.
TEST_F(AssetsTest, ExtensionTableForUnrecognisedData) {
  EXPECT_EQ(asset_content_type("/a.json", "{}"), "application/json");
  EXPECT_EQ(asset_content_type("/a.mjs", "x"), "text/javascript");
  EXPECT_EQ(asset_content_type("/a.ico", "x"), "image/vnd.microsoft.icon");
  EXPECT_EQ(asset_content_type("/a.unknown", "x"), "text/html");
  EXPECT_EQ(asset_content_type("/noext", "x"), "text/html");
  EXPECT_EQ(asset_content_type("/photo.bin", "\xFF\xD8\xFFxx"), "image/jpeg");
}

TEST(AssetTableTest, DamagedDataCountsAsAbsentAndFallsBackToTheDocument) {
  static const unsigned char garbage[] = {0x01, 0x02, 0x03, 0x04};
  const AssetPack& real = embedded_asset_pack();
  // The real entries are kept beside the damaged one because the fallback needs a readable
  // /index.html.
  std::vector<PackedAsset> assets(real.assets.begin(), real.assets.end());
  assets.push_back({"/broken.js", garbage, sizeof garbage});
  AssetPack pack{assets, real.script_hashes};
  AssetTable table(pack);
  // contains goes by the key alone, while get also has to unpack the data, so the two answers
  // differ for this entry.
  EXPECT_TRUE(table.contains("/broken.js"));
  EXPECT_FALSE(table.get("/broken.js").has_value());
  auto served = serve_asset(table, production_csp(), "/broken.js");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/index.html");
}

// Escapes are decoded to bytes first and then read as UTF-8: three escapes form one character,
// while a lone FF becomes U+FFFD, the bytes EF BF BD. "%zz" and the cut-off "%4" are not escapes
// and stay as written.
TEST(PercentDecodeTest, InvalidSequencesAreReplaced) {
  EXPECT_EQ(percent_decode_lossy("a%20b"), "a b");
  EXPECT_EQ(percent_decode_lossy("%E4%B8%AD"), "中");
  EXPECT_EQ(percent_decode_lossy("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace ridod::shell
