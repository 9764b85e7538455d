/*
 * Decides which keys may enter the tables. One check walks a key scalar by scalar, and the merge
 * moves accepted entries into a map the caller owns.
 */
#include "core/payload/filtered_maps.hpp"

#include <cstdint>
#include <optional>

#include "core/payload/tool_id.hpp"
#include "core/text/unicode.hpp"

namespace ridod::payload {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode White_Space.
bool is_white_space(char32_t c) {
  // Tab to carriage return and U+0085 are control characters too; is_builtin_finder_key refuses
  // them before asking this.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_builtin_finder_key(std::string_view key) noexcept {
  std::size_t i = 0;
  std::size_t count = 0;
  bool has_non_space = false;
  while (i < key.size()) {
    // Also advances i, which nothing else in the loop does.
    const auto c = text::next_utf8_scalar(key, i);
    if (!c || is_control(*c)) return false;
    // Counts scalars, not bytes: 64 three-byte characters pass at 192 bytes.
    if (++count > 64) return false;
    if (!is_white_space(*c)) has_non_space = true;
  }
  return has_non_space;
}

void keep_valid_tool_entries(std::unordered_map<std::string, json::Value>& target, json::Object entries) {
  for (auto& [key, value] : entries) {
    if (!is_valid_tool_id(key)) continue;
    // Moving is fine because entries was taken by value.
    target.insert_or_assign(key, std::move(value));
  }
}

}  // namespace ridod::payload
