/*
 * Turns the community-mod records into JSON text and back. Reading goes through the tables that
 * the `json_record` and `json_enum` overloads return, each built once on first use, and a failure
 * comes back as plain text. Writing takes two routes: `Entry` and `State` are written key by key
 * through `write_entry`, while `Index`, `LastFailure` and `Stored` go through `text_of` and their
 * tables. A key or word of `Entry` is therefore spelled in two places that have to agree, or a
 * written state file no longer reads back.
 */
#include "commands/community_mods/mod_records.hpp"


namespace ridod::community_mods {

using json::FieldOptions;
using json::RecordForm;
using json::UnknownKeys;

namespace {
// Field names given in snake case become camel-case keys, so "install_id" is read as "installId",
// the spelling `write_entry` uses by hand.
template <class T>
RecordForm<T> open_record(std::string_view name) {
  return RecordForm<T>(name, json::Casing::camel, UnknownKeys::skip);
}

template <class T>
Result<T, std::string> read_text(std::string_view text) {
  // The reader's structured error is reduced to its display text here, so callers can show or log
  // it but not branch on its kind.
  auto read = json::from_text<T>(text);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

template <class T>
std::string text_of(const T& value, json::Style style = json::Style::compact) {
  // A failed serialisation comes back as an empty string, which is not valid JSON, so a caller can
  // tell it from a written record.
  auto text = json::to_json_text(value, style);
  return text ? std::move(*text) : std::string();
}
}  // namespace

// Reading uses this table, while `write_entry` and `write_mod_action_json` take their words from
// `mod_action_word`. A new action needs the same word in both.
const json::EnumTable<ModAction>& json_enum(json::Tag<ModAction>) {
  static const json::EnumTable<ModAction> table("ModAction", {{"install", ModAction::install},
                                                              {"enable", ModAction::enable},
                                                              {"disable", ModAction::disable},
                                                              {"update", ModAction::update},
                                                              {"remove", ModAction::remove}});
  return table;
}

std::string_view mod_action_word(ModAction action) {
  switch (action) {
    case ModAction::install: return "install";
    case ModAction::enable: return "enable";
    case ModAction::disable: return "disable";
    case ModAction::update: return "update";
    case ModAction::remove: return "remove";
  }
  // Reached only by a value outside the enumeration, such as one cast from 9. With no default
  // case, a compiler can still warn when a new action is left out of the switch.
  return "install";
}

const json::EnumTable<Rollback>& json_enum(json::Tag<Rollback>) {
  static const json::EnumTable<Rollback> table(
      "Rollback", {{"clean", Rollback::clean}, {"partial", Rollback::partial}, {"pending", Rollback::pending}});
  return table;
}

// Has to give the same words as the table above, which the readers go by.
std::string_view rollback_word(Rollback rollback) {
  switch (rollback) {
    case Rollback::clean: return "clean";
    case Rollback::partial: return "partial";
    case Rollback::pending: return "pending";
  }
  return "clean";
}

const RecordForm<Override>& json_record(json::Tag<Override>) {
  static const auto declared = open_record<Override>("Override")
                                   .field("mod_version", &Override::mod_version)
                                   .field("buildid", &Override::buildid, FieldOptions{.key = "buildid"});
  return declared;
}

// The order of the fields is part of the format: a record given as an array is read by position,
// and `match_mod_state_field` returns these positions. Inserting a field in the middle shifts
// both. The keys `write_entry` may leave out have to stay defaulted here.
const RecordForm<Entry>& json_record(json::Tag<Entry>) {
  static const auto declared = open_record<Entry>("Entry")
                                   .field("game", &Entry::game)
                                   .field("install_id", &Entry::install_id)
                                   .field("mod_id", &Entry::mod_id)
                                   .field("installed_version", &Entry::installed_version)
                                   .field("desired_enabled", &Entry::desired_enabled)
                                   .field("applied_enabled", &Entry::applied_enabled)
                                   .field("pending", &Entry::pending)
                                   .field("pending_external", &Entry::pending_external, json::defaulted_field)
                                   .field("pending_action", &Entry::pending_action, json::defaulted_field)
                                   .field("remove_requested", &Entry::remove_requested, json::defaulted_field)
                                   .field("unverified_override", &Entry::unverified_override, json::defaulted_field)
                                   .field("receipt_id", &Entry::receipt_id)
                                   .field("mod_folder", &Entry::mod_folder);
  return declared;
}

const RecordForm<State>& json_record(json::Tag<State>) {
  // "entries" is required, so the text "{}" fails instead of passing for a state with no mods.
  static const auto declared = open_record<State>("State").field("entries", &State::entries);
  return declared;
}

const RecordForm<Index>& json_record(json::Tag<Index>) {
  static const auto declared = open_record<Index>("Index")
                                   .field("files", &Index::files)
                                   .field("upstream", &Index::upstream, json::defaulted_field)
                                   .field("folder", &Index::folder, json::defaulted_field);
  return declared;
}

const RecordForm<LastFailure>& json_record(json::Tag<LastFailure>) {
  // The two fields that may be left out when writing are also defaulted when reading; without
  // that, a failure with no reason would be written and then refused.
  static const auto declared =
      open_record<LastFailure>("LastFailure")
          .field("op_id", &LastFailure::op_id)
          .field("mod_ids", &LastFailure::mod_ids)
          .field("rollback", &LastFailure::rollback)
          .field("reason", &LastFailure::reason, FieldOptions{.defaulted = true, .skip_if_none = true})
          .field("related_mod_ids", &LastFailure::related_mod_ids,
                 FieldOptions{.defaulted = true, .skip_if_empty = true})
          .field("at", &LastFailure::at);
  return declared;
}

// "schema" is not defaulted: the 1 in the struct serves newly built records, and text without the
// key fails. The number is only read here, not compared with 1.
const RecordForm<Stored>& json_record(json::Tag<Stored>) {
  static const auto declared = open_record<Stored>("Stored")
                                   .field("schema", &Stored::schema)
                                   .field("game", &Stored::game)
                                   .field("install_id", &Stored::install_id)
                                   .field("failure", &Stored::failure);
  return declared;
}

Result<Entry, std::string> read_entry(std::string_view text) { return read_text<Entry>(text); }
Result<State, std::string> read_state(std::string_view text) { return read_text<State>(text); }
Result<Index, std::string> read_index(std::string_view text) { return read_text<Index>(text); }
Result<Stored, std::string> read_stored(std::string_view text) { return read_text<Stored>(text); }
// Takes a JSON string, quotes included, as `write_mod_action_json` produces; the bare word install
// is not JSON and fails.
Result<ModAction, std::string> read_mod_action(std::string_view text) { return read_text<ModAction>(text); }

// Adds one complete object to the caller's writer and leaves finishing to the caller, which lets
// `write_state_text` use it for each element of its array.
void write_entry(json::Writer& w, const Entry& e) {
  w.begin_object();
  w.key("game");
  w.string(e.game);
  w.key("installId");
  w.string(e.install_id);
  w.key("modId");
  w.string(e.mod_id);
  w.key("installedVersion");
  w.string(e.installed_version);
  w.key("desiredEnabled");
  w.boolean(e.desired_enabled);
  w.key("appliedEnabled");
  w.boolean(e.applied_enabled);
  w.key("pending");
  w.boolean(e.pending);
  // False is expressed by leaving the key out; the reader then fills in the default, so the value
  // survives a round trip.
  if (e.pending_external) {
    w.key("pendingExternal");
    w.boolean(true);
  }
  if (e.pending_action) {
    w.key("pendingAction");
    w.string(mod_action_word(*e.pending_action));
  }
  if (e.remove_requested) {
    w.key("removeRequested");
    w.boolean(true);
  }
  // The key comes before the branch because both arms supply exactly one value for it: the object
  // or null.
  w.key("unverifiedOverride");
  if (e.unverified_override) {
    w.begin_object();
    w.key("modVersion");
    w.string(e.unverified_override->mod_version);
    w.key("buildid");
    w.string(e.unverified_override->buildid);
    w.end_object();
  } else {
    w.null();
  }
  w.key("receiptId");
  w.string(e.receipt_id);
  w.key("modFolder");
  w.string(e.mod_folder);
  w.end_object();
}

std::string write_entry_text(const Entry& entry) {
  json::Writer w;
  write_entry(w, entry);
  // Finishing consumes the writer, so nothing can be added to it afterwards.
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string();
}

std::string write_state_text(const State& state) {
  json::Writer w(json::Style::pretty);
  w.begin_object();
  w.key("entries");
  w.begin_array();
  for (const auto& entry : state.entries) write_entry(w, entry);
  w.end_array();
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string();
}

std::string write_index_text(const Index& index) { return text_of(index); }
std::string write_last_failure_text(const LastFailure& failure) { return text_of(failure); }
std::string write_stored_text(const Stored& stored) { return text_of(stored); }
// Quotes are simply put around the word: the action words are plain lower-case letters and need no
// escaping.
std::string write_mod_action_json(ModAction action) { return "\"" + std::string(mod_action_word(action)) + "\""; }

// Searches the keys of the `Entry` table itself, so a field added there is found without a change
// here. For example "modId" gives 2, while "mod_id" and "modid" give none.
std::optional<std::size_t> match_mod_state_field(std::string_view key) {
  const auto keys = json_record(json::Tag<Entry>{}).keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() == key.size() && keys[i] == key) return i;
  }
  return std::nullopt;
}

}  // namespace ridod::community_mods
