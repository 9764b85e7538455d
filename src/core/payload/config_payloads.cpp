/*
 * Converts value domains, saved keys and configuration report entries to JSON, and reads some of
 * them back. Value domains are built recursively as json::Value trees, since their keys depend on
 * which alternative is held. Saved keys and reports use declared record forms, which serve both
 * directions. Report entries and keep reasons also have builders that return a json::Value; those
 * spell the entry keys out by hand, so a renamed key has to change in the form and in the builder.
 */
#include "core/payload/config_payloads.hpp"

#include <cmath>
#include <utility>

namespace ridod::payload {
namespace {

// Tries the two integer types first and keeps them as they are. Passing them through double would
// round large values: 9007199254740993 would become 9007199254740992.
json::Value number_value(const DomainNumber& n) {
  if (const auto* u = std::get_if<std::uint64_t>(&n)) return json::Value(*u);
  if (const auto* i = std::get_if<std::int64_t>(&n)) return json::Value(*i);
  // Only the double alternative is left here, so this get does not throw on a variant that holds a
  // value.
  const double d = std::get<double>(n);
  // JSON has no spelling for NaN or infinity, so the default value, null, stands in.
  if (!std::isfinite(d)) return json::Value();
  return json::Value(d);
}

json::Value text_list(const std::vector<std::string>& texts) {
  json::Array out;
  for (const auto& t : texts) out.emplace_back(t);
  return json::Value(std::move(out));
}

std::string_view format_word(StringFormat format) {
  // Every format other than rgb_hex gets "keyBinding", so a new enumerator would silently take
  // that word.
  return format == StringFormat::rgb_hex ? "rgbHex" : "keyBinding";
}

// A template because IntegerDomain and NumberDomain have the same three members but no common
// base. An absent step leaves its key out instead of writing null.
template <class Range>
void add_range(json::Object& o, const Range& range) {
  o.insert_or_assign("min", number_value(range.min));
  o.insert_or_assign("max", number_value(range.max));
  if (range.step) o.insert_or_assign("step", number_value(*range.step));
}

}  // namespace

json::Value write_value_domain_value(const ValueDomain& domain) {
  json::Object o;
  // The generic lambda is instantiated once per alternative. if constexpr is needed because each
  // branch names members the other alternatives lack; a plain if would not compile.
  std::visit(
      [&o](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, BooleanDomain>) {
          o.insert_or_assign("kind", "boolean");
        } else if constexpr (std::is_same_v<D, EnumDomain>) {
          o.insert_or_assign("kind", "enum");
          o.insert_or_assign("allowedValues", text_list(d.allowed_values));
        } else if constexpr (std::is_same_v<D, IntegerDomain>) {
          o.insert_or_assign("kind", "integer");
          add_range(o, d);
        } else if constexpr (std::is_same_v<D, NumberDomain>) {
          o.insert_or_assign("kind", "number");
          add_range(o, d);
        } else if constexpr (std::is_same_v<D, UnionDomain>) {
          o.insert_or_assign("kind", "union");
          json::Array members;
          // Recurses once per member, so nested unions stay nested. A union of a boolean and the
          // literal 0 gives "variants" of {"kind":"boolean"} and {"kind":"literal","value":0}.
          for (const auto& member : d.variants) members.push_back(write_value_domain_value(member));
          o.insert_or_assign("variants", json::Value(std::move(members)));
        } else if constexpr (std::is_same_v<D, LiteralDomain>) {
          o.insert_or_assign("kind", "literal");
          o.insert_or_assign("value", d.value);
        } else {
          // StringDomain is the one alternative left for this branch.
          o.insert_or_assign("kind", "string");
          o.insert_or_assign("format", format_word(d.format));
          if (d.allowed_values) o.insert_or_assign("allowedValues", text_list(*d.allowed_values));
          // Tests presence, not the flag itself: an optional holding false is written as false,
          // and only an empty one omits the key. The same goes for allow_none.
          if (d.multiple) o.insert_or_assign("multiple", *d.multiple);
          if (d.allow_none) o.insert_or_assign("allowNone", *d.allow_none);
        }
      },
      domain.kind);
  return json::Value(std::move(o));
}

