// Parses JSON text into a value tree for the tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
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

// The failure text of reading `text` as a T; a read that succeeds fails
// the test and gives an empty text.
template <class T>
std::string read_failure(std::string_view text) {
  auto r = json::from_value<T>(parse(text));
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().display();
}

// The value's compact text, keys in ascending byte order.
inline std::string compact(const json::Value& v) { return json::to_text(v); }

}  // namespace ridod::payload::testing
