/*
 * Supplies the description documents for the tests, either read from the fixture directory named
 * by a build-time macro or built as text around a few extra members. Fixture bytes go through the
 * strict JSON parser to become a value, which a test can then change in place through a path
 * before handing it to the reader.
 */
#include "description_fixture.hpp"

#include <gtest/gtest.h>

#include "content_rules/json_documents.hpp"
#include "support/temp_dir.hpp"

namespace ridod::content_rules::testing {

std::string fixture_text(std::string_view name) {
  return ridod::testing::read_bytes(std::filesystem::path(RIDOD_DESCRIPTION_FIXTURES) / (std::string(name) + ".json"));
}

json::Value fixture_value(std::string_view name) {
  auto parsed = parse_json_strict_bytes(fixture_text(name));
  // A failed parse marks the test as failed but lets it run on with a default value.
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
  return parsed ? std::move(*parsed) : json::Value();
}

json::Value& at(json::Value& root, std::initializer_list<std::variant<std::string_view, std::size_t>> path) {
  json::Value* here = &root;
  for (const auto& step : path) {
    if (const auto* key = std::get_if<std::string_view>(&step)) {
      // An absent key gives null here, which the check below turns into an exception.
      here = here->as_object().find(*key);
    } else {
      here = &here->as_array().at(std::get<std::size_t>(step));
    }
    if (here == nullptr) throw std::runtime_error("no such member in the test document");
  }
  return *here;
}

std::string small_description(std::string_view version_extra, std::string_view top_extra) {
  return R"({"schema": 1, "seq": 1, "gameKey": "gta6", "displayName": "GTA6", "regions": [],
    "versions": [{"versionId": "pc", "label": "PC", "folder": {"anyOf": [[{"path": "game.exe", "kind": "file"}]]},
      "processNames": ["game.exe"], "launch": {"kind": "none"})" +
         std::string(version_extra) + R"(}], "minPlatformVersion": "2.9.5")" + std::string(top_extra) + "}";
}

}  // namespace ridod::content_rules::testing
