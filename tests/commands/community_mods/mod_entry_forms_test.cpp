#include "commands/community_mods/mod_entry_forms.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ridod::community_mods {
namespace {

// A stored item with every key, in declared order.
std::string full_item(const std::string& extra = "") {
  return R"({"id":"lantern-lights","game":"pbz","name":"Lantern","summary":"灯火","description":"Brighter lamps",)"
         R"("featured":3,"category":"mod","version":"1.2.0",)"
         R"("upstream":{"provider":"Harborlog","pageUrl":"https://m.example/p","version":"1.2","authors":["Tess"],)"
         R"("projectId":"p1","fileId":"f1","licenseId":"MIT","licenseUrl":"https://m.example/l",)"
         R"("permissionEvidenceRef":"ev-1","updatedAt":"2026-01-04"},)"
         R"("distribution":{"mode":"mirror","originalUrl":"https://m.example/o"},)"
         R"("upstreamArtifact":{"fileName":"a.zip","sha256":"aa","size":18446744073709551615},)"
         R"("deliveryArtifact":{"url":"https://d.example/a.zip","sha256":"bb","size":4096},)"
         R"("carrier":"ue4ss_lua","install":{"adapterId":"ue4ss-mods","source":"","modFolder":"Lantern",)"
         R"("files":[{"path":"Scripts/main.lua","sha256":"cc","size":12}]},)"
         R"("runtimeRequirements":[{"id":"ue4ss","version":"3.0.1"}],)"
         R"("dependencies":[{"modId":"base-lib","version":"1.0","kind":"required"}],)"
         R"("conflicts":[{"modId":"dark-mode","reason":"both recolour"},{"modId":"other"}],)"
         R"("builds":["19000001"],"incompatibleBuilds":["18000000"],)"
         R"("images":[{"url":"https://d.example/i.webp","sha256":"dd","size":10,"width":4294967295,"height":1}],)"
         R"("effects":{"adds":["light"],"n":[1,2]},"minLanternhall":"2.10.4")" +
         extra + "}";
}

// The smallest stored item: only the required keys.
std::string minimal_item(const std::string& drop = "", const std::string& extra = "") {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"id", R"("m1")"},
      {"game", R"("pbz")"},
      {"name", R"("n")"},
      {"summary", R"("s")"},
      {"category", R"("mod")"},
      {"version", R"("1")"},
      {"upstream", R"({"provider":"p","pageUrl":"u","version":"v","authors":[],"permissionEvidenceRef":"e"})"},
      {"distribution", R"({"mode":"mirror","originalUrl":"o"})"},
      {"upstreamArtifact", R"({"fileName":"f","sha256":"s","size":1})"},
      {"deliveryArtifact", R"({"url":"u","sha256":"s","size":1})"},
      {"carrier", R"("c")"},
      {"install", R"({"adapterId":"a","source":"","modFolder":"F","files":[]})"},
      {"runtimeRequirements", "[]"},
      {"builds", "[]"},
      {"images", "[]"},
  };
  std::string text = "{";
  for (const auto& [key, value] : members) {
    if (key == drop || (drop == "game+builds" && (key == "game" || key == "builds"))) continue;
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":" + value;
  }
  return text + extra + "}";
}

TEST(ModEntryForms, FullItemReadsAndWritesBackTheSameKeysWithoutTheEvidenceReference) {
  auto entry = read_mod_entry(full_item());
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->featured, std::optional<std::uint8_t>(3));
  EXPECT_EQ(entry->upstream_artifact.size, 18446744073709551615ULL);
  EXPECT_EQ(entry->images[0].width, 4294967295U);
  EXPECT_EQ(entry->upstream.permission_evidence_ref, "ev-1");
  auto text = write_mod_entry_text(*entry);
  ASSERT_TRUE(text);
  // The written form is the stored one without permissionEvidenceRef.
  std::string expected = full_item();
  const std::string evidence = R"("permissionEvidenceRef":"ev-1",)";
  expected.erase(expected.find(evidence), evidence.size());
  EXPECT_EQ(*text, expected);
}

