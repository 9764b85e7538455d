#include "content_rules/mods_catalog.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "content_rules/json_documents.hpp"
#include "core/json/codec.hpp"
#include "libs/content_rules/rules_fixture.hpp"

namespace ridod::content_rules {
namespace {

using ridod::testing::sha;

std::string mods_host() { return "https://" + std::string(download_host()) + "/"; }

// A mod entry that passes every rule for the plain policy.
std::string entry_json(std::string_view id = "abc", std::string_view version = "1.2",
                       std::string_view folder = "AbcMod") {
  const std::string i(id);
  const std::string v(version);
  return R"({"id": ")" + i + R"(", "game": "gta6", "name": "Abc", "summary": "A mod", "category": "mod", "version": ")" + v +
         R"(", "upstream": {"provider": "Nexus", "pageUrl": "https://example.org/m", "version": "1.2",
             "authors": ["someone"], "permissionEvidenceRef": "ticket-17"},
           "distribution": {"mode": "mirror", "originalUrl": "https://example.org/m/file"},
           "upstreamArtifact": {"fileName": "abc.zip", "sha256": ")" + sha() + R"(", "size": 100},
           "deliveryArtifact": {"url": ")" + mods_host() + "mods/files/" + i + "/" + v + "/" + i + "-" + v + R"(.zip", "sha256": ")" +
         sha('b') + R"(", "size": 100},
           "carrier": "ue4ss_lua",
           "install": {"adapterId": "ue4ss-mods", "source": "", "modFolder": ")" + std::string(folder) +
         R"(", "files": [{"path": "Scripts/main.lua", "sha256": ")" + sha('c') + R"(", "size": 10}]},
           "runtimeRequirements": [{"id": "ue4ss", "version": "3.0.1"}],
           "builds": ["100"],
           "images": [{"url": ")" + mods_host() + "mods/images/" + i + "/" + sha('d') + R"(.webp", "sha256": ")" + sha('d') +
         R"(", "size": 10, "width": 10, "height": 10}]})";
}

std::string catalog_document(const std::string& mods, std::string_view seq = "4") {
  return R"({"kind": "ridod.mods-catalog", "schema": 1, "game": "gta6", "seq": )" + std::string(seq) +
         R"(, "issuedAt": "2026-10-11T08:00:00Z", "mods": [)" + mods + "]}";
}

ModEntry entry() {
  auto value = parse_json_value_bytes(entry_json());
  return *read_mod_entry_value(*value);
}

TEST(ModsCatalog, ValidDocumentAndDuplicates) {
  const std::string mods = entry_json() + "," + entry_json() + "," + entry_json("my-mod") + "," +
                           entry_json("other", "1.2", "abcmod") + "," + entry_json("mymod", "1.2", "MyMod");
  const auto catalog = parse_mods_catalog(catalog_document(mods), "gta6", ManifestPolicy{});
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  ASSERT_EQ(catalog->mods.size(), 2u);
  EXPECT_EQ(catalog->mods[0].id, "abc");
  EXPECT_EQ(catalog->mods[1].id, "mymod");
  const std::vector<RejectedModEntry> rejected = {{"abc", "duplicate"}, {"my-mod", "id"}, {"other", "duplicate"}};
  EXPECT_EQ(catalog->rejected, rejected);
}

