#include "content_rules/pack_manifest.hpp"

#include <gtest/gtest.h>

#include "content_rules/address_rules.hpp"

namespace ridod::content_rules {
namespace {

std::string pack(std::string_view id = "\"aion2-voice-zh\"", std::string_view replace_key = "",
                 std::string_view value = "") {
  std::vector<std::pair<std::string, std::string>> members = {
      {"id", std::string(id)},
      {"game", "\"aion2\""},
      {"clients", R"(["AION2"])"},
      {"version", "\"1.2.3-hotfix\""},
      {"download", R"({"size": 10, "sha256": ")" + std::string(64, 'A') + R"("})"},
      {"installed", R"({"files": 3, "bytes": 30})"},
      {"basePak", R"({"locale": "zh-CN", "chunk": "12", "size": 5, "sha256": ")" + std::string(64, 'b') + R"("})"}};
  if (replace_key == "minLanternhall") members.push_back({"minLanternhall", std::string(value)});
  std::string out;
  for (auto& [key, member] : members) {
    if (key == replace_key) member = std::string(value);
    if (member.empty()) continue;
    if (!out.empty()) out += ", ";
    out += "\"" + key + "\": " + member;
  }
  return "{" + out + "}";
}

std::string ascii_upper_for_test(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string pack_document(const std::string& packs, std::string_view seq = "3") {
  return R"({"schema": 1, "seq": )" + std::string(seq) + R"(, "packs": [)" + packs + "]}";
}

TEST(PackManifest, SelectsTheFirstAcceptableEntry) {
  const auto manifest = parse_pack_manifest(pack_document(pack() + "," + pack() + "," + pack("\"other\"") + "," + pack("7")), "2.10.4");
  ASSERT_TRUE(manifest.has_value());
  ASSERT_TRUE(manifest->pack.has_value());
  EXPECT_FALSE(manifest->pack->download.url.has_value());
  EXPECT_FALSE(manifest->pack->needs_update);
  const std::vector<NotSelectedPack> expected = {
      {1, "aion2-voice-zh", "notSelected"}, {2, "other", "id"}, {3, std::nullopt, "id"}};
  EXPECT_EQ(manifest->not_selected, expected);
}

TEST(PackManifest, EntryRulesInOrder) {
  const std::string url_on_host = "\"https://" + std::string(download_host()) + "/packs/zh.zip\"";
  struct Case {
    std::string key;
    std::string value;
    std::string path;  // empty: accepted
    bool needs_update = false;
  };
  const std::vector<Case> cases = {
      {"game", "\"aion\"", "game"},
      {"clients", R"(["  "])", "clients"},
      {"clients", "[]", "clients"},
      {"clients", "\"AION2\"", "shape"},
      {"version", "\"1.2\"", "version"},
      {"version", "\"1.2." + std::string(25, '9') + "\"", "version"},
      {"download", R"({"url": )" + url_on_host + R"(, "size": 10, "sha256": ")" + std::string(64, 'a') + R"("})", ""},
      {"download", R"({"url": "https://elsewhere.example/zh.zip", "size": 10, "sha256": ")" + std::string(64, 'a') + R"("})",
       "download.url"},
      {"download", R"({"url": null, "size": 0, "sha256": ")" + std::string(64, 'a') + R"("})", "download.size"},
      {"download", "null", "shape"},
      {"installed", R"({"files": 0, "bytes": 30})", "installed"},
      {"installed", R"({"files": 3, "bytes": 1.0})", "shape"},
      {"download", R"({"size": 10, "sha256": "abc"})", "download.sha256"},
      {"basePak", R"({"locale": "zh-cn", "chunk": "12", "size": 5, "sha256": ")" + std::string(64, 'b') + R"("})",
       "basePak.locale"},
      {"basePak", R"({"locale": "zh-CN", "chunk": "1234567890", "size": 5, "sha256": ")" + std::string(64, 'b') + R"("})",
       "basePak.chunk"},
      {"basePak", R"({"locale": "zh-CN", "chunk": "", "size": 5, "sha256": ")" + std::string(64, 'b') + R"("})",
       "basePak.chunk"},
      {"basePak", R"({"locale": "zh-CN", "chunk": 3, "size": 5, "sha256": ")" + std::string(64, 'b') + R"("})", "shape"},
      {"minLanternhall", "\"2.10.4\"", ""},
      {"minLanternhall", "\"2.10.5\"", "", true},
      {"minLanternhall", "\"3.0.0-rc\"", "", true},
      {"minLanternhall", "null", ""},
      {"minLanternhall", "\"2.10\"", "minLanternhall"},
  };
  for (const auto& c : cases) {
    const auto manifest = parse_pack_manifest(pack_document(pack("\"aion2-voice-zh\"", c.key, c.value)), "2.10.4");
    ASSERT_TRUE(manifest.has_value()) << c.key << "=" << c.value;
    if (c.path.empty()) {
      ASSERT_TRUE(manifest->pack.has_value()) << c.key << "=" << c.value;
      EXPECT_EQ(manifest->pack->needs_update, c.needs_update) << c.key << "=" << c.value;
    } else {
      EXPECT_FALSE(manifest->pack.has_value()) << c.key << "=" << c.value;
      ASSERT_EQ(manifest->not_selected.size(), 1u);
      EXPECT_EQ(manifest->not_selected[0].path, c.path) << c.key << "=" << c.value;
    }
  }
}

TEST(PackManifest, DocumentFailures) {
  EXPECT_FALSE(parse_pack_manifest(pack_document(pack(), "0"), "2.10.4").has_value());
  EXPECT_FALSE(parse_pack_manifest(pack_document(pack()), "2.10").has_value());
  EXPECT_FALSE(parse_pack_manifest(R"({"schema": 1, "seq": 1, "packs": {}})", "2.10.4").has_value());
  EXPECT_FALSE(parse_pack_manifest(R"({"schema": 2, "seq": 1, "packs": []})", "2.10.4").has_value());
  EXPECT_FALSE(parse_pack_manifest("[", "2.10.4").has_value());
  const auto empty = parse_pack_manifest(pack_document(pack("\"x\"")), "2.10.4");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->pack.has_value());
}

TEST(PackManifest, DownloadAddressRule) {
  const std::string host(download_host());
  EXPECT_FALSE(pack_download_url_refused("https://" + host + "/"));
  EXPECT_FALSE(pack_download_url_refused("https://" + host + "/a/b.zip?x=1#f"));
  for (const std::string& refused :
       {"http://" + host + "/a", "HTTPS://" + host + "/a", "https://" + ascii_upper_for_test(host) + "/a",
        "https://" + host + ":443/a", "https://u@" + host + "/a", " https://" + host + "/a", "https://" + host + "./a",
        "https://" + host, std::string("not a url")}) {
    EXPECT_TRUE(pack_download_url_refused(refused)) << refused;
  }
}

TEST(PackManifest, SmallTextRules) {
  EXPECT_TRUE(is_locale_code("zh-CN"));
  EXPECT_FALSE(is_locale_code("zh-cn"));
  EXPECT_FALSE(is_locale_code("zh_CN"));
  EXPECT_TRUE(is_short_decimal_number("123456789"));
  EXPECT_FALSE(is_short_decimal_number("1234567890"));
  EXPECT_EQ(parse_version_triple("18446744073709551615.0.1+x"), (VersionTriple{18446744073709551615ULL, 0, 1}));
  EXPECT_FALSE(parse_version_triple("18446744073709551616.0.1").has_value());
}

}  // namespace
}  // namespace ridod::content_rules
