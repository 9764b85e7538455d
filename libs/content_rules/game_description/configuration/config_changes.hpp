// What a configuration key's text means, and the two whole-file operations
// the game page runs on a configuration file: applying the player's
// requested changes, and putting back the values the program found before
// it changed them. Pure: records, bytes and maps in, new ones out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content_rules/game_description/configuration/config_model.hpp"
#include "content_rules/game_description/configuration/ini/ini_document.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

// Requested values by keyId; null asks for the key's removal.
using ConfigChangeRequest = std::map<std::string, json::Value>;
// Directory choices in the caller's order: choice identifier, directory
// text as written in the file.
using DirectoryChoices = std::vector<std::pair<std::string, std::string>>;

struct KeyChange {
  std::string configId;
  std::string keyId;
  std::optional<json::Value> from;  // none: the key was absent
  std::optional<json::Value> to;    // none: the key is now absent
  friend bool operator==(const KeyChange&, const KeyChange&) = default;
};

enum class KeepReason { changed, parse_error, read_only };

struct Kept {
  std::string configId;
  std::string keyId;
  KeepReason reason = KeepReason::changed;
  friend bool operator==(const Kept&, const Kept&) = default;
};

// A key's state in the file: its name and raw value, or none when absent.
using KeyState = std::optional<IniNameValue>;

struct KeyHistory {
  KeyState original;  // what the program first found
  KeyState written;   // what it last wrote
  friend bool operator==(const KeyHistory&, const KeyHistory&) = default;
};
using KeyHistoryMap = std::map<std::string, KeyHistory>;

// Why a request was refused as a whole.
enum class ApplyFailure { invalid, parse_error, read_only };

struct AppliedChanges {
  std::string bytes;
  std::vector<KeyChange> changes;
  KeyHistoryMap history;
};

struct RestoredValues {
  std::string bytes;
  std::vector<KeyChange> changes;
  std::vector<Kept> kept;
  KeyHistoryMap history;  // without the restored keys
};

struct RestoredKey {
  std::string bytes;
  KeyChange change;
};

// What a raw value text of the key means; none when it means nothing the
// key's domain takes, or more than one thing.
std::optional<json::Value> interpret_config_value(const ConfigKey& key, std::string_view raw,
                                                  const DirectoryChoices& choices);
// The file text of a value the key's domain takes; none otherwise.
std::optional<std::string> render_config_value(const ConfigKey& key, const json::Value& value);

Result<AppliedChanges, ApplyFailure> apply_config_changes(const ConfigFile& file,
                                                          const std::optional<std::string>& current,
                                                          const ConfigChangeRequest& request,
                                                          const KeyHistoryMap& history,
                                                          const DirectoryChoices& choices);

Result<RestoredKey, KeepReason> restore_config_key(const ConfigFile& file, const std::optional<std::string>& current,
                                                   std::string_view keyId, const KeyHistory& history,
                                                   const DirectoryChoices& choices);

RestoredValues restore_recorded_values(const ConfigFile& file, const std::optional<std::string>& current,
                                       const KeyHistoryMap& history, const DirectoryChoices& choices);

}  // namespace ridod::content_rules
