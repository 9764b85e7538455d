// Reading a game description: from the bytes of a document alone, or from
// an already parsed JSON value with the path of the value that failed.
//
// Reading checks form only: exact key sets (unknown keys refused), required
// keys, JSON types and integer widths, enumeration names and tagged forms.
// Every record also takes the array form (its values in declared order).
// Values and references are judged by the validation afterwards.
#pragma once

#include <string_view>

#include "content_rules/game_description/description_model.hpp"
#include "content_rules/json_documents.hpp"
#include "core/base/result.hpp"
#include "core/json/error.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

// The whole text as one description: one JSON value, nesting at most 127
// levels, only white space after it. Keys are met in document order and a
// key written twice is refused. The error renders with its line and column.
Result<GameDescription, json::Error> parse_game_description(std::string_view bytes);

// A description from a parsed value. Object keys are met in ascending byte
// order. A failure carries the reader's message and the path of the
// innermost value that failed (empty for the root record).
Result<GameDescription, JsonReadFailure> read_game_description_value(json::Value value);

// A version's save declaration as the save records keep it, from a value;
// and its JSON text (all four keys, "owner" only when present).
Result<VersionSaveSync, JsonReadFailure> read_version_save_sync_value(json::Value value);
std::string version_save_sync_json(const VersionSaveSync& declaration);

// A value domain from a parsed value (as a launch option or configuration
// key holds it).
Result<ValueDomain, JsonReadFailure> read_value_domain_value(json::Value value);

// A download artifact from a parsed value (permits, staging and the mods
// library hold artifacts in this form).
Result<DownloadArtifact, JsonReadFailure> read_download_artifact_value(json::Value value);

}  // namespace ridod::content_rules
