#include "core/payload/runtime_status_json.hpp"

#include <utility>

namespace ridod::payload {

void write_runtime_adapt_state(json::Writer& w, std::string_view key, RuntimeState state) {
  w.key(key);
  w.string(runtime_state_word(state));
}

void write_runtime_status_detail(json::Writer& w, std::string_view key, const Detail& detail) {
  w.key(key);
  w.begin_object();
  if (detail.reason) {
    w.key("reason");
    w.string(runtime_block_reason_word(*detail.reason));
  }
  if (detail.os_code) {
    w.key("osCode");
    w.signed_int(*detail.os_code);
  }
  if (detail.message) {
    w.key("message");
    w.string(*detail.message);
  }
  w.end_object();
}

void write_runtime_status_members(json::Writer& w, const RuntimeStatus& status) {
  write_runtime_adapt_state(w, "state", status.state);
  write_runtime_status_detail(w, "detail", status.detail);
}

void write_runtime_status(json::Writer& w, const RuntimeStatus& status) {
  w.begin_object();
  write_runtime_status_members(w, status);
  w.end_object();
}

RuntimeStatus classify_failure_json_error(json::Error error) {
  return classify_failure_display(error.display());
}

}  // namespace ridod::payload
