#include "core/json/record.hpp"

namespace ridod::json {

std::string key_for(std::string_view name, Casing casing) {
  if (casing == Casing::snake) return std::string(name);
  std::string out;
  out.reserve(name.size());
  bool upper = false;
  for (const char c : name) {
    if (c == '_') {
      upper = !out.empty();
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

}  // namespace ridod::json
