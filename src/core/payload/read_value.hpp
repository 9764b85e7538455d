// Reading a declared form from a parsed value, with the reader's failure
// as its text: what the record readers of this folder hand their callers.
#pragma once

#include <string>
#include <utility>

#include "core/base/result.hpp"
#include "core/json/codec.hpp"

namespace ridod::payload {

template <class T>
Result<T, std::string> read_value_as(json::Value value) {
  auto result = json::from_value<T>(std::move(value));
  if (!result) return fail(result.error().display());
  return std::move(*result);
}

}  // namespace ridod::payload
