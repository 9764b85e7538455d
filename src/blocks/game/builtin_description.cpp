#include "blocks/game/builtin_description.hpp"

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "games/gta6_executables.hpp"

namespace ridod::blocks::game {
namespace {

// The base document as stored. The "pc" version's process names are
// filled in from the program's list of GTA6 executables.
constexpr std::string_view gta6_base_document = R"({
  "schema": 1,
  "seq": 1,
  "gameKey": "gta6",
  "displayName": "GTA6",
  "regions": [],
  "versions": [
    {
      "versionId": "pc",
      "label": "电脑版",
      "buildCheck": "disabled",
      "folder": {"anyOf": [[{"path": "game_scarlett_master.exe", "kind": "file"},
                            {"path": "shaders.rpf", "kind": "file"}]]},
      "processNames": [],
      "launch": {"kind": "tool", "toolId": "trellan-doctor", "minToolVersion": "0.2.0"}
    }
  ],
  "dataSources": [
    {
      "sourceId": "pc-status",
      "purpose": "pc-status",
      "url": "https://map.ridod.example/data/pc-status/pc-status.json",
      "schemaVersion": 1,
      "maxAgeSeconds": 604800,
      "verification": {"kind": "signature", "format": "envelope", "keyId": "trellan-status"}
    }
  ],
  "minPlatformVersion": "2.9.5",
  "tools": [{"toolId": "trellan-doctor", "minToolVersion": "0.2.0"}]
})";

constexpr std::array<std::pair<std::string_view, std::string_view>, 2> fixture_versions{{
    {"a", "替身 A"},
    {"b", "替身 B"},
}};

json::Value fixture_version(std::string_view id, std::string_view label) {
  const std::string marker = "ridod-dulmer-" + std::string(id) + ".marker";
  // Built step by step: a braced list holding one array of the same type
  // is a copy to one compiler and a nested array to another.
  json::Array marker_group;
  marker_group.push_back(json::Object{{"path", marker}, {"kind", "file"}});
  json::Array any_of;
  any_of.push_back(json::Value(std::move(marker_group)));
  json::Object folder{{"anyOf", std::move(any_of)}};
  return json::Object{
      {"versionId", "fixture-" + std::string(id)},
      {"label", std::string(label)},
      {"folder", std::move(folder)},
      {"processNames", json::Array{"ridod-dulmer-stub.exe"}},
      {"launch", json::Object{{"kind", "executable"}, {"entry", "ridod-dulmer-stub.exe"}}},
  };
}

}  // namespace

std::string builtin_gta6_game_description() {
  auto document = json::from_text<json::Value>(gta6_base_document);
  // The base document is part of the program; a text that does not parse
  // is a build fault, not a run-time condition.
  if (!document || !document->is_object()) std::abort();
  auto* versions = document->as_object().find("versions");
  if (versions == nullptr || !versions->is_array()) std::abort();
  // The "pc" version's process names are the program's one list.
  json::Array names;
  for (const auto name : games::gta6_executable_names) names.emplace_back(std::string(name));
  versions->as_array().front().as_object().insert_or_assign("processNames", std::move(names));
  for (const auto& [id, label] : fixture_versions) versions->as_array().push_back(fixture_version(id, label));
  return json::to_text(*document, json::Style::compact);
}

}  // namespace ridod::blocks::game
