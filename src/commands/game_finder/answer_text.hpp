// The rejection value of the game library's commands: the failure text as
// the page receives it.
#pragma once

#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace ridod::game_finder {

inline json::Value text_value(std::string_view text) { return json::Value(std::string(text)); }

}  // namespace ridod::game_finder
