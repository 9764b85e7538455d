// The forms of a game lead and of how a found game can be started.
//
// The game library describes each way of starting a game that it saw (a
// lead) and each install's launch target in these records; the front end
// receives them as the answers of the finder commands and the diagnostics
// collector copies the leads into what it gathers. Each record is declared
// once (`json_record`, the launch target as an enumeration tagged by
// "kind"); the writers below give its value (whose object keeps its keys in
// ascending byte order, like every value) and its compact text with the
// keys in the order of the form, both from that one declaration.
//
// Keys whose value is absent are left out of the object; nothing is ever
// written as null. The vocabularies of `source`, `reason`, `basis` and
// `pickFrom` belong to the game library.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/enumeration.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace ridod::games {

// One piece of evidence: a label naming the kind of proof and its value.
struct LeadEvidence {
  std::string label;
  std::string value;
  friend bool operator==(const LeadEvidence&, const LeadEvidence&) = default;
};

// The region hint of an install or a lead: a region key and how it was
// decided.
struct FinderKeyBasis {
  std::string key;
  std::string basis;
  friend bool operator==(const FinderKeyBasis&, const FinderKeyBasis&) = default;
};

// A launcher or store address opened through the desktop.
struct UrlTarget {
  std::string url;
  friend bool operator==(const UrlTarget&, const UrlTarget&) = default;
};

// An executable started with these arguments.
struct ExeTarget {
  std::string exe;
  std::vector<std::string> args;
  friend bool operator==(const ExeTarget&, const ExeTarget&) = default;
};

// A shortcut file opened as the desktop opens it.
struct ShortcutTarget {
  std::string path;
  friend bool operator==(const ShortcutTarget&, const ShortcutTarget&) = default;
};

// How a lead or an install can be started; tagged by `kind` ("url", "exe",
// "shortcut").
using LaunchTargetView = std::variant<UrlTarget, ExeTarget, ShortcutTarget>;

// One lead: a way of starting the game that is not a confirmed install.
struct GameLeadRecord {
  std::string id;
  std::string source;
  std::string reason;
  std::string label;
  std::vector<LeadEvidence> evidence;
  std::optional<FinderKeyBasis> region_hint;
  std::optional<std::string> pick_from;
  std::optional<LaunchTargetView> launch;
  friend bool operator==(const GameLeadRecord&, const GameLeadRecord&) = default;
};

const json::RecordForm<LeadEvidence>& json_record(json::Tag<LeadEvidence>);
const json::RecordForm<FinderKeyBasis>& json_record(json::Tag<FinderKeyBasis>);
const json::RecordForm<UrlTarget>& json_record(json::Tag<UrlTarget>);
const json::RecordForm<ExeTarget>& json_record(json::Tag<ExeTarget>);
const json::RecordForm<ShortcutTarget>& json_record(json::Tag<ShortcutTarget>);

// The launch target as the tagged enumeration declares it.
struct LaunchTargetForm {
  LaunchTargetView target;
};
const json::InternalForm<LaunchTargetForm>& json_internal(json::Tag<LaunchTargetForm>);

}  // namespace ridod::games

namespace ridod::json {

// A launch target is read and written as its tagged form.
template <>
struct Codec<games::LaunchTargetView> {
  using Form = games::LaunchTargetForm;
  static std::string expected() { return Codec<Form>::expected(); }
  static JsonResult<games::LaunchTargetView> read_text(TextReader& r) {
    auto form = Codec<Form>::read_text(r);
    if (!form) return fail(std::move(form).error());
    return std::move(form->target);
  }
  static JsonResult<games::LaunchTargetView> read_value(Value& v, const ReadContext& ctx) {
    auto form = Codec<Form>::read_value(v, ctx);
    if (!form) return fail(std::move(form).error());
    return std::move(form->target);
  }
  static void write(Writer& w, const games::LaunchTargetView& value) { Codec<Form>::write(w, Form{value}); }
};

}  // namespace ridod::json

namespace ridod::games {

const json::RecordForm<GameLeadRecord>& json_record(json::Tag<GameLeadRecord>);

// The `kind` tag of a launch target.
const char* launch_target_kind(const LaunchTargetView& target) noexcept;

json::Value write_lead_evidence_value(const LeadEvidence& evidence);
void write_lead_evidence_json(const LeadEvidence& evidence, std::string& out);

json::Value write_finder_key_basis_value(const FinderKeyBasis& basis);
void write_finder_key_basis_json(const FinderKeyBasis& basis, std::string& out);

json::Value write_launch_target_value(const LaunchTargetView& target);
void write_launch_target_json(const LaunchTargetView& target, std::string& out);

json::Value write_game_lead_value(const GameLeadRecord& lead);
// The compact text of a lead, keys in the order of the form.
void write_game_lead_json(const GameLeadRecord& lead, std::string& out);

}  // namespace ridod::games