const json::RecordForm<SavedKey>& json_record(json::Tag<SavedKey>) {
  static const auto declared =
      json::RecordForm<SavedKey>("SavedKey").field("name", &SavedKey::name).field("value", &SavedKey::value);
  return declared;
}

void write_saved_key(json::Writer& w, const SavedKey& key) { json::write(w, key); }

// Two layers of result: a failure means the text could not be read, while success holding none
// means the text was null.
Result<std::optional<SavedKey>, std::string> read_optional_saved_key(std::string_view text) {
  json::TextReader reader(text);
  auto read = json::read_text<std::optional<SavedKey>>(reader);
  if (read) {
    // Reading stops after the first value, so the rest of the text needs its own check; otherwise
    // "null x" would pass as null. A failure here replaces the good result, and both kinds of
    // error then leave through the one return below.
    auto end = reader.end();
    if (!end) read = fail(std::move(end).error());
  }
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

const json::EnumTable<KeepReason>& json_enum(json::Tag<KeepReason>) {
  // Matched by position to changed, parse_error and read_only; keep both lists in the same order.
  static const auto table =
      json::EnumTable<KeepReason>::sequential("KeepReason", {"changed", "parse_error", "read_only"});
  return table;
}

const json::EnumTable<RecoveryState>& json_enum(json::Tag<RecoveryState>) {
  static const auto table = json::EnumTable<RecoveryState>::sequential("RecoveryState", {"pending", "rolled_back"});
  return table;
}

const json::RecordForm<ConfigChange>& json_record(json::Tag<ConfigChange>) {
  // The form is named "KeyChange", not after the C++ type. Only "from" and "to" are marked as
  // defaulted, so the two identifiers must be present when read.
  static const auto declared = json::RecordForm<ConfigChange>("KeyChange", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("config_id", &ConfigChange::config_id)
                                   .field("key_id", &ConfigChange::key_id)
                                   .field("from", &ConfigChange::from, json::defaulted_field)
                                   .field("to", &ConfigChange::to, json::defaulted_field);
  return declared;
}

const json::RecordForm<ConfigKept>& json_record(json::Tag<ConfigKept>) {
  static const auto declared = json::RecordForm<ConfigKept>("Kept", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("config_id", &ConfigKept::config_id)
                                   .field("key_id", &ConfigKept::key_id)
                                   .field("reason", &ConfigKept::reason);
  return declared;
}

const json::RecordForm<ConfigReport>& json_record(json::Tag<ConfigReport>) {
  static const auto declared = json::RecordForm<ConfigReport>("Report", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("changes", &ConfigReport::changes)
                                   .field("kept", &ConfigReport::kept)
                                   .field("recovery", &ConfigReport::recovery, {.skip_if_none = true})
                                   .field("undoable", &ConfigReport::undoable);
  return declared;
}

// Writes all four keys unconditionally, so a change that adds a value shows "from" as null instead
// of dropping it.
json::Value write_config_change_value(const ConfigChange& change) {
  json::Object o;
  o.insert_or_assign("configId", change.config_id);
  o.insert_or_assign("keyId", change.key_id);
  o.insert_or_assign("from", change.from);
  o.insert_or_assign("to", change.to);
  return json::Value(std::move(o));
}

json::Value write_config_kept_value(const ConfigKept& kept) {
  json::Object o;
  o.insert_or_assign("configId", kept.config_id);
  o.insert_or_assign("keyId", kept.key_id);
  o.insert_or_assign("reason", write_keep_reason_value(kept.reason));
  return json::Value(std::move(o));
}

json::Value write_keep_reason_value(KeepReason reason) {
  // Dereferenced unchecked: reason must be one of the three enumerators in the table.
  return json::Value(*json_enum(json::Tag<KeepReason>{}).identifier(reason));
}

void write_keep_reason(json::Writer& w, KeepReason reason) { json::write(w, reason); }

json::JsonResult<KeepReason> read_keep_reason(json::TextReader& r) { return json::read_text<KeepReason>(r); }

// Adds a key and its value to an object the caller has already begun and will end itself.
void write_recovery_state_field(json::Writer& w, std::optional<RecoveryState> state) {
  w.key("recovery");
  json::write(w, state);
}

}  // namespace ridod::payload
