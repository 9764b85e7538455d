/*
 * Draws 16 random bytes and writes them as hexadecimal, or returns the failure text when the
 * platform cannot fill them.
 */
#include "core/crypto/random_id.hpp"

#include <array>
#include <cstdint>

#include "core/crypto/hex.hpp"
#include "platform/system.hpp"

namespace ridod::crypto {

Result<std::string, std::string> random_hex_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::fill_random(bytes)) {
    return fail(std::string(random_id_failure_text));
  }
  return hex_lower(bytes);
}

}  // namespace ridod::crypto
