/*
 * Turns game leads, their evidence and their launch targets into JSON, either as a value or as
 * text appended to a string. The public writers at the end all pass through two small templates
 * that find the form by the record's type. A lead nests the other records, and its launch target
 * goes through the Codec in the header, which wraps the variant in LaunchTargetForm so that the
 * kind tag is added.
 */
#include "games/game_lead_forms.hpp"

#include "core/json/json.hpp"

namespace ridod::games {

const json::RecordForm<LeadEvidence>& json_record(json::Tag<LeadEvidence>) {
  static const auto declared = json::RecordForm<LeadEvidence>("LeadEvidence")
                                   .field("label", &LeadEvidence::label)
                                   .field("value", &LeadEvidence::value);
  return declared;
}

const json::RecordForm<FinderKeyBasis>& json_record(json::Tag<FinderKeyBasis>) {
  static const auto declared = json::RecordForm<FinderKeyBasis>("FinderKeyBasis")
                                   .field("key", &FinderKeyBasis::key)
                                   .field("basis", &FinderKeyBasis::basis);
  return declared;
}

const json::RecordForm<UrlTarget>& json_record(json::Tag<UrlTarget>) {
  static const auto declared = json::RecordForm<UrlTarget>("UrlTarget").field("url", &UrlTarget::url);
  return declared;
}

const json::RecordForm<ExeTarget>& json_record(json::Tag<ExeTarget>) {
  static const auto declared =
      json::RecordForm<ExeTarget>("ExeTarget").field("exe", &ExeTarget::exe).field("args", &ExeTarget::args);
  return declared;
}

const json::RecordForm<ShortcutTarget>& json_record(json::Tag<ShortcutTarget>) {
  static const auto declared = json::RecordForm<ShortcutTarget>("ShortcutTarget").field("path", &ShortcutTarget::path);
  return declared;
}

// The tags pair with the variant's alternatives by position: an ExeTarget, index 1, gets "exe".
// Reordering the variant without this list would mislabel targets.
const json::InternalForm<LaunchTargetForm>& json_internal(json::Tag<LaunchTargetForm>) {
  static const json::InternalForm<LaunchTargetForm> declared("LaunchTargetView", &LaunchTargetForm::target,
                                                             {"url", "exe", "shortcut"});
  return declared;
}

const json::RecordForm<GameLeadRecord>& json_record(json::Tag<GameLeadRecord>) {
  // The optional members all need this option; without it an absent one would be written as null,
  // which the header rules out.
  static constexpr json::FieldOptions left_out_when_none{.skip_if_none = true};
  static const auto declared = json::RecordForm<GameLeadRecord>("GameLeadView")
                                   .field("id", &GameLeadRecord::id)
                                   .field("source", &GameLeadRecord::source)
                                   .field("reason", &GameLeadRecord::reason)
                                   .field("label", &GameLeadRecord::label)
                                   .field("evidence", &GameLeadRecord::evidence)
                                   .field("region_hint", &GameLeadRecord::region_hint, left_out_when_none)
                                   .field("pick_from", &GameLeadRecord::pick_from, left_out_when_none)
                                   .field("launch", &GameLeadRecord::launch, left_out_when_none);
  return declared;
}

namespace lead_forms_detail {

// Records of plain texts always write; a failure would be a fault of the
// declaration, so it leaves the text as far as it got.
template <class T>
void append_record_text(const T& record, std::string& out) {
  // The record is written apart and joined to out only once it is complete, so out keeps what it
  // already held and never gains half a record.
  json::Writer writer;
  json::write(writer, record);
  auto text = std::move(writer).finish();
  if (text) out += *text;
}

template <class T>
json::Value record_value(const T& record) {
  auto value = json::to_value(record);
  // A failed conversion gives a default Value, so callers have no error to check.
  return value ? std::move(*value) : json::Value();
}

}  // namespace lead_forms_detail

// Follows the order of the variant's alternatives and must agree with the tags in json_internal.
// The default branch takes index 2 and would also take a fourth alternative, so adding one needs
// its own case here.
const char* launch_target_kind(const LaunchTargetView& target) noexcept {
  switch (target.index()) {
    case 0: return "url";
    case 1: return "exe";
    default: return "shortcut";
  }
}

json::Value write_lead_evidence_value(const LeadEvidence& evidence) {
  return lead_forms_detail::record_value(evidence);
}

void write_lead_evidence_json(const LeadEvidence& evidence, std::string& out) {
  lead_forms_detail::append_record_text(evidence, out);
}

json::Value write_finder_key_basis_value(const FinderKeyBasis& basis) { return lead_forms_detail::record_value(basis); }

void write_finder_key_basis_json(const FinderKeyBasis& basis, std::string& out) {
  lead_forms_detail::append_record_text(basis, out);
}

json::Value write_launch_target_value(const LaunchTargetView& target) {
  return lead_forms_detail::record_value(target);
}

void write_launch_target_json(const LaunchTargetView& target, std::string& out) {
  lead_forms_detail::append_record_text(target, out);
}

json::Value write_game_lead_value(const GameLeadRecord& lead) { return lead_forms_detail::record_value(lead); }

// The text keeps the order of the form, so a lead starts with id, whereas the object from
// write_game_lead_value sorts its keys and starts with evidence.
void write_game_lead_json(const GameLeadRecord& lead, std::string& out) {
  lead_forms_detail::append_record_text(lead, out);
}

}  // namespace ridod::games
