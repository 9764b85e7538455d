/*
 * Turns document bytes into a JSON value, with the error already formatted as text, and builds the
 * dotted paths that errors carry. format_json_error_path and join_error_path share one convention:
 * "." stands for the document root.
 */
#include "content_rules/json_documents.hpp"

#include "core/json/codec.hpp"
#include "core/json/text_reader.hpp"

namespace ridod::content_rules {
Result<json::Value, std::string> parse_json_value_bytes(std::string_view bytes) {
  auto value = json::from_text<json::Value>(bytes);
  if (!value) return fail(value.error().display());
  return std::move(*value);
}

Result<json::Value, std::string> parse_json_strict_bytes(std::string_view bytes) {
  json::TextReader reader(bytes);
  auto value = reader.value(json::DuplicateKeys::refuse);
  if (!value) {
    // A repeated key is named alone, without a position; every other
    // failure is the reader's own text.
    if (auto key = json::duplicate_field_key(value.error())) return fail("重复字段 " + *key);
    return fail(value.error().display());
  }
  // Reading a value stops where the value ends, so this second step is what refuses text such as
  // "{} x".
  auto end = reader.end();
  if (!end) return fail(end.error().display());
  return std::move(*value);
}

std::string format_json_error_path(const std::vector<JsonPathSegment>& path) {
  if (path.empty()) return ".";
  std::string out;
  for (const JsonPathSegment& segment : path) {
    switch (segment.kind) {
      case JsonPathSegment::Kind::index:
        // An index attaches without a dot, while names take one unless they come first: key
        // "mods", index 2, field "id" gives "mods[2].id".
        out += "[" + std::to_string(segment.index) + "]";
        break;
      case JsonPathSegment::Kind::key:
      case JsonPathSegment::Kind::field:
        if (!out.empty()) out += ".";
        out += segment.name;
        break;
      case JsonPathSegment::Kind::unknown:
        if (!out.empty()) out += ".";
        out += "?";
        break;
    }
  }
  return out;
}

std::string join_error_path(std::string_view label, const std::string& path_text) {
  // A failure at the root adds nothing to the label; "a.b" under label "doc" gives "doc.a.b".
  if (path_text.empty() || path_text == ".") return std::string(label);
  return std::string(label) + "." + path_text;
}

std::optional<std::uint64_t> unsigned_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  // A missing member and one of another kind, such as 1.0 or "1", both give none, so the caller
  // can't tell them apart.
  if (value == nullptr || value->kind() != json::Kind::unsigned_int) return std::nullopt;
  return value->as_unsigned();
}

}  // namespace ridod::content_rules
