// The JSON form of the failure value (RuntimeStatus) and the classification
// of JSON errors into it.
//
//   {"state":"failed","detail":{"reason":"accessDenied","osCode":5,"message":"..."}}
//
// Each detail key is left out when its field is absent; a detail with
// nothing in it is written as {}.
#pragma once

#include <string_view>

#include "core/base/failure.hpp"
#include "core/json/error.hpp"
#include "core/json/writer.hpp"

namespace ridod::payload {

// One entry of a status object being written: `key`, then the state's word
// ("waiting", "placed", "repairing", "adapting", "blocked", "failed").
void write_runtime_adapt_state(json::Writer& w, std::string_view key, RuntimeState state);

// The entry `key` (always "detail") with the detail record: always an
// object, each member only when present, in the order reason, osCode,
// message; never null.
void write_runtime_status_detail(json::Writer& w, std::string_view key, const Detail& detail);

// The "state" and "detail" entries, into an object the caller opened (the
// runtime state event puts "game" and "root" before them).
void write_runtime_status_members(json::Writer& w, const RuntimeStatus& status);

// The status as one JSON object.
void write_runtime_status(json::Writer& w, const RuntimeStatus& status);

// A JSON reading or writing error as a failure value: the message is the
// error's display text (with its line and column when it has them), then
// the usual classification of that text.
RuntimeStatus classify_failure_json_error(json::Error error);

}  // namespace ridod::payload
