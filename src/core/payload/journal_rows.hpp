// The rows of a task journal. A journal is one JSON array of rows, written
// compactly; a row records one task:
//
//   {"key":{"scope":{…},"request_id":"…"},"fingerprint":…,
//    "renewed_requests":[[{…request key…},…fingerprint…]],   (only when not empty)
//    "plan":…,"snapshot":{…},"restart_revision":260}          (only while unfinished)
//
// One row definition serves every task kind; a kind brings the record of
// its plan and the state inside its snapshot. A row skips keys it does not
// list (they are gone after the next write), refuses a key met twice, and
// also reads as the array of its five or six values in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/payload/task_scope.hpp"
#include "core/payload/task_snapshot.hpp"

namespace ridod::payload {

// A later request accepted onto an existing row; written as the pair
// [request key, fingerprint].
struct RenewedRequest {
  RequestKey key;
  json::Value fingerprint;
  friend bool operator==(const RenewedRequest&, const RenewedRequest&) = default;
};

// Reads one renewed request at the reader's position: an array of exactly
// two elements, a request key and any value.
json::JsonResult<RenewedRequest> read_renewed_request(json::TextReader& r);

// The restart revision written with an unfinished row: 257 past the
// revision written, never past the cap of 2^53 - 1.
constexpr std::uint64_t restart_revision_for(std::uint64_t revision) {
  return revision >= max_revision - 257 ? max_revision : revision + 257;
}

template <class Plan, class State>
struct Row {
  RequestKey key;
  json::Value fingerprint;  // null is a present value
  std::vector<RenewedRequest> renewed_requests;
  Plan plan{};
  Snapshot<State> snapshot;
  std::optional<std::uint64_t> restart_revision;
  friend bool operator==(const Row&, const Row&) = default;
};

template <class Plan, class State>
const json::RecordForm<Row<Plan, State>>& json_record(json::Tag<Row<Plan, State>>) {
  using R = Row<Plan, State>;
  static const auto declared = json::RecordForm<R>("Row", json::Casing::snake, json::UnknownKeys::skip)
                               .field("key", &R::key)
                               .field("fingerprint", &R::fingerprint)
                               .field("renewed_requests", &R::renewed_requests, {.defaulted = true, .skip_if_empty = true})
                               .field("plan", &R::plan)
                               .field("snapshot", &R::snapshot)
                               .field("restart_revision", &R::restart_revision, {.defaulted = true, .skip_if_none = true});
  return declared;
}

// The text of a whole journal: "[]" for no rows.
template <class Plan, class State>
json::JsonResult<std::string> write_task_journal(const std::vector<Row<Plan, State>>& rows) {
  return json::to_json_text(rows, json::Style::compact);
}

// A whole journal: one array of rows and nothing after it but white space.
template <class Plan, class State>
json::JsonResult<std::vector<Row<Plan, State>>> read_task_journal(std::string_view text) {
  return json::from_text<std::vector<Row<Plan, State>>>(text);
}

}  // namespace ridod::payload

namespace ridod::json {

template <>
struct Codec<payload::RenewedRequest> {
  static std::string expected() { return tuple_description(2); }
  static JsonResult<payload::RenewedRequest> read_text(TextReader& r) { return payload::read_renewed_request(r); }
  static JsonResult<payload::RenewedRequest> read_value(Value& v, const ReadContext& ctx);
  static void write(Writer& w, const payload::RenewedRequest& request) {
    w.begin_array();
    json::write(w, request.key);
    w.value(request.fingerprint);
    w.end_array();
  }
};

}  // namespace ridod::json
