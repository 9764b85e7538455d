// The configuration files a game version lets the player change: per game
// build, its files, and per file the keys with the values each may take.
//
// Readers take an already parsed JSON value (object by key, or array by
// position) and give the record or the path and text of the first failing
// value. The check judges a version's whole list afterwards and answers
// only yes or no; its caller reports "versions.configurations".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/json_documents.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

// The folder a configuration file's relative path starts from.
enum class ConfigRoot { dataRoot, vantleRoot };
// Single-word choices: reading them only proves the word was right.
enum class ConfigFormat { ini };
enum class ConfigEncoding { utf8 };

struct ConfigKey {
  std::string keyId;
  std::string section;
  std::string name;
  // The value domain as written in the document. Its form was checked when
  // the key was read; every question about it goes through the domain
  // functions below.
  json::Value domain;
  bool canRemove = false;
  std::vector<std::string> aliases;
  std::vector<std::string> bindingKeys;
  bool directory = false;
};

struct ConfigFile {
  std::string configId;
  ConfigRoot rootId = ConfigRoot::dataRoot;
  std::string relativePath;
  ConfigFormat format = ConfigFormat::ini;
  ConfigEncoding encoding = ConfigEncoding::utf8;
  std::optional<std::string> template_text;  // the key `template`
  std::vector<ConfigKey> keys;
};

struct ConfigBuild {
  std::string artifactId;
  std::string binarySha256;
  std::vector<ConfigFile> files;
};

// Record readers. A failure's path is relative to the value given.
Result<ConfigKey, JsonReadFailure> read_config_key(const json::Value& value);
Result<ConfigFile, JsonReadFailure> read_config_file(const json::Value& value);
Result<ConfigBuild, JsonReadFailure> read_config_build(const json::Value& value);
// A version's `configurations`: a list of builds.
Result<std::vector<ConfigBuild>, JsonReadFailure> read_game_configurations(const json::Value& value);

// The version check. `distribution_artifact_ids` are the `artifactId`s of
// the description's artifacts whose purpose is `distribution`.
bool check_version_configurations(std::string_view game_key, std::span<const ConfigBuild> builds,
                                  std::span<const std::string> distribution_artifact_ids);

// The three configuration files that may be declared.
inline constexpr std::string_view settings_file_path = "7952987A/settings.ini";
inline constexpr std::string_view menu_style_file_path = "7952987A/menu_style.ini";
inline constexpr std::string_view controls_file_path = "controls.ini";

// Whether two key names clash: equal ignoring ASCII case.
bool config_key_names_clash(std::string_view a, std::string_view b) noexcept;

}  // namespace ridod::content_rules
