// The records the community-mod operations keep between runs, and their
// JSON forms: the state file "mods/state.json" (`State` of `Entry`), the
// player-configuration index of one mod (`Index`), and the failure record
// of one game root (`Stored` around `LastFailure`), with the enumerations
// `ModAction` and `Rollback`.
//
// What this unit promises:
// - Every reader takes an object by key or an array by position; keys are
//   compared exactly; unlisted keys are skipped whatever their value; a
//   listed key given twice, a missing required key, a wrong JSON type or
//   an enumeration word outside its list fails the whole record with the
//   JSON reader's text (line and column included). Nothing is read partly.
// - The `Entry` writer always writes "unverifiedOverride" (null when
//   none) and writes "pendingExternal" and "removeRequested" only when
//   true and "pendingAction" only when set. `LastFailure` leaves out an
//   absent "reason" and an empty "relatedModIds". `Index` always writes
//   its three keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/mods_catalog.hpp"
#include "core/base/failure.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::community_mods {

enum class ModAction : std::uint8_t { install = 0, enable = 1, disable = 2, update = 3, remove = 4 };
const json::EnumTable<ModAction>& json_enum(json::Tag<ModAction>);
std::string_view mod_action_word(ModAction action);

enum class Rollback : std::uint8_t { clean = 0, partial = 1, pending = 2 };
const json::EnumTable<Rollback>& json_enum(json::Tag<Rollback>);
std::string_view rollback_word(Rollback rollback);

struct Override {
  std::string mod_version;
  std::string buildid;
  friend bool operator==(const Override&, const Override&) = default;
};

struct Entry {
  std::string game;
  std::string install_id;
  std::string mod_id;
  std::string installed_version;
  bool desired_enabled = false;
  bool applied_enabled = false;
  bool pending = false;
  bool pending_external = false;
  std::optional<ModAction> pending_action;
  bool remove_requested = false;
  std::optional<Override> unverified_override;
  std::string receipt_id;
  std::string mod_folder;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct State {
  std::vector<Entry> entries;
  friend bool operator==(const State&, const State&) = default;
};

using content_rules::ModFile;
struct Index {
  std::vector<ModFile> files;
  std::vector<ModFile> upstream;
  std::string folder;
};

struct LastFailure {
  std::string op_id;
  std::vector<std::string> mod_ids;
  Rollback rollback = Rollback::clean;
  std::optional<std::string> reason;
  std::vector<std::string> related_mod_ids;
  std::string at;
  friend bool operator==(const LastFailure&, const LastFailure&) = default;
};

struct Stored {
  std::uint8_t schema = 1;
  std::string game;
  std::string install_id;
  LastFailure failure;
};

const json::RecordForm<Override>& json_record(json::Tag<Override>);
const json::RecordForm<Entry>& json_record(json::Tag<Entry>);
const json::RecordForm<State>& json_record(json::Tag<State>);
const json::RecordForm<Index>& json_record(json::Tag<Index>);
const json::RecordForm<LastFailure>& json_record(json::Tag<LastFailure>);
const json::RecordForm<Stored>& json_record(json::Tag<Stored>);

// Readers from JSON text; the failure is the JSON reader's text.
Result<Entry, std::string> read_entry(std::string_view text);
Result<State, std::string> read_state(std::string_view text);
Result<Index, std::string> read_index(std::string_view text);
Result<Stored, std::string> read_stored(std::string_view text);
Result<ModAction, std::string> read_mod_action(std::string_view text);

void write_entry(json::Writer& w, const Entry& entry);
std::string write_entry_text(const Entry& entry);
// Pretty-printed with two-space indentation.
std::string write_state_text(const State& state);
std::string write_index_text(const Index& index);
std::string write_last_failure_text(const LastFailure& failure);
std::string write_stored_text(const Stored& stored);
// A `ModAction` as a quoted JSON string.
std::string write_mod_action_json(ModAction action);

// The index of `Entry`'s field named by a key (declared order), or none
// to skip it. Compared exactly.
std::optional<std::size_t> match_mod_state_field(std::string_view key);

}  // namespace ridod::community_mods
