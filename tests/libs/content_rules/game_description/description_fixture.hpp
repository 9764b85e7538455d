// The realistic description documents under fixtures/ and small helpers
// to change one value of a parsed document before reading it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <initializer_list>
#include <variant>

#include "content_rules/game_description/description_model.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules::testing {

// The bytes of fixtures/<name>.json.
std::string fixture_text(std::string_view name);
// The same document as a parsed value (duplicate keys refused).
json::Value fixture_value(std::string_view name);
// The value at a path of keys and indexes ("versions", 0, "launch").
json::Value& at(json::Value& root, std::initializer_list<std::variant<std::string_view, std::size_t>> path);

// A small valid description with one version, as text; `version_extra`
// and `top_extra` are further members (each starting with a comma).
std::string small_description(std::string_view version_extra = "", std::string_view top_extra = "");

}  // namespace ridod::content_rules::testing
