// Small text helpers shared by the content-rule tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "content_rules/json_documents.hpp"
#include "core/json/value.hpp"

namespace ridod::testing {

// The value of a JSON text the test wrote; a text that does not parse
// fails the test and gives null.
inline json::Value parse(std::string_view text) {
  auto value = content_rules::parse_json_value_bytes(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

inline std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A well-formed SHA-256 digest in lowercase hex.
inline std::string sha(char c = 'a') { return std::string(64, c); }

}  // namespace ridod::testing
