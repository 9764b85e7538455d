// The two whole-document JSON readers of the content documents, and the
// path-tracking record reading of the submitted documents.
//
// Both readers take exactly one value followed by nothing but white space,
// nest at most 127 levels and keep number kinds apart. The lenient one lets
// a repeated key keep its later value; the strict one refuses it with
// "重复字段 " and the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

Result<json::Value, std::string> parse_json_value_bytes(std::string_view bytes);

// A non-negative integer member of an object, or none.
std::optional<std::uint64_t> unsigned_member(const json::Object& object, std::string_view key);
Result<json::Value, std::string> parse_json_strict_bytes(std::string_view bytes);

// One step of the way from a document root to a failing value.
struct JsonPathSegment {
  enum class Kind { index, key, field, unknown };
  Kind kind = Kind::unknown;
  std::size_t index = 0;
  std::string name;
};

// A record reader's failure: its message and the path of the failing
// value, root first.
struct JsonReadFailure {
  std::string message;
  std::vector<JsonPathSegment> path;
};

// "." for no segment; else "a.b[2].c", "?" for an unknown segment.
std::string format_json_error_path(const std::vector<JsonPathSegment>& path);

// The label alone when the path is "." or empty, else label "." path.
std::string join_error_path(std::string_view label, const std::string& path_text);

}  // namespace ridod::content_rules
