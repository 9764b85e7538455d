// The pack record's "requires": an optional text read between "basePak" and
// "minLanternhall", in the object form and in the array form.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "content_rules/pack_manifest.hpp"
#include "core/json/json.hpp"

namespace ridod::content_rules {
namespace {

const std::string download = R"({"size": 10, "sha256": ")" + std::string(64, 'a') + R"("})";
const std::string base_pak = R"({"locale": "zh-CN", "chunk": "12", "size": 5, "sha256": ")" + std::string(64, 'b') + R"("})";

std::string object_pack(std::string_view extra) {
  return R"({"id": "aion2-voice-zh", "game": "aion2", "clients": ["AION2"], "version": "1.2.3", "download": )" +
         download + R"(, "installed": {"files": 3, "bytes": 30}, "basePak": )" + base_pak + std::string(extra) + "}";
}

std::string array_pack(std::string_view tail) {
  return R"(["aion2-voice-zh", "aion2", ["AION2"], "1.2.3", )" + download + R"(, [3, 30], )" + base_pak +
         std::string(tail) + "]";
}

struct RequirementCase {
  std::string pack;
  std::string outcome;  // the requirement and minimum read, or the failure
};

// The record as read, or the reader's failure.
std::string requirement_outcome(const std::string& pack) {
  auto value = json::from_text<json::Value>(pack);
  if (!value) return "bad test text";
  auto read = json::from_value<Pack>(*value);
  if (!read) return read.error().display();
  return read->requirement.value_or("<none>") + " " + read->min_lanternhall.value_or("<none>");
}

TEST(PackRequirement, ReadInItsPlaceOfTheKeyList) {
  const RequirementCase cases[] = {
      {object_pack(""), "<none> <none>"},
      {object_pack(R"(, "requires": "dx12")"), "dx12 <none>"},
      {object_pack(R"(, "requires": null)"), "<none> <none>"},
      {object_pack(R"(, "requires": 5)"), "invalid type: integer `5`, expected a string"},
      {object_pack(R"(, "minLanternhall": "2.10.4", "requires": "dx12")"), "dx12 2.10.4"},
      {array_pack(""), "<none> <none>"},
      {array_pack(R"(, "dx12")"), "dx12 <none>"},
      {array_pack(R"(, "dx12", "2.10.4")"), "dx12 2.10.4"},
      {array_pack(R"(, null, "2.10.4")"), "<none> 2.10.4"},
      {array_pack(R"(, 5)"), "invalid type: integer `5`, expected a string"},
      {array_pack(R"(, "dx12", "2.10.4", 1)"), "invalid length 10, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(requirement_outcome(c.pack), c.outcome) << c.pack;
}

TEST(PackRequirement, TheCheckedPackKeepsIt) {
  const auto with = check_pack(*json::from_text<json::Value>(object_pack(R"(, "requires": "dx12")")), VersionTriple{2, 10, 4});
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(with->requirement, std::optional<std::string>("dx12"));
  const auto wrong = check_pack(*json::from_text<json::Value>(object_pack(R"(, "requires": [])")), VersionTriple{2, 10, 4});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "shape");
}

}  // namespace
}  // namespace ridod::content_rules
