// Game runtime profiles (a set of files placed in the game folder for
// particular game builds), their gate files and the game mods that tools
// install on top of them. Records are read leniently from parsed JSON
// values; the checks are yes/no predicates whose failures the tools
// manifest records under its own paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "content_rules/address_rules.hpp"
#include "core/base/result.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

struct RuntimePackage {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

struct RuntimeFile {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
};

struct RuntimeBuild {
  std::string steam_build_id;
  std::string exe_sha256;
};

struct RuntimeGate {
  std::string path;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string runtime_id;
  std::uint64_t policy_version = 0;
};

struct RuntimeProfile {
  std::string id;
  std::string kind;
  std::string game;
  std::string version;
  std::string base;
  std::string exe;
  std::string steam_app_id;
  RuntimePackage package;
  std::vector<RuntimeFile> files;
  std::vector<RuntimeBuild> builds;
  std::vector<std::string> generated;
  std::optional<RuntimeGate> gate;
};

struct GameMod {
  std::string runtime;
  std::string name;
  std::string source;
  std::vector<std::string> builds;
};

// The record forms (open records, except the strict RuntimeGate).
const json::RecordForm<RuntimePackage>& json_record(json::Tag<RuntimePackage>);
const json::RecordForm<RuntimeFile>& json_record(json::Tag<RuntimeFile>);
const json::RecordForm<RuntimeBuild>& json_record(json::Tag<RuntimeBuild>);
const json::RecordForm<RuntimeGate>& json_record(json::Tag<RuntimeGate>);
const json::RecordForm<RuntimeProfile>& json_record(json::Tag<RuntimeProfile>);
const json::RecordForm<GameMod>& json_record(json::Tag<GameMod>);

// Readers from a parsed value; the failure is the reader's text.
Result<RuntimeProfile, std::string> read_runtime_profile_value(const json::Value& value);
Result<RuntimeGate, std::string> read_runtime_gate_value(const json::Value& value);
Result<GameMod, std::string> read_game_mod_value(const json::Value& value);

// The list checks shared by the profile check. `seen` holds the
// lower-cased paths of one profile's files and generated files.
bool check_runtime_file_list(const std::vector<RuntimeFile>& files, std::set<std::string>& seen, std::uint64_t& total);
bool check_runtime_build_list(const std::vector<RuntimeBuild>& builds);
bool check_generated_log_paths(const std::vector<std::string>& generated, std::set<std::string>& seen);

bool is_valid_runtime_profile(const RuntimeProfile& profile, const ManifestPolicy& policy);
bool is_valid_runtime_gate(const RuntimeGate& gate, const RuntimeProfile& profile, const ManifestPolicy& policy);
bool is_valid_game_mod(const GameMod& mod, const std::vector<RuntimeProfile>& profiles, std::string_view tool_game);

// "gate-<sha256>.json": the name of the downloaded copy of a gate file.
std::string gate_cache_file_name(const RuntimeGate& gate);
// "<id>@<version>": the tag a profile's gate must carry.
std::string runtime_tag(const RuntimeProfile& profile);

// A tool's game mod as the community-mod features list it.
struct ToolGameMod {
  std::string id;  // the tool's id followed by "-mod"
  std::string tool_id;
  std::string runtime;
  std::string name;
  std::filesystem::path folder;
  std::vector<std::string> builds;
};
ToolGameMod derive_tool_game_mod(std::string_view tool_id, const GameMod& mod,
                                 const std::filesystem::path& install_folder);

}  // namespace ridod::content_rules
