// Privacy redaction over a JSON value: every text inside the value passes
// through the same redaction as log lines, and the value of every object
// key that names sensitive data is blanked.
#pragma once

#include <span>

#include "core/json/value.hpp"
#include "core/text/redaction.hpp"

namespace ridod::payload {

// A new value of the same shape:
// - null and booleans stay;
// - a number whose JSON text the redaction changes becomes a string holding
//   the redacted text, other numbers stay;
// - strings are redacted; arrays element by element, in order;
// - object keys are redacted, and a sensitive key's value becomes the string
//   "<redacted>" whatever it held; when two keys come out equal, the entry
//   later in ascending key order of the input wins.
// Never fails.
json::Value redact_json_value(std::span<const text::PathRedaction> redactions, const json::Value& value);

}  // namespace ridod::payload
