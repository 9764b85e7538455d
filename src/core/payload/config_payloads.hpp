// The JSON forms the configuration host and the launch options show a block
// page: the value domain of a key (what may be entered), the entries of a
// configuration report, its recovery word and a saved key of the history.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json.hpp"

namespace ridod::payload {

// A number of a value domain as the game description gave it: a whole
// number stays unsigned or signed, a fraction is a float (written as null
// when it is not finite).
using DomainNumber = std::variant<std::uint64_t, std::int64_t, double>;

enum class StringFormat { rgb_hex, key_binding };

struct ValueDomain;

struct BooleanDomain {};
struct EnumDomain {
  std::vector<std::string> allowed_values;
};
struct IntegerDomain {
  DomainNumber min = std::uint64_t{0};
  DomainNumber max = std::uint64_t{0};
  std::optional<DomainNumber> step;
};
struct NumberDomain {
  DomainNumber min = std::uint64_t{0};
  DomainNumber max = std::uint64_t{0};
  std::optional<DomainNumber> step;
};
struct UnionDomain {
  std::vector<ValueDomain> variants;
};
struct LiteralDomain {
  json::Value value;
};
struct StringDomain {
  StringFormat format = StringFormat::rgb_hex;
  std::optional<std::vector<std::string>> allowed_values;
  std::optional<bool> multiple;
  std::optional<bool> allow_none;
};

struct ValueDomain {
  std::variant<BooleanDomain, EnumDomain, IntegerDomain, NumberDomain, UnionDomain, LiteralDomain, StringDomain> kind;
};

// The domain as a JSON object value, "kind" first among the keys added;
// optional keys are left out when absent; a union's members in order.
json::Value write_value_domain_value(const ValueDomain& domain);

// One saved key of the configuration history: {"name", "value"}.
struct SavedKey {
  std::string name;
  std::string value;
  friend bool operator==(const SavedKey&, const SavedKey&) = default;
};
const json::RecordForm<SavedKey>& json_record(json::Tag<SavedKey>);
void write_saved_key(json::Writer& w, const SavedKey& key);
// A saved key where the record may hold null: null gives none, anything
// else is read as the key (both strings required, any other key fails).
Result<std::optional<SavedKey>, std::string> read_optional_saved_key(std::string_view text);

enum class KeepReason { changed, parse_error, read_only };
const json::EnumTable<KeepReason>& json_enum(json::Tag<KeepReason>);

enum class RecoveryState { pending, rolled_back };
const json::EnumTable<RecoveryState>& json_enum(json::Tag<RecoveryState>);

// One element of a report's "changes" (`KeyChange`): {"configId", "keyId",
// "from", "to"}. "from" and "to" are the old and new value, null (or
// absent when read) for none. Other keys are refused; a four-element
// array in key order reads too.
struct ConfigChange {
  std::string config_id;
  std::string key_id;
  json::Value from;  // null when there was no value
  json::Value to;
  friend bool operator==(const ConfigChange&, const ConfigChange&) = default;
};
const json::RecordForm<ConfigChange>& json_record(json::Tag<ConfigChange>);

// One element of a report's "kept" (`Kept`): a key the plan leaves
// unwritten, {"configId", "keyId", "reason"}, all required, other keys
// refused; a three-element array reads too.
struct ConfigKept {
  std::string config_id;
  std::string key_id;
  KeepReason reason = KeepReason::changed;
  friend bool operator==(const ConfigKept&, const ConfigKept&) = default;
};
const json::RecordForm<ConfigKept>& json_record(json::Tag<ConfigKept>);

// The change report of a configuration plan (`Report`): what a write will
// change, what it leaves alone, whether a write waits for recovery or was
// rolled back, and whether it can be undone. Written {"changes", "kept",
// "recovery" (only when present), "undoable"}. Read: "changes" and "kept"
// required, "recovery" absent or null for none, "undoable" absent for
// false; any other key refused. In the array form only a missing trailing
// "undoable" is allowed.
struct ConfigReport {
  std::vector<ConfigChange> changes;
  std::vector<ConfigKept> kept;
  std::optional<RecoveryState> recovery;
  bool undoable = false;
  friend bool operator==(const ConfigReport&, const ConfigReport&) = default;
};
const json::RecordForm<ConfigReport>& json_record(json::Tag<ConfigReport>);

json::Value write_config_change_value(const ConfigChange& change);
json::Value write_config_kept_value(const ConfigKept& kept);

json::Value write_keep_reason_value(KeepReason reason);
void write_keep_reason(json::Writer& w, KeepReason reason);
// A string, or a one-key object whose value is null.
json::JsonResult<KeepReason> read_keep_reason(json::TextReader& r);

// The report's "recovery" entry; null when given no state.
void write_recovery_state_field(json::Writer& w, std::optional<RecoveryState> state);

}  // namespace ridod::payload
