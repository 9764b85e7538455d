// A slot folder's manifest as the game writes it: each entry its length as
// four little-endian bytes, then its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ridod::saves {

inline std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

inline std::string entry(const std::string& text) { return le32(static_cast<std::uint32_t>(text.size())) + text; }

}  // namespace ridod::saves
