// Reading a record from a parsed JSON value while keeping the path of the
// value that failed: an object by key (unknown keys refused, a missing
// required key refused), or an array by position. Failure texts are the
// JSON layer's own ("missing field `x`", "invalid type: ..., expected u64").
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/json_documents.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

using ReadStep = Result<void, JsonReadFailure>;

struct FieldRule {
  std::string_view key;
  bool required = true;
  // Reads the key's value into the caller's record.
  std::function<ReadStep(const json::Value&)> read;
};

ReadStep read_record(const json::Value& value, std::string_view record_name, std::span<const FieldRule> fields);

// A failure at the value itself (no segment yet).
JsonReadFailure read_failure(std::string message);
// Puts `segment` in front of the failure's path.
JsonReadFailure under(JsonReadFailure failure, JsonPathSegment segment);
JsonPathSegment field_segment(std::string_view name);
JsonPathSegment key_segment(std::string_view name);
JsonPathSegment index_segment(std::size_t index);

// Scalars and lists by the JSON layer's rules.
ReadStep read_u64(const json::Value& value, std::uint64_t& out);
ReadStep read_i64(const json::Value& value, std::int64_t& out);
ReadStep read_string(const json::Value& value, std::string& out);
ReadStep read_string_list(const json::Value& value, std::vector<std::string>& out);
ReadStep read_value_list(const json::Value& value, std::vector<json::Value>& out);

}  // namespace ridod::content_rules
