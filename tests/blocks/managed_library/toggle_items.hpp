// Library items of managed toggles over a fixture game: the archive of an
// item written below the fixture's home and the library item that
// installs its members into the pak mods folder.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../managed/managed_fixture.hpp"
#include "library_items.hpp"

namespace ridod::managed::testing {

using ToggleFiles = std::vector<std::pair<std::string, std::string>>;

struct ToggleItem {
  json::Value item;
  std::filesystem::path archive;
};

// The archive of an item and the library item that installs it; `extra`
// adds declaration members (its dependencies).
inline ToggleItem toggle_item(const FixtureInstall& game, const std::string& id, const ToggleFiles& files,
                       const std::string& version = "1.0.0", const std::string& extra = "") {
  const auto archive = game.home() / "store" / (id + "-" + version + ".zip");
  std::filesystem::create_directories(archive.parent_path());
  auto writer = zip::ZipWriter::create_file(archive);
  std::string members;
  for (const auto& [member, bytes] : files) {
    const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
    EXPECT_TRUE(writer->add(member, std::span(data, bytes.size()), {}));
    members += std::string(members.empty() ? "" : ",") + R"({"archiveMember":")" + member + R"(","path":")" + member +
               R"(","size":)" + std::to_string(bytes.size()) + R"(,"sha256":")" + crypto::sha256_hex(bytes) + R"("})";
  }
  EXPECT_TRUE(writer->finish());
  const auto bytes = ridod::testing::read_bytes(archive);
  auto item = parse_value(
      R"({"artifactId":")" + id + R"(-art","version":")" + version + R"(","purpose":"mod","format":"zip",)"
      R"("url":"https://download.ridod.example/mods/)" + id + R"(.zip","redirectHosts":[],"size":)" +
      std::to_string(bytes.size()) + R"(,"sha256":")" + crypto::sha256_hex(bytes) +
      R"(","upstreamLicense":{"source":"Ridod","evidenceUrl":"https://www.ridod.example/licence",)"
      R"("redistribution":"maker-owned","bundledComponents":[],"repackage":null},"sourceArchiveSha256":null,)"
      R"("itemId":")" + id + R"(","title":"Mod )" + id + R"(","installPlans":[{"adapterId":"pak-mods-dir",)"
      R"("files":[)" + members + R"(]}],"dependencies":[],"exclusiveGroups":[],"builds":[],"incompatibleBuilds":[])" +
      extra + "}");
  return {std::move(item), archive};
}

inline const std::string needs_base = R"(,"dependencies":[{"itemId":"base","version":"1.0.0"}])";

}  // namespace ridod::managed::testing
