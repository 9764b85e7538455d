#include "games/game_lead_forms.hpp"

#include "core/json/escape.hpp"

namespace ridod::games {
namespace lead_forms_detail {

// Appends `"name":` with the separating comma when a key came before.
void append_key(std::string& out, std::string_view name, bool first) {
  if (!first) out.push_back(',');
  json::append_quoted(out, name);
  out.push_back(':');
}

void append_text_member(std::string& out, std::string_view name, std::string_view value, bool first) {
  append_key(out, name, first);
  json::append_quoted(out, value);
}

json::Array evidence_list_value(const std::vector<LeadEvidence>& evidence) {
  json::Array list;
  list.reserve(evidence.size());
  for (const auto& e : evidence) list.push_back(write_lead_evidence_value(e));
  return list;
}

}  // namespace lead_forms_detail

using lead_forms_detail::append_key;
using lead_forms_detail::append_text_member;

const char* launch_target_kind(const LaunchTargetView& target) noexcept {
  switch (target.index()) {
    case 0: return "url";
    case 1: return "exe";
    default: return "shortcut";
  }
}

json::Value write_lead_evidence_value(const LeadEvidence& evidence) {
  return json::Object{{"label", evidence.label}, {"value", evidence.value}};
}

void write_lead_evidence_json(const LeadEvidence& evidence, std::string& out) {
  out.push_back('{');
  append_text_member(out, "label", evidence.label, true);
  append_text_member(out, "value", evidence.value, false);
  out.push_back('}');
}

json::Value write_finder_key_basis_value(const FinderKeyBasis& basis) {
  return json::Object{{"key", basis.key}, {"basis", basis.basis}};
}

void write_finder_key_basis_json(const FinderKeyBasis& basis, std::string& out) {
  out.push_back('{');
  append_text_member(out, "key", basis.key, true);
  append_text_member(out, "basis", basis.basis, false);
  out.push_back('}');
}

json::Value write_launch_target_value(const LaunchTargetView& target) {
  json::Object object;
  object.insert_or_assign("kind", launch_target_kind(target));
  if (const auto* url = std::get_if<UrlTarget>(&target)) {
    object.insert_or_assign("url", url->url);
  } else if (const auto* exe = std::get_if<ExeTarget>(&target)) {
    object.insert_or_assign("exe", exe->exe);
    json::Array args;
    for (const auto& a : exe->args) args.emplace_back(a);
    object.insert_or_assign("args", std::move(args));
  } else {
    object.insert_or_assign("path", std::get<ShortcutTarget>(target).path);
  }
  return object;
}

void write_launch_target_json(const LaunchTargetView& target, std::string& out) {
  out.push_back('{');
  append_text_member(out, "kind", launch_target_kind(target), true);
  if (const auto* url = std::get_if<UrlTarget>(&target)) {
    append_text_member(out, "url", url->url, false);
  } else if (const auto* exe = std::get_if<ExeTarget>(&target)) {
    append_text_member(out, "exe", exe->exe, false);
    append_key(out, "args", false);
    out.push_back('[');
    for (std::size_t i = 0; i < exe->args.size(); ++i) {
      if (i != 0) out.push_back(',');
      json::append_quoted(out, exe->args[i]);
    }
    out.push_back(']');
  } else {
    append_text_member(out, "path", std::get<ShortcutTarget>(target).path, false);
  }
  out.push_back('}');
}

json::Value write_game_lead_value(const GameLeadRecord& lead) {
  json::Object object;
  object.insert_or_assign("id", lead.id);
  object.insert_or_assign("source", lead.source);
  object.insert_or_assign("reason", lead.reason);
  object.insert_or_assign("label", lead.label);
  object.insert_or_assign("evidence", lead_forms_detail::evidence_list_value(lead.evidence));
  if (lead.region_hint) object.insert_or_assign("regionHint", write_finder_key_basis_value(*lead.region_hint));
  if (lead.pick_from) object.insert_or_assign("pickFrom", *lead.pick_from);
  if (lead.launch) object.insert_or_assign("launch", write_launch_target_value(*lead.launch));
  return object;
}

void write_game_lead_json(const GameLeadRecord& lead, std::string& out) {
  out.push_back('{');
  append_text_member(out, "id", lead.id, true);
  append_text_member(out, "source", lead.source, false);
  append_text_member(out, "reason", lead.reason, false);
  append_text_member(out, "label", lead.label, false);
  append_key(out, "evidence", false);
  out.push_back('[');
  for (std::size_t i = 0; i < lead.evidence.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_lead_evidence_json(lead.evidence[i], out);
  }
  out.push_back(']');
  if (lead.region_hint) {
    append_key(out, "regionHint", false);
    write_finder_key_basis_json(*lead.region_hint, out);
  }
  if (lead.pick_from) append_text_member(out, "pickFrom", *lead.pick_from, false);
  if (lead.launch) {
    append_key(out, "launch", false);
    write_launch_target_json(*lead.launch, out);
  }
  out.push_back('}');
}

}  // namespace ridod::games
