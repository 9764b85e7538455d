// Validation of a read game description: values and references between
// records, in one fixed order, stopping at the first failure. The failure
// names the field by a fixed dotted path ("versions.launch.toolId"); list
// positions are never part of it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "content_rules/game_description/description_model.hpp"
#include "core/base/result.hpp"
#include "core/json/error.hpp"

namespace ridod::content_rules {

struct GameDescriptionError {
  enum class Kind { json, schema, field };
  Kind kind = Kind::field;
  std::string json_message;  // json: the reader's error with its line and column
  std::string_view path;     // field: one of the fixed paths

  static GameDescriptionError from_json(std::string message) { return {Kind::json, std::move(message), {}}; }
  static GameDescriptionError schema() { return {Kind::schema, {}, {}}; }
  static GameDescriptionError field(std::string_view path) { return {Kind::field, {}, path}; }
  friend bool operator==(const GameDescriptionError&, const GameDescriptionError&) = default;
};

// The same description when every rule holds, else the first failure.
Result<GameDescription, GameDescriptionError> validate_game_description(GameDescription description);
// Reads the text (parse_game_description) and validates it.
Result<GameDescription, GameDescriptionError> parse_and_validate_game_description(std::string_view bytes);

// `defaultVersionId`, else the first version's id, else none.
std::optional<std::string> effective_default_version_id(const GameDescription& description);

// Sub-checks in the validation order; none or the failing path.
std::optional<std::string_view> validate_tool_registrations(std::span<const ToolRegistration> tools);
std::optional<std::string_view> validate_game_version(const GameVersion& version,
                                                      std::span<const ToolRegistration> tools);
std::optional<std::string_view> validate_data_source(const DataSource& source);
// Yes or no; the caller reports "versions.saveLibrary".
bool validate_save_library(std::string_view game_key, std::span<const SaveLibraryEntry> entries,
                           std::span<const DownloadArtifact> artifacts);

}  // namespace ridod::content_rules
