#include "commands/community_mods/library_item_forms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/community_mods/mod_entry_forms.hpp"
#include "core/json/json.hpp"

namespace ridod::community_mods {
namespace {

json::Value library_value(const std::string& text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

std::string library_images_text(const std::vector<LibraryImage>& images) {
  json::Writer w;
  w.begin_array();
  for (const auto& image : images) write_library_image(w, image);
  w.end_array();
  auto text = std::move(w).finish();
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

std::string library_requirements_text(const std::vector<LibraryRuntimeRequirement>& requirements) {
  json::Writer w;
  w.begin_array();
  for (const auto& requirement : requirements) write_library_runtime_requirement(w, requirement);
  w.end_array();
  auto text = std::move(w).finish();
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

struct LibraryCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: it reads
};

TEST(LibraryItemForms, ImageListTable) {
  const std::string image = R"({"url":"https://d.example/i.webp","size":10,"sha256":"AB","width":4,"height":3})";
  const std::vector<LibraryCase> cases = {
      {"object", "[" + image + "]", nullptr},
      {"array form keeps size before sha256", R"([["u",10,"AB",4,3]])", nullptr},
      {"empty list", "[]", nullptr},
      {"values taken as they are", R"([{"url":"","size":0,"sha256":"","width":0,"height":0}])", nullptr},
      {"u32 upper bound", R"([{"url":"u","size":18446744073709551615,"sha256":"s","width":4294967295,"height":1}])",
       nullptr},
      {"catalogue order in the array form", R"([["u","AB",10,4,3]])",
       "invalid type: string \"AB\", expected u64"},
      {"unlisted key refused", R"([{"url":"u","size":1,"sha256":"s","width":1,"height":1,"alt":"x"}])",
       "unknown field `alt`, expected one of `url`, `size`, `sha256`, `width`, `height`"},
      {"missing key", R"([{"url":"u","size":1,"sha256":"s","width":1}])", "missing field `height`"},
      {"too short", R"([["u",1,"s"]])", "invalid length 3, expected struct Image with 5 elements"},
      {"too long", R"([["u",1,"s",1,1,9]])", "invalid length 6, expected fewer elements in array"},
      {"neither object nor array", R"(["u"])", "invalid type: string \"u\", expected struct Image"},
      {"width over u32", R"([{"url":"u","size":1,"sha256":"s","width":4294967296,"height":1}])",
       "invalid value: integer `4294967296`, expected u32"},
      {"negative size", R"([{"url":"u","size":-1,"sha256":"s","width":1,"height":1}])",
       "invalid value: integer `-1`, expected u64"},
      {"fractional size", R"([{"url":"u","size":10.0,"sha256":"s","width":1,"height":1}])",
       "invalid type: floating point `10.0`, expected u64"},
      {"exponent size", R"([{"url":"u","size":1e3,"sha256":"s","width":1,"height":1}])",
       "invalid type: floating point `1000.0`, expected u64"},
      {"url not a string", R"([{"url":7,"size":1,"sha256":"s","width":1,"height":1}])",
       "invalid type: integer `7`, expected a string"},
      {"null is not a list", "null", "invalid type: null, expected a sequence"},
      {"first failing element ends the read", "[" + image + R"(,{"url":"u"},{"bad":1}])", "missing field `size`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_image_list_from_value(library_value(c.text));
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << (read ? "" : read.error());
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

TEST(LibraryItemForms, RuntimeRequirementListTable) {
  const std::vector<LibraryCase> cases = {
      {"object", R"([{"id":"ue4ss","version":"3.0.1"}])", nullptr},
      {"array form", R"([["ue4ss","3.0.1"]])", nullptr},
      {"unlisted key refused", R"([{"id":"ue4ss","version":"3","note":null}])",
       "unknown field `note`, expected `id` or `version`"},
      {"missing version", R"([{"id":"ue4ss"}])", "missing field `version`"},
      {"too short", R"([["ue4ss"]])", "invalid length 1, expected struct RuntimeRequirement with 2 elements"},
      {"too long", R"([["ue4ss","3",1]])", "invalid length 3, expected fewer elements in array"},
      {"neither object nor array", "[true]", "invalid type: boolean `true`, expected struct RuntimeRequirement"},
      {"version null", R"([{"id":"ue4ss","version":null}])", "invalid type: null, expected a string"},
      {"object is not a list", R"({"id":"ue4ss","version":"3"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_runtime_requirement_list_from_value(library_value(c.text));
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << (read ? "" : read.error());
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

TEST(LibraryItemForms, ArrayFormsReadInTheirOwnOrderAndWriteBackAsObjects) {
  auto images = read_image_list_from_value(library_value(R"([["https://d.example/a.png",18446744073709551615,"ff",4294967295,2]])"));
  ASSERT_TRUE(images) << images.error();
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0], (LibraryImage{"https://d.example/a.png", 18446744073709551615ull, "ff", 4294967295u, 2}));
  EXPECT_EQ(library_images_text(*images),
            R"([{"url":"https://d.example/a.png","size":18446744073709551615,"sha256":"ff","width":4294967295,"height":2}])");
  auto requirements = read_runtime_requirement_list_from_value(library_value(R"([["ue4ss","3.0.1"],["x",""]])"));
  ASSERT_TRUE(requirements) << requirements.error();
  EXPECT_EQ(*requirements, (std::vector<LibraryRuntimeRequirement>{{"ue4ss", "3.0.1"}, {"x", ""}}));
  EXPECT_EQ(library_requirements_text(*requirements), R"([{"id":"ue4ss","version":"3.0.1"},{"id":"x","version":""}])");
}

TEST(LibraryItemForms, WrittenTextReadsBackByteForByte) {
  const std::vector<std::string> image_texts = {
      "[]",
      R"([{"url":"u","size":0,"sha256":"","width":0,"height":0}])",
      R"([{"url":"https://d.example/\u00e9\"q\".png","size":7,"sha256":"AbC","width":1,"height":4294967295},{"url":"v","size":18446744073709551615,"sha256":"d","width":2,"height":3}])",
  };
  for (const auto& text : image_texts) {
    auto read = read_image_list_from_value(library_value(text));
    ASSERT_TRUE(read) << read.error();
    const std::string written = library_images_text(*read);
    auto again = read_image_list_from_value(library_value(written));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *read);
    EXPECT_EQ(library_images_text(*again), written);
  }
  const std::string plain = R"([{"url":"u","size":7,"sha256":"AbC","width":1,"height":2}])";
  auto read = read_image_list_from_value(library_value(plain));
  ASSERT_TRUE(read);
  EXPECT_EQ(library_images_text(*read), plain);
  const std::string requirements = R"([{"id":"ue4ss","version":"3.0.1"},{"id":"lua","version":"5.4"}])";
  auto required = read_runtime_requirement_list_from_value(library_value(requirements));
  ASSERT_TRUE(required);
  EXPECT_EQ(library_requirements_text(*required), requirements);
}

TEST(LibraryItemForms, TheCatalogueFormsStayLenientWhereTheLibraryRefuses) {
  // The same picture with an extra key: the catalogue item reads it, the
  // library item does not.
  const std::string extra = R"({"url":"u","sha256":"s","size":1,"width":1,"height":1,"alt":"x"})";
  EXPECT_TRUE(json::from_text<content_rules::Image>(extra));
  EXPECT_FALSE(read_library_image_from_value(library_value(extra)));
  // The catalogue array form has sha256 before size.
  auto catalogue = json::from_text<content_rules::Image>(R"(["u","s",1,2,3])");
  ASSERT_TRUE(catalogue);
  EXPECT_EQ(catalogue->sha256, "s");
  EXPECT_EQ(catalogue->size, 1u);
  auto library = read_library_image_from_value(library_value(R"(["u",1,"s",2,3])"));
  ASSERT_TRUE(library) << library.error();
  EXPECT_EQ(library->sha256, "s");
  EXPECT_EQ(library->size, 1u);
  auto requirement = read_library_runtime_requirement_from_value(library_value(R"({"version":"1","id":"r"})"));
  ASSERT_TRUE(requirement) << requirement.error();
  EXPECT_EQ(*requirement, (LibraryRuntimeRequirement{"r", "1"}));
}

}  // namespace
}  // namespace ridod::community_mods
