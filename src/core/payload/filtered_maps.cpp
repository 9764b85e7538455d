#include "core/payload/filtered_maps.hpp"

#include <cstdint>
#include <optional>

#include "core/payload/tool_id.hpp"

namespace ridod::payload {
namespace {

// The scalar value starting at `i`, advancing `i`; none for bytes that are
// not well-formed UTF-8.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_builtin_finder_key(std::string_view key) noexcept {
  std::size_t i = 0;
  std::size_t count = 0;
  bool has_non_space = false;
  while (i < key.size()) {
    const auto c = next_scalar(key, i);
    if (!c || is_control(*c)) return false;
    if (++count > 64) return false;
    if (!is_white_space(*c)) has_non_space = true;
  }
  return has_non_space;
}

void keep_valid_tool_entries(std::unordered_map<std::string, json::Value>& target, json::Object entries) {
  for (auto& [key, value] : entries) {
    if (!is_valid_tool_id(key)) continue;
    target.insert_or_assign(key, std::move(value));
  }
}

}  // namespace ridod::payload
