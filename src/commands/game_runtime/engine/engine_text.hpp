// Small text helpers the engine's files share: ASCII case folding of names
// and extensions, and the engine's own messages as failures.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "core/base/failure.hpp"

namespace ridod::runtime_engine {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

inline bool ascii_iequals(std::string_view a, std::string_view b) { return ascii_lowered(a) == ascii_lowered(b); }

// The lowercased text after the last "." of the last "/"-separated
// segment; none (an empty optional-like "\x01") when the segment has no dot.
inline std::string last_extension_lowered(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "\x01";
  return ascii_lowered(last.substr(dot + 1));
}

// One of the engine's fixed messages as a failure (reason `other`).
inline RuntimeStatus engine_message(std::string_view text) { return classify_failure_text(text); }

}  // namespace ridod::runtime_engine