TEST(ModEntryForms, StoredValueCarriesTheEvidenceAndReadsBackToAnEqualItem) {
  auto entry = read_mod_entry(full_item());
  ASSERT_TRUE(entry);
  auto value = stored_mod_entry_value(*entry);
  ASSERT_TRUE(value) << value.error();
  auto text = json::to_json_text(*value);
  ASSERT_TRUE(text);
  auto again = read_mod_entry(*text);
  ASSERT_TRUE(again) << again.error();
  auto first_text = write_mod_entry_text(*entry);
  auto second_text = write_mod_entry_text(*again);
  EXPECT_EQ(*first_text, *second_text);
  EXPECT_EQ(again->upstream.permission_evidence_ref, "ev-1");
  // The plain value has the same keys as the text, in byte order.
  auto plain = write_mod_entry_value(*entry);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->as_object().find("upstream")->as_object().find("permissionEvidenceRef"), nullptr);
  EXPECT_EQ(plain->as_object().begin()->first, "builds");
}

TEST(ModEntryForms, MinimalItemWritesNoneOfTheOptionalKeys) {
  auto entry = read_mod_entry(minimal_item("", R"(,"description":null,"featured":null)"));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_FALSE(entry->description);
  EXPECT_FALSE(entry->featured);
  EXPECT_TRUE(entry->dependencies.empty());
  auto text = write_mod_entry_text(*entry);
  ASSERT_TRUE(text);
  for (const char* key : {"\"description\"", "\"featured\"", "\"dependencies\"", "\"conflicts\"",
                          "\"incompatibleBuilds\"", "\"effects\"", "\"minLanternhall\"", "\"projectId\"",
                          "\"permissionEvidenceRef\""}) {
    EXPECT_EQ(text->find(key), std::string::npos) << key;
  }
  EXPECT_NE(text->find(R"("images":[])"), std::string::npos);
  EXPECT_NE(text->find(R"("runtimeRequirements":[])"), std::string::npos);
}

TEST(ModEntryForms, ConflictWithoutOrWithNullReasonIsWrittenWithModIdAlone) {
  for (const char* conflict : {R"({"modId":"a"})", R"({"modId":"a","reason":null})", R"(["a",null])"}) {
    auto entry = read_mod_entry(minimal_item("", std::string(R"(,"conflicts":[)") + conflict + "]"));
    ASSERT_TRUE(entry) << conflict << ": " << entry.error();
    auto text = write_mod_entry_text(*entry);
    EXPECT_NE(text->find(R"("conflicts":[{"modId":"a"}])"), std::string::npos) << conflict;
  }
}

struct Refusal {
  std::string name;
  std::string text;
  std::string expected;  // a piece of the error text
};

class ModEntryRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(ModEntryRefusals, FailWithTheReaderText) {
  auto entry = read_mod_entry(GetParam().text);
  ASSERT_FALSE(entry);
  EXPECT_NE(entry.error().find(GetParam().expected), std::string::npos) << entry.error();
  EXPECT_NE(entry.error().find("line 1 column"), std::string::npos) << entry.error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModEntryRefusals,
    ::testing::Values(
        Refusal{"DuplicateId", minimal_item("", R"(,"id":"m1")"), "duplicate field `id`"},
        Refusal{"MissingImages", minimal_item("images"), "missing field `images`"},
        Refusal{"MissingGameBeforeBuilds", minimal_item("game+builds"), "missing field `game`"},
        Refusal{"EvidenceMissing",
                minimal_item("upstream", R"(,"upstream":{"provider":"p","pageUrl":"u","version":"v","authors":[]})"),
                "missing field `permissionEvidenceRef`"},
        Refusal{"UpstreamFirstMissingIsPageUrl",
                minimal_item("upstream", R"(,"upstream":{"provider":"p","authors":[],"permissionEvidenceRef":"e"})"),
                "missing field `pageUrl`"},
        Refusal{"DuplicateModeInDistribution",
                minimal_item("distribution", R"(,"distribution":{"mode":"a","mode":"a","originalUrl":"b"})"),
                "duplicate field `mode`"},
        Refusal{"UppercaseShaIsNotTheKey",
                minimal_item("install",
                             R"(,"install":{"adapterId":"a","source":"","modFolder":"F","files":[{"path":"x","SHA256":"s","size":1}]})"),
                "missing field `sha256`"},
        Refusal{"ShortArrayForm", minimal_item("distribution", R"(,"distribution":["a"])"),
                "struct Distribution with 2 elements"},
        Refusal{"LongArrayForm", minimal_item("distribution", R"(,"distribution":["a","b","c"])"), "trailing"},
        Refusal{"NotARecord", minimal_item("distribution", R"(,"distribution":"a")"), "struct Distribution"},
        Refusal{"FractionSize",
                minimal_item("deliveryArtifact", R"(,"deliveryArtifact":{"url":"u","sha256":"s","size":10.0})"),
                "u64"},
        Refusal{"ExponentSize",
                minimal_item("deliveryArtifact", R"(,"deliveryArtifact":{"url":"u","sha256":"s","size":1e3})"),
                "u64"},
        Refusal{"NegativeSize",
                minimal_item("deliveryArtifact", R"(,"deliveryArtifact":{"url":"u","sha256":"s","size":-1})"),
                "u64"},
        Refusal{"WidthOverU32",
                minimal_item("images", R"(,"images":[{"url":"u","sha256":"s","size":1,"width":4294967296,"height":1}])"),
                "u32"},
        Refusal{"FilesNull",
                minimal_item("install", R"(,"install":{"adapterId":"a","source":"","modFolder":"F","files":null})"),
                "a sequence"},
        Refusal{"NotAnObject", "5", "struct ModEntry"}),
    [](const auto& info) { return info.param.name; });

TEST(ModEntryForms, UnlistedKeysAndArrayFormsRead) {
  // Extra members of any shape are skipped; Distribution and Image take
  // their array forms in declared order (the catalogue Image has sha256
  // before size).
  auto entry = read_mod_entry(minimal_item(
      "images", R"(,"extra":{"deep":[1,{"x":null}]},"more":[[]],"images":[["u","s",7,1,2]],"distribution":["a","b"])"));
  ASSERT_FALSE(entry) << "distribution came twice";
  entry = read_mod_entry(minimal_item("distribution", R"(,"extra":{"deep":[1,{"x":null}]},"distribution":["a","b"])"));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->distribution.mode, "a");
  EXPECT_EQ(entry->distribution.original_url, "b");
  entry = read_mod_entry(minimal_item("images", R"(,"images":[["u","s",7,1,2]])"));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->images[0].sha256, "s");
  EXPECT_EQ(entry->images[0].size, 7U);
  // Values are taken as they are: no rule on digests or sizes here.
  entry = read_mod_entry(minimal_item("deliveryArtifact", R"(,"deliveryArtifact":{"url":"","sha256":"ABC","size":0})"));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->delivery_artifact.sha256, "ABC");
}

TEST(ModEntryForms, WholeItemArrayFormReadsInDeclaredOrder) {
  const std::string array =
      R"(["m1","pbz","n","s",null,null,"mod","1",)"
      R"({"provider":"p","pageUrl":"u","version":"v","authors":[],"permissionEvidenceRef":"e"},)"
      R"(["mirror","o"],["f","s",1],["u","s",1],"c",["a","","F",[]],[],[],[],["1"],[],[],null,null])";
  auto entry = read_mod_entry(array);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->install.mod_folder, "F");
  EXPECT_EQ(entry->builds, std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace ridod::community_mods
