#include "content_rules/json_documents.hpp"

#include "core/json/codec.hpp"
#include "core/json/text_reader.hpp"

namespace ridod::content_rules {
namespace {

// A value tree from text, refusing a key repeated in any object. The
// duplicate-key failure carries the key alone; every other failure is the
// reader's own text.
struct StrictParser {
  json::TextReader reader;
  std::string duplicate;

  json::JsonResult<json::Value> value() {
    const auto peek = reader.peek_non_ws();
    if (peek && *peek == '[') return array();
    if (peek && *peek == '{') return object();
    return reader.value();
  }

  json::JsonResult<json::Value> array() {
    RIDOD_TRY_VOID(reader.enter());
    reader.eat();
    json::Array items;
    bool first = true;
    for (;;) {
      auto more = reader.has_next_element(first);
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      auto item = value();
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    reader.leave();
    RIDOD_TRY_VOID(reader.end_seq());
    return json::Value(std::move(items));
  }

  json::JsonResult<json::Value> object() {
    RIDOD_TRY_VOID(reader.enter());
    reader.eat();
    json::Object members;
    bool first = true;
    std::string key;
    for (;;) {
      auto more = reader.has_next_key(first);
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      RIDOD_TRY_VOID(reader.key(key));
      RIDOD_TRY_VOID(reader.colon());
      if (members.contains(key)) {
        duplicate = key;
        return fail(json::Error::data("重复字段 " + key));
      }
      auto item = value();
      if (!item) return item;
      members.insert_or_assign(key, std::move(*item));
    }
    reader.leave();
    RIDOD_TRY_VOID(reader.end_map());
    return json::Value(std::move(members));
  }
};

}  // namespace

Result<json::Value, std::string> parse_json_value_bytes(std::string_view bytes) {
  auto value = json::from_text<json::Value>(bytes);
  if (!value) return fail(value.error().display());
  return std::move(*value);
}

Result<json::Value, std::string> parse_json_strict_bytes(std::string_view bytes) {
  StrictParser parser{json::TextReader(bytes), {}};
  auto value = parser.value();
  if (!value) {
    if (!parser.duplicate.empty() || value.error().message().starts_with("重复字段 ")) {
      return fail(value.error().message());
    }
    return fail(value.error().display());
  }
  auto end = parser.reader.end();
  if (!end) return fail(end.error().display());
  return std::move(*value);
}

std::string format_json_error_path(const std::vector<JsonPathSegment>& path) {
  if (path.empty()) return ".";
  std::string out;
  for (const JsonPathSegment& segment : path) {
    switch (segment.kind) {
      case JsonPathSegment::Kind::index:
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
  if (path_text.empty() || path_text == ".") return std::string(label);
  return std::string(label) + "." + path_text;
}

std::optional<std::uint64_t> unsigned_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || value->kind() != json::Kind::unsigned_int) return std::nullopt;
  return value->as_unsigned();
}

}  // namespace ridod::content_rules
