// Parses JSON text into a value tree for the tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/json/json.hpp"

namespace ridod::payload::testing {

inline json::Value parse(std::string_view text) {
  json::TextReader r(text);
  auto v = r.value();
  EXPECT_TRUE(v.has_value()) << text;
  if (!v) return json::Value();
  return std::move(*v);
}

// The value's compact text, keys in ascending byte order.
inline std::string compact(const json::Value& v) { return json::to_text(v); }

}  // namespace ridod::payload::testing
