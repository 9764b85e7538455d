// The forms of a game lead and of how a found game can be started.
//
// The game library describes each way of starting a game that it saw (a
// lead) and each install's launch target in these records; the front end
// receives them as the answers of the finder commands and the diagnostics
// collector copies the leads into what it gathers. Every nested record has
// two writers with the same output: one builds a JSON value (whose object
// keeps its keys in ascending byte order, like every value), the other
// appends compact JSON text with the keys in the order of the form. A value
// and the text of the same record parse to equal JSON.
//
// Keys whose value is absent are left out of the object; nothing is ever
// written as null. The vocabularies of `source`, `reason`, `basis` and
// `pickFrom` belong to the game library.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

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
