#include "core/payload/redact_json.hpp"

#include <string>
#include <utility>

#include "core/json/writer.hpp"

namespace ridod::payload {
namespace {

constexpr std::string_view redacted_marker = "<redacted>";

std::string without_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out.push_back(c);
  }
  return out;
}

// A sign-in code under the key "code", written as a string or a number.
bool is_sign_in_code_entry(std::string_view key, const json::Value& element) {
  if (element.is_string()) return text::is_sign_in_code(key, element.as_string());
  if (element.kind() == json::Kind::unsigned_int) return text::is_sign_in_code(key, json::to_text(element));
  return false;
}

}  // namespace

json::Value redact_json_value(std::span<const text::PathRedaction> redactions, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null:
    case json::Kind::boolean:
      return value;
    case json::Kind::unsigned_int:
    case json::Kind::signed_int:
    case json::Kind::floating: {
      const std::string rendered = json::to_text(value);
      std::string redacted = text::redact_text(redactions, rendered);
      if (redacted != rendered) return json::Value(std::move(redacted));
      return value;
    }
    case json::Kind::string:
      return json::Value(text::redact_text(redactions, value.as_string()));
    case json::Kind::array: {
      json::Array out;
      out.reserve(value.as_array().size());
      for (const auto& element : value.as_array()) out.push_back(redact_json_value(redactions, element));
      return json::Value(std::move(out));
    }
    case json::Kind::object: {
      // The input is visited in ascending key order; a later entry that
      // redacts to the same key replaces the earlier one.
      json::Object out;
      for (const auto& [key, element] : value.as_object()) {
        std::string new_key = text::redact_text(redactions, without_nul(key));
        if (text::is_sensitive_key(key) || is_sign_in_code_entry(key, element)) {
          out.insert_or_assign(std::move(new_key), json::Value(redacted_marker));
        } else {
          out.insert_or_assign(std::move(new_key), redact_json_value(redactions, element));
        }
      }
      return json::Value(std::move(out));
    }
  }
  return value;
}

}  // namespace ridod::payload
