/*
 * Checks the rules that tie a page manifest to the unpacked files of its package, with no ZIP,
 * JSON or signature involved. valid_manifest derives a matching manifest from the map that
 * package_files returns, and the refusal table then changes the manifest, the map or both before
 * calling check_page_manifest. The expected error paths hold indexes and first-found names, so
 * they rest on the map's name order: img/logo.png is files[0] and index.html is files[1].
 */
#include "content_rules/page_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "page_fixture.hpp"

namespace ridod::content_rules {
namespace {

// The index.html content is 6 bytes long, which is why the size case that writes 7 must be
// refused.
PageFiles package_files() {
  return {{"index.html", testing::to_bytes("<html>")}, {"img/logo.png", testing::to_bytes("png")}};
}

// Takes sizes and digests from the same map the check receives, so a fresh pair agrees and each
// case adds its own mismatch. The preferences group has to be declared because the manifest
// carries preferences.
PageManifest valid_manifest(const PageFiles& files) {
  PageManifest manifest;
  manifest.entry = "index.html";
  manifest.min_api_version = "1.2.0";
  manifest.permission_groups = {"ui", "preferences"};
  for (const auto& [name, bytes] : files) {
    manifest.files.push_back(PageFile{name, bytes.size(),
                                      testing::sha256_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))});
  }
  manifest.preferences["theme-2"] = EnumPreference{{"dark", "light"}};
  manifest.preferences["volume"] = IntegerPreference{0, 100};
  manifest.preferences["tips"] = BooleanPreference{};
  return manifest;
}

TEST(PageManifestRules, ValidManifestPasses) {
  const auto files = package_files();
  EXPECT_TRUE(check_page_manifest(valid_manifest(files), files).has_value());
}

