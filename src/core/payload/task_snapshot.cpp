#include "core/payload/task_snapshot.hpp"

namespace ridod::payload {

json::JsonResult<EnvelopeKey> read_task_envelope_key(json::TextReader& r, bool& first, std::string& key) {
  auto more = r.has_next_key(first);
  if (!more) return fail(std::move(more).error());
  if (!*more) return EnvelopeKey::end;
  RIDOD_TRY_VOID(r.key(key));
  if (key == "operationId") return EnvelopeKey::operation_id;
  if (key == "revision") return EnvelopeKey::revision;
  return EnvelopeKey::other;
}

namespace detail {

json::Error snapshot_expected_object(const json::Value& v) {
  return json::invalid_type(json::found_of(v), json::struct_description(snapshot_name));
}

}  // namespace detail

}  // namespace ridod::payload
