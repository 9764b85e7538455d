// The save tool's "mapping.yaml", as a save backup archive carries it: the
// game's name, its drive folders and its backups with their files.
//
// What it promises:
// - Exactly one YAML document is read into the records below; every record
//   refuses a key it does not list, a key given twice and a missing
//   required key, and a value of the wrong type; any of these, or a syntax
//   error, makes the whole document unreadable. No partial result.
// - The document comes from a downloaded archive, so the reader refuses
//   what the tool never writes and what an attacker would use to blow it
//   up: anchors, aliases, merge keys ("<<") and nesting deeper than 64
//   levels are refused as the parser meets them, before any expansion.
// - Scalars may carry the core schema's tag of their type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace ridod::cloud_format {

inline constexpr std::size_t max_mapping_depth = 64;

struct MappingFile {
  std::string hash;
  std::uint64_t size = 0;
  friend bool operator==(const MappingFile&, const MappingFile&) = default;
};

struct MappingRegistry {
  std::optional<std::string> hash;
  friend bool operator==(const MappingRegistry&, const MappingRegistry&) = default;
};

struct MappingBackup {
  std::string name;
  std::string when;
  std::optional<std::string> os;
  std::optional<std::string> comment;
  bool locked = false;
  std::map<std::string, MappingFile> files;
  std::optional<MappingRegistry> registry;
  // Only whether there are children matters: archives with any are refused.
  std::size_t children = 0;
  friend bool operator==(const MappingBackup&, const MappingBackup&) = default;
};

struct Mapping {
  std::string name;
  std::map<std::string, std::string> drives;
  std::vector<MappingBackup> backups;
  friend bool operator==(const Mapping&, const Mapping&) = default;
};

// The document, or why it is unreadable.
Result<Mapping, std::string> read_backup_mapping(std::string_view text);

}  // namespace ridod::cloud_format
