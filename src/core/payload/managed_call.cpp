#include "core/payload/managed_call.hpp"

namespace ridod::payload {

using json::FieldOptions;
using json::RecordForm;

json::JsonResult<ManagedRequestName> match_block_host_action_name(std::string_view name) {
  return json_enum(json::Tag<ManagedRequestName>{}).match(name);
}

namespace managed_args {

const RecordForm<ReadInstall>& json_record(json::Tag<ReadInstall>) {
  static const auto declared = RecordForm<ReadInstall>("Read").field("install_id", &ReadInstall::install_id);
  return declared;
}

const RecordForm<Open>& json_record(json::Tag<Open>) {
  static const auto declared =
      RecordForm<Open>("Open").field("install_id", &Open::install_id).field("target", &Open::target);
  return declared;
}

const RecordForm<RequestToggle>& json_record(json::Tag<RequestToggle>) {
  static const auto declared = RecordForm<RequestToggle>("RequestToggle")
                                   .field("install_id", &RequestToggle::install_id)
                                   .field("intent", &RequestToggle::intent)
                                   .field("item_ids", &RequestToggle::item_ids)
                                   .field("mod_revision", &RequestToggle::mod_revision);
  return declared;
}

const RecordForm<Choice>& json_record(json::Tag<Choice>) {
  static const auto declared = RecordForm<Choice>("Choice")
                                   .field("conflict_id", &Choice::conflict_id)
                                   .field("keep_item_id", &Choice::keep_item_id);
  return declared;
}

const RecordForm<ChoiceRequest>& json_record(json::Tag<ChoiceRequest>) {
  static const auto declared = RecordForm<ChoiceRequest>("Request")
                                   .field("install_id", &ChoiceRequest::install_id)
                                   .field("intent", &ChoiceRequest::intent)
                                   .field("item_ids", &ChoiceRequest::item_ids)
                                   .field("choices", &ChoiceRequest::choices, FieldOptions{.defaulted = true})
                                   .field("operation_id", &ChoiceRequest::operation_id);
  return declared;
}

const RecordForm<RepairVcruntime>& json_record(json::Tag<RepairVcruntime>) {
  static const auto declared =
      RecordForm<RepairVcruntime>("Request::Vcruntime").field("install_id", &RepairVcruntime::install_id);
  return declared;
}

const RecordForm<RepairShaderheap>& json_record(json::Tag<RepairShaderheap>) {
  static const auto declared = RecordForm<RepairShaderheap>("Request::Shaderheap")
                                   .field("install_id", &RepairShaderheap::install_id)
                                   .field("mib", &RepairShaderheap::mib);
  return declared;
}

const json::InternalForm<RepairRequest>& json_internal(json::Tag<RepairRequest>) {
  static const json::InternalForm<RepairRequest> declared("Request", &RepairRequest::repair,
                                                          {"vcruntime", "shaderheap"});
  return declared;
}

}  // namespace managed_args

const json::AdjacentForm<ManagedCall>& json_adjacent(json::Tag<ManagedCall>) {
  static const json::AdjacentForm<ManagedCall> declared(
      "Call", &ManagedCall::call,
      {"managed.library", "managed.preview", "managed.mods", "managed.state", "managed.apply", "managed.cancel",
       "managed.components", "managed.storage", "managed.repair", "managed.open", "host.inspect-managed",
       "host.dismiss-managed", "host.managed-ledger-status", "host.prepare-reregister", "host.reregister",
       "host.open-managed-backups", "host.choose-managed-slot"});
  return declared;
}

Result<ManagedCall, std::string> read_managed_call(json::Value request) {
  auto call = json::from_value<ManagedCall>(std::move(request));
  if (!call) return fail(call.error().display());
  return std::move(*call);
}

}  // namespace ridod::payload

namespace ridod::json {

using payload::managed_args::ChoiceRequest;
using payload::managed_args::OneItem;
using payload::managed_args::PreviewRequest;
using payload::managed_args::RequestToggle;

namespace {
constexpr std::string_view one_item_expectation = "an array of length 1";
}  // namespace

std::string Codec<OneItem>::expected() { return std::string(one_item_expectation); }

JsonResult<OneItem> Codec<OneItem>::read_value(Value& v, const ReadContext& ctx) {
  if (!v.is_array()) return fail(invalid_type(found_of(v), one_item_expectation));
  auto& array = v.as_array();
  if (array.size() != 1) return fail(invalid_length(array.size(), one_item_expectation));
  auto id = Codec<std::string>::read_value(array[0], ctx);
  if (!id) return fail(std::move(id).error());
  return OneItem{std::move(*id)};
}

JsonResult<OneItem> Codec<OneItem>::read_text(TextReader& r) {
  auto v = r.value();
  if (!v) return fail(std::move(v).error());
  auto result = read_value(*v, ReadContext{});
  if (!result) return fail(r.fix(std::move(result).error()));
  return result;
}

void Codec<OneItem>::write(Writer& w, const OneItem& value) {
  w.begin_array();
  w.string(value.item_id);
  w.end_array();
}

std::string Codec<PreviewRequest>::expected() { return "untagged enum PreviewRequest"; }

JsonResult<PreviewRequest> Codec<PreviewRequest>::read_value(Value& v, const ReadContext& ctx) {
  // Each attempt reads its own copy: a failed one must not leave the value
  // half taken for the next.
  Value toggle_copy = v;
  if (auto toggle = Codec<RequestToggle>::read_value(toggle_copy, ctx)) return PreviewRequest{std::move(*toggle)};
  Value choice_copy = v;
  if (auto choice = Codec<ChoiceRequest>::read_value(choice_copy, ctx)) return PreviewRequest{std::move(*choice)};
  return fail(custom_error(std::string(payload::untagged_preview_request_text)));
}

JsonResult<PreviewRequest> Codec<PreviewRequest>::read_text(TextReader& r) {
  auto v = r.value();
  if (!v) return fail(std::move(v).error());
  auto result = read_value(*v, ReadContext{});
  if (!result) return fail(r.fix(std::move(result).error()));
  return result;
}

void Codec<PreviewRequest>::write(Writer& w, const PreviewRequest& value) {
  std::visit([&w](const auto& request) { Codec<std::decay_t<decltype(request)>>::write(w, request); }, value.request);
}

}  // namespace ridod::json
