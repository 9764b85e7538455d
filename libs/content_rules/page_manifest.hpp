// manifest.json of a block's page package: how the page starts, the host
// interface version it needs, its permission groups and preferences, and
// every other file of the package with its size and SHA-256 digest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "content_rules/release_files.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

struct PageFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

struct BooleanPreference {};
struct IntegerPreference {
  std::int64_t min = 0;
  std::int64_t max = 0;
};
struct EnumPreference {
  std::vector<std::string> values;
};
// Tagged by "type": "boolean", "integer" or "enum".
using PreferenceRule = std::variant<BooleanPreference, IntegerPreference, EnumPreference>;

struct PageManifest {
  std::string entry;
  std::string min_api_version;
  std::vector<std::string> permission_groups;
  std::vector<PageFile> files;
  std::map<std::string, PreferenceRule> preferences;
};

// Unpacked package files by entry name (exact case), without manifest.json.
using PageFiles = std::map<std::string, std::vector<std::uint8_t>>;

// The manifest object without its header keys, read strictly.
Result<PageManifest, JsonReadFailure> read_page_manifest_value(const json::Value& value);
// One preference rule: an object with its "type" anywhere among its keys,
// or an array of the type followed by the variant's values in key order.
Result<PreferenceRule, JsonReadFailure> read_preference_rule_value(const json::Value& value);

bool is_valid_preference_rule(const PreferenceRule& rule);
// A portable relative path of ASCII letters, digits, "-", ".", "/", "_".
bool is_valid_page_file_path(std::string_view path);
bool is_page_permission_group(std::string_view group);

Result<void, SubmissionFieldError> check_page_manifest(const PageManifest& manifest, const PageFiles& files);

}  // namespace ridod::content_rules
