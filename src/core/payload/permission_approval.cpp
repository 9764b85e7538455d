#include "core/payload/permission_approval.hpp"

namespace ridod::payload {

const json::RecordForm<Approval>& json_record(json::Tag<Approval>) {
  static const auto declared = json::RecordForm<Approval>("Approval", json::Casing::snake, json::UnknownKeys::skip)
                               .field("plan_id", &Approval::plan_id)
                               .field("binding", &Approval::binding)
                               .field("fingerprint", &Approval::fingerprint)
                               .field("expires_at", &Approval::expires_at)
                               .field("writer", &Approval::writer, {.defaulted = true});
  return declared;
}

}  // namespace ridod::payload

namespace ridod::json {

JsonResult<payload::UtcTime> Codec<payload::UtcTime>::read_text(TextReader& r) {
  const auto c = r.peek_non_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
  if (*c != '"') return fail(r.invalid_type_here(expected()));
  r.eat();
  auto text = r.string_after_quote();
  if (!text) return fail(std::move(text).error());
  auto time = parse_rfc3339(*text);
  if (!time) return fail(r.fix(custom_error(std::string(rfc3339_failure_text(time.error())))));
  return *time;
}

JsonResult<payload::UtcTime> Codec<payload::UtcTime>::read_value(Value& v, const ReadContext&) {
  if (!v.is_string()) return fail(invalid_type(found_of(v), expected()));
  auto time = parse_rfc3339(v.as_string());
  if (!time) return fail(custom_error(std::string(rfc3339_failure_text(time.error()))));
  return *time;
}

}  // namespace ridod::json
