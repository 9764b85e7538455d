// Library items as a signed release writes them, for the library tests:
// one object per item with its download artifact's keys beside its
// declaration's, changed by the test where it matters.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/json/json.hpp"

namespace ridod::managed::testing {

inline json::Value parse_value(const std::string& text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

inline std::string digest_of(char c) { return std::string(64, c); }

// One plan member placed as written in the archive.
inline std::string member_text(const std::string& path, std::uint64_t size = 4, const std::string& sha = digest_of('c')) {
  return R"({"archiveMember":")" + path + R"(","path":")" + path + R"(","size":)" + std::to_string(size) +
         R"(,"sha256":")" + sha + R"("})";
}

inline std::string plan_text(const std::string& adapter, const std::string& members) {
  return R"({"adapterId":")" + adapter + R"(","files":[)" + members + "]}";
}

// A pbz item that installs "<id>.pak"; `change` edits the object.
inline json::Value library_item(const std::string& id, const std::function<void(json::Object&)>& change = {},
                                const std::string& plans = "") {
  const std::string plan = plans.empty() ? plan_text("pak-mods-dir", member_text(id + ".pak")) : plans;
  auto value = parse_value(
      R"({"artifactId":")" + id + R"(-art","version":"1.0.0","purpose":"mod","format":"zip",)"
      R"("url":"https://download.ridod.example/mods/)" + id + R"(.zip","redirectHosts":[],"size":100,"sha256":")" +
      digest_of('a') +
      R"(","upstreamLicense":{"source":"Ridod","evidenceUrl":"https://www.ridod.example/licence",)"
      R"("redistribution":"maker-owned","bundledComponents":[],"repackage":null},"sourceArchiveSha256":null,)"
      R"("itemId":")" + id + R"(","installPlans":[)" + plan +
      R"(],"dependencies":[],"exclusiveGroups":[],"builds":[],"incompatibleBuilds":[]})");
  if (change) change(value.as_object());
  return value;
}

}  // namespace ridod::managed::testing