TEST(ModsCatalog, DocumentErrors) {
  const ManifestPolicy policy;
  std::string padded = catalog_document("");
  padded.insert(padded.size() - 1, std::string(max_mods_catalog_bytes - padded.size(), ' '));
  ASSERT_EQ(padded.size(), max_mods_catalog_bytes);
  EXPECT_TRUE(parse_mods_catalog(padded, "gta6", policy).has_value());
  EXPECT_EQ(parse_mods_catalog(padded + " ", "gta6", policy).error(), "size");
  EXPECT_EQ(parse_mods_catalog("{", "gta6", policy).error(), "json");
  EXPECT_EQ(parse_mods_catalog("[]", "gta6", policy).error(), "header");
  EXPECT_EQ(parse_mods_catalog(catalog_document(""), "poe1", policy).error(), "header");
  std::string float_schema = catalog_document("");
  float_schema.replace(float_schema.find("\"schema\": 1"), 11, "\"schema\": 1.0");
  EXPECT_EQ(parse_mods_catalog(float_schema, "gta6", policy).error(), "header");
  EXPECT_EQ(parse_mods_catalog(catalog_document("", "0"), "gta6", policy).error(), "seq");
  EXPECT_EQ(parse_mods_catalog(catalog_document("", "9007199254740992"), "gta6", policy).error(), "seq");
  std::string thousand_and_one;
  for (int i = 0; i < 1001; ++i) thousand_and_one += (i ? ",1" : "1");
  EXPECT_EQ(parse_mods_catalog(catalog_document(thousand_and_one), "gta6", policy).error(), "mods");
  const auto thousand = parse_mods_catalog(catalog_document(thousand_and_one.substr(2)), "gta6", policy);
  ASSERT_TRUE(thousand.has_value());
  EXPECT_EQ(thousand->rejected.size(), 1000u);
  EXPECT_EQ(thousand->rejected[0].path, "shape");
}

TEST(ModsCatalog, EntryRulesGiveTheirPaths) {
  struct Case {
    const char* what;
    std::function<void(ModEntry&)> change;
    std::string path;  // empty: accepted
    ManifestPolicy policy = {};
  };
  const auto file = [](std::string path, std::uint64_t size) { return ModFile{std::move(path), sha('c'), size}; };
  const std::vector<Case> cases = {
      {"featured 0", [](ModEntry& e) { e.featured = 0; }, "text"},
      {"featured 100", [](ModEntry& e) { e.featured = 100; }, "text"},
      {"featured 50", [](ModEntry& e) { e.featured = 50; }, ""},
      {"name of 41", [](ModEntry& e) { e.name = std::string(41, 'n'); }, "text"},
      {"category", [](ModEntry& e) { e.category = "other"; }, "category/version"},
      {"two-dot version", [](ModEntry& e) { e.version = ".."; }, "artifact"},
      {"evidence with slash under strict", [](ModEntry& e) { e.upstream.permission_evidence_ref = "a/b"; },
       "upstream.permissionEvidenceRef", ManifestPolicy{.strict = true}},
      {"page address", [](ModEntry& e) { e.upstream.page_url = "http://example.org"; }, "upstream"},
      {"updated at", [](ModEntry& e) { e.upstream.updated_at = "2024-02-30"; }, "upstream"},
      {"mode", [](ModEntry& e) { e.distribution.mode = "link"; }, "distribution"},
      {"delivery address", [](ModEntry& e) { e.delivery_artifact.url = mods_host() + "mods/files/abc/1.2/x.zip"; }, "artifact"},
      {"staging prefix only with staging",
       [](ModEntry& e) { e.delivery_artifact.url = mods_host() + "tidewell/mods-staging/files/abc/1.2/abc-1.2.zip"; },
       "artifact"},
      {"staging prefix", [](ModEntry& e) {
         e.delivery_artifact.url = mods_host() + "tidewell/mods-staging/files/abc/1.2/abc-1.2.zip";
         e.images[0].url = mods_host() + "tidewell/mods-staging/images/abc/" + sha('d') + ".webp";
       }, "", ManifestPolicy{.allow_staging_paths = true}},
      {"strict layout", [](ModEntry& e) {
         e.delivery_artifact.url = mods_host() + "mods/v2/files/abc/" + sha('b') + ".zip";
         e.images[0].url = mods_host() + "mods/v2/images/abc/" + sha('d') + ".webp";
       }, "", ManifestPolicy{.strict = true}},
      {"png under strict", [](ModEntry& e) {
         e.delivery_artifact.url = mods_host() + "mods/v2/files/abc/" + sha('b') + ".zip";
         e.images[0].url = mods_host() + "mods/v2/images/abc/" + sha('d') + ".png";
       }, "images", ManifestPolicy{.strict = true}},
      {"local file", [](ModEntry& e) { e.delivery_artifact.url = "file:///C:/mods/abc.zip"; }, "",
       ManifestPolicy{.allow_file_urls = true}},
      {"carrier", [](ModEntry& e) { e.carrier = "bepinex"; }, "carrier/adapter"},
      {"folder", [](ModEntry& e) { e.install.mod_folder = "PBZOverlay"; }, "install"},
      {"one file of 64 MiB", [&](ModEntry& e) { e.install.files = {file("a.lua", 67108864)}; }, ""},
      {"two files of 64 MiB", [&](ModEntry& e) { e.install.files = {file("a.lua", 67108864), file("b.lua", 67108864)}; },
       "files"},
      {"same file twice", [&](ModEntry& e) { e.install.files = {file("a.lua", 1), file("a.lua", 1)}; }, "files"},
      {"file extension", [&](ModEntry& e) { e.install.files = {file("a.exe", 1)}; }, "files"},
      {"two requirements", [](ModEntry& e) { e.runtime_requirements.push_back(e.runtime_requirements[0]); },
       "runtimeRequirements"},
      {"no requirement", [](ModEntry& e) { e.runtime_requirements.clear(); }, "runtimeRequirements"},
      {"dependency kind", [](ModEntry& e) { e.dependencies = {{"dep", "1", "maybe"}}; }, "dependencies"},
      {"conflict twice", [](ModEntry& e) { e.conflicts = {{"xy", std::nullopt}, {"xy", "again"}}; }, "conflicts"},
      {"incompatible shares a build", [](ModEntry& e) { e.incompatible_builds = {"100"}; }, "builds"},
      {"empty builds", [](ModEntry& e) {
         e.builds.clear();
         e.incompatible_builds = {"1", "1"};
       }, ""},
      {"no images", [](ModEntry& e) { e.images.clear(); }, "images"},
      {"ten images", [](ModEntry& e) { e.images.assign(10, e.images[0]); }, "images"},
      {"two-part minimum", [](ModEntry& e) { e.min_lanternhall = "2.10"; }, "minLanternhall"},
  };
  for (const auto& c : cases) {
    ModEntry e = entry();
    c.change(e);
    const auto checked = check_mod_entry(e, "gta6", c.policy, {}, {});
    if (c.path.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.what << ": " << (checked ? "" : checked.error());
    } else {
      ASSERT_FALSE(checked.has_value()) << c.what;
      EXPECT_EQ(checked.error(), c.path) << c.what;
    }
  }
}

