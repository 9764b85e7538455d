#include "core/payload/save_requests.hpp"

#include <utility>

namespace ridod::payload {

namespace source {

const json::RecordForm<Snapshot>& json_record(json::Tag<Snapshot>) {
  static const auto declared = json::RecordForm<Snapshot>("Snapshot", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("snapshot_id", &Snapshot::snapshot_id);
  return declared;
}

const json::RecordForm<Rename>& json_record(json::Tag<Rename>) {
  static const auto declared = json::RecordForm<Rename>("Rename", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("slot_id", &Rename::slot_id)
                                   .field("display_name", &Rename::display_name);
  return declared;
}

const json::RecordForm<Import>& json_record(json::Tag<Import>) {
  static const auto declared = json::RecordForm<Import>("Import", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("source_id", &Import::source_id,
                                          json::FieldOptions{.skip_if_none = true, .refuse_null = true});
  return declared;
}

const json::RecordForm<Library>& json_record(json::Tag<Library>) {
  static const auto declared = json::RecordForm<Library>("Library", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("artifact_id", &Library::artifact_id);
  return declared;
}

const json::RecordForm<ProfileCreate>& json_record(json::Tag<ProfileCreate>) {
  static const auto declared =
      json::RecordForm<ProfileCreate>("ProfileCreate", json::Casing::camel, json::UnknownKeys::refuse)
          .field("display_name", &ProfileCreate::display_name);
  return declared;
}

// The two variants without fields ignore whatever members come with them.
const json::RecordForm<ExitExperience>& json_record(json::Tag<ExitExperience>) {
  static const auto declared =
      json::RecordForm<ExitExperience>("ExitExperience", json::Casing::camel, json::UnknownKeys::skip);
  return declared;
}

const json::RecordForm<TrainerSandbox>& json_record(json::Tag<TrainerSandbox>) {
  static const auto declared =
      json::RecordForm<TrainerSandbox>("TrainerSandbox", json::Casing::camel, json::UnknownKeys::skip);
  return declared;
}

const json::RecordForm<ProfileSwitch>& json_record(json::Tag<ProfileSwitch>) {
  static const auto declared =
      json::RecordForm<ProfileSwitch>("ProfileSwitch", json::Casing::camel, json::UnknownKeys::refuse)
          .field("scope", &ProfileSwitch::scope);
  return declared;
}

}  // namespace source

namespace {

const json::InternalForm<Source>& source_form() {
  static const json::InternalForm<Source> declared(
      "Source", &Source::variant,
      {"snapshot", "rename", "import", "library", "exit_experience", "profile_create", "profile_switch",
       "trainer_sandbox"});
  return declared;
}

}  // namespace

json::JsonResult<Source> read_source(std::string_view text) { return json::from_text<Source>(text); }

json::JsonResult<Source> read_source_value(json::Value value) { return json::from_value<Source>(std::move(value)); }

std::string write_source(const Source& source) {
  // Texts only: writing cannot fail.
  return std::move(json::to_json_text(source, json::Style::compact)).value();
}

const json::RecordForm<LocalSaveFailure>& json_record(json::Tag<LocalSaveFailure>) {
  static const auto declared =
      json::RecordForm<LocalSaveFailure>("LocalSaveFailure", json::Casing::camel, json::UnknownKeys::skip)
          .field("code", &LocalSaveFailure::code)
          .field("message", &LocalSaveFailure::message);
  return declared;
}

json::Value write_local_save_failure_value(const LocalSaveFailure& failure) {
  json::Object object;
  object.insert_or_assign("code", task_error_code_value(failure.code));
  object.insert_or_assign("message", json::Value(failure.message));
  return json::Value(std::move(object));
}

json::Value local_save_rejection(const LocalSaveFailure& failure) {
  // A code word and a text: writing cannot fail.
  return json::Value(std::move(json::to_json_text(failure, json::Style::compact)).value());
}

}  // namespace ridod::payload

namespace ridod::json {

using payload::Source;

std::string Codec<Source>::expected() { return payload::source_form().description(); }

JsonResult<Source> Codec<Source>::read_text(TextReader& r) {
  const auto c = r.peek_non_ws();
  if (!c || *c != '{') {
    return payload::source_form().read_text(r);
  }
  // The object form: its members are gathered first (the tag may stand
  // anywhere among them), refusing a member met twice.
  auto object = r.value(DuplicateKeys::refuse);
  if (!object) return fail(std::move(object).error());
  auto read = payload::source_form().read_value(*object, ReadContext{});
  if (!read) return fail(r.fix(std::move(read).error()));
  return read;
}

JsonResult<Source> Codec<Source>::read_value(Value& v, const ReadContext& ctx) {
  return payload::source_form().read_value(v, ctx);
}

void Codec<Source>::write(Writer& w, const Source& source) {
  payload::source_form().write(w, source);
}

}  // namespace ridod::json