// Where a change breaks more than one rule, the expected path shows which is reported first: the
// a.htm case also leaves a.htm unlisted, yet the entry error wins.
TEST(PageManifestRules, RefusalsWithTheirPaths) {
  struct Case {
    const char* what;
    std::function<void(PageManifest&, PageFiles&)> change;
    std::string path;
    std::string message;
  };
  // One byte past the limit, as 64 bytes are accepted in PreferenceBoundsAndKeyForms. A case
  // lambda captures this by reference, so it has to outlive the table.
  const std::string big_value(65, 'v');
  const std::vector<Case> cases = {
      {"two-part api version", [](PageManifest& m, PageFiles&) { m.min_api_version = "1.0"; },
       "manifest.json.minApiVersion", "须为 SemVer"},
      {"htm entry", [](PageManifest& m, PageFiles& f) { m.entry = "a.htm"; f["a.htm"] = {}; }, "manifest.json.entry",
       "入口须指向包内列明的 HTML 文件"},
      {"entry in other case",
       [](PageManifest&, PageFiles& f) {
         // The manifest still names index.html, so both the entry and files[1] now miss their
         // file; the entry is checked first.
         f.erase("index.html");
         f["Index.html"] = testing::to_bytes("<html>");
       },
       "manifest.json.entry", "入口须指向包内列明的 HTML 文件"},
      {"ui twice", [](PageManifest& m, PageFiles&) { m.permission_groups = {"ui", "preferences", "ui"}; },
       "manifest.json.permissionGroups", "未知或重复的组 ui"},
      {"UI", [](PageManifest& m, PageFiles&) { m.permission_groups = {"UI"}; }, "manifest.json.permissionGroups",
       "未知或重复的组 UI"},
      {"preferences without group", [](PageManifest& m, PageFiles&) { m.permission_groups = {"ui"}; },
       "manifest.json.preferences", "未声明 preferences 权限组"},
      {"min above max", [](PageManifest& m, PageFiles&) { m.preferences["volume"] = IntegerPreference{6, 5}; },
       "manifest.json.preferences.volume", "键、类型或取值范围无效"},
      {"min below the safe range",
       [](PageManifest& m, PageFiles&) { m.preferences["volume"] = IntegerPreference{-9007199254740992, 5}; },
       "manifest.json.preferences.volume", "键、类型或取值范围无效"},
      {"empty enum", [](PageManifest& m, PageFiles&) { m.preferences["theme-2"] = EnumPreference{}; },
       "manifest.json.preferences.theme-2", "键、类型或取值范围无效"},
      {"enum value of 65 bytes", [&](PageManifest& m, PageFiles&) { m.preferences["theme-2"] = EnumPreference{{big_value}}; },
       "manifest.json.preferences.theme-2", "键、类型或取值范围无效"},
      {"enum value twice", [](PageManifest& m, PageFiles&) { m.preferences["theme-2"] = EnumPreference{{"a", "a"}}; },
       "manifest.json.preferences.theme-2", "键、类型或取值范围无效"},
      {"uppercase key", [](PageManifest& m, PageFiles&) { m.preferences["Theme"] = BooleanPreference{}; },
       "manifest.json.preferences.Theme", "键、类型或取值范围无效"},
      {"digit first", [](PageManifest& m, PageFiles&) { m.preferences["1a"] = BooleanPreference{}; },
       "manifest.json.preferences.1a", "键、类型或取值范围无效"},
      {"33-byte key", [](PageManifest& m, PageFiles&) { m.preferences[std::string(33, 'k')] = BooleanPreference{}; },
       "manifest.json.preferences." + std::string(33, 'k'), "键、类型或取值范围无效"},
      {"same path twice", [](PageManifest& m, PageFiles&) { m.files.push_back(m.files[0]); }, "manifest.json.files[2]",
       "非法或重复文件路径"},
      {"bad path", [](PageManifest& m, PageFiles&) { m.files[0].path = "img/../x.png"; }, "manifest.json.files[0]",
       "非法或重复文件路径"},
      {"path in other case", [](PageManifest& m, PageFiles&) { m.files[0].path = "img/Logo.png"; },
       "manifest.json.files[0]", "ZIP 中缺少文件或路径大小写不符"},
      {"size", [](PageManifest& m, PageFiles&) { m.files[1].size = 7; }, "manifest.json.files[1].size",
       "与解压后的大小不符"},
      {"uppercase digest",
       [](PageManifest& m, PageFiles&) {
         // The digest keeps its value and only its letters change case, so the comparison is on
         // exact lower-case text.
         for (char& c : m.files[1].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "manifest.json.files[1].sha256", "与解压后的 SHA-256 不符"},
      {"unlisted files",
       [](PageManifest&, PageFiles& f) {
         // Inserted with z.txt first, but b.txt is reported, since leftover files are walked in
         // name order.
         f["z.txt"] = {};
         f["b.txt"] = {};
       },
       "page.zip/b.txt", "未列入清单文件表"},
  };
  for (const auto& c : cases) {
    // Both are rebuilt for each case, because change edits them in place.
    auto files = package_files();
    auto manifest = valid_manifest(files);
    c.change(manifest, files);
    const auto result = check_page_manifest(manifest, files);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), SubmissionFieldError(c.path, c.message)) << c.what;
  }
}

TEST(PageManifestRules, PreferenceBoundsAndKeyForms) {
  EXPECT_TRUE(is_valid_preference_rule(IntegerPreference{5, 5}));
  // These are the ends of the allowed range, minus and plus 2^53 - 1; one step further is refused
  // on either side.
  EXPECT_TRUE(is_valid_preference_rule(IntegerPreference{-9007199254740991, 9007199254740991}));
  EXPECT_FALSE(is_valid_preference_rule(IntegerPreference{0, 9007199254740992}));
  EXPECT_TRUE(is_valid_preference_rule(EnumPreference{{std::string(64, 'v')}}));
  auto files = package_files();
  auto manifest = valid_manifest(files);
  manifest.preferences["a-1b"] = BooleanPreference{};
  // The longest key: 32 bytes pass, 33 are refused above.
  manifest.preferences[std::string(32, 'k')] = BooleanPreference{};
  EXPECT_TRUE(check_page_manifest(manifest, files).has_value());
}

TEST(PageManifestRules, EmptyFileListNeverPasses) {
  auto files = package_files();
  auto manifest = valid_manifest(files);
  // The entry is looked up in the unpacked files, not in this list, so it still passes and the
  // refusal comes from the first unlisted name.
  manifest.files.clear();
  const auto result = check_page_manifest(manifest, files);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SubmissionFieldError("page.zip/img/logo.png", "未列入清单文件表"));
}

}  // namespace
}  // namespace ridod::content_rules