TEST(ModsCatalog, ReaderShapes) {
  auto featured_300 = parse_json_value_bytes(entry_json());
  featured_300->as_object().insert_or_assign("featured", json::Value(300));
  EXPECT_EQ(read_mod_entry_value(*featured_300).error(), "invalid value: integer `300`, expected u8");
  auto no_size = parse_json_value_bytes(entry_json());
  no_size->as_object().find("deliveryArtifact")->as_object().erase("size");
  EXPECT_EQ(read_mod_entry_value(*no_size).error(), "missing field `size`");
}

TEST(ModsCatalog, StatusRequirementsAndImages) {
  ModEntry e = entry();
  e.incompatible_builds = {"200"};
  EXPECT_EQ(mod_build_status(e, "200"), "incompatible");
  EXPECT_EQ(mod_build_status(e, "100"), "adapted");
  EXPECT_EQ(mod_build_status(e, "300"), "unverified");

  RuntimeProfile profile;
  profile.id = "ue4ss";
  profile.version = "3.0.1";
  profile.game = "gta6";
  EXPECT_TRUE(mod_requirements_met(e, {profile}, "2.10.4"));
  EXPECT_FALSE(mod_requirements_met(e, {}, "2.10.4"));
  profile.game = "poe1";
  EXPECT_FALSE(mod_requirements_met(e, {profile}, "2.10.4"));
  profile.game = "gta6";
  e.min_lanternhall = "2.10.5";
  EXPECT_FALSE(mod_requirements_met(e, {profile}, "2.10.4"));
  e.min_lanternhall = "2.9.9";
  EXPECT_TRUE(mod_requirements_met(e, {profile}, "2.10.4"));

  EXPECT_EQ(image_extension("https://x/y.webp"), "webp");
  EXPECT_EQ(image_extension("https://x/y.JPG"), std::nullopt);
  EXPECT_EQ(image_extension("https://x/y"), std::nullopt);
}

}  // namespace
}  // namespace ridod::content_rules
